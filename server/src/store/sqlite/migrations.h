// Numbered schema steps of the SQLite back end. Never edit a published step; add a new one.
#pragma once

#include <vector>

#include "store/database.h"

namespace dayfold {

inline const std::vector<Migration>& sqlite_migrations() {
  static const std::vector<Migration> steps = {
      {1, R"sql(
CREATE TABLE accounts (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0,
  last_seq BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL
);
CREATE TABLE sessions (
  id INTEGER PRIMARY KEY,
  account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  device TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  last_used_at BIGINT NOT NULL
);
CREATE INDEX sessions_by_account ON sessions(account_id);
CREATE TABLE codes (
  account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  purpose TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  tries INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, purpose)
);
CREATE TABLE throttles (
  key TEXT PRIMARY KEY,
  failures INTEGER NOT NULL,
  last_failure BIGINT NOT NULL,
  blocked_until BIGINT NOT NULL
);
CREATE TABLE records (
  account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  store TEXT NOT NULL,
  id TEXT NOT NULL,
  seq BIGINT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted INTEGER NOT NULL,
  data TEXT,
  origin BIGINT NOT NULL,
  PRIMARY KEY (account_id, store, id)
);
CREATE UNIQUE INDEX records_by_seq ON records(account_id, seq);
)sql"},
      // Session numbers are never given out twice: a record's origin names the session that
      // sent it, and a new session reusing the number of an ended one would never receive
      // those records. The counter starts past every number already used as an origin.
      {2, R"sql(
CREATE TABLE sessions_v2 (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  device TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  last_used_at BIGINT NOT NULL
);
INSERT INTO sessions_v2 (id, account_id, token_hash, device, created_at, last_used_at)
  SELECT id, account_id, token_hash, device, created_at, last_used_at FROM sessions;
DROP TABLE sessions;
ALTER TABLE sessions_v2 RENAME TO sessions;
CREATE INDEX sessions_by_account ON sessions(account_id);
DELETE FROM sqlite_sequence WHERE name IN ('sessions', 'sessions_v2');
INSERT INTO sqlite_sequence (name, seq) SELECT 'sessions', MAX(n) FROM (
  SELECT COALESCE(MAX(id), 0) AS n FROM sessions UNION ALL
  SELECT COALESCE(MAX(origin), 0) FROM records);
)sql"},
      // Each registration of an unconfirmed address keeps its own name, password and code, so
      // that a code confirms only what was registered with it. Pending confirmation codes move
      // over with the account's present name and password. Indexes for the sweeps.
      {3, R"sql(
CREATE TABLE registrations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  tries INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX registrations_by_account ON registrations(account_id);
INSERT INTO registrations (account_id, name, password_hash, code_hash, expires_at, tries)
  SELECT c.account_id, a.name, a.password_hash, c.code_hash, c.expires_at, c.tries
  FROM codes c JOIN accounts a ON a.id = c.account_id WHERE c.purpose = 'verify';
DELETE FROM codes WHERE purpose = 'verify';
CREATE INDEX sessions_by_last_use ON sessions(last_used_at);
CREATE INDEX accounts_unconfirmed ON accounts(created_at) WHERE verified = 0;
)sql"},
      // The upkeep finds expired codes and stale throttle counters a batch at a time.
      {4, R"sql(
CREATE INDEX codes_by_expiry ON codes(expires_at);
CREATE INDEX throttles_by_last_failure ON throttles(last_failure);
)sql"},
      // Account numbers are never given out twice: a call admitted for an account keeps its
      // number, and a sign-up that took the number of one deleted meanwhile would have that
      // call act for it. SQLite adds AUTOINCREMENT only by building the table anew; the
      // migrations run with foreign keys off, so the tables that point at accounts keep their
      // rows and, by name, point at the new table. The counter starts past every number in use.
      // Device keys: a key each device was given at sign-in, kept hashed, that lets its own
      // logins through while others' guesses at the same address wait.
      {5, R"sql(
CREATE TABLE accounts_v2 (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0,
  last_seq BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL
);
INSERT INTO accounts_v2 (id, email, name, password_hash, verified, last_seq, created_at)
  SELECT id, email, name, password_hash, verified, last_seq, created_at FROM accounts;
DROP TABLE accounts;
ALTER TABLE accounts_v2 RENAME TO accounts;
CREATE INDEX accounts_unconfirmed ON accounts(created_at) WHERE verified = 0;
DELETE FROM sqlite_sequence WHERE name IN ('accounts', 'accounts_v2');
INSERT INTO sqlite_sequence (name, seq) SELECT 'accounts', COALESCE(MAX(id), 0) FROM accounts;
CREATE TABLE device_keys (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  key_hash TEXT NOT NULL UNIQUE,
  created_at BIGINT NOT NULL,
  last_used_at BIGINT NOT NULL
);
CREATE INDEX device_keys_by_account ON device_keys(account_id, last_used_at);
)sql"},
  };
  return steps;
}

}  // namespace dayfold
