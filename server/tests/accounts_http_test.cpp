// The account calls over real HTTP on loopback, on SQLite and on PostgreSQL: answers,
// refusals, codes (expiry, single use, five tries), throttling, and what the database keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "api/account_limits.h"
#include "api/throttle.h"
#include "store/queries.h"
#include "support/test_server.h"

namespace dayfold::testing {
namespace {

// One minute in milliseconds, the unit the test clock advances in. Tests step it forward between
// two code mailings to one address, because a second code within a minute is refused with 429 (see
// ResendSendsAtMostOneCodeAMinuteAndReplacesTheOldOne).
constexpr std::int64_t kMinute = 60'000;

// Each test runs once per backend and gets a fresh TestServer, so accounts, mail counts and
// throttle counters never carry over from one test to the next.
class AccountsHttp : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // A backend whose database cannot be reached skips the test with the kNoPostgres message, and
    // no server is built, so server_ stays null for a skipped test.
    if (!backend_available(GetParam())) GTEST_SKIP() << kNoPostgres;
    server_ = std::make_unique<TestServer>(GetParam());
  }
  TestServer& server() { return *server_; }
  // An empty token is the default. CallsThatNeedATokenAnswer401WithoutAValidOne shows that an
  // empty token is refused like a wrong one.
  Reply post(const std::string& path, const Json& body, const std::string& token = "") {
    return server_->post(path, body, token);
  }
  // Syncing nothing is the probe used throughout to ask whether a token still opens a session: 200
  // means it does, 401 means it ended.
  Reply empty_sync(const std::string& token) {
    return post("/api/sync", {{"cursor", 0}, {"changes", Json::array()}}, token);
  }
  // Login and reset need a device label ("\"device\" is missing" otherwise). The label given here
  // is what the sessions table keeps for the sign-in.
  Json login_body(const std::string& email, const std::string& password) {
    return {{"email", email}, {"password", password}, {"device", "Web · Linux"}};
  }
  std::unique_ptr<TestServer> server_;
};

TEST_P(AccountsHttp, RegisteringAndConfirmingTheMailedCodeSignsIn) {
  // The name and email are padded and the email is mixed-case, so the checks that follow show both
  // get trimmed and the address lower-cased before it is stored or mailed.
  const auto registered =
      post("/api/register",
           {{"name", " Asha "}, {"email", "  Asha@Example.COM "}, {"password", "s3cret-pass"}});
  ASSERT_EQ(registered.status, 200) << registered.text;
  // Registering answers an empty object and no token. The account only exists once the mailed code
  // is entered.
  EXPECT_EQ(registered.body, Json::object());
  const auto code = server().latest_code("asha@example.com");
  ASSERT_TRUE(code) << "the code goes to the trimmed, lower-cased address";

  const auto verified = post(
      "/api/verify",
      {{"email", "asha@example.com"}, {"code", " " + *code + " "}, {"device", "Web · Android"}});
  ASSERT_EQ(verified.status, 200) << verified.text;
  EXPECT_EQ(verified.body["user"], (Json{{"email", "asha@example.com"}, {"name", "Asha"}}));
  const auto token = verified.body["token"].get<std::string>();
  // The test pins the token length at 43 characters. A change to how tokens are made shows up
  // here.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(empty_sync(token).status, 200);

  // The address is given in another case and still matches, so login lower-cases it as register
  // did.
  const auto login = post("/api/login", login_body("ASHA@example.com", "s3cret-pass"));
  ASSERT_EQ(login.status, 200) << login.text;
  EXPECT_NE(login.body["token"], token) << "each sign-in has its own token";
  EXPECT_EQ(login.body["user"]["email"], "asha@example.com");
}

// An empty name is accepted; only a missing "name" field is refused (see the malformed cases).
TEST_P(AccountsHttp, SigningInToAnUnconfirmedAccountMailsACodeAndGivesNoToken) {
  ASSERT_EQ(
      post("/api/register", {{"name", ""}, {"email", "new@example.com"}, {"password", "password1"}})
          .status,
      200);
  // Without this minute the login's code would come too soon after the registration's code and be
  // refused.
  server().clock().advance_ms(kMinute);
  const auto login = post("/api/login", login_body("new@example.com", "password1"));
  ASSERT_EQ(login.status, 200) << login.text;
  EXPECT_FALSE(login.body.contains("token"));
  // Two mails: one from the registration and one from the login that proved the password of the
  // unconfirmed account.
  EXPECT_EQ(server().mails_to("new@example.com"), 2);
  const auto verified = post("/api/verify", {{"email", "new@example.com"},
                                             {"code", *server().latest_code("new@example.com")},
                                             {"device", "d"}});
  EXPECT_EQ(verified.status, 200) << verified.text;
}

TEST_P(AccountsHttp, RegisteringAConfirmedAddressAnswers409) {
  // sign_up registers and confirms in one step and returns the session token. Its default password
  // is "correct horse", as the deletion test relies on.
  server().sign_up("taken@example.com");
  const auto again = post(
      "/api/register", {{"name", "X"}, {"email", "Taken@example.com"}, {"password", "password1"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"], "An account with this email already exists. Sign in instead.");
}

TEST_P(AccountsHttp, ACodeConfirmsOnlyTheRegistrationItWasMailedFor) {
  // Someone registers the owner's address, before or after the owner, with a password of
  // their own. Each registration mails its own code to the owner, who enters the one they
  // asked for: the account is then the owner's, and the other password opens nothing.
  for (const bool owner_first : {true, false}) {
    // The trace labels any failure with the order under test, since both orders run in one test
    // body.
    SCOPED_TRACE(owner_first ? "owner first" : "owner second");
    const std::string email = owner_first ? "first@example.com" : "second@example.com";
    const Json owner = {{"name", "Owner"}, {"email", email}, {"password", "owner-pass"}};
    const Json other = {{"name", "Other"}, {"email", email}, {"password", "other-pass"}};
    ASSERT_EQ(post("/api/register", owner_first ? owner : other).status, 200);
    const auto first_code = server().latest_code(email);
    // A minute between the two registrations keeps the second one's code from being refused by the
    // one-code-a-minute rule.
    server().clock().advance_ms(kMinute);
    ASSERT_EQ(post("/api/register", owner_first ? other : owner).status, 200);
    const auto second_code = server().latest_code(email);
    ASSERT_EQ(server().mails_to(email), 2);
    ASSERT_TRUE(first_code && second_code);
    // With two equal codes the test cannot show which registration a code belongs to, so that
    // round is skipped and not failed.
    if (*first_code == *second_code) continue;  // one in a million: the test cannot tell

    const auto verified = post(
        "/api/verify",
        {{"email", email}, {"code", owner_first ? *first_code : *second_code}, {"device", "d"}});
    ASSERT_EQ(verified.status, 200) << verified.text;
    EXPECT_EQ(verified.body["user"]["name"], "Owner");
    // The other registrant's password opens nothing, even though their registration was made and
    // mailed.
    EXPECT_EQ(post("/api/login", login_body(email, "other-pass")).status, 401);
    EXPECT_EQ(post("/api/login", login_body(email, "owner-pass")).status, 200);
    // The leftover code belongs to a registration of an address that is now confirmed, so it
    // answers 409 (already confirmed) and not 400.
    EXPECT_EQ(post("/api/verify", {{"email", email},
                                   {"code", owner_first ? *second_code : *first_code},
                                   {"device", "d"}})
                  .status,
              409)
        << "once confirmed, no other registration's code does anything";
    EXPECT_EQ(post("/api/login", login_body(email, "other-pass")).status, 401);
  }
}

TEST_P(AccountsHttp,
       AskingAgainRenewsTheNewestRegistrationsCodeAndSigningInMailsOneForItsPassword) {
  ASSERT_EQ(post("/api/register",
                 {{"name", "A"}, {"email", "open@example.com"}, {"password", "first-pass"}})
                .status,
            200);
  server().clock().advance_ms(kMinute);
  ASSERT_EQ(post("/api/register",
                 {{"name", "B"}, {"email", "open@example.com"}, {"password", "second-pass"}})
                .status,
            200);
  server().clock().advance_ms(kMinute);
  // The resend comes a minute after the second registration. It renews the code of the newest
  // pending registration, which is B's.
  ASSERT_EQ(post("/api/resend", {{"email", "open@example.com"}, {"purpose", "verify"}}).status,
            200);
  const auto renewed = post("/api/verify", {{"email", "open@example.com"},
                                            {"code", *server().latest_code("open@example.com")},
                                            {"device", "d"}});
  ASSERT_EQ(renewed.status, 200) << renewed.text;
  // Name "B" shows the renewed code confirmed the second registration, with its password, and not
  // A's.
  EXPECT_EQ(renewed.body["user"]["name"], "B");
  EXPECT_EQ(post("/api/login", login_body("open@example.com", "second-pass")).status, 200);

  // Signing in to an unconfirmed account proves its password; the code mailed then confirms it.
  ASSERT_EQ(post("/api/register",
                 {{"name", "C"}, {"email", "login@example.com"}, {"password", "c-password"}})
                .status,
            200);
  server().clock().advance_ms(kMinute);
  // This login proves C's password on an unconfirmed account, so it answers without a token and
  // mails a code for that account.
  ASSERT_FALSE(
      post("/api/login", login_body("login@example.com", "c-password")).body.contains("token"));
  const auto confirmed = post("/api/verify", {{"email", "login@example.com"},
                                              {"code", *server().latest_code("login@example.com")},
                                              {"device", "d"}});
  ASSERT_EQ(confirmed.status, 200);
  EXPECT_EQ(post("/api/login", login_body("login@example.com", "c-password")).status, 200);
}

TEST_P(AccountsHttp, MalformedRequestsAre400WithASentenceNamingTheField) {
  // Each case holds a path, a raw body, and a fragment that the error sentence must contain. Only
  // the fragment is checked, not the whole sentence.
  struct Case {
    const char* path;
    std::string body;
    const char* expected_error_part;
  };
  // 1025 bytes is one past the 1024-byte password limit named in the expected error.
  const std::string long_password(1025, 'x');
  const Case cases[] = {
      {"/api/register", "not json", "not valid JSON"},
      {"/api/register", "[1,2]", "must be a JSON object"},
      {"/api/register", R"({"name":"A","password":"password1"})", "\"email\" is missing"},
      {"/api/register", R"({"name":"A","email":7,"password":"password1"})",
       "\"email\" must be text"},
      {"/api/register", R"({"name":"A","email":"no-at-sign","password":"password1"})",
       "email address is not valid"},
      {"/api/register", R"({"name":"A","email":"a@b","password":"password1"})",
       "email address is not valid"},
      {"/api/register", R"({"name":"A","email":"a b@c.de","password":"password1"})",
       "email address is not valid"},
      {"/api/register", R"({"name":"A","email":"a@b.co","password":"short"})",
       "at least 8 characters"},
      {"/api/register", R"({"name":"A","email":"a@b.co","password":")" + long_password + R"("})",
       "at most 1024 bytes"},
      {"/api/register", R"({"email":"a@b.co","password":"password1"})", "\"name\" is missing"},
      {"/api/register",
       R"({"name":")" + std::string(101, 'n') + R"(","email":"a@b.co","password":"password1"})",
       "name is too long"},
      {"/api/login", R"({"email":"a@b.co","password":"password1"})", "\"device\" is missing"},
      {"/api/verify", R"({"email":"a@b.co","code":"12345","device":"d"})", "6 digits"},
      {"/api/verify", R"({"email":"a@b.co","code":"12a456","device":"d"})", "6 digits"},
      {"/api/resend", R"({"email":"a@b.co","purpose":"other"})", "\"purpose\" must be"},
      {"/api/forgot", R"({})", "\"email\" is missing"},
      {"/api/reset", R"({"email":"a@b.co","code":"123456","password":"short","device":"d"})",
       "at least 8 characters"},
      {"/api/register", R"({"name":"A\u0000","email":"a@b.co","password":"password1"})", "NUL"},
  };
  for (const auto& c : cases) {
    // post_text sends the body as given, so bodies that are not JSON or not objects reach the
    // server unchanged.
    const auto reply = server().post_text(c.path, c.body);
    EXPECT_EQ(reply.status, 400) << c.path << " " << c.body;
    // A reply whose body is not an object yields an empty error string, so the find below fails
    // with a message instead of throwing.
    const std::string error = reply.body.is_object() ? reply.body.value("error", "") : "";
    EXPECT_NE(error.find(c.expected_error_part), std::string::npos)
        << c.path << " " << c.body << " → " << reply.text;
  }
}

TEST_P(AccountsHttp, AWrongPasswordIs401AtLoginAnd403AtAccountDeletion) {
  const auto token = server().sign_up("pat@example.com", "right-password");
  const auto login = post("/api/login", login_body("pat@example.com", "wrong-password"));
  EXPECT_EQ(login.status, 401);
  EXPECT_EQ(login.body["error"], "The email or password is wrong.");
  // The whole body of the reply for an address with no account must equal the one for a wrong
  // password, so a caller cannot tell whether the address exists.
  EXPECT_EQ(post("/api/login", login_body("nobody@example.com", "wrong-password")).body, login.body)
      << "an unknown address answers like a wrong password";
  // The token is valid, so a wrong password here is 403 rather than the 401 that would mean the
  // sign-in is not accepted.
  const auto deletion = post("/api/account/delete", {{"password", ""}}, token);
  EXPECT_EQ(deletion.status, 403);
  EXPECT_EQ(deletion.body["error"], "The password is wrong.");
  EXPECT_EQ(empty_sync(token).status, 200) << "the account stays";
}

TEST_P(AccountsHttp, CallsThatNeedATokenAnswer401WithoutAValidOne) {
  const auto token = server().sign_up("tok@example.com");
  for (const char* path : {"/api/sync", "/api/logout", "/api/account/delete"}) {
    // Sync gets a well-formed sync body and the other calls get the account's password, so the
    // only thing wrong in each request is the token.
    const Json body = std::string(path) == "/api/sync"
                          ? Json{{"cursor", 0}, {"changes", Json::array()}}
                          : Json{{"password", "correct horse"}};
    // Three bad tokens are tried: none, one of the wrong form, and a real token with one extra
    // character. All three must be refused.
    for (const std::string& bad : {std::string(), std::string("not-a-token"), token + "x"}) {
      const auto reply = post(path, body, bad);
      EXPECT_EQ(reply.status, 401) << path << " with '" << bad << "'";
      EXPECT_TRUE(reply.body.contains("error"));
    }
  }
  EXPECT_EQ(post("/api/logout", Json::object(), token).status, 200);
  // After logout the same token fails like any bad one, and a second logout is refused too.
  EXPECT_EQ(empty_sync(token).status, 401) << "a signed-out token is refused";
  EXPECT_EQ(post("/api/logout", Json::object(), token).status, 401);
}

TEST_P(AccountsHttp, ASignInUnusedForNinetyDaysEndsWhileOneInUseLasts) {
  // One day in milliseconds.
  constexpr std::int64_t kDay = 24 * 60 * kMinute;
  const auto idle = server().sign_up("idle@example.com");
  const auto busy = server().sign_in("idle@example.com");
  for (int i = 0; i < 4; ++i) {
    // The busy token is used every 80 days, four times over, which makes 320 days in all. The idle
    // one is never used in that time.
    server().clock().advance_ms(80 * kDay);
    EXPECT_EQ(empty_sync(busy).status, 200) << "used every 80 days, after " << (i + 1) * 80;
  }
  // The idle token was last used 320 days ago, which is over ninety, so it ended even though the
  // busy token of the same account is still in use.
  const auto ended = empty_sync(idle);
  EXPECT_EQ(ended.status, 401);
  EXPECT_EQ(ended.body["error"], "Your sign-in has ended. Sign in again.");

  const auto fresh = server().sign_in("idle@example.com");
  // The fresh token is used at ninety days less a minute, which counts as still in time.
  server().clock().advance_ms(90 * kDay - kMinute);
  EXPECT_EQ(empty_sync(fresh).status, 200) << "just under ninety days";
  server().clock().advance_ms(90 * kDay + kMinute);
  EXPECT_EQ(empty_sync(fresh).status, 401) << "just over ninety days";
}

TEST_P(AccountsHttp, CodesExpireAfterFifteenMinutes) {
  ASSERT_EQ(post("/api/register",
                 {{"name", "E"}, {"email", "late@example.com"}, {"password", "password1"}})
                .status,
            200);
  const auto code = *server().latest_code("late@example.com");
  // At exactly fifteen minutes the code is already refused, so a code is good only while less than
  // fifteen minutes have passed.
  server().clock().advance_ms(15 * kMinute);
  const auto verify =
      post("/api/verify", {{"email", "late@example.com"}, {"code", code}, {"device", "d"}});
  EXPECT_EQ(verify.status, 400);
  EXPECT_EQ(verify.body["error"],
            "That code is not valid. Check the latest email, or ask for a new code.");
  // The resend comes fifteen minutes after the first code, well past the one-a-minute gap, so it
  // is mailed.
  ASSERT_EQ(post("/api/resend", {{"email", "late@example.com"}, {"purpose", "verify"}}).status,
            200);
  // One millisecond short of fifteen minutes after the new code, the code still works.
  server().clock().advance_ms(15 * kMinute - 1);
  EXPECT_EQ(post("/api/verify", {{"email", "late@example.com"},
                                 {"code", *server().latest_code("late@example.com")},
                                 {"device", "d"}})
                .status,
            200)
      << "a code is good until its fifteen minutes are over";
}

TEST_P(AccountsHttp, ACodeWorksOnlyOnce) {
  ASSERT_EQ(post("/api/register",
                 {{"name", "O"}, {"email", "once@example.com"}, {"password", "password1"}})
                .status,
            200);
  const Json body = {{"email", "once@example.com"},
                     {"code", *server().latest_code("once@example.com")},
                     {"device", "d"}};
  EXPECT_EQ(post("/api/verify", body).status, 200);
  // The same body a second time answers 409, because the address is now confirmed, and gives no
  // token.
  const auto again = post("/api/verify", body);
  EXPECT_EQ(again.status, 409) << again.text;
  EXPECT_FALSE(again.body.contains("token"));
}

TEST_P(AccountsHttp, TheCodeStepsOfAnAddressConfirmedMeanwhileAnswer409AndMailNothing) {
  // Two devices registered the address; the code is entered on one of them. The other is
  // still at its code step: both of its calls must send it to Sign in.
  const std::string email = "elsewhere@example.com";
  ASSERT_EQ(
      post("/api/register", {{"name", "E"}, {"email", email}, {"password", "password1"}}).status,
      200);
  const auto code = *server().latest_code(email);
  ASSERT_EQ(post("/api/verify", {{"email", email}, {"code", code}, {"device", "phone"}}).status,
            200);
  // A minute passes so the resend below is not refused for coming too soon; any 409 it gives is
  // then about the confirmation.
  server().clock().advance_ms(kMinute);
  // This picks a six-digit code that surely differs from the real one, so the second step is a
  // wrong code.
  const std::string other_code = code == "000000" ? "111111" : "000000";
  const std::pair<const char*, Json> steps[] = {
      {"/api/verify", {{"email", email}, {"code", code}, {"device", "laptop"}}},
      {"/api/verify", {{"email", email}, {"code", other_code}, {"device", "laptop"}}},
      {"/api/resend", {{"email", email}, {"purpose", "verify"}}},
  };
  for (const auto& [path, body] : steps) {
    const auto reply = post(path, body);
    EXPECT_EQ(reply.status, 409) << path << " " << body.dump() << ": " << reply.text;
    EXPECT_EQ(reply.body, (Json{{"error", "This address is already confirmed. Sign in."}}));
  }
  // Only the registration's mail was sent; none of the three steps mailed a code.
  EXPECT_EQ(server().mails_to(email), 1);
  EXPECT_EQ(post("/api/login", login_body(email, "password1")).status, 200);

  // Unchanged: a reset code still goes to the confirmed address, and an unknown address is
  // answered as before, without a word on whether it has an account.
  EXPECT_EQ(post("/api/resend", {{"email", email}, {"purpose", "reset"}}).status, 200);
  EXPECT_EQ(server().mails_to(email), 2);
  const auto unknown =
      post("/api/resend", {{"email", "nobody@example.com"}, {"purpose", "verify"}});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, Json::object());
  // A code for an address with no registration is simply not valid (400), the same as any wrong
  // code.
  EXPECT_EQ(post("/api/verify", {{"email", "nobody@example.com"}, {"code", code}, {"device", "d"}})
                .status,
            400);
}

TEST_P(AccountsHttp, ACodeIsDeadAfterFiveWrongTriesAndGuessesAreThrottled) {
  ASSERT_EQ(post("/api/register",
                 {{"name", "G"}, {"email", "guess@example.com"}, {"password", "password1"}})
                .status,
            200);
  const auto code = *server().latest_code("guess@example.com");
  // This is a code that surely differs from the real one.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(
        post("/api/verify", {{"email", "guess@example.com"}, {"code", wrong}, {"device", "d"}})
            .status,
        400);
  }
  // The sixth try is throttled before the code is looked at, even though it is the right code.
  const auto throttled =
      post("/api/verify", {{"email", "guess@example.com"}, {"code", code}, {"device", "d"}});
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(throttled.header("Retry-After"), "30");
  EXPECT_EQ(throttled.body["error"], "Too many attempts. Try again in 30 seconds.");

  // Once the 30-second wait is over the right code is checked, but it has already died after five
  // wrong tries.
  server().clock().advance_ms(30'000);
  EXPECT_EQ(
      post("/api/verify", {{"email", "guess@example.com"}, {"code", code}, {"device", "d"}}).status,
      400)
      << "the right code no longer works after five wrong tries";
  // This try also counts, and the wait doubles from 30 to 60 seconds.
  const auto again =
      post("/api/verify", {{"email", "guess@example.com"}, {"code", code}, {"device", "d"}});
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.header("Retry-After"), "60") << "each further try doubles the wait";

  // A minute covers the 60-second wait. The resend then mails a new code, and that code verifies.
  server().clock().advance_ms(kMinute);
  ASSERT_EQ(post("/api/resend", {{"email", "guess@example.com"}, {"purpose", "verify"}}).status,
            200);
  EXPECT_EQ(post("/api/verify", {{"email", "guess@example.com"},
                                 {"code", *server().latest_code("guess@example.com")},
                                 {"device", "d"}})
                .status,
            200);
}

TEST_P(AccountsHttp, FailedLoginsWaitLongerAndLongerAndASuccessClearsThem) {
  server().sign_up("slow@example.com", "right-password");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(post("/api/login", login_body("slow@example.com", "wrong-password")).status, 401);
  const auto blocked = post("/api/login", login_body("slow@example.com", "right-password"));
  EXPECT_EQ(blocked.status, 429) << "even the right password waits";
  EXPECT_EQ(blocked.header("Retry-After"), "30");
  server().clock().advance_ms(30'000);
  // After the 30-second wait one more try is checked (401). The try after it waits 60 seconds,
  // twice as long as before.
  EXPECT_EQ(post("/api/login", login_body("slow@example.com", "wrong-password")).status, 401);
  EXPECT_EQ(
      post("/api/login", login_body("slow@example.com", "right-password")).header("Retry-After"),
      "60");
  server().clock().advance_ms(kMinute);
  EXPECT_EQ(post("/api/login", login_body("slow@example.com", "right-password")).status, 200);
  // A wrong password right after a success is checked (401) instead of throttled, so the success
  // cleared the earlier failures.
  EXPECT_EQ(post("/api/login", login_body("slow@example.com", "wrong-password")).status, 401)
      << "after a success the count starts again";
}

TEST_P(AccountsHttp, SimultaneousWrongPasswordsGetNoMoreTriesThanOneAfterAnother) {
  server().sign_up("rush@example.com", "right-password");
  // 24 clients try at the same moment, far more than the free attempts, so a count that is read
  // and written without locking would let extra guesses through.
  constexpr int kClients = 24;
  std::vector<int> statuses(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // Each thread writes only its own slot of statuses. The vector is sized before any thread
    // starts, so it never reallocates while they run.
    clients.emplace_back([this, i, &statuses] {
      statuses[static_cast<size_t>(i)] =
          post("/api/login", login_body("rush@example.com", "wrong-password")).status;
    });
  }
  for (auto& t : clients) t.join();
  const auto checked = std::count(statuses.begin(), statuses.end(), 401);
  const auto throttled = std::count(statuses.begin(), statuses.end(), 429);
  // However the requests interleave, exactly free_attempts passwords are checked and every other
  // request gets 429. Nothing besides 401 and 429 is expected.
  EXPECT_EQ(checked, kPerAccount.free_attempts) << "passwords checked";
  EXPECT_EQ(throttled, kClients - kPerAccount.free_attempts) << "every other answer is a wait";
}

TEST_P(AccountsHttp, OneClientAddressIsThrottledAcrossManyAddresses) {
  // free_attempts - 1 different addresses, each of them unknown, so no single address reaches its
  // own limit. Only the client's count grows.
  for (int i = 0; i < kPerClient.free_attempts - 1; ++i) {
    // Unknown addresses cost a hash each too, so this loop takes a while; it runs once.
    ASSERT_EQ(
        post("/api/login", login_body("u" + std::to_string(i) + "@example.com", "wrong-password"))
            .status,
        401);
  }
  // This check brings the client's count to free_attempts.
  EXPECT_EQ(post("/api/login", login_body("last@example.com", "wrong-password")).status, 401);
  // The next address is new to the server, yet it is throttled, because the limit is counted per
  // client here.
  const auto blocked = post("/api/login", login_body("fresh@example.com", "wrong-password"));
  EXPECT_EQ(blocked.status, 429);
  EXPECT_FALSE(blocked.header("Retry-After").empty());
}

TEST_P(AccountsHttp, AFloodOfRegistrationsFromOneClientGetsTwentyCodesThenWaits) {
  int mailed = 0;
  // refused keeps the last 429 reply. If none came, its default status makes the checks below
  // fail.
  Reply refused;
  // Five more registrations than the client's free mail allowance, each to a new address so that
  // no per-address limit plays a part.
  for (int i = 0; i < kMailPerClient.free_attempts + 5; ++i) {
    const std::string email = "flood" + std::to_string(i) + "@example.com";
    const auto reply =
        post("/api/register", {{"name", "F"}, {"email", email}, {"password", "password1"}});
    // Only accepted registrations add to the count, and each adds the mails its address got.
    if (reply.status == 200) mailed += server().mails_to(email);
    if (reply.status == 429) refused = reply;
  }
  EXPECT_EQ(mailed, kMailPerClient.free_attempts);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("Retry-After"), "60");
  EXPECT_EQ(refused.body["error"],
            "Too many codes were asked for from your network. Try again in 60 seconds.");
}

TEST_P(AccountsHttp, SignUpsWhoseCodesAreConfirmedNeverRunIntoTheClientsMailLimit) {
  // Forty people behind one address (a school, an office) each sign up and confirm.
  for (int i = 0; i < 2 * kMailPerClient.free_attempts; ++i) {
    const std::string email = "member" + std::to_string(i) + "@example.com";
    EXPECT_FALSE(server().sign_up(email, "password1").empty()) << email;
  }
  const auto next = post("/api/register",
                         {{"name", "N"}, {"email", "one-more@example.com"}, {"password", "password1"}});
  EXPECT_EQ(next.status, 200) << next.text;
}

TEST_P(AccountsHttp, ForgotAnswersAlikeForKnownAndUnknownAddressesAndResetSetsANewPassword) {
  const auto old_token = server().sign_up("known@example.com", "old-password");
  // A minute passes so forgot is not refused for coming within a minute of the sign-up's code.
  server().clock().advance_ms(kMinute);
  const auto known = post("/api/forgot", {{"email", "known@example.com"}});
  const auto unknown = post("/api/forgot", {{"email", "unknown@example.com"}});
  EXPECT_EQ(known.status, unknown.status);
  // The full text of the answer is compared, not just the status, so nothing in it tells known
  // from unknown.
  EXPECT_EQ(known.text, unknown.text);
  const auto known_resend =
      post("/api/resend", {{"email", "known@example.com"}, {"purpose", "reset"}});
  const auto unknown_resend =
      post("/api/resend", {{"email", "unknown@example.com"}, {"purpose", "reset"}});
  // The resend comes right after forgot, so the known address is refused for one code a minute.
  // The unknown address gets the same text, a 429 too, with no mail sent.
  EXPECT_EQ(known_resend.status, 429) << "one code a minute";
  EXPECT_EQ(known_resend.text, unknown_resend.text);
  EXPECT_EQ(server().mails_to("unknown@example.com"), 0);

  const auto code = server().latest_code("known@example.com");
  ASSERT_TRUE(code);
  // A successful reset answers like a sign-in, with a token for the device named here.
  const auto reset = post("/api/reset", {{"email", "known@example.com"},
                                         {"code", *code},
                                         {"password", "new-password"},
                                         {"device", "d"}});
  ASSERT_EQ(reset.status, 200) << reset.text;
  EXPECT_TRUE(reset.body.contains("token"));
  // Every session opened before the new password ends, and the token from the reset answer works.
  EXPECT_EQ(empty_sync(old_token).status, 401) << "a new password ends earlier sign-ins";
  EXPECT_EQ(empty_sync(reset.body["token"]).status, 200);
  EXPECT_EQ(post("/api/login", login_body("known@example.com", "old-password")).status, 401);
  EXPECT_EQ(post("/api/login", login_body("known@example.com", "new-password")).status, 200);
  // A valid code of another address does nothing for an address with no account.
  const auto unknown_reset = post("/api/reset", {{"email", "unknown@example.com"},
                                                 {"code", *code},
                                                 {"password", "new-password"},
                                                 {"device", "d"}});
  EXPECT_EQ(unknown_reset.status, 400);
}

TEST_P(AccountsHttp, ResendSendsAtMostOneCodeAMinuteAndReplacesTheOldOne) {
  ASSERT_EQ(post("/api/register",
                 {{"name", "R"}, {"email", "again@example.com"}, {"password", "password1"}})
                .status,
            200);
  const auto first = *server().latest_code("again@example.com");
  // 20 seconds after the first code, the wait left is 60 - 20 = 40 seconds, and that is what
  // Retry-After and the sentence give.
  server().clock().advance_ms(20'000);
  const auto early = post("/api/resend", {{"email", "again@example.com"}, {"purpose", "verify"}});
  EXPECT_EQ(early.status, 429);
  EXPECT_EQ(early.header("Retry-After"), "40");
  EXPECT_EQ(early.body["error"],
            "A code was sent less than a minute ago. Try again in 40 seconds.");
  // 40 more seconds brings the total to exactly a minute, and the resend goes through.
  server().clock().advance_ms(40'000);
  ASSERT_EQ(post("/api/resend", {{"email", "again@example.com"}, {"purpose", "verify"}}).status,
            200);
  EXPECT_EQ(server().mails_to("again@example.com"), 2);
  const auto second = *server().latest_code("again@example.com");
  // The old code can only be shown dead if the new one differs from it.
  if (first != second) {
    EXPECT_EQ(
        post("/api/verify", {{"email", "again@example.com"}, {"code", first}, {"device", "d"}})
            .status,
        400);
  }
  EXPECT_EQ(post("/api/verify", {{"email", "again@example.com"}, {"code", second}, {"device", "d"}})
                .status,
            200);
}

TEST_P(AccountsHttp, TokensCodesAndPasswordsAreStoredOnlyAsHashes) {
  ASSERT_EQ(post("/api/register",
                 {{"name", "H"}, {"email", "hash@example.com"}, {"password", "plain-password"}})
                .status,
            200);
  const auto code = *server().latest_code("hash@example.com");
  {
    auto c = server().app().database().acquire();
    const auto rows =
        c->query("SELECT code_hash FROM codes UNION ALL SELECT code_hash FROM registrations");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text(0).find(code), std::string::npos);
    const auto pending = c->query("SELECT password_hash FROM registrations");
    ASSERT_EQ(pending.size(), 1u);
    // The pending registration already keeps only an argon2id hash of its password.
    EXPECT_TRUE(pending[0].text(0).starts_with("$argon2id$")) << pending[0].text(0);
  }
  const auto verified =
      post("/api/verify", {{"email", "hash@example.com"}, {"code", code}, {"device", "Web · Mac"}});
  const auto token = verified.body["token"].get<std::string>();
  const auto device_key = verified.body["deviceKey"].get<std::string>();
  auto c = server().app().database().acquire();
  const auto keys = c->query("SELECT key_hash FROM device_keys");
  ASSERT_EQ(keys.size(), 1u);
  // The device key and the session token are each kept as a 64-character value that does not
  // contain the plain key or token.
  EXPECT_EQ(keys[0].text(0).size(), 64u);
  EXPECT_EQ(keys[0].text(0).find(device_key), std::string::npos);
  const auto sessions = c->query("SELECT token_hash, device FROM sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].text(0).size(), 64u);
  EXPECT_EQ(sessions[0].text(0).find(token), std::string::npos);
  EXPECT_EQ(sessions[0].text(1), "Web · Mac");
  const auto accounts = c->query("SELECT password_hash FROM accounts");
  // The test pins the full argon2id parameter prefix (memory, time, parallelism), so a change to
  // the hashing cost fails here.
  EXPECT_TRUE(accounts[0].text(0).starts_with("$argon2id$v=19$m=19456,t=2,p=1$"))
      << accounts[0].text(0);
}

TEST_P(AccountsHttp, DeletingTheAccountRemovesItsSessionsCodesAndRecords) {
  const auto token = server().sign_up("gone@example.com");
  // A second session of the same account must end too when the account is deleted.
  const auto other = server().sign_in("gone@example.com");
  const Json change = {{"store", "books"},
                       {"id", "b1"},
                       {"updatedAt", "2024-05-01T10:00:00.000Z"},
                       {"deleted", false},
                       {"data", {{"id", "b1"}}}};
  ASSERT_EQ(post("/api/sync", {{"cursor", 0}, {"changes", Json::array({change})}}, token).status,
            200);
  // "correct horse" is the password sign_up gives by default.
  ASSERT_EQ(post("/api/account/delete", {{"password", "correct horse"}}, token).status, 200);
  EXPECT_EQ(empty_sync(token).status, 401);
  EXPECT_EQ(empty_sync(other).status, 401);
  {
    auto c = server().app().database().acquire();
    // Every table is counted across all rows. This test makes only the one account, so any row
    // left over is one the deletion missed.
    for (const char* table :
         {"accounts", "sessions", "device_keys", "codes", "registrations", "records"}) {
      EXPECT_EQ(c->query(std::string("SELECT COUNT(*) FROM ") + table).at(0).integer(0), 0)
          << table;
    }
  }
  // A minute passes so the new registration's code is not refused for coming too soon after the
  // old ones.
  server().clock().advance_ms(kMinute);
  const auto fresh = server().sign_up("gone@example.com");
  const auto synced = empty_sync(fresh);
  EXPECT_EQ(synced.body["changes"], Json::array())
      << "a new account with the same address starts empty";
}

TEST_P(AccountsHttp, BodiesOverTheLimitAre413) {
  // A 70 KiB name makes a register body past its size limit. The reply is 413 and not the 400 for
  // a name that is too long.
  const std::string big_name(70 * 1024, 'n');
  const auto reply =
      post("/api/register",
           {{"name", big_name}, {"email", "big@example.com"}, {"password", "password1"}});
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body["error"], "The request is too large.");
  const auto token = server().sign_up("big@example.com");
  // A 9 MiB pad makes the sync body too large for the sync call. The closing quote and brace keep
  // it valid JSON, so only its size is wrong.
  const std::string huge =
      R"({"cursor":0,"changes":[],"pad":")" + std::string(9 * 1024 * 1024, 'x') + "\"}";
  EXPECT_EQ(server().post_text("/api/sync", huge, token).status, 413);
  EXPECT_EQ(empty_sync(token).status, 200) << "the server goes on serving";
}

TEST_P(AccountsHttp, TheJsonMediaTypeIsMatchedWholeInAnyCaseWithAnyParameters) {
  // Each case pairs a content-type with the status it must get. Prefix lookalikes are refused, and
  // so is a type that has "application/json" only inside a parameter.
  const std::pair<const char*, int> cases[] = {
      {"application/json", 200},
      {"Application/JSON; charset=UTF-8", 200},
      {"application/json;charset=utf-8", 200},
      {"APPLICATION/JSON ; charset=\"utf-8\"", 200},
      {"application/jsonp", 415},
      {"application/json-seq", 415},
      {"application/json5", 415},
      {"text/json", 415},
      {"text/plain; charset=application/json", 415},
  };
  auto c = server().client();
  int n = 0;
  for (const auto& [type, status] : cases) {
    // Each case uses a new address, so forgot's one-code-a-minute rule per address never decides
    // the status.
    const std::string email = "type" + std::to_string(n++) + "@example.com";
    // The raw client sends the given content-type unchanged. The test helpers always send plain
    // application/json.
    const auto reply = c.Post("/api/forgot", Json{{"email", email}}.dump(), type);
    ASSERT_TRUE(reply) << type;
    EXPECT_EQ(reply->status, status) << type << ": " << reply->body;
    // Parsing with exceptions turned off gives a discarded value on bad JSON, so a non-JSON reply
    // fails the comparison instead of throwing.
    const auto answer = Json::parse(reply->body, nullptr, false);
    if (status == 200) {
      EXPECT_EQ(answer, Json::object()) << type;
    } else {
      EXPECT_EQ(answer["error"], "Send the request body as JSON (content-type application/json).")
          << type;
    }
  }
}

TEST_P(AccountsHttp, OtherMethodsPathsAndContentTypesGetJsonErrors) {
  auto c = server().client();
  // A GET to a path that exists for POST answers 404 with the same JSON error as an unknown path.
  auto get = c.Get("/api/sync");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);
  EXPECT_EQ(Json::parse(get->body)["error"], "There is no such API call.");
  EXPECT_EQ(post("/api/nothing", Json::object()).status, 404);
  // A form-encoded body is refused by its type (415) before the server reads any field from it.
  auto form = c.Post("/api/login", "email=a", "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 415);
  EXPECT_TRUE(Json::parse(form->body).contains("error"));
}

// backend_test_name gives each instance a readable name for its backend.
INSTANTIATE_TEST_SUITE_P(Backends, AccountsHttp,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_test_name);

// Device keys: a sign-in answer gives the device a key of its address, and a login that shows
// it counts its failures against that key alone. A stranger (another client, 127.0.0.2) who
// knows only the address cannot keep the owner's devices out.
class DeviceKeys : public AccountsHttp {
 protected:
  // kStranger is a different client address from the one the plain post helper uses, so the
  // stranger's own per-client count is separate.
  static constexpr const char* kOwner = "owner@example.com";
  static constexpr const char* kStranger = "127.0.0.2";
  // Signs the owner up and gives the verify answer (token, user, deviceKey).
  Json sign_up_owner(const std::string& email = kOwner) {
    EXPECT_EQ(
        post("/api/register", {{"name", "O"}, {"email", email}, {"password", "right-password"}})
            .status,
        200);
    const auto verified = post(
        "/api/verify", {{"email", email}, {"code", *server().latest_code(email)}, {"device", "d"}});
    EXPECT_EQ(verified.status, 200) << verified.text;
    return verified.body;
  }
  // A login body with a deviceKey field added. The key is only one more field in the request.
  Json with_key(const std::string& password, const std::string& key,
                const std::string& email = kOwner) {
    Json body = login_body(email, password);
    body["deviceKey"] = key;
    return body;
  }
  // The stranger guesses until the address is held: 5 wrong passwords checked, then waits.
  void stranger_holds_the_address(const std::string& email = kOwner, int guesses = 6) {
    int checked = 0;
    for (int i = 0; i < guesses; ++i) {
      const auto reply =
          server().post_from(kStranger, "/api/login", login_body(email, "wrong-one"));
      ASSERT_TRUE(reply.status == 401 || reply.status == 429) << reply.text;
      checked += reply.status == 401;
    }
    EXPECT_LE(checked, kPerAccount.free_attempts);
    // The owner's login without a key, from the usual client address, is also held. The hold
    // counts per address and not per client.
    ASSERT_EQ(post("/api/login", login_body(email, "right-password")).status, 429)
        << "without a key the address waits, as before";
  }
};

TEST_P(DeviceKeys, AfterSixtyWrongPasswordsFromAStrangerTheOwnersKeySignsInAtOnce) {
  const Json owner = sign_up_owner();
  ASSERT_TRUE(owner["deviceKey"].is_string());
  const std::string key = owner["deviceKey"];
  // Every test on this fixture depends on the stranger not knowing the key, so its length is
  // checked here.
  EXPECT_GE(key.size(), 22u) << "at least 128 random bits";
  // The answer's field names are compared in the order the object yields them, which pins both the
  // set of fields and their order.
  EXPECT_EQ(std::vector<std::string>({"token", "user", "deviceKey"}), [&] {
    std::vector<std::string> names;
    for (const auto& [name, value] : owner.items()) names.push_back(name);
    return names;
  }());

  // Sixty guesses keep the address held long past the free attempts.
  stranger_holds_the_address(kOwner, 60);
  const auto signed_in = post("/api/login", with_key("right-password", key));
  ASSERT_EQ(signed_in.status, 200) << signed_in.text;
  // A sign-in with a key keeps that key; it is not replaced.
  EXPECT_EQ(signed_in.body["deviceKey"], key) << "the device keeps its key";
  EXPECT_EQ(server().post_from("127.0.0.3", "/api/login", with_key("right-password", key)).status,
            200)
      << "from any network";
  // A made-up key gets no key allowance, so the stranger stays held.
  EXPECT_EQ(
      server().post_from(kStranger, "/api/login", with_key("right-password", "made-up")).status,
      429)
      << "a key that is not the address's counts as none";

  // A sign-out keeps the key; the key's own failures hold up only the key.
  ASSERT_EQ(post("/api/logout", Json::object(), signed_in.body["token"]).status, 200);
  // The key's own failures: free_attempts typos, each checked while the address as a whole stays
  // held by the stranger.
  for (int i = 0; i < kPerAccount.free_attempts; ++i)
    EXPECT_EQ(post("/api/login", with_key("typo-password", key)).status, 401);
  EXPECT_EQ(post("/api/login", with_key("right-password", key)).status, 429);
  // After the first wait the key can be used again, as a keyless login could after its own
  // failures.
  server().clock().advance_ms(kPerAccount.first_wait_ms);
  EXPECT_EQ(post("/api/login", with_key("right-password", key)).status, 200);
}

TEST_P(DeviceKeys, APasswordResetOrTheAccountsDeletionEndsItsKeys) {
  const std::string old_key = sign_up_owner()["deviceKey"];
  server().clock().advance_ms(kMinute);
  ASSERT_EQ(post("/api/forgot", {{"email", kOwner}}).status, 200);
  // The reset keeps the same password, so any change in what opens the account comes from the
  // reset itself and not from a new password.
  const auto reset = post("/api/reset", {{"email", kOwner},
                                         {"code", *server().latest_code(kOwner)},
                                         {"password", "right-password"},
                                         {"device", "d"}});
  ASSERT_EQ(reset.status, 200) << reset.text;
  const std::string new_key = reset.body["deviceKey"];
  EXPECT_NE(new_key, old_key);

  stranger_holds_the_address();
  // The key from before the reset counts as none, so the held address refuses it.
  EXPECT_EQ(post("/api/login", with_key("right-password", old_key)).status, 429);
  const auto signed_in = post("/api/login", with_key("right-password", new_key));
  ASSERT_EQ(signed_in.status, 200) << signed_in.text;

  ASSERT_EQ(post("/api/account/delete", {{"password", "right-password"}},
                 signed_in.body["token"].get<std::string>())
                .status,
            200);
  // A minute passes before the new sign-up so its code is not refused for coming too soon.
  server().clock().advance_ms(kMinute);
  sign_up_owner();
  stranger_holds_the_address();
  // The deleted account's key counts as none for the new account on the same address.
  EXPECT_EQ(post("/api/login", with_key("right-password", new_key)).status, 429)
      << "a key of the deleted account opens nothing of the new one";
}

TEST_P(DeviceKeys, AnAccountKeepsTheKeysOfItsTwentyDevicesUsedLast) {
  // The sign-up's key, plus one key from each of kDeviceKeysPerAccount logins, makes one key more
  // than the account keeps.
  std::vector<std::string> keys{sign_up_owner()["deviceKey"]};
  for (int i = 1; i <= kDeviceKeysPerAccount; ++i) {
    // A millisecond between logins gives each key its own last-use time, so it is clear which key
    // was used least lately.
    server().clock().advance_ms(1);
    const auto reply = post("/api/login", login_body(kOwner, "right-password"));
    ASSERT_EQ(reply.status, 200) << reply.text;
    keys.push_back(reply.body["deviceKey"]);
  }
  stranger_holds_the_address();
  EXPECT_EQ(post("/api/login", with_key("right-password", keys.front())).status, 429)
      << "the key used least lately went";
  // The next-oldest key survived; only the oldest was dropped.
  EXPECT_EQ(post("/api/login", with_key("right-password", keys[1])).status, 200);
  {
    auto c = server().app().database().acquire();
    // The table holds exactly the kept keys. This test makes only one account.
    EXPECT_EQ(c->query("SELECT COUNT(*) FROM device_keys").at(0).integer(0), kDeviceKeysPerAccount);
  }
}

TEST_P(DeviceKeys, AStrangersWrongCodesNeverHoldUpTheOwnersNewCodeNorTheOwnersKey) {
  const std::string key = sign_up_owner()["deviceKey"];
  server().clock().advance_ms(kMinute);
  ASSERT_EQ(post("/api/forgot", {{"email", kOwner}}).status, 200);
  const auto first = *server().latest_code(kOwner);
  // This is a code that surely differs from the real one.
  const std::string wrong = first == "000000" ? "111111" : "000000";
  // The stranger's reset guesses come from kStranger and try to set a password of their own. Each
  // one is refused (400) or held (429).
  const auto stranger_guesses = [&](int times) {
    for (int i = 0; i < times; ++i) {
      const auto reply = server().post_from(
          kStranger, "/api/reset",
          {{"email", kOwner}, {"code", wrong}, {"password", "stolen-pass"}, {"device", "d"}});
      EXPECT_TRUE(reply.status == 400 || reply.status == 429) << reply.text;
    }
  };
  // One more guess than a code's tries, so the first code is surely dead.
  stranger_guesses(kCodeTries + 1);
  EXPECT_EQ(
      post("/api/reset",
           {{"email", kOwner}, {"code", first}, {"password", "newer-password"}, {"device", "d"}})
          .status,
      400)
      << "the code died after its tries";

  // The owner asks for a new code (one a minute); the stranger goes on guessing meanwhile.
  server().clock().advance_ms(kMinute);
  ASSERT_EQ(post("/api/forgot", {{"email", kOwner}}).status, 200);
  const auto second = *server().latest_code(kOwner);
  ASSERT_NE(second, first);
  // Fewer guesses than a code has tries, so the stranger's guesses alone cannot kill the second
  // code.
  stranger_guesses(kCodeTries - 1);
  EXPECT_EQ(post("/api/login", with_key("right-password", key)).status, 200)
      << "code failures never hold up a login with a key";
  const auto reset =
      post("/api/reset",
           {{"email", kOwner}, {"code", second}, {"password", "newer-password"}, {"device", "d"}});
  EXPECT_EQ(reset.status, 200) << reset.text;
}

INSTANTIATE_TEST_SUITE_P(Backends, DeviceKeys,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_test_name);

// A clock that moves a millisecond per reading (so that mail-drop files sort in order) and,
// once armed, runs an action on its n-th reading, on the reading thread: it holds one request
// at a known step while other requests run whole.
class PausingClock final : public Clock {
 public:
  // The action runs on the reading that brings the count from 1 to 0. Unarmed, the count starts at
  // 0, goes negative and never hits 1, so no action runs, and after firing it cannot fire again.
  // Each reading returns one millisecond more than the last.
  std::int64_t now_ms() const override {
    if (readings_left_.fetch_sub(1) == 1) action_();
    return 1'700'000'000'000 + readings_.fetch_add(1);
  }
  // The action is stored before the count is armed, so a reading that reaches the count on another
  // thread finds the action in place.
  void run_on_reading(int n, std::function<void()> action) {
    action_ = std::move(action);
    readings_left_ = n;
  }

 private:
  std::function<void()> action_;
  mutable std::atomic<int> readings_left_{0};
  mutable std::atomic<std::int64_t> readings_{0};
};

// This fixture builds its own App around the PausingClock, since the held request has to be
// stopped inside the server's own clock readings.
class LoginRaces : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!backend_available(GetParam())) GTEST_SKIP() << kNoPostgres;
    db_ = std::make_unique<TestDatabase>(GetParam(), dir_.path());
    std::filesystem::create_directories(dir_.path() / "web");
    Config config;
    // Port 0 lets the App pick a free port; app_->port() gives the one it took.
    config.port = 0;
    config.web_dir = (dir_.path() / "web").string();
    config.data_dir = (dir_.path() / "data").string();
    config.database = db_->url();
    app_ = std::make_unique<App>(config, clock_);
    port_ = app_->port();
    // The server runs on its own thread, so a request held by the clock's action blocks only that
    // thread's work and not the test's.
    thread_ = std::thread([this] { app_->run(); });
  }
  void TearDown() override {
    // A skipped test never built the App, so there is nothing to stop.
    if (!app_) return;
    app_->stop();
    thread_.join();
  }
  Reply post(const std::string& path, const Json& body, const std::string& token = "") {
    httplib::Client c("127.0.0.1", port_);
    // A 60-second read timeout leaves room for a request held while another whole request runs
    // inside it.
    c.set_read_timeout(60, 0);
    return post_json(c, path, body.dump(), token);
  }
  std::string latest_code() {
    // Mail is flushed first, so the latest code is on disk. Files are read in order, so the last
    // code found is the newest, which the clock's one-millisecond steps make possible.
    app_->flush_mail();
    std::optional<std::string> code;
    for (const auto& [to, text] : read_mail_folder(dir_.path() / "data" / "mail"))
      code = code_in(text);
    return code.value_or("");
  }

  // Members are destroyed in reverse order, so the App goes first and the database and the
  // temporary directory last.
  TempDir dir_;
  std::unique_ptr<TestDatabase> db_;
  // The clock is shared with the App, so the test can arm it while the server reads it.
  std::shared_ptr<PausingClock> clock_ = std::make_shared<PausingClock>();
  std::unique_ptr<App> app_;
  std::thread thread_;
  int port_ = 0;
};

TEST_P(LoginRaces, ASignInThatCheckedThePasswordBeforeAResetOrDeletionOpensNoSession) {
  const std::string email = "race@example.com";
  const auto login_body = [&](const char* password) {
    return Json{{"email", email}, {"password", password}, {"device", "d"}};
  };
  ASSERT_EQ(
      post("/api/register", {{"name", "R"}, {"email", email}, {"password", "old-password"}}).status,
      200);
  ASSERT_EQ(
      post("/api/verify", {{"email", email}, {"code", latest_code()}, {"device", "d"}}).status,
      200);
  ASSERT_EQ(post("/api/forgot", {{"email", email}}).status, 200);
  // The reset code is taken before the cases run. The reset case spends it.
  const std::string reset_code = latest_code();

  // Each action runs whole while a sign-in with the then current password waits between its
  // password check and its session: the sign-in reads the clock when it counts the guess and
  // again when it opens the session.
  struct Case {
    const char* action;
    const char* password;
    std::function<Reply()> run;
  };
  // The cases run in order. The deletion case signs in with "new-password", which only the reset
  // case set.
  const Case cases[] = {
      {"reset", "old-password",
       [&] {
         return post("/api/reset", {{"email", email},
                                    {"code", reset_code},
                                    {"password", "new-password"},
                                    {"device", "d"}});
       }},
      {"account/delete", "new-password",
       [&] {
         // This sign-in runs inside the held request, after the count has already fired, so it
         // goes through whole.
         const auto token = post("/api/login", login_body("new-password")).body.value("token", "");
         return post("/api/account/delete", {{"password", "new-password"}}, token);
       }},
  };
  for (const auto& [action, password, run] : cases) {
    Reply during;
    // The action runs on the second clock reading, when the held sign-in opens its session after
    // its password check. run is copied into the action, and during is written there before the
    // held login returns.
    clock_->run_on_reading(2, [&, run = run] { during = run(); });
    const auto login = post("/api/login", login_body(password));
    ASSERT_EQ(during.status, 200) << action << ": " << during.text;
    // The action finished first with 200, so the held sign-in must refuse (401) even though its
    // password was right when it was checked.
    EXPECT_EQ(login.status, 401) << action << ": " << login.text;
    // If the held sign-in did hand out a token anyway, that session must already be unusable.
    if (login.body.contains("token")) {
      const auto sync = post("/api/sync", {{"cursor", 0}, {"changes", Json::array()}},
                             login.body["token"].get<std::string>());
      EXPECT_EQ(sync.status, 401) << action << ": the session outlived it";
    }
  }
}

// As for the other suites, the race is run on both backends.
INSTANTIATE_TEST_SUITE_P(Backends, LoginRaces,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_test_name);

}  // namespace
}  // namespace dayfold::testing
