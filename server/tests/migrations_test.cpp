// Upgrading a SQLite store written by the first schema: sessions opened after the upgrade never
// take the number of a session that ended before it, so records that session sent still reach
// every new device.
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

// A store as the first schema left it: one account whose sessions 1 to 3 sent records, and
// `ended` of the newest sessions gone since.
void write_first_schema_store(const fs::path& file, int ended) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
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
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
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

}  // namespace
}  // namespace dayfold
