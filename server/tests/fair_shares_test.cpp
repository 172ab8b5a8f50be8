// Shares by client address, over real HTTP on both back ends: one address's slow bodies leave
// the body memory that other addresses need; one address's many accounts get one address's
// turns of the database pool, not one each; many users behind one address (a carrier's NAT)
// are served while no one else uses the server; and under a low descriptor limit the
// connections never take the server's reserve, however many slow heads come. Clients of other
// addresses come from other loopback addresses (127.0.0.x).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "http/capacity.h"
#include "support/eventually.h"
#include "support/process_test.h"
#include "support/raw_http.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace dayfold::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The server's own address for the users under test, and another user's.
constexpr const char* kCrowd = "127.0.0.1";
constexpr const char* kOther = "127.0.0.2";

class FairShares : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!backend_available(GetParam())) GTEST_SKIP() << kNoPostgres;
    server_ = std::make_unique<TestServer>(GetParam());
  }
  // A sync from `address`, with a client of its own.
  Reply sync_from(const char* address, const std::string& token, const std::string& body) {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_interface(address);
    c.set_read_timeout(60, 0);
    c.set_write_timeout(60, 0);
    return post_json(c, "/api/sync", body, token);
  }
  std::vector<std::string> sign_up_many(const std::string& name, size_t count) {
    std::vector<std::string> tokens;
    for (size_t i = 0; i < count; ++i) {
      tokens.push_back(server_->sign_up(name + std::to_string(i) + "@example.com"));
    }
    return tokens;
  }
  std::unique_ptr<TestServer> server_;
};

// The 99th percentile of `ms` (sorted here).
double p99(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// From one address, three accounts open twelve connections each that declare an 8,000,000-byte
// sync and then send a byte now and then: the address holds its share of the body memory and
// no more (the rest are refused before a byte of their bodies is read), and another address's
// ~100 KB syncs are answered.
TEST_P(FairShares, OneAddresssSlowBodiesLeaveTheBodyMemoryThatOtherAddressesNeed) {
  const auto tokens = sign_up_many("slow", 3);
  const std::string other = server_->sign_up("other@example.com");
  constexpr std::uint64_t kDeclared = 8'000'000;
  struct Slow {
    std::unique_ptr<Socket> socket;
    std::optional<RawAnswer> answer;
  };
  // One after another: each is told to go on (its place and its body's memory taken) or
  // refused before the next comes.
  std::vector<Slow> slow;
  size_t reading = 0;
  for (const auto& token : tokens) {
    for (int i = 0; i < 12; ++i) {
      auto& s = slow.emplace_back();
      s.socket = std::make_unique<Socket>(server_->port(), true, kCrowd);
      const std::string head = post_head("/api/sync", kDeclared, token);
      ASSERT_TRUE(
          s.socket->send_all(head.substr(0, head.size() - 2) + "Expect: 100-continue\r\n\r\n"));
      s.answer = s.socket->answer(10s);
      ASSERT_TRUE(s.answer) << "a slow body is answered or told to go on";
      if (s.answer->status == 100) {
        ++reading;
      } else {
        EXPECT_EQ(s.answer->status, 503) << s.answer->body;
      }
    }
  }
  std::cout << "figure: " << reading << " of " << slow.size()
            << " slow 8 MB bodies of one address are being read\n";
  // The slow bodies trickle on, a byte a second each, while the other user syncs.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& s : slow) {
        if (s.answer && s.answer->status == 100) s.socket->send_all("[");
      }
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  int ok = 0;
  constexpr int kSyncs = 60;
  for (int i = 0; i < kSyncs; ++i) {
    const std::string body = sync_body_of(100, 900, "o" + std::to_string(i) + "-");
    ASSERT_GT(body.size(), 96u * 1024) << "larger than what comes with a head";
    const auto reply = sync_from(kOther, other, body);
    ok += reply.status == 200;
  }
  done = true;
  trickle.join();
  std::cout << "figure: another address's ~100 KB syncs meanwhile: " << ok << " of " << kSyncs
            << " answered 200\n";
  EXPECT_GE(ok * 100, kSyncs * 95);
}

// One address runs 2000-record syncs from four devices of each of its accounts, first with one
// account, then with twenty; another address syncs small changes meanwhile. With twenty, the
// other address's calls still get their turn: few of the first address's calls end while one of
// the other's waits (counted, not timed), and its latency stays near what it was with one.
TEST_P(FairShares, AnAddresssManyAccountsGetOneAddresssTurnsNotOneEach) {
  const auto capacity = capacity_for(std::thread::hardware_concurrency());
  const auto& pool = capacity.database;
  const auto attackers = sign_up_many("many", 20);
  const std::string other = server_->sign_up("other@example.com");
  std::atomic<std::uint64_t> attacks_done{0};
  std::atomic<std::uint64_t> attacks_refused{0};
  std::atomic<bool> stop{false};
  const auto attack = [&](const std::string& token, int device) {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_interface(kCrowd);
    c.set_read_timeout(60, 0);
    for (int round = 0; !stop; ++round) {
      const std::string body = sync_body_of(
          2000, 40,
          token.substr(0, 8) + "-" + std::to_string(device) + "-" + std::to_string(round) + "-");
      const auto res =
          c.Post("/api/sync", {{"Authorization", "Bearer " + token}}, body, "application/json");
      if (res && res->status == 200) {
        ++attacks_done;
        continue;
      }
      // Refused: again after the wait the server asks for, as the page does.
      ++attacks_refused;
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  };
  struct Phase {
    std::vector<double> ms;
    std::vector<std::uint64_t> ended_meanwhile;  // while the first address had calls waiting
    int ok = 0;
  };
  const auto phase = [&](size_t accounts) {
    stop = false;
    std::vector<std::thread> devices;
    for (size_t a = 0; a < accounts; ++a) {
      for (int d = 0; d < 4; ++d) devices.emplace_back(attack, attackers[a], d);
    }
    // Once the attack is under way: its calls fill what they may.
    EXPECT_TRUE(eventually([&] { return attacks_done >= accounts * 4; }, 60s));
    Phase out;
    for (int i = 0; i < 40; ++i) {
      const auto calls = server_->app().database_calls();
      const bool waiting = calls.queued + calls.waiting_in_lanes >= pool.per_lane;
      const auto ended_before = attacks_done.load();
      const auto start = std::chrono::steady_clock::now();
      const auto reply =
          sync_from(kOther, other,
                    R"({"cursor":0,"changes":[{"key":"entries:x)" + std::to_string(i) +
                        R"(","store":"entries","id":"x)" + std::to_string(i) +
                        R"(","updatedAt":"2024-05-01T10:00:00.000Z","deleted":false,"data":{}}]})");
      out.ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      out.ok += reply.status == 200;
      EXPECT_EQ(reply.status, 200) << reply.text;
      if (waiting) out.ended_meanwhile.push_back(attacks_done.load() - ended_before);
    }
    stop = true;
    for (auto& device : devices) device.join();
    return out;
  };
  const Phase one = phase(1);
  const Phase twenty = phase(20);
  std::cout << "figure: another address's small syncs, p99 " << p99(one.ms)
            << " ms with one account's four devices syncing 2000 records, " << p99(twenty.ms)
            << " ms with twenty accounts' (" << attacks_done << " of theirs answered 200, "
            << attacks_refused << " refused)\n";
  auto ended = twenty.ended_meanwhile;
  ASSERT_GE(ended.size(), 10u) << "the twenty accounts' calls kept the pool's queue long";
  std::sort(ended.begin(), ended.end());
  const auto median = ended[ended.size() / 2];
  std::cout << "figure: the first address's calls that ended while one of the other's waited: "
            << "median " << median << ", most " << ended.back() << " (of " << ended.size()
            << " calls)\n";
  // Served in turn: the other address waits for the calls running when it came (one address
  // runs at most four at once), not for the first address's whole queue.
  EXPECT_LE(median, 2 * pool.per_lane);
}

// The same twenty accounts' syncs while another program holds the database's writes: none of
// them can end, and they hold every place they may of the pool's queue. Another address's
// syncs that only read are answered all the same: it gets its turn while the first address's
// queue stays long, instead of waiting behind it.
TEST_P(FairShares, AnotherAddressIsServedWhileOneAddresssManyAccountsWaitForTheDatabase) {
  const auto& pool = capacity_for(std::thread::hardware_concurrency()).database;
  const auto attackers = sign_up_many("held", 20);
  const std::string other = server_->sign_up("other@example.com");
  // Five reads of the other address, one after another, before anything else runs: how long
  // they take on this machine as it is now, so that a busy machine does not fail the test below.
  const auto five_reads = [&] {
    int served = 0;
    for (int i = 0; i < 5; ++i) {
      served += sync_from(kOther, other, R"({"cursor":0,"changes":[]})").status == 200;
    }
    return served;
  };
  const auto quiet_start = std::chrono::steady_clock::now();
  ASSERT_EQ(five_reads(), 5);
  const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - quiet_start);
  WriteBlocker blocker(server_->database_url());
  std::atomic<bool> stop{false};
  std::atomic<int> attacks_done{0};
  std::vector<std::thread> devices;
  for (size_t a = 0; a < attackers.size(); ++a) {
    for (int d = 0; d < 4; ++d) {
      devices.emplace_back([&, a, d] {
        httplib::Client c("127.0.0.1", server_->port());
        c.set_interface(kCrowd);
        c.set_read_timeout(60, 0);
        for (int round = 0; !stop; ++round) {
          const auto body = sync_body_of(2000, 40,
                                         "h" + std::to_string(a) + "-" + std::to_string(d) + "-" +
                                             std::to_string(round) + "-");
          const auto res = c.Post("/api/sync", {{"Authorization", "Bearer " + attackers[a]}}, body,
                                  "application/json");
          if (res && res->status == 200) ++attacks_done;
          // Refused (busy, or out of time behind the held writes): again a little later.
          for (int i = 0; i < 2 && !stop; ++i) std::this_thread::sleep_for(100ms);
        }
      });
    }
  }
  const auto waiting = [&] {
    const auto calls = server_->app().database_calls();
    return calls.queued + calls.waiting_in_lanes;
  };
  const auto stop_attack = [&] {
    stop = true;
    blocker.release();
    for (auto& device : devices) device.join();
  };
  // A long queue: four calls for each of the lanes that may run.
  const size_t long_queue = 4 * pool.per_lane;
  if (!eventually([&] { return waiting() >= long_queue; }, 20s)) {
    stop_attack();
    FAIL() << "the first address's calls did not fill the queue: " << waiting() << " waiting";
  }
  // The same five reads, answered while the first address's calls still wait for the database
  // (it holds them for seconds: PostgreSQL's lock wait, SQLite's writer wait) and its queue
  // stays long: within a small multiple of the quiet reads, and well before one of those waits
  // ends on a machine that is not busy.
  auto reads = std::async(std::launch::async, five_reads);
  const auto in_time = std::max<std::chrono::milliseconds>(2500ms, 20 * quiet);
  const bool in_turn =
      eventually([&] { return reads.wait_for(0ms) == std::future_status::ready; }, in_time);
  const size_t still_waiting = waiting();
  const int ended = attacks_done.load();
  stop_attack();
  EXPECT_TRUE(in_turn) << "the other address's reads were served while the first address's "
                          "calls waited (within "
                       << in_time.count() << " ms; quiet: " << quiet.count() << " ms)";
  EXPECT_EQ(reads.get(), 5) << "the other address's calls are answered";
  EXPECT_EQ(ended, 0) << "none of the first address's syncs could end meanwhile";
  EXPECT_GE(still_waiting, long_queue) << "the first address's queue was still long";
}

// Forty users, each with an account of their own, sync at once from one address while no one
// else uses the server: none is refused.
TEST_P(FairShares, FortyUsersBehindOneAddressAreAllServed) {
  constexpr size_t kUsers = 40;
  constexpr int kSyncs = 5;
  const auto tokens = sign_up_many("nat", kUsers);
  std::barrier start(static_cast<std::ptrdiff_t>(kUsers));
  std::vector<std::future<std::vector<int>>> users;
  for (size_t u = 0; u < kUsers; ++u) {
    users.push_back(std::async(std::launch::async, [&, u] {
      std::vector<int> statuses;
      start.arrive_and_wait();
      for (int i = 0; i < kSyncs; ++i) {
        const auto body = sync_body_of(20, 100, "u" + std::to_string(u) + "-" + std::to_string(i));
        statuses.push_back(sync_from(kCrowd, tokens[u], body).status);
      }
      return statuses;
    }));
  }
  int refused = 0;
  int ok = 0;
  for (auto& user : users) {
    for (const int status : user.get()) {
      ok += status == 200;
      refused += status == 503;
    }
  }
  std::cout << "figure: " << ok << " of " << kUsers * kSyncs << " syncs of " << kUsers
            << " users behind one address answered 200, " << refused << " 503\n";
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(ok, static_cast<int>(kUsers * kSyncs));
}

INSTANTIATE_TEST_SUITE_P(Backends, FairShares,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_test_name);

// ---- descriptors ------------------------------------------------------------------------

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The inodes of the sockets `pid` holds.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Of the sockets in `held`, those /proc/net/tcp lists on `port`'s side of a connection (the
// listener aside), by inode.
std::set<std::string> listed_connections(int port, const std::set<std::string>& held) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the titles
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  std::set<std::string> listed;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (local.ends_with(local_port) && state != "0A" && held.contains(inode)) listed.insert(inode);
  }
  return listed;
}

// How many connections the server `pid` holds on `port`: sockets it has accepted and not closed
// (one in the listener's backlog is no one's yet, and another program's socket on a loopback
// address of its own may have the same port). The kernel gives /proc/net/tcp a page at a time:
// on a busy machine, a socket opened or closed meanwhile makes other lines come twice or not at
// all. So each socket counts once, and the figure is the one two reads in a row agree on (the
// largest seen, if they never do).
size_t server_connections(pid_t pid, int port) {
  std::set<std::string> last;
  size_t largest = 0;
  bool first = true;
  const bool settled = eventually([&] {
    auto now = listed_connections(port, socket_inodes(pid));
    largest = std::max(largest, now.size());
    const bool same = !first && now == last;
    first = false;
    last = std::move(now);
    return same;
  });
  return settled ? last.size() : largest;
}

size_t open_descriptors(pid_t pid) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

class DescriptorReserve : public ProcessTest {};

// 256 descriptors; eight connections from each of many loopback addresses send part of a head
// and wait, until the connections' total is held; then 60 more come. None of those is idle (a
// head has begun on each), so the newcomers are closed at once, the descriptors stay within
// the limit less the reserve, and the first connections, once their heads are whole, are
// answered.
TEST_P(DescriptorReserve, SlowHeadsNeverTakeTheReserveAndTheFirstOnesAreAnswered) {
  ServerProcess server(data(), url_, log(), {}, "", [] { limit_descriptors(256); });
  std::smatch m;
  const std::string text = read_file(log());
  ASSERT_TRUE(std::regex_search(
      text, m, std::regex("connections: at most ([0-9]+) at once, ([0-9]+) per client")))
      << text;
  const size_t total = std::stoul(m[1]);
  ASSERT_GE(std::stoul(m[2]), 8u);
  // What the server holds of its own (listener, log, database, loops), once it has served.
  {
    Socket warm(server.port());
    ASSERT_TRUE(warm.send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(warm.answer(10s));
  }
  ASSERT_TRUE(eventually([&] {
    return server_connections(server.pid(), server.port()) == 0 &&
           open_descriptors(server.pid()) < 256 - total;
  }));
  const size_t own = open_descriptors(server.pid());
  const std::string part = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const auto address = [](int block, size_t i) {
    return "127.0." + std::to_string(block) + "." + std::to_string(i / 8 + 1);
  };
  std::vector<std::unique_ptr<Socket>> first;
  for (size_t i = 0; i < total; ++i) {
    first.push_back(std::make_unique<Socket>(server.port(), true, address(1, i).c_str()));
    ASSERT_TRUE(first.back()->send_all(part)) << "connection " << i;
  }
  ASSERT_TRUE(
      eventually([&] { return server_connections(server.pid(), server.port()) >= total; }, 10s))
      << open_descriptors(server.pid()) << " descriptors open";
  std::vector<std::unique_ptr<Socket>> more;
  for (size_t i = 0; i < 60; ++i) {
    more.push_back(std::make_unique<Socket>(server.port(), true, address(2, i).c_str()));
    more.back()->send_all(part);  // may fail once the server has closed it
  }
  size_t closed = 0;
  EXPECT_TRUE(eventually(
      [&] {
        closed = 0;
        for (auto& socket : more) closed += !socket->answer(0ms) && socket->closed();
        return closed == more.size();
      },
      5s))
      << closed << " of " << more.size() << " closed";
  const size_t in_use = open_descriptors(server.pid());
  EXPECT_LE(server_connections(server.pid(), server.port()), total);
  for (size_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(first[i]->send_all("\r\n"));
    const auto answer = first[i]->answer(5s);
    ASSERT_TRUE(answer) << "connection " << i << " is answered";
    EXPECT_EQ(answer->status, 200) << answer->head;
  }
  // What the server holds of its own now (its database connections opened meanwhile included),
  // once every connection has gone.
  first.clear();
  more.clear();
  ASSERT_TRUE(eventually([&] { return server_connections(server.pid(), server.port()) == 0; }));
  size_t own_after = 0;
  EXPECT_TRUE(eventually([&] {
    own_after = open_descriptors(server.pid());
    return own_after < 256 - total;
  }));
  std::cout << "figure: " << in_use << " of 256 descriptors open with " << total
            << " slow heads and 60 more refused (" << own << " the server's own before, "
            << own_after << " after)\n";
  EXPECT_LE(in_use, own_after + total) << "the reserve stays free";
}

// Every place held by kept-alive connections waiting for their next request: a newcomer takes
// the place of the oldest, which is closed, and the total holds.
TEST_P(DescriptorReserve, ANewcomerTakesThePlaceOfTheOldestIdleConnection) {
  ServerProcess server(data(), url_, log(), {}, "", [] { limit_descriptors(128); });
  std::smatch m;
  const std::string text = read_file(log());
  ASSERT_TRUE(std::regex_search(text, m, std::regex("connections: at most ([0-9]+) at once")))
      << text;
  const size_t total = std::stoul(m[1]);
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<Socket>> idle;
  for (size_t i = 0; i < total; ++i) {
    const std::string from = "127.0.3." + std::to_string(i / 8 + 1);
    idle.push_back(std::make_unique<Socket>(server.port(), true, from.c_str()));
    ASSERT_TRUE(idle.back()->send_all(get));
    const auto answer = idle.back()->answer(10s);
    ASSERT_TRUE(answer) << "connection " << i;
    EXPECT_EQ(answer->status, 200);
  }
  Socket newcomer(server.port(), true, "127.0.4.1");
  ASSERT_TRUE(newcomer.send_all(get));
  const auto answer = newcomer.answer(10s);
  ASSERT_TRUE(answer) << "the newcomer is served";
  EXPECT_EQ(answer->status, 200);
  EXPECT_FALSE(idle.front()->answer(5s));
  EXPECT_TRUE(idle.front()->closed()) << "the oldest idle connection made room";
  EXPECT_LE(server_connections(server.pid(), server.port()), total)
      << "the oldest idle connection is closed before the newcomer is served";
  ASSERT_TRUE(idle.back()->send_all(get));
  const auto again = idle.back()->answer(10s);
  ASSERT_TRUE(again) << "the newest idle connection is kept";
  EXPECT_EQ(again->status, 200);
}

INSTANTIATE_TEST_SUITE_P(Backends, DescriptorReserve,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_test_name);

}  // namespace
}  // namespace dayfold::testing
