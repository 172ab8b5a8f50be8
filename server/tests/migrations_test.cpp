// Upgrading a SQLite store written by an earlier schema: sessions opened after the upgrade never
// take the number of a session that ended before it, so records that session sent still reach
// every new device; accounts never take the number of one deleted, and the upgrade that makes
// it so keeps every row and every cascade.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/database.h"
#include "store/queries.h"
#include "store/sqlite/migrations.h"

namespace dayfold {
namespace {

namespace fs = std::filesystem;

// Writes `sql` into a new SQLite file, as an earlier version of the server left it.
void write_store(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// A store as the first schema left it: one account whose sessions 1 to 3 sent records, and
// `ended` of the newest sessions gone since.
void write_first_schema_store(const fs::path& file, int ended) {
  std::string sql = sqlite_migrations().at(0).sql;
  sql +=
      "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL);"
      "INSERT INTO schema_migrations VALUES (1, 0);"
      "INSERT INTO accounts (id, email, name, password_hash, verified, last_seq, created_at)"
      " VALUES (1, 'a@example.com', 'A', 'hash', 1, 3, 0);"
      "INSERT INTO sessions (id, account_id, token_hash, device, created_at, last_used_at) VALUES"
      " (1, 1, 't1', 'd', 0, 0), (2, 1, 't2', 'd', 0, 0), (3, 1, 't3', 'd', 0, 0);"
      "INSERT INTO records (account_id, store, id, seq, updated_at, deleted, data, origin) VALUES"
      " (1, 'entries', 'e1', 1, '2024-01-01T00:00:00.000Z', 0, '{}', 1),"
      " (1, 'entries', 'e2', 2, '2024-01-01T00:00:00.000Z', 0, '{}', 2),"
      " (1, 'entries', 'e3', 3, '2024-01-01T00:00:00.000Z', 0, '{}', 3);";
  sql += "DELETE FROM sessions WHERE id > " + std::to_string(3 - ended) + ";";
  write_store(file, sql);
}

TEST(SqliteUpgrade, NewSessionsTakeNumbersPastEveryOriginOfTheOldStore) {
  // 1: the newest session signed out; 3: a password reset ended all of them.
  for (const int ended : {1, 3}) {
    SCOPED_TRACE("sessions ended: " + std::to_string(ended));
    const fs::path folder = fs::temp_directory_path() /
                            ("dayfold-upgrade-" + std::to_string(::getpid()) + "-" +
                             std::to_string(ended));
    fs::remove_all(folder);
    fs::create_directories(folder);
    write_first_schema_store(folder / "old.sqlite", ended);
    {
      const auto db = open_database("sqlite:" + (folder / "old.sqlite").string(), 1);
      auto c = db->acquire();
      const std::int64_t fresh = queries::insert_session(*c, 1, "t-new", "d", 1);
      EXPECT_GT(fresh, 3);
      const auto kept = c->query("SELECT COUNT(*) FROM sessions WHERE token_hash <> 't-new'");
      EXPECT_EQ(kept.at(0).integer(0), 3 - ended);
    }
    fs::remove_all(folder);
  }
}

// A store as the fourth schema left it: accounts 1 and 2, each with a session, a record, a
// reset code and (account 2, not yet confirmed again) a registration, and a throttle counter.
void write_fourth_schema_store(const fs::path& file) {
  std::string sql =
      "PRAGMA foreign_keys=ON;"
      "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL);";
  for (const auto& step : sqlite_migrations()) {
    if (step.version > 4) break;
    sql += step.sql;
    sql += "INSERT INTO schema_migrations VALUES (" + std::to_string(step.version) + ", 0);";
  }
  sql +=
      "INSERT INTO accounts (id, email, name, password_hash, verified, last_seq, created_at) VALUES"
      " (1, 'a@example.com', 'A', 'hash-a', 1, 1, 10), (2, 'b@example.com', 'B', 'hash-b', 0, 1, "
      "20);"
      "INSERT INTO sessions (account_id, token_hash, device, created_at, last_used_at) VALUES"
      " (1, 'ta', 'd', 0, 0), (2, 'tb', 'd', 0, 0);"
      "INSERT INTO records (account_id, store, id, seq, updated_at, deleted, data, origin) VALUES"
      " (1, 'entries', 'e1', 1, '2024-01-01T00:00:00.000Z', 0, '{\"a\":1}', 1),"
      " (2, 'entries', 'e2', 1, '2024-01-01T00:00:00.000Z', 0, '{\"b\":2}', 2);"
      "INSERT INTO codes (account_id, purpose, code_hash, expires_at, tries) VALUES"
      " (1, 'reset', 'ca', 99, 1), (2, 'reset', 'cb', 99, 2);"
      "INSERT INTO registrations (account_id, name, password_hash, code_hash, expires_at, tries)"
      " VALUES (2, 'B', 'hash-b', 'rb', 99, 0);"
      "INSERT INTO throttles (key, failures, last_failure, blocked_until) VALUES ('login:x', 3, 5, "
      "0);";
  write_store(file, sql);
}

std::int64_t count(Connection& c, const std::string& table, const std::string& where = "1 = 1") {
  return c.query("SELECT COUNT(*) FROM " + table + " WHERE " + where).at(0).integer(0);
}

TEST(SqliteUpgrade, AccountsKeepEveryRowAndCascadeAndNeverTakeADeletedAccountsNumber) {
  const fs::path folder =
      fs::temp_directory_path() / ("dayfold-upgrade-accounts-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  write_fourth_schema_store(folder / "old.sqlite");
  {
    const auto db = open_database("sqlite:" + (folder / "old.sqlite").string(), 1);
    auto c = db->acquire();
    // Every row is there, as it was.
    const auto accounts = c->query(
        "SELECT id, email, name, password_hash, verified, last_seq, created_at FROM accounts"
        " ORDER BY id");
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].text(1), "a@example.com");
    EXPECT_EQ(accounts[1].text(3), "hash-b");
    EXPECT_EQ(accounts[1].integer(4), 0);
    EXPECT_EQ(accounts[1].integer(6), 20);
    const std::pair<const char*, std::int64_t> kept[] = {
        {"sessions", 2}, {"records", 2}, {"codes", 2}, {"registrations", 1}, {"throttles", 1}};
    for (const auto& [table, rows] : kept) EXPECT_EQ(count(*c, table), rows) << table;
    EXPECT_EQ(count(*c, "accounts", "email = 'b@example.com' AND created_at = 20"), 1);
    EXPECT_TRUE(c->query("PRAGMA foreign_key_check").empty());

    // The cascades still point at accounts: deleting the newest takes all of its rows.
    c->exec("DELETE FROM accounts WHERE id = 2");
    for (const char* table : {"sessions", "records", "codes", "registrations"}) {
      EXPECT_EQ(count(*c, table, "account_id = 2"), 0) << table;
      EXPECT_EQ(count(*c, table, "account_id = 1"), std::string(table) == "registrations" ? 0 : 1)
          << table;
    }
    // Its number is never given out again.
    EXPECT_EQ(queries::insert_account(*c, "c@example.com", "C", "hash-c", 30), 3);
    c->exec("DELETE FROM accounts WHERE id = 3");
  }
  {
    // Nor after the store is opened again.
    const auto db = open_database("sqlite:" + (folder / "old.sqlite").string(), 1);
    auto c = db->acquire();
    EXPECT_EQ(queries::insert_account(*c, "d@example.com", "D", "hash-d", 40), 4);
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace dayfold
