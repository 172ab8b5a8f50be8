// HTTPS GET against local servers: certificates, schemes, redirects, limits and time-outs.
#include "core/update/http.hpp"

#include <gtest/gtest.h>

#include "test_server.hpp"

namespace dayfold::update {
namespace {

using namespace testing;

// Fixture: each test gets a fresh scratch folder, a test certificate authority with a server
// certificate made in it, an HTTPS server on a loopback port using that certificate, and options_
// that trust only that authority.
class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificates must exist before the server is built, because HttpsServer hands the
    // certificate and key files to the server in its constructor.
    certs_ = make_certificates(dir_);
    server_ = std::make_unique<HttpsServer>(certs_);
    (*server_)->Get("/echo-accept", [](const httplib::Request& req, httplib::Response& res) {
      // Sends the request's Accept header back as the body, so a test can read which Accept value
      // http_get sent.
      res.set_content(req.get_header_value("Accept"), "text/plain");
    });
    (*server_)->Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      // The number in the path becomes the status, so /status/404 answers 404 and still carries a
      // body.
      res.status = std::stoi(req.matches[1]);
      res.set_content("status body", "text/plain");
    });
    (*server_)->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // 300000 bytes serve two checks: that a large body arrives whole, and that the 1000-byte
      // max_bytes limit used later is tripped.
      res.set_content(std::string(300000, 'b'), "application/octet-stream");
    });
    // RefusesAServerTheCertificateStoreDoesNotTrust clears this so the client falls back to the
    // system store.
    options_.ca_file = certs_.ca_cert.string();
  }

  std::string text(const HttpAnswer& a) { return {a.body.begin(), a.body.end()}; }

  // Declared first, so it is destroyed last: server_ stops its thread before the folder holding
  // the certificate files goes.
  ScratchDir dir_;
  TestCertificates certs_;
  // Held by pointer so a test can destroy the server early and then probe a port where nothing
  // listens.
  std::unique_ptr<HttpsServer> server_;
  HttpOptions options_;
};

TEST_F(Http, GetsTheWholeBodyWithTheAcceptHeader) {
  // The second argument is the Accept value; because /echo-accept returns it, the body proves it
  // was sent.
  auto answer = http_get(server_->url("/echo-accept"), "application/json", options_);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer.value().status, 200);
  EXPECT_EQ(text(answer.value()), "application/json");

  std::vector<std::uint8_t> seen;
  // The fourth argument is called with each piece of the body as it arrives, and the pieces joined
  // must equal the final body.
  auto big = http_get(server_->url("/big"), "application/octet-stream", options_,
                      [&seen](std::span<const std::uint8_t> piece) {
                        seen.insert(seen.end(), piece.begin(), piece.end());
                      });
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big.value().body.size(), 300000u);
  EXPECT_EQ(seen, big.value().body) << "the observer sees the body as it arrives";
}

TEST_F(Http, AnyStatusIsAnAnswer) {
  // 204, 404 and 500 each come back as a successful result carrying that status, not as an error.
  for (int status : {204, 404, 500}) {
    auto answer = http_get(server_->url("/status/" + std::to_string(status)), "*/*", options_);
    ASSERT_TRUE(answer) << status << ": " << answer.error().message;
    EXPECT_EQ(answer.value().status, status);
  }
}

TEST_F(Http, OnlyHttpsIsUsedAndNoRequestGoesOutOtherwise) {
  PlainServer plain;
  plain->Get("/feed", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  // Must fail with a message naming https, and the plain server's pre-routing counter must stay at
  // 0, so the scheme is refused before any request is sent.
  auto answer = http_get(plain.url("/feed"), "application/json", options_);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message.find("https"), std::string::npos);
  EXPECT_EQ(plain.requests(), 0);
  // Other schemes fail too, and so does the upper-case HTTP form.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "HTTP://127.0.0.1/"}) {
    EXPECT_FALSE(http_get(url, "*/*", options_)) << url;
  }
}

TEST_F(Http, FollowsRedirectsWithinHttpsOnly) {
  PlainServer plain;
  plain->Get("/feed", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  // Computed before the handlers, which capture them by reference; they live until the test ends,
  // after every request.
  std::string https_target = server_->url("/echo-accept");
  std::string plain_target = plain.url("/feed");
  (*server_)->Get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(https_target);
  });
  (*server_)->Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain_target);
  });
  (*server_)->Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    // Redirects to itself forever, so http_get must give up after some bound and fail instead of
    // looping.
    res.set_redirect(server_->url("/loop"));
  });

  auto followed = http_get(server_->url("/to-https"), "application/json", options_);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(text(followed.value()), "application/json");

  // A redirect from https to http must fail, and the plain server's counter shows the http target
  // was never requested.
  EXPECT_FALSE(http_get(server_->url("/to-http"), "*/*", options_));
  EXPECT_EQ(plain.requests(), 0);
  EXPECT_FALSE(http_get(server_->url("/loop"), "*/*", options_));
}

TEST_F(Http, RefusesAServerTheCertificateStoreDoesNotTrust) {
  HttpOptions system_store = options_;
  system_store.ca_file.clear();  // the system's store knows nothing of the test's authority
  auto answer = http_get(server_->url("/echo-accept"), "*/*", system_store);
  EXPECT_FALSE(answer);

  // SSL_CERT_FILE adds an authority, as it does for OpenSSL and the curl program.
  setenv("SSL_CERT_FILE", certs_.ca_cert.c_str(), 1);
  // With SSL_CERT_FILE pointing at the test authority, the same options with an empty ca_file
  // succeed.
  auto trusted = http_get(server_->url("/echo-accept"), "*/*", system_store);
  // Unset before the expectation, so no later test in this process inherits the extra authority.
  unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(trusted) << trusted.error().message;
}

TEST_F(Http, RefusesTooLargeBodiesAndGivesUpOnSlowServers) {
  HttpOptions small = options_;
  // 1000 bytes against the 300000-byte /big body; the refusal's message must contain "larger".
  small.max_bytes = 1000;
  auto big = http_get(server_->url("/big"), "*/*", small);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message.find("larger"), std::string::npos);

  (*server_)->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // 2500 ms is longer than the 1-second time-out set below, so the client gives up first.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    res.set_content("late", "text/plain");
  });
  HttpOptions impatient = options_;
  impatient.timeout = std::chrono::seconds(1);
  EXPECT_FALSE(http_get(server_->url("/slow"), "*/*", impatient));

  // Nobody listening.
  int port = server_->port();
  // The port is read first; once the server is destroyed, nothing listens there and the connection
  // fails.
  server_.reset();
  EXPECT_FALSE(
      http_get("https://localhost:" + std::to_string(port) + "/echo-accept", "*/*", options_));
}

}  // namespace
}  // namespace dayfold::update
