// Which client a request is counted against, with and without a trusted proxy: addresses are
// compared as addresses, so that behind a proxy on a dual-stack listener, whose IPv4
// connections arrive IPv4-mapped, each forwarded client is still counted on its own (the last
// cases over real HTTP, on both back ends).
#include "api/client_address.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/throttle.h"
#include "http/capacity.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace dayfold {
namespace {

TEST(ClientAddress, OnlyTheNamedProxyMayNameTheClientAndOnlyByTheLastForwardedAddress) {
  struct Case {
    const char* peer;
    const char* forwarded_for;
    const char* trusted_proxy;
    const char* client;
  };
  const Case cases[] = {
      {"203.0.113.5", "198.51.100.1", "", "203.0.113.5"},                   // no proxy is trusted
      {"203.0.113.5", "198.51.100.1", "127.0.0.1", "203.0.113.5"},          // not from the proxy
      {"127.0.0.1", "198.51.100.1", "127.0.0.1", "198.51.100.1"},           // the proxy names it
      {"127.0.0.1", "6.6.6.6, 198.51.100.1", "127.0.0.1", "198.51.100.1"},  // earlier: the client's
      {"127.0.0.1", "6.6.6.6,198.51.100.1 ", "127.0.0.1", "198.51.100.1"},
      {"127.0.0.1", "2001:db8::7", "127.0.0.1", "2001:db8::7"},
      {"127.0.0.1", "", "127.0.0.1", "127.0.0.1"},         // the header is missing
      {"127.0.0.1", "unknown", "127.0.0.1", "127.0.0.1"},  // not an address
      {"127.0.0.1", "198.51.100.1, ", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "198.51.100.1:443", "127.0.0.1", "127.0.0.1"},
      // Addresses, not texts: a dual-stack listener sees an IPv4 proxy IPv4-mapped.
      {"::ffff:127.0.0.1", "198.51.100.1", "127.0.0.1", "198.51.100.1"},
      {"127.0.0.1", "198.51.100.1", "::ffff:127.0.0.1", "198.51.100.1"},
      {"0:0:0:0:0:0:0:1", "198.51.100.1", "::1", "198.51.100.1"},
      {"::ffff:127.0.0.2", "198.51.100.1", "127.0.0.1", "127.0.0.2"},
      {"::ffff:127.0.0.1", "::ffff:198.51.100.1", "127.0.0.1", "198.51.100.1"},
      {"2001:DB8::1", "", "", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_address(c.peer, c.forwarded_for, c.trusted_proxy), c.client)
        << c.peer << " / " << c.forwarded_for << " / " << c.trusted_proxy;
  }
}

TEST(ClientAddress, ThrottlesCountAnIpv6SubscriberByItsSlash64AndMappedIpv4AsIpv4) {
  const std::pair<const char*, const char*> cases[] = {
      {"198.51.100.1", "198.51.100.1"},
      {"::ffff:198.51.100.1", "198.51.100.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:0db8:0001:0002:ffff::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"unknown", "unknown"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(throttle_client_key(address), key) << address;
}

TEST(ClientAddress, SameAddressComparesAddressesNotTheirSpelling) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::FFFF:7f00:1", "127.0.0.1", true},
      {"::1", "0:0:0:0:0:0:0:1", true},
      {"2001:db8::1", "2001:DB8:0::1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"::1", "127.0.0.1", false},
      {"", "", false},
      {"proxy.example", "proxy.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_address(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace

namespace testing {
namespace {

// A server listening on [::] behind a proxy trusted as 127.0.0.1, whose connections arrive as
// ::ffff:127.0.0.1; one client address may hold 4 connections.
class ForwardedClients : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!backend_available(GetParam())) GTEST_SKIP() << kNoPostgres;
    server_ = std::make_unique<TestServer>(GetParam(), std::vector<std::string>{},
                                           std::function<void(Capacity&)>{}, [](Config& config) {
                                             config.host = "::";
                                             config.trusted_proxy = "127.0.0.1";
                                             config.max_connections_per_client = 4;
                                           });
  }
  // A call the proxy forwards for `client`.
  Reply post_for(const std::string& client, const std::string& path, const Json& body) {
    return server_->post_text(path, body.dump(), "", {{"X-Forwarded-For", client}});
  }
  std::unique_ptr<TestServer> server_;
};

// Every database connection is held, so that the calls wait: twenty clients' calls through
// the proxy all hold connections and places at once, each in a lane of its own, while one
// client's calls past its own lane's places are refused.
TEST_P(ForwardedClients, TwentyClientsBehindTheProxyAreEachCappedOnTheirOwn) {
  const auto capacity = capacity_for(std::thread::hardware_concurrency());
  const size_t lane_places = capacity.database.per_lane + capacity.database.lane_waiting;
  constexpr int kClients = 20;
  std::vector<Database::Lease> held;
  for (size_t i = 0; i < capacity.database_connections; ++i)
    held.push_back(server_->app().database().acquire());

  struct Call {
    std::unique_ptr<Socket> socket;
    std::optional<RawAnswer> answer;
    bool busy_client;
  };
  std::vector<Call> calls;
  const auto forgot_for = [&](const std::string& client, bool busy_client) {
    const std::string body =
        Json{{"email", "c" + std::to_string(calls.size()) + "@example.com"}}.dump();
    std::string head = post_head("/api/forgot", body.size());
    head.insert(head.size() - 2, "X-Forwarded-For: " + client + "\r\n");
    calls.push_back({std::make_unique<Socket>(server_->port()), std::nullopt, busy_client});
    ASSERT_TRUE(calls.back().socket->send_all(head + body));
  };
  for (int i = 0; i < kClients; ++i) forgot_for("198.51.100." + std::to_string(i + 1), false);
  for (size_t i = 0; i <= lane_places; ++i) forgot_for("203.0.113.7", true);

  const auto answered = [&] {
    size_t n = 0;
    for (auto& call : calls) {
      if (!call.answer) call.answer = call.socket->answer(std::chrono::milliseconds(0));
      n += call.answer.has_value();
    }
    return n;
  };
  const auto in_pool = [&] {
    const auto stats = server_->app().database_calls();
    return stats.running + stats.queued + stats.waiting_in_lanes;
  };
  ASSERT_TRUE(eventually([&] { return answered() == 1 && in_pool() == kClients + lane_places; }))
      << answered() << " answered, " << in_pool() << " calls in the pool";
  for (const auto& call : calls) {
    if (!call.answer) continue;
    EXPECT_TRUE(call.busy_client) << "a client with one call was refused";
    EXPECT_EQ(call.answer->status, 503) << "past the busy client's places";
  }

  held.clear();
  ASSERT_TRUE(eventually([&] { return answered() == calls.size(); }));
  int ok = 0;
  for (const auto& call : calls) ok += call.answer->status == 200;
  EXPECT_EQ(ok, kClients + static_cast<int>(lane_places));
}

TEST_P(ForwardedClients, OneForwardedUsersWrongLoginsDoNotRefuseAnothers) {
  server_->sign_up("other@example.com", "right-password");
  const auto login = [](const std::string& email, const char* password) {
    return Json{{"email", email}, {"password", password}, {"device", "Web · Linux"}};
  };
  int refused = 0;
  for (int i = 0; i <= kPerClient.free_attempts && !refused; ++i) {
    const auto reply = post_for("198.51.100.9", "/api/login",
                                login("u" + std::to_string(i) + "@example.com", "wrong-password"));
    refused += reply.status == 429;
  }
  EXPECT_EQ(refused, 1) << "the guesser is held up";
  const auto other =
      post_for("198.51.100.10", "/api/login", login("other@example.com", "right-password"));
  EXPECT_EQ(other.status, 200) << other.text;
}

INSTANTIATE_TEST_SUITE_P(Backends, ForwardedClients,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_test_name);

}  // namespace
}  // namespace testing
}  // namespace dayfold
