// PostgreSQL connections the server closed, as a restart or pg_terminate_backend does: the
// pooled connections are opened anew without a call seeing it, and a statement whose effect
// may have reached the server is never sent twice. The server's backends are ended from a
// side connection, which kills the pool's connections just as a restart does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "store/database.h"
#include "support/test_server.h"

namespace dayfold::testing {
namespace {

using namespace std::chrono_literals;

class PostgresConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!backend_available(Backend::postgres)) GTEST_SKIP() << kNoPostgres;
    test_db_ = std::make_unique<TestDatabase>(Backend::postgres, dir_.path());
    db_ = open_database(test_db_->url(), kPool);
    auto c = db_->acquire();
    c->exec("CREATE TABLE notes (n INTEGER NOT NULL)");
  }
  // Opens every connection of the pool, so that all of them sit idle in it.
  void fill_pool() {
    std::vector<Database::Lease> leases;
    for (size_t i = 0; i < kPool; ++i) {
      leases.push_back(db_->acquire());
      leases.back()->query("SELECT 1");
    }
  }
  std::int64_t notes() {
    return db_->acquire()->query("SELECT COUNT(*) FROM notes").at(0).integer(0);
  }

  static constexpr size_t kPool = 4;
  TempDir dir_;
  std::unique_ptr<TestDatabase> test_db_;
  std::unique_ptr<Database> db_;
};

TEST_F(PostgresConnections, PooledConnectionsTheServerClosedAreOpenedAnewUnseenWhateverComesFirst) {
  struct Case {
    const char* first;
    std::function<void(Connection&)> use;
  };
  const Case cases[] = {
      {"a transaction",
       [](Connection& c) {
         Transaction tx(c, TxMode::write);
         c.exec("INSERT INTO notes (n) VALUES (1)");
         tx.commit();
       }},
      {"a read", [](Connection& c) { c.query("SELECT COUNT(*) FROM notes"); }},
      {"a write outside a transaction",
       [](Connection& c) { c.exec("INSERT INTO notes (n) VALUES (2)"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    fill_pool();
    end_other_backends(test_db_->url());
    std::vector<Database::Lease> leases;
    for (size_t i = 0; i < kPool; ++i) {
      leases.push_back(db_->acquire());
      EXPECT_NO_THROW(c.use(*leases.back()));
    }
  }
  EXPECT_EQ(notes(), static_cast<std::int64_t>(2 * kPool)) << "each write once";
}

TEST_F(PostgresConnections, AStatementAfterTheTransactionDidWorkIsNeverSentAgain) {
  struct Case {
    const char* lost;
    std::function<void(Connection&, Transaction&)> then;
  };
  const Case cases[] = {
      {"the commit", [](Connection&, Transaction& tx) { tx.commit(); }},
      {"a later write",
       [](Connection& c, Transaction&) { c.exec("INSERT INTO notes VALUES (2)"); }},
      {"a later read", [](Connection& c, Transaction&) { c.query("SELECT n FROM notes"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lost);
    auto lease = db_->acquire();
    Transaction tx(*lease, TxMode::write);
    lease->exec("INSERT INTO notes (n) VALUES (1)");
    end_other_backends(test_db_->url());
    try {
      c.then(*lease, tx);
      ADD_FAILURE() << "the lost transaction was reported as going on";
    } catch (const StoreFailure& failure) {
      EXPECT_EQ(failure.kind(), StoreError::unavailable) << failure.what();
    }
  }
  EXPECT_EQ(notes(), 0) << "nothing of a lost transaction was committed";
}

// A lock held until the connection closes ends with the session that took it: a connection
// opened anew would go on without it, beside another process that took it meanwhile.
TEST_F(PostgresConnections,
       AConnectionHoldingALockThatTheServerClosedFailsInsteadOfGoingOnWithoutIt) {
  constexpr std::int64_t kLock = 7461205499;
  const auto holder = db_->open_connection();
  ASSERT_TRUE(holder->try_hold_lock(kLock));
  end_other_backends(test_db_->url());
  const auto other = db_->open_connection();
  ASSERT_TRUE(other->try_hold_lock(kLock)) << "the lock ended with its session";
  try {
    Transaction tx(*holder, TxMode::write);
    holder->exec("INSERT INTO notes (n) VALUES (1)");
    tx.commit();
    ADD_FAILURE() << "the connection went on without its lock";
  } catch (const StoreFailure& failure) {
    EXPECT_EQ(failure.kind(), StoreError::unavailable) << failure.what();
  }
  EXPECT_EQ(notes(), 0);
}

TEST(PostgresRestart, EverySyncRightAfterThePooledConnectionsWereClosedAnswers200) {
  if (!backend_available(Backend::postgres)) GTEST_SKIP() << kNoPostgres;
  TestServer server(Backend::postgres);
  // One device each of many accounts, so that the syncs run side by side on many connections;
  // each from an address of its own, as users are (one address's token checks share a lane).
  constexpr int kDevices = 32;
  std::vector<std::string> tokens;
  for (int i = 0; i < kDevices; ++i)
    tokens.push_back(server.sign_up("restart" + std::to_string(i) + "@example.com"));
  const auto syncs = [&](const std::string& round) {
    std::atomic<int> answered{0};
    std::vector<std::string> failures(kDevices);
    std::vector<std::thread> devices;
    for (int i = 0; i < kDevices; ++i) {
      devices.emplace_back([&, i] {
        const std::string id = round + "-" + std::to_string(i);
        const Json change = {{"store", "entries"},
                             {"id", id},
                             {"updatedAt", "2024-05-01T10:00:00.000Z"},
                             {"deleted", false},
                             {"data", {{"id", id}}}};
        httplib::Client client("127.0.0.1", server.port());
        client.set_interface("127.0.2." + std::to_string(i + 1));
        client.set_read_timeout(60, 0);
        const auto reply =
            post_json(client, "/api/sync", Json{{"cursor", 0}, {"changes", {change}}}.dump(),
                      tokens[static_cast<size_t>(i)]);
        if (reply.status == 200) {
          ++answered;
        } else {
          failures[static_cast<size_t>(i)] = std::to_string(reply.status) + " " + reply.text;
        }
      });
    }
    for (auto& d : devices) d.join();
    for (const auto& f : failures) {
      if (!f.empty()) ADD_FAILURE() << round << ": " << f;
    }
    return answered.load();
  };
  ASSERT_EQ(syncs("before"), kDevices) << "the pool holds many connections now";
  end_other_backends(server.database_url());
  EXPECT_EQ(syncs("after"), kDevices);
  auto c = server.app().database().acquire();
  EXPECT_EQ(c->query("SELECT COUNT(*) FROM records").at(0).integer(0), 2 * kDevices);
}

}  // namespace
}  // namespace dayfold::testing
