// Which client a request is counted against, with and without a trusted proxy: addresses are
// compared as addresses, so that behind a proxy on a dual-stack listener, whose IPv4
// connections arrive IPv4-mapped, each forwarded client is still counted on its own (the last
// cases over real HTTP, on both back ends).
#include "api/client_address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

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
// ::ffff:127.0.0.1; one client address may hold 4 connections. Its database pool has a size
// of its own, so that the counts below do not depend on the machine's cores.
class ForwardedClients : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!backend_available(GetParam())) GTEST_SKIP() << kNoPostgres;
    const auto tune = [this](Capacity& capacity) {
      // 8 threads, 32 places waiting; no call runs out of time while the test holds them.
      capacity.database = PoolLimits{8, 32, 4, 8, std::chrono::milliseconds(60'000), 4};
      capacity.database_connections = capacity.database.threads + capacity.hashing.threads;
      capacity_ = capacity;
    };
    server_ = std::make_unique<TestServer>(GetParam(), std::vector<std::string>{}, tune,
                                           [](Config& config) {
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
  Capacity capacity_{};
};

// Every database connection is held, so that the calls wait. One forwarded client fills every
// place it may hold (as many as the queue has): its lane runs 4, the rest wait. Then twenty
// other forwarded clients send one call each: as clients of their own they take the free
// threads and the queue's last places, and each call past those takes the place of the busy
// client's newest, which is answered 503. Once the connections are free, every one of the
// twenty is served. Counted as the proxy's one address, the twenty would find its places all
// held and be refused at once.
TEST_P(ForwardedClients, TwentyClientsBehindTheProxyAreEachCountedOnTheirOwn) {
  const auto& pool = capacity_.database;
  constexpr size_t kClients = 20;
  const size_t busy_calls = pool.queue;  // the places of one client's own calls
  std::vector<Database::Lease> held;
  for (size_t i = 0; i < capacity_.database_connections; ++i)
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
  const auto answered = [&](bool busy_client) {
    size_t n = 0;
    for (auto& call : calls) {
      if (call.busy_client != busy_client) continue;
      if (!call.answer) call.answer = call.socket->answer(std::chrono::milliseconds(0));
      n += call.answer.has_value();
    }
    return n;
  };
  const auto closed = [&] {
    return std::any_of(calls.begin(), calls.end(), [](const Call& call) {
      return !call.answer && call.socket->closed();
    });
  };
  const auto pool_holds = [&](size_t running, size_t waiting) {
    const auto stats = server_->app().database_calls();
    return stats.running == running && stats.queued + stats.waiting_in_lanes == waiting;
  };
  const auto pool_state = [&] {
    const auto stats = server_->app().database_calls();
    return std::to_string(stats.running) + " running, " +
           std::to_string(stats.queued + stats.waiting_in_lanes) + " waiting";
  };

  for (size_t i = 0; i < busy_calls; ++i) forgot_for("203.0.113.7", true);
  ASSERT_TRUE(eventually([&] {
    return pool_holds(pool.per_lane, busy_calls - pool.per_lane) || answered(true) > 0 ||
           closed();
  })) << pool_state();
  ASSERT_FALSE(closed()) << "the proxy's connections are not capped as one client's";
  ASSERT_EQ(answered(true), 0u) << "the busy client's calls all have places";

  for (size_t i = 0; i < kClients; ++i) forgot_for("198.51.100." + std::to_string(i + 1), false);
  // The twenty fill the free threads and the queue; the rest of them push the busy one out.
  const size_t free_threads = pool.threads - pool.per_lane;
  const size_t free_places = pool.queue - (busy_calls - pool.per_lane);
  ASSERT_GT(kClients, free_threads + free_places) << "some must push the busy client out";
  const size_t pushed_out = kClients - free_threads - free_places;
  ASSERT_TRUE(eventually([&] {
    return (pool_holds(pool.threads, pool.queue) && answered(true) == pushed_out) ||
           answered(false) > 0 || closed();
  })) << pool_state() << ", " << answered(true) << " of the busy client's calls answered";
  ASSERT_FALSE(closed()) << "the proxy's connections are not capped as one client's";
  EXPECT_EQ(answered(false), 0u) << "a forwarded client with one call was refused";
  for (const auto& call : calls) {
    if (!call.busy_client || !call.answer) continue;
    EXPECT_EQ(call.answer->status, 503) << "the busy client's newest make room";
    EXPECT_FALSE(call.answer->header("Retry-After").empty());
  }

  held.clear();
  ASSERT_TRUE(eventually([&] { return answered(true) + answered(false) == calls.size(); }));
  size_t ok = 0;
  for (const auto& call : calls) {
    if (!call.busy_client) {
      EXPECT_EQ(call.answer->status, 200) << call.answer->body;
    }
    ok += call.answer->status == 200;
  }
  EXPECT_EQ(ok, kClients + busy_calls - pushed_out);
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
