// Numbered schema steps of the PostgreSQL back end. Never edit a published step; add a new one.
// Records are TEXT, not jsonb: the server hands each record back exactly as it was sent.
#pragma once

#include <vector>

#include "store/database.h"

namespace dayfold {

inline const std::vector<Migration>& postgres_migrations() {
  static const std::vector<Migration> steps = {
      {1, R"sql(
CREATE TABLE accounts (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0,
  last_seq BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL
);
CREATE TABLE sessions (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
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
      // Session numbers are never given out twice (a record's origin names the session that
      // sent it). An identity column never reuses a number; this step only makes sure that it
      // starts past every number already used as an origin, e.g. in data copied from elsewhere.
      {2, R"sql(
SELECT setval(pg_get_serial_sequence('sessions', 'id'), GREATEST(
  (SELECT COALESCE(MAX(id), 0) FROM sessions),
  (SELECT COALESCE(MAX(origin), 0) FROM records), 1));
)sql"},
  };
  return steps;
}

}  // namespace dayfold
