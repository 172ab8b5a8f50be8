// The account calls without HTTP, on SQLite and PostgreSQL, where a test must name the client
// of each call or move time past days: floods of code mails from one client, and what the
// upkeep removes.
#include "api/accounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "api/credentials.h"
#include "api/errors.h"
#include "api/throttle.h"
#include "api/upkeep.h"
#include "support/test_server.h"

namespace dayfold::testing {
namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 24 * 60 * kMinute;

class RecordingMailer final : public Mailer {
 public:
  std::string deliver(const Mail& mail) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(mail.to);
    return "recorded";
  }
  int sent_to(const std::string& to) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(sent_.begin(), sent_.end(), to));
  }
  size_t sent() {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

class AccountsApiTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!backend_available(GetParam())) GTEST_SKIP() << kNoPostgres;
    init_credentials();
    test_db_ = std::make_unique<TestDatabase>(GetParam(), dir_.path());
    db_ = open_database(test_db_->url(), 4);
    auto mailer = std::make_unique<RecordingMailer>();
    mailer_ = mailer.get();
    mail_ = std::make_unique<MailQueue>(std::move(mailer), clock_);
    api_ = std::make_unique<AccountsApi>(*db_, *mail_, clock_);
  }
  Json registration(const std::string& email) {
    return {{"name", "N"}, {"email", email}, {"password", "password1"}};
  }
  std::int64_t count(const std::string& sql) {
    auto c = db_->acquire();
    return c->query(sql).at(0).integer(0);
  }
  size_t mails() {
    mail_->flush();
    return mailer_->sent();
  }

  TempDir dir_;
  ManualClock clock_{1'800'000'000'000};
  std::unique_ptr<TestDatabase> test_db_;
  std::unique_ptr<Database> db_;
  RecordingMailer* mailer_ = nullptr;
  std::unique_ptr<MailQueue> mail_;
  std::unique_ptr<AccountsApi> api_;
};

TEST_P(AccountsApiTest, AFloodOfCodeRequestsFromOneClientSendsTwentyMailsAndOthersAreStillServed) {
  const std::string flood = "203.0.113.9";
  constexpr int kEach = 30;
  int refused = 0;
  const auto attempt = [&](const std::function<void()>& call) {
    try {
      call();
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 429);
      EXPECT_TRUE(std::string(e.what()).starts_with(
          "Too many codes were asked for from your network. Try again in"))
          << e.what();
      EXPECT_TRUE(e.retry_after_s());
      ++refused;
    }
  };
  for (int i = 0; i < kEach; ++i) {
    const std::string email = "victim" + std::to_string(i) + "@example.com";
    attempt([&] { api_->register_account(registration(email), flood); });
    attempt([&] { api_->forgot(Json{{"email", email}}, flood); });
  }
  EXPECT_EQ(mails(), static_cast<size_t>(kMailPerClient.free_attempts));
  EXPECT_EQ(refused, 2 * kEach - kMailPerClient.free_attempts);
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), kMailPerClient.free_attempts / 2)
      << "registrations and reset requests took turns; a refused one leaves nothing behind";

  // Another client is not held up: its code is queued behind at most the flood's twenty.
  api_->register_account(registration("bystander@example.com"), "198.51.100.7");
  mail_->flush();
  EXPECT_EQ(mailer_->sent_to("bystander@example.com"), 1);

  // The flood's wait grows while it goes on, and ends when it stops.
  clock_.advance_ms(kMinute);
  attempt([&] { api_->forgot(Json{{"email", "victim1@example.com"}}, flood); });
  attempt([&] { api_->forgot(Json{{"email", "victim2@example.com"}}, flood); });
  EXPECT_EQ(refused, 2 * kEach - kMailPerClient.free_attempts + 1);
  clock_.advance_ms(60 * kMinute + kMinute);
  const size_t before = mails();
  attempt([&] { api_->forgot(Json{{"email", "victim3@example.com"}}, flood); });
  EXPECT_EQ(mails(), before + 1);
}

TEST_P(AccountsApiTest, OneClientReRegisteringAnUnconfirmedAddressIsRefusedBeforeHashing) {
  const std::string client = "203.0.113.10";
  const std::string email = "again@example.com";
  // Within the address's minute between codes: one mail, yet every ask counts for the client.
  for (int i = 0; i < kMailPerClient.free_attempts; ++i) {
    EXPECT_NO_THROW(api_->register_account(registration(email), client)) << "ask " << i;
  }
  EXPECT_EQ(mails(), 1u);
  const auto hashes = password_hashes_computed();
  for (int i = 0; i < 3; ++i) {
    try {
      api_->register_account(registration(email), client);
      ADD_FAILURE() << "ask " << i << " past the client's limit was served";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 429);
    }
  }
  EXPECT_EQ(password_hashes_computed(), hashes) << "refused before its hash";
  // Another client is served.
  EXPECT_NO_THROW(api_->register_account(registration(email), "198.51.100.8"));
}

TEST_P(AccountsApiTest, TheUpkeepForgetsUnconfirmedAddressesAfterAWeekAndSignInsUnusedFor90Days) {
  api_->register_account(registration("never@example.com"), "198.51.100.1");
  api_->register_account(registration("confirmed@example.com"), "198.51.100.1");
  {
    auto c = db_->acquire();
    c->exec("UPDATE accounts SET verified = 1 WHERE email = 'confirmed@example.com'");
    c->exec(
        "DELETE FROM registrations WHERE account_id IN"
        " (SELECT id FROM accounts WHERE email = 'confirmed@example.com')");
    c->exec(
        "INSERT INTO sessions (account_id, token_hash, device, created_at, last_used_at)"
        " SELECT id, 'idle', 'd', ?, ? FROM accounts WHERE email = 'confirmed@example.com'",
        {clock_.now_ms(), clock_.now_ms()});
  }
  Upkeep upkeep(*db_, clock_);
  clock_.advance_ms(6 * kDay);
  upkeep.run_round();
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 2) << "six days: still waiting";
  EXPECT_EQ(count("SELECT COUNT(*) FROM registrations"), 1);

  clock_.advance_ms(kDay + 20 * kMinute);
  upkeep.run_round();
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE email = 'never@example.com'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM registrations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE email = 'confirmed@example.com'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);

  clock_.advance_ms(90 * kDay);
  upkeep.run_round();
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0) << "unused for ninety days";
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 1) << "a confirmed account stays";

  // The address can be registered afresh.
  api_->register_account(registration("never@example.com"), "198.51.100.1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE email = 'never@example.com'"), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, AccountsApiTest,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_test_name);

}  // namespace
}  // namespace dayfold::testing
