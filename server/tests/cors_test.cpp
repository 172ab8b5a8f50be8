// Which origins may call the API: the origin check itself, then preflight and calls over HTTP.
#include "http/cors.h"

#include <gtest/gtest.h>

#include "support/test_server.h"

namespace dayfold::testing {
namespace {

TEST(CheckOrigin, ListedOriginsSameSitePagesAndNonBrowsersPassAndOthersAreRefused) {
  const std::vector<std::string> allowed = {"dayfold://app", "https://ledger.example"};
  const std::tuple<const char*, const char*, OriginCheck> cases[] = {
      {"", "127.0.0.1:8080", OriginCheck::absent},
      {"dayfold://app", "api.example:443", OriginCheck::allowed},
      {"https://ledger.example", "x", OriginCheck::allowed},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", OriginCheck::same_site},
      {"https://Dayfold.Example", "dayfold.example", OriginCheck::same_site},
      {"dayfold://app.evil", "x", OriginCheck::refused},
      {"https://ledger.example.evil", "x", OriginCheck::refused},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", OriginCheck::refused},
      {"null", "127.0.0.1:8080", OriginCheck::refused},
      {"*", "x", OriginCheck::refused},
  };
  for (const auto& [origin, host, expected] : cases) {
    EXPECT_EQ(check_origin(origin, host, allowed), expected) << origin << " on " << host;
  }
}

TEST(CheckOrigin, TheDesktopProgramsOriginIsTheOnlyDefault) {
  EXPECT_EQ(kDefaultAllowedOrigins, std::vector<std::string>{"dayfold://app"});
}

class CorsHttp : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!backend_available(GetParam())) GTEST_SKIP() << kNoPostgres;
    server_ =
        std::make_unique<TestServer>(GetParam(), std::vector<std::string>{"https://web.example"});
  }
  std::unique_ptr<TestServer> server_;
};

TEST_P(CorsHttp, PreflightNamesExactlyTheAllowedOrigin) {
  auto c = server_->client();
  for (const char* origin : {"dayfold://app", "https://web.example"}) {
    auto res =
        c.Options("/api/sync", {{"Origin", origin},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "authorization, content-type"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204) << origin;
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "POST");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "authorization, content-type");
    EXPECT_EQ(res->get_header_value("Vary"), "Origin");
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Credentials"));
  }
}

TEST_P(CorsHttp, CallsFromAllowedOriginsCarryCorsHeadersAndOthersAreRefused) {
  const auto allowed = server_->post_text("/api/forgot", R"({"email":"a@example.com"})", "",
                                          {{"Origin", "dayfold://app"}});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "dayfold://app");
  EXPECT_EQ(allowed.header("Vary"), "Origin");

  const auto same_site =
      server_->post_text("/api/forgot", R"({"email":"b@example.com"})", "",
                         {{"Origin", "http://127.0.0.1:" + std::to_string(server_->port())}});
  EXPECT_EQ(same_site.status, 200);
  EXPECT_EQ(same_site.header("Access-Control-Allow-Origin"), "");

  const auto refused = server_->post_text("/api/forgot", R"({"email":"c@example.com"})", "",
                                          {{"Origin", "https://evil.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["error"], "Calls from https://evil.example are not allowed.");
  EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(refused.header("Vary"), "Origin");

  const auto garbled = server_->post_text("/api/forgot", R"({"email":"d@example.com"})", "",
                                          {{"Origin", "http://\xff\xfe.example"}});
  EXPECT_EQ(garbled.status, 403) << "an origin that is not UTF-8 is refused like any other";
  ASSERT_TRUE(garbled.body.contains("error")) << garbled.text;

  auto c = server_->client();
  auto preflight = c.Options(
      "/api/sync", {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 403);
  EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Origin"));
}

TEST_P(CorsHttp, ErrorAnswersToAllowedOriginsAreReadableByThePage) {
  const auto reply = server_->post_text("/api/sync", R"({"cursor":0,"changes":[]})", "bad-token",
                                        {{"Origin", "dayfold://app"}});
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "dayfold://app");
  EXPECT_EQ(reply.header("Access-Control-Expose-Headers"), "Retry-After");
}

INSTANTIATE_TEST_SUITE_P(Backends, CorsHttp, ::testing::Values(Backend::sqlite, Backend::postgres),
                         backend_test_name);

}  // namespace
}  // namespace dayfold::testing
