// A call's deadline ends the store's waits: a SQLite statement waiting for a lock another
// process holds (outside any transaction of ours too), and connecting to a PostgreSQL server
// that accepts but never answers; yet a call at its deadline gets an answer that comes at once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>

#include "deadline.h"
#include "http/listener.h"
#include "store/postgres/pg_connection.h"
#include "store/sqlite/sqlite_connection.h"
#include "support/test_database.h"

namespace dayfold::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far below the 5 s connect limit and SQLite's 10 s lock wait, far above the 300 ms deadline.
constexpr auto kWellBefore = 4s;

// Runs `call`, which must fail as `kind`, inside a call whose deadline is 300 ms away; gives
// how long it took.
template <class Call>
Clock::duration failing_within_deadline(Call call, StoreError kind) {
  const auto start = Clock::now();
  {
    DeadlineScope scope(start + 300ms);
    try {
      call();
      ADD_FAILURE() << "the call did not fail";
    } catch (const StoreFailure& failure) {
      EXPECT_EQ(failure.kind(), kind) << failure.what();
    }
  }
  return Clock::now() - start;
}

TEST(StoreDeadline, ASqliteWriteOutsideATransactionWaitsForAnotherProcessUntilTheDeadlineOnly) {
  TempDir dir;
  const std::string path = (dir.path() / "store.db").string();
  const auto db = open_sqlite(path, 1);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto took = failing_within_deadline([&] { db->acquire()->query("DELETE FROM sessions"); },
                                            StoreError::busy);
  EXPECT_LT(took, kWellBefore);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_NO_THROW(db->acquire()->query("DELETE FROM sessions")) << "the lock is free again";
}

TEST(StoreDeadline, ConnectingToAPostgresServerThatNeverAnswersEndsAtTheDeadline) {
  // A listener on loopback that never accepts: the kernel completes the handshake, and the
  // server's answer never comes.
  const Listener listener("127.0.0.1", 0);
  const std::string url = "postgresql://dayfold@127.0.0.1:" + std::to_string(listener.port()) +
                          "/dayfold?sslmode=disable&gssencmode=disable";
  const auto took =
      failing_within_deadline([&] { open_postgres(url, 1); }, StoreError::unavailable);
  EXPECT_LT(took, kWellBefore);
}

TEST(StoreDeadline, ACallAtItsDeadlineStillGetsAnAnswerAHealthyPostgresServerGivesAtOnce) {
  if (!backend_available(Backend::postgres)) GTEST_SKIP() << kNoPostgres;
  TempDir dir;
  TestDatabase test_db(Backend::postgres, dir.path());
  const auto db = open_database(test_db.url(), 1);
  db->acquire()->query("SELECT 1");
  {
    // The call's time is up as its statement goes out: its first wait still looks for the
    // answer instead of closing a good connection.
    DeadlineScope scope(Clock::now());
    auto c = db->acquire();
    EXPECT_EQ(c->query("SELECT 2").at(0).integer(0), 2);
    Transaction tx(*c, TxMode::write);
    tx.commit();
  }
}

}  // namespace
}  // namespace dayfold::testing
