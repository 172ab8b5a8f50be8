// The upkeep on SQLite and PostgreSQL: a backlog of thousands of stale rows goes in many
// batches while everything live stays; a batch that runs out of time is followed by smaller
// ones; a call never removes anything itself; processes sharing one database take turns; a
// running server clears a backlog on its own.
#include "api/upkeep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "api/accounts.h"
#include "api/credentials.h"
#include "api/throttle.h"
#include "deadline.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace dayfold::testing {
namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 24 * 60 * kMinute;

constexpr int kStaleAddresses = 3000;
constexpr int kIdleSessions = 2000;
constexpr int kExpiredCodes = 1000;
constexpr int kStaleCounters = 2000;

// Writes a backlog straight into the store, as a flood of sign-ups and years of use leave it,
// beside rows that are live: sign-ups never confirmed a week ago (with their expired codes),
// sessions unused for 91 days, expired reset codes of confirmed accounts, throttle counters
// untouched for two days. Live: the confirmed accounts with one session in use and one code,
// a sign-up of a minute ago, a week-old address registered again with a code still good, a
// counter touched a minute ago and one whose wait has not ended.
void seed_backlog(Connection& c, std::int64_t now) {
  const std::int64_t week_ago = now - 8 * kDay;
  const std::string numbers =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) ";
  const std::string account =
      "INSERT INTO accounts (email, name, password_hash, verified, last_seq, created_at) ";
  Transaction tx(c, TxMode::write);
  c.exec(numbers + account + "SELECT 'stale' || i || '@example.com', 'S', 'h', 0, 0, ? FROM n",
         {kStaleAddresses, week_ago});
  c.exec(
      "INSERT INTO registrations (account_id, name, password_hash, code_hash, expires_at, tries)"
      " SELECT id, 'S', 'h', 'c', created_at + 900000, 0 FROM accounts WHERE email LIKE 'stale%'");
  c.exec(
      "INSERT INTO codes (account_id, purpose, code_hash, expires_at, tries)"
      " SELECT id, 'reset', 'c', ?, 0 FROM accounts WHERE email LIKE 'stale%' AND id % 3 = 0",
      {now - kDay});
  c.exec(numbers + account + "SELECT 'confirmed' || i || '@example.com', 'C', 'h', 1, 0, ? FROM n",
         {kExpiredCodes, week_ago});
  c.exec(
      "INSERT INTO codes (account_id, purpose, code_hash, expires_at, tries)"
      " SELECT id, 'reset', 'c', ?, 0 FROM accounts WHERE email LIKE 'confirmed%'",
      {now - kMinute});
  const std::int64_t kept = c.query(account +
                                        "VALUES ('kept@example.com', 'K', 'h', 1, 0, ?)"
                                        " RETURNING id",
                                    {week_ago})
                                .at(0)
                                .integer(0);
  c.exec(numbers +
             "INSERT INTO sessions (account_id, token_hash, device, created_at, last_used_at)"
             " SELECT ?, 'idle' || i, 'd', ?, ? FROM n",
         {kIdleSessions, kept, now - 100 * kDay, now - 91 * kDay});
  c.exec(
      "INSERT INTO sessions (account_id, token_hash, device, created_at, last_used_at)"
      " VALUES (?, 'live', 'd', ?, ?)",
      {kept, now - 100 * kDay, now - 89 * kDay});
  c.exec(
      "INSERT INTO codes (account_id, purpose, code_hash, expires_at, tries)"
      " VALUES (?, 'reset', 'c', ?, 0)",
      {kept, now + 10 * kMinute});
  const auto registered = [&](const char* email, std::int64_t created,
                              std::vector<std::int64_t> expiries) {
    const auto id =
        c.query(account + "VALUES (?, 'R', 'h', 0, 0, ?) RETURNING id", {email, created})
            .at(0)
            .integer(0);
    for (const auto expires : expiries) {
      c.exec(
          "INSERT INTO registrations (account_id, name, password_hash, code_hash, expires_at,"
          " tries) VALUES (?, 'R', 'h', 'c', ?, 0)",
          {id, expires});
    }
  };
  registered("fresh@example.com", now - kMinute, {now + 14 * kMinute});
  registered("again@example.com", week_ago, {week_ago + 15 * kMinute, now + 10 * kMinute});
  c.exec(numbers +
             "INSERT INTO throttles (key, failures, last_failure, blocked_until)"
             " SELECT 'mail:verify:stale' || i || '@example.com', 1, ?, ? FROM n",
         {kStaleCounters, now - 2 * kDay, now - 2 * kDay + kMinute});
  c.exec(
      "INSERT INTO throttles (key, failures, last_failure, blocked_until) VALUES"
      " ('login:kept@example.com', 1, ?, 0), ('login-ip:203.0.113.1', 30, ?, ?)",
      {now - kMinute, now - 2 * kDay, now + 60 * kMinute});
  tx.commit();
}

// What the backlog leaves once the upkeep is through, and what it holds before.
struct Tally {
  std::int64_t stale_addresses, accounts, registrations, sessions, codes, throttles;
  bool operator==(const Tally&) const = default;
};
constexpr Tally kBefore{
    kStaleAddresses,   kStaleAddresses + kExpiredCodes + 3,     kStaleAddresses + 3,
    kIdleSessions + 1, kStaleAddresses / 3 + kExpiredCodes + 1, kStaleCounters + 2};
constexpr Tally kAfter{0, kExpiredCodes + 3, 3, 1, 1, 2};

void PrintTo(const Tally& t, std::ostream* out) {
  *out << "{stale addresses " << t.stale_addresses << ", accounts " << t.accounts
       << ", registrations " << t.registrations << ", sessions " << t.sessions << ", codes "
       << t.codes << ", throttles " << t.throttles << "}";
}

Tally tally(Database& db) {
  auto c = db.acquire();
  const auto count = [&](const char* sql) { return c->query(sql).at(0).integer(0); };
  return {count("SELECT COUNT(*) FROM accounts WHERE email LIKE 'stale%'"),
          count("SELECT COUNT(*) FROM accounts"),
          count("SELECT COUNT(*) FROM registrations"),
          count("SELECT COUNT(*) FROM sessions"),
          count("SELECT COUNT(*) FROM codes"),
          count("SELECT COUNT(*) FROM throttles")};
}

class Discard final : public Mailer {
 public:
  std::string deliver(const Mail&) override { return "discarded"; }
};

// The upkeep's own connection, watched from the test: each transaction (a batch) with the
// number of rows its look-up asked for (the LIMIT: its first statement's last parameter) and
// how it failed, if it did. `on_failure` runs once, on the upkeep's thread, at the first failure.
class Watched final : public Connection {
 public:
  struct Batch {
    std::int64_t asked = 0;
    std::optional<StoreError> failure;
  };
  Watched(std::unique_ptr<Connection> real, std::vector<Batch>& batches,
          std::function<void()> on_failure)
      : real_(std::move(real)), batches_(batches), on_failure_(std::move(on_failure)) {}

  Rows query(std::string_view sql, const std::vector<Value>& params) override {
    if (in_batch_ && batches_.back().asked == 0 && !params.empty())
      batches_.back().asked = params.back().integer;
    return watch([&] { return real_->query(sql, params); });
  }
  void run_script(std::string_view sql) override { real_->run_script(sql); }
  void begin(TxMode mode) override {
    batches_.emplace_back();
    in_batch_ = true;
    watch([&] { return (real_->begin(mode), 0); });
  }
  void commit() override {
    watch([&] { return (real_->commit(), 0); });
    in_batch_ = false;
  }
  void rollback() noexcept override {
    real_->rollback();
    in_batch_ = false;
  }
  std::string_view lock_clause(RowLock lock) const override { return real_->lock_clause(lock); }
  bool takes_lists() const override { return real_->takes_lists(); }
  bool healthy() const override { return real_->healthy(); }
  bool try_hold_lock(std::int64_t key) override { return real_->try_hold_lock(key); }

 private:
  template <class Step>
  auto watch(Step step) -> decltype(step()) {
    try {
      return step();
    } catch (const StoreFailure& failure) {
      if (in_batch_ && !batches_.back().failure) batches_.back().failure = failure.kind();
      if (on_failure_) std::exchange(on_failure_, nullptr)();
      throw;
    }
  }

  std::unique_ptr<Connection> real_;
  std::vector<Batch>& batches_;
  std::function<void()> on_failure_;
  bool in_batch_ = false;
};

class UpkeepTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!backend_available(GetParam())) GTEST_SKIP() << kNoPostgres;
    test_db_ = std::make_unique<TestDatabase>(GetParam(), dir_.path());
    db_ = open_database(test_db_->url(), 4);
    seed_backlog(*db_->acquire(), clock_.now_ms());
    ASSERT_EQ(tally(*db_), kBefore);
  }

  TempDir dir_;
  ManualClock clock_{1'800'000'000'000};
  std::unique_ptr<TestDatabase> test_db_;
  std::unique_ptr<Database> db_;
};

TEST_P(UpkeepTest, ABacklogGoesInManyBatchesAndEverythingLiveStays) {
  UpkeepLimits small;
  small.first_batch = 100;
  small.max_batch = 400;
  Upkeep upkeep(*db_, clock_, small);
  const auto round = upkeep.run_round();
  EXPECT_FALSE(round.failed || round.skipped || round.stopped);
  EXPECT_EQ(tally(*db_), kAfter);
  EXPECT_EQ(round.addresses, kStaleAddresses);
  EXPECT_EQ(round.sessions, kIdleSessions);
  EXPECT_EQ(round.codes, kExpiredCodes) << "those of forgotten addresses go with them";
  EXPECT_EQ(round.throttles, kStaleCounters);
  EXPECT_GE(round.batches, (kStaleAddresses + kIdleSessions + kExpiredCodes + kStaleCounters) /
                               static_cast<int>(small.max_batch));

  const auto again = upkeep.run_round();
  EXPECT_EQ(again.removed(), 0);
  EXPECT_EQ(tally(*db_), kAfter);
}

TEST_P(UpkeepTest, ARoundThatMeetsASlowBatchGoesOnWithSmallerOnes) {
  // Another program holds the writes of the first kind's table (SQLite: every write) until the
  // first batch has run out of time: the database itself ends that batch, on a connection the
  // upkeep keeps, with its lock.
  WriteBlocker blocker(test_db_->url(), "sessions");
  std::vector<Watched::Batch> batches;
  Database watched(
      "watched",
      [&] {
        return std::make_unique<Watched>(db_->open_connection(), batches,
                                         [&] { blocker.release(); });
      },
      1);
  UpkeepLimits limits;
  limits.first_batch = 400;
  limits.max_batch = 400;
  limits.batch_deadline = std::chrono::milliseconds(1000);
  Upkeep upkeep(watched, clock_, limits);
  const auto round = upkeep.run_round();

  EXPECT_FALSE(round.failed || round.skipped || round.stopped);
  EXPECT_EQ(tally(*db_), kAfter);
  EXPECT_GE(round.late_batches, 1);
  ASSERT_GE(batches.size(), 2u);
  EXPECT_EQ(batches[0].failure, StoreError::busy) << "the database ended the batch itself";
  EXPECT_FALSE(batches[1].failure);
  EXPECT_GT(batches[1].asked, 0);
  EXPECT_LT(batches[1].asked, limits.first_batch) << "the batch after the slow one is smaller";
}

TEST_P(UpkeepTest, ARoundWhoseLeastBatchesRunOutOfTimeAgainAndAgainIsLeftForLater) {
  WriteBlocker blocker(test_db_->url(), "sessions");
  UpkeepLimits limits;
  limits.first_batch = 200;
  limits.min_batch = 50;
  limits.batch_deadline = std::chrono::milliseconds(300);
  Upkeep upkeep(*db_, clock_, limits);
  const auto round = upkeep.run_round();
  EXPECT_TRUE(round.failed);
  EXPECT_EQ(round.late_batches, 4) << "200, 50, 50 and 50 rows";
  EXPECT_EQ(round.removed(), 0);
  blocker.release();
  EXPECT_EQ(tally(*db_), kBefore);
}

TEST_P(UpkeepTest, ARoundHoldsNoCounterThatASignUpUnderWayNeeds) {
  const std::string client = "198.51.100.7";
  const auto now = clock_.now_ms();
  // A sign-up's first look, before its password is hashed.
  EXPECT_EQ(mail_wait_ms(*db_->acquire(), client, now), 0);
  // Meanwhile a round's batch of throttle counters is under way.
  const auto round = db_->open_connection();
  Transaction batch(*round, TxMode::write);
  EXPECT_EQ(prune_throttles(*round, now, 100'000), kStaleCounters)
      << "the first look made no counter for the batch to take";
  // SQLite's writers take turns: there is no row lock to wait for.
  if (GetParam() == Backend::sqlite) return;
  // The sign-up goes on to count its code, waiting for nothing the batch holds.
  auto c = db_->acquire();
  DeadlineScope scope(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  Transaction tx(*c, TxMode::write);
  std::int64_t wait = 0;
  EXPECT_NO_THROW(mail_allowed(*c, client, "new@example.com", "verify", now, wait));
}

TEST_P(UpkeepTest, NoCallRemovesAnythingItselfHoweverLongTheBacklogWaited) {
  init_credentials();
  MailQueue mail(std::make_unique<Discard>(), clock_);
  AccountsApi api(*db_, mail, clock_);
  for (int i = 0; i < 3; ++i) {
    clock_.advance_ms(11 * kMinute);
    api.register_account(Json{{"name", "N"},
                              {"email", "new" + std::to_string(i) + "@example.com"},
                              {"password", "password1"}},
                         "198.51.100.1");
    EXPECT_FALSE(api.authenticate("no such token"));
  }
  auto now = tally(*db_);
  EXPECT_EQ(now.stale_addresses, kStaleAddresses);
  EXPECT_EQ(now.sessions, kBefore.sessions);
  EXPECT_EQ(now.codes, kBefore.codes);
  EXPECT_GE(now.throttles, kBefore.throttles);
}

TEST_P(UpkeepTest, ProcessesSharingADatabaseTakeTurns) {
  Upkeep upkeep(*db_, clock_);
  const bool shared = GetParam() == Backend::postgres;
  {
    // Another process's round, under way.
    const auto other = db_->open_connection();
    ASSERT_TRUE(other->try_hold_lock(kUpkeepLock));
    const auto round = upkeep.run_round();
    EXPECT_EQ(round.skipped, shared) << "SQLite has one process";
    if (shared) {
      EXPECT_EQ(tally(*db_), kBefore);
    }
  }
  EXPECT_FALSE(upkeep.run_round().skipped) << "the other round ended with its connection";
  EXPECT_EQ(tally(*db_), kAfter);
}

TEST_P(UpkeepTest, ARunningServerClearsABacklogSoonAfterStartWhileAnsweringCalls) {
  // A backlog as old as the real clock says.
  db_.reset();
  {
    const auto db = open_database(test_db_->url(), 1);
    auto c = db->acquire();
    c->exec("DELETE FROM throttles");
    c->exec("DELETE FROM sessions");
    c->exec("DELETE FROM codes");
    c->exec("DELETE FROM registrations");
    c->exec("DELETE FROM accounts");
    seed_backlog(*c, system_clock().now_ms());
  }
  const auto data = dir_.path() / "data";
  const auto log = dir_.path() / "server.log";
  ServerProcess server(data, test_db_->url(), log);
  auto client = server.client();
  post_json(client, "/api/register",
            Json{{"name", "U"}, {"email", "user@example.com"}, {"password", "password1"}}.dump());
  const auto verified = post_json(client, "/api/verify",
                                  Json{{"email", "user@example.com"},
                                       {"code", mailed_code(data, "user@example.com")},
                                       {"device", "d"}}
                                      .dump());
  ASSERT_EQ(verified.status, 200) << verified.text;
  const std::string token = verified.body["token"];

  db_ = open_database(test_db_->url(), 1);
  // What stays: the backlog's live rows, and the user's own account and session.
  Tally expected = kAfter;
  expected.accounts += 1;
  expected.sessions += 1;
  const auto start = std::chrono::steady_clock::now();
  Tally now = tally(*db_);
  int calls = 0;
  // A loose bound, against a hang only: the first round starts seconds after start. The
  // user's throttle counters stay too; how many there are is not the point.
  while ((now.throttles = expected.throttles, now) != expected &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(90)) {
    const auto sync = post_json(client, "/api/sync", R"({"cursor":0,"changes":[]})", token);
    ASSERT_EQ(sync.status, 200) << sync.text;
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = tally(*db_);
  }
  EXPECT_EQ(now, expected) << "after " << calls << " calls";
  // The round says what it did once it ends.
  std::string text;
  for (int i = 0; i < 100 && text.find("upkeep: removed ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(log);
    std::stringstream read;
    read << in.rdbuf();
    text = read.str();
  }
  EXPECT_NE(text.find("upkeep: removed "), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Backends, UpkeepTest,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_test_name);

}  // namespace
}  // namespace dayfold::testing
