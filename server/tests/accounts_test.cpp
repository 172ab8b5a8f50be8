// The account calls without HTTP, on SQLite and PostgreSQL, where a test must name the client
// of each call, move time past days or stop a call at a known step: floods of code mails from
// one client, what the upkeep removes, and a password reset that meets a stalled database.
#include "api/accounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "api/credentials.h"
#include "api/errors.h"
#include "api/throttle.h"
#include "api/upkeep.h"
#include "deadline.h"
#include "http/respond.h"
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
    latest_[mail.to] = mail.body;
    return "recorded";
  }
  // The code of the newest mail to `to`, empty when none came.
  std::string latest_code(const std::string& to) {
    std::lock_guard lock(mutex_);
    const auto found = latest_.find(to);
    return found == latest_.end() ? "" : code_in(found->second).value_or("");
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
  std::map<std::string, std::string> latest_;
};

// A clock that stands still until advanced and, once armed, runs an action on the n-th reading
// by the thread that armed it (the mail thread's readings do not count): it holds a call at a
// known step while the test does something else.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::int64_t start_ms) : now_(start_ms) {}
  std::int64_t now_ms() const override {
    if (armed_by_.load() == std::this_thread::get_id() && --readings_left_ == 0) {
      armed_by_ = std::thread::id();
      std::exchange(action_, {})();
    }
    return now_.load();
  }
  void advance_ms(std::int64_t ms) { now_ += ms; }
  void run_on_reading(int n, std::function<void()> action) {
    action_ = std::move(action);
    readings_left_ = n;
    armed_by_ = std::this_thread::get_id();
  }

 private:
  std::atomic<std::int64_t> now_;
  mutable std::atomic<std::thread::id> armed_by_;
  mutable int readings_left_ = 0;
  mutable std::function<void()> action_;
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
  std::string latest_code(const std::string& email) {
    mail_->flush();
    return mailer_->latest_code(email);
  }
  // Registers and confirms `email` from `client`; gives the session's token.
  std::string sign_up(const std::string& email, const std::string& password,
                      const std::string& client) {
    api_->register_account({{"name", "N"}, {"email", email}, {"password", password}}, client);
    return api_->verify({{"email", email}, {"code", latest_code(email)}, {"device", "d"}}, client)
        .at("token")
        .get<std::string>();
  }
  // The status a login answers: 200 with a token, else the refusal's.
  int login_status(const std::string& email, const std::string& password) {
    try {
      const auto answer =
          api_->login({{"email", email}, {"password", password}, {"device", "d"}}, "192.0.2.1");
      return answer.contains("token") ? 200 : 0;
    } catch (const ApiError& e) {
      return e.status();
    }
  }

  TempDir dir_;
  SteppingClock clock_{1'800'000'000'000};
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

// An address never confirmed may still ask for a reset code, which confirms it with the new
// password: the upkeep leaves it while that code is good, and forgets it once the code is gone.
TEST_P(AccountsApiTest, AnUnconfirmedAddressWithAGoodResetCodeOutlastsTheUpkeep) {
  const std::string client = "198.51.100.30";
  Upkeep upkeep(*db_, clock_);
  api_->register_account(registration("late@example.com"), client);
  api_->register_account(registration("gone@example.com"), "198.51.100.31");
  mail_->flush();
  clock_.advance_ms(8 * kDay);
  api_->forgot({{"email", "late@example.com"}}, client);
  api_->forgot({{"email", "gone@example.com"}}, "198.51.100.31");
  const std::string code = latest_code("late@example.com");
  ASSERT_EQ(mailer_->sent_to("late@example.com"), 2) << "a reset code was mailed";
  ASSERT_EQ(mailer_->sent_to("gone@example.com"), 2) << "a reset code was mailed";
  upkeep.run_round();
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 2) << "both codes are good";

  clock_.advance_ms(5 * kMinute);
  Json answer;
  ASSERT_NO_THROW(answer = api_->reset({{"email", "late@example.com"},
                                        {"code", code},
                                        {"password", "new-password"},
                                        {"device", "d"}},
                                       client));
  EXPECT_TRUE(api_->authenticate(answer.at("token").get<std::string>()));
  EXPECT_EQ(login_status("late@example.com", "new-password"), 200);

  clock_.advance_ms(kDay);
  upkeep.run_round();
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE email = 'gone@example.com'"), 0)
      << "its code expired unused";
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE email = 'late@example.com'"), 1)
      << "confirmed by its reset";
}

TEST_P(AccountsApiTest, AResetThatMeetsAStalledDatabaseKeepsItsCodeForTheRetry) {
  const std::string client = "198.51.100.20";
  const std::string email = "stalled@example.com";
  const std::string old_token = sign_up(email, "old-password", client);
  api_->forgot({{"email", email}}, client);
  const Json reset = {{"email", email},
                      {"code", latest_code(email)},
                      {"password", "new-password"},
                      {"device", "d"}};

  // The reset reads the clock when it checks the code and again, after the password's hash,
  // when it sets the password: there another program starts holding the writes the reset
  // needs, for longer than the call may wait.
  std::optional<WriteBlocker> stall;
  clock_.run_on_reading(2, [&] { stall.emplace(test_db_->url(), "sessions"); });
  try {
    DeadlineScope scope(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    api_->reset(reset, client);
    ADD_FAILURE() << "the reset went through a stalled database";
  } catch (const StoreFailure&) {
    const auto answer = failure_response(std::current_exception());
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_FALSE(answer.header("Retry-After").empty());
  }
  ASSERT_TRUE(stall) << "the reset did not reach its write";
  stall.reset();

  // The retry the 503 invites, with the same code.
  Json answer;
  ASSERT_NO_THROW(answer = api_->reset(reset, client));
  EXPECT_TRUE(api_->authenticate(answer.at("token").get<std::string>()));
  EXPECT_FALSE(api_->authenticate(old_token)) << "the new password ends earlier sign-ins";
  EXPECT_EQ(login_status(email, "new-password"), 200);
  EXPECT_EQ(login_status(email, "old-password"), 401);

  // Used up once it set the password.
  Json again = reset;
  again["password"] = "third-password";
  try {
    api_->reset(again, client);
    ADD_FAILURE() << "a used code set a password again";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_STREQ(e.what(),
                 "That code is not valid. Check the latest email, or ask for a new code.");
  }
  EXPECT_EQ(login_status(email, "new-password"), 200);
  EXPECT_EQ(login_status(email, "third-password"), 401);
}

TEST_P(AccountsApiTest, OfTwoResetsWithOneCodeTheOneThatSetsItsPasswordFirstWins) {
  // The code is used up where it sets the password: a reset that checked it, and meanwhile
  // lost it to another reset while hashing, is refused and changes nothing.
  const std::string client = "198.51.100.21";
  const std::string email = "twice@example.com";
  sign_up(email, "old-password", client);
  api_->forgot({{"email", email}}, client);
  const std::string code = latest_code(email);
  const auto reset_to = [&](const char* password) {
    return api_->reset({{"email", email}, {"code", code}, {"password", password}, {"device", "d"}},
                       client);
  };
  Json during;
  clock_.run_on_reading(2, [&] { during = reset_to("b-password"); });
  try {
    reset_to("a-password");
    ADD_FAILURE() << "both resets went through with one code";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 400) << e.what();
  }
  ASSERT_TRUE(during.contains("token")) << during.dump();
  EXPECT_TRUE(api_->authenticate(during["token"].get<std::string>()))
      << "the refused reset ended no session";
  EXPECT_EQ(login_status(email, "b-password"), 200);
  EXPECT_EQ(login_status(email, "a-password"), 401);
}

TEST_P(AccountsApiTest, ResendsCountTowardTheClientsMailLimitAlsoWhenTheAddressMustWait) {
  const std::string client = "203.0.113.11";
  const std::string email = "resend@example.com";
  api_->register_account(registration(email), client);
  // Within the address's minute each resend is refused, yet counts for the client.
  for (int i = 1; i < kMailPerClient.free_attempts; ++i) {
    try {
      api_->resend({{"email", email}, {"purpose", "verify"}}, client);
      ADD_FAILURE() << "resend " << i << " within the minute was served";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 429);
      EXPECT_TRUE(std::string(e.what()).starts_with("A code was sent less than a minute ago."))
          << e.what();
    }
  }
  EXPECT_EQ(mails(), 1u);
  try {
    api_->register_account(registration("another@example.com"), client);
    ADD_FAILURE() << "a sign-up past the client's limit was served";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 429);
    EXPECT_TRUE(std::string(e.what()).starts_with("Too many codes were asked for")) << e.what();
  }
  try {
    api_->resend({{"email", email}, {"purpose", "verify"}}, client);
    ADD_FAILURE() << "a resend past the client's limit was served";
  } catch (const ApiError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Too many codes were asked for")) << e.what();
  }
  EXPECT_NO_THROW(api_->register_account(registration("another@example.com"), "198.51.100.9"))
      << "another client is served";
}

INSTANTIATE_TEST_SUITE_P(Backends, AccountsApiTest,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_test_name);

}  // namespace
}  // namespace dayfold::testing
