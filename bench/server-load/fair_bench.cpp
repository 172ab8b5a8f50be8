// Fair shares by client address in dayfold-server, on SQLite and on PostgreSQL, each case on a
// fresh server and database and beside a baseline of the same run: (1) slow bodies from one
// address against another user's ~100 KB syncs, (2) one address with many accounts against
// another user's small syncs, (3) many users behind one address, (4) half-sent heads under a
// small descriptor limit. Printed: counts by status, p50 / p99 in milliseconds, ratios to the
// baseline, descriptors in use; figures only, no goals on timing.
//   usage: dayfold-fair-bench [--phase SECONDS] [--case N] [--backend sqlite|postgres]
//                             [--server BINARY]
//   (--server: another build's dayfold-server, for figures before and after a change)
//   (PostgreSQL: DAYFOLD_TEST_PG_URL; run it through bench/server-load/fair.sh)
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "server_client.h"
#include "support/raw_http.h"
#include "support/server_process.h"
#include "support/test_database.h"

namespace {
using namespace bench;
using dayfold::testing::post_head;
using dayfold::testing::Socket;

// The addresses of the cases; sign-ups come from addresses of their own (CaseServer::sign_up), so
// that the code limits of a client never slow the setup.
constexpr const char* kSlowBodies = "127.0.0.9";
constexpr const char* kOther = "127.0.0.10";
constexpr const char* kManyAccounts = "127.0.0.11";
constexpr const char* kBehindOne = "127.0.0.13";

struct Options {
  double phase_s = 10;
  std::string binary;
};

// A server for one case: its own folder, database and process.
struct CaseServer {
  CaseServer(Backend backend, const fs::path& folder, const Options& options,
             const std::vector<std::string>& extra = {}, const std::function<void()>& in_child = {})
      : dir(make(folder)),
        db(backend, dir),
        server(dir, db.url(), extra, options.binary, in_child) {}
  static fs::path make(const fs::path& folder) {
    fs::create_directories(folder / "data");
    return folder;
  }
  // Signs up `email` from a loopback address used for nothing else: its token.
  std::string sign_up(const std::string& email) {
    const int n = ++sign_ups_;
    return server.sign_up(email, "127.0.1." + std::to_string(1 + n % 250));
  }
  std::vector<std::string> sign_up_many(const std::string& prefix, int n) {
    std::vector<std::string> tokens;
    for (int i = 0; i < n; ++i)
      tokens.push_back(sign_up(prefix + std::to_string(i) + "@example.com"));
    return tokens;
  }
  int port() const { return server.port(); }

  fs::path dir;
  dayfold::testing::TestDatabase db;
  Server server;

 private:
  int sign_ups_ = 0;
};

// Runs `work(i, done)` on `threads` threads until `seconds` have passed, while the calling
// thread runs `meanwhile(done)`.
void with_load(int threads, double seconds,
               const std::function<void(int, const std::atomic<bool>&)>& work,
               const std::function<void(const std::atomic<bool>&)>& meanwhile) {
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back([&, i] { work(i, done); });
  std::thread timer([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    done = true;
  });
  meanwhile(done);
  timer.join();
  for (auto& w : workers) w.join();
}

// One user's syncs from `from` until `done`, each with a body made by `body()`, `pause_ms`
// apart, added to `into`.
void sync_loop(int port, const std::string& from, const std::string& token,
               const std::function<std::string()>& body, int pause_ms,
               const std::atomic<bool>& done, Series& into) {
  auto c = client_for(port, from);
  while (!done) {
    into.add(post(c, "/api/sync", body(), token));
    if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
}

int status_count(const Series& s, int status) {
  if (status == 200) return static_cast<int>(s.size()) - s.failed();
  const auto other = s.other();
  const auto found = other.find(status);
  return found == other.end() ? 0 : found->second;
}

// "117 calls: 200 x100, 503 x17; p50 8.1 ms, p99 25.0 ms"
std::string figures(const Series& s) {
  std::string text =
      std::to_string(s.size()) + " calls: 200 x" + std::to_string(status_count(s, 200));
  for (const auto& [status, n] : s.other())
    text += ", " + (status ? std::to_string(status) : std::string("no answer")) + " x" +
            std::to_string(n);
  char times[96];
  std::snprintf(times, sizeof times, "; p50 %.1f ms, p99 %.1f ms", s.p50(), s.p99());
  return text + times;
}

double ratio(double a, double b) {
  return b > 0 ? a / b : 0;
}

double share_200(const Series& s) {
  return s.size() ? 100.0 * status_count(s, 200) / static_cast<double>(s.size()) : 0;
}

// 1. From one address, 3 accounts x 12 connections each declare an 8,000,000-byte sync and send
// a byte a second, while another user (another address) sends 100-record syncs of ~100 KB.
void slow_bodies(Backend backend, const fs::path& dir, const Options& o) {
  CaseServer s(backend, dir, o);
  const auto attackers = s.sign_up_many("slow-bodies", 3);
  const std::string other = s.sign_up("other@example.com");
  int serial = 0;
  const auto body = [&serial] {
    return dayfold::testing::sync_body_of(100, 850, "c1-" + std::to_string(serial++) + "-");
  };
  std::printf(
      "  1. slow bodies from one address: 3 accounts x 12 connections, 8,000,000 bytes"
      " declared, 1 byte/s; another user's 100-record syncs (%.0f KB)\n",
      static_cast<double>(body().size()) / 1000);
  Series before;
  with_load(0, o.phase_s, {}, [&](const std::atomic<bool>& done) {
    sync_loop(s.port(), kOther, other, body, 50, done, before);
  });

  // The slow bodies, 20 ms apart, each opened again as soon as it is answered or closed (as an
  // attacker would), with a byte a second on each; on their own thread, while the other user
  // syncs.
  std::vector<std::unique_ptr<Socket>> slow(attackers.size() * 12);
  const auto open = [&](size_t i) {
    slow[i] = std::make_unique<Socket>(s.port(), true, kSlowBodies);
    slow[i]->send_all(post_head("/api/sync", 8'000'000, attackers[i % attackers.size()]));
  };
  Statuses slow_answers;
  long opened = 0;
  Series during;
  with_load(
      1, o.phase_s + 2,
      [&](int, const std::atomic<bool>& done) {
        for (size_t i = 0; i < slow.size(); ++i, ++opened) {
          open(i);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        while (!done) {
          const auto round = Clock::now();
          for (size_t i = 0; i < slow.size(); ++i) {
            ::send(slow[i]->fd(), "[", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            const auto a = slow[i]->answer(std::chrono::milliseconds(1));
            if (a || slow[i]->closed()) {
              slow_answers.add(a ? a->status : 0);
              open(i);
              ++opened;
            }
          }
          while (!done && Clock::now() - round < std::chrono::seconds(1))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      },
      [&](const std::atomic<bool>& done) {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // their heads are in
        sync_loop(s.port(), kOther, other, body, 50, done, during);
      });
  std::printf(
      "     slow bodies: %ld opened (%zu at a time, each again once answered or closed);"
      " answered (0: closed unanswered): %s\n",
      opened, slow.size(), slow_answers.text().c_str());
  std::printf("     another user before: %s\n", figures(before).c_str());
  std::printf("     another user during: %s\n", figures(during).c_str());
  std::printf("     during / before: answered 200 %.0f%% vs %.0f%%; p50 %.1fx, p99 %.1fx\n",
              share_200(during), share_200(before), ratio(during.p50(), before.p50()),
              ratio(during.p99(), before.p99()));
}

// 2. One address's accounts, each running four 2000-record syncs in a loop: 1 account, then 20,
// while another user (another address) makes 1-record syncs every 20 ms.
void many_accounts(Backend backend, const fs::path& dir, const Options& o) {
  CaseServer s(backend, dir, o);
  const auto accounts = s.sign_up_many("account", 20);
  const std::string other = s.sign_up("other@example.com");
  std::printf(
      "  2. many accounts from one address, each running four 2000-record syncs;"
      " another user's 1-record syncs\n");
  std::atomic<int> serial{0};
  const auto small = [&serial] { return sync_body({"small-" + std::to_string(serial++)}); };
  struct Phase {
    Series other;
    Statuses heavy;
    std::atomic<long> heavy_200{0};
  };
  const auto phase = [&](int n_accounts, Phase& p) {
    with_load(
        n_accounts * 4, o.phase_s,
        [&](int t, const std::atomic<bool>& done) {
          auto c = client_for(s.port(), kManyAccounts);
          const auto& token = accounts[static_cast<size_t>(t / 4)];
          // New records after each 200; a refused body is sent again as it was.
          std::string body;
          for (int round = 0; !done;) {
            if (body.empty())
              body = sync_body(entry_ids("a" + std::to_string(n_accounts) + "-" +
                                             std::to_string(t) + "-" + std::to_string(round++),
                                         2000));
            const int status = post(c, "/api/sync", body, token).status;
            p.heavy.add(status);
            if (status == 200) {
              ++p.heavy_200;
              body.clear();
            }
          }
        },
        [&](const std::atomic<bool>& done) {
          sync_loop(s.port(), kOther, other, small, 20, done, p.other);
        });
  };
  Phase quiet, one, twenty;
  phase(0, quiet);
  phase(1, one);
  phase(20, twenty);
  std::printf("     another user, quiet:      %s\n", figures(quiet.other).c_str());
  std::printf("     another user, 1 account:  %s\n", figures(one.other).c_str());
  std::printf("       the account's syncs: %s\n", one.heavy.text().c_str());
  std::printf("     another user, 20 accounts: %s\n", figures(twenty.other).c_str());
  std::printf("       the accounts' syncs: %s\n", twenty.heavy.text().c_str());
  const auto against = [](const char* what, const Phase& p, const Phase& base) {
    std::printf("     %s: another user's p50 %.1fx, p99 %.1fx, answered %.2fx\n", what,
                ratio(p.other.p50(), base.other.p50()), ratio(p.other.p99(), base.other.p99()),
                ratio(static_cast<double>(p.other.size()), static_cast<double>(base.other.size())));
  };
  against("20 accounts / 1 account", twenty, one);
  against("20 accounts / quiet", twenty, quiet);
  std::printf("     the address's syncs answered 200, 20 accounts / 1 account: %.2fx\n",
              ratio(static_cast<double>(twenty.heavy_200), static_cast<double>(one.heavy_200)));
}

// 3. 40 users, each with an account of their own, behind one address while no one else uses
// the server: in rounds, all of them sync 20 records at once, the next round 100 ms after the
// last answer; beside one of them alone.
void behind_one_address(Backend backend, const fs::path& dir, const Options& o) {
  CaseServer s(backend, dir, o);
  constexpr int kUsers = 40;
  const auto users = s.sign_up_many("user", kUsers);
  std::printf(
      "  3. %d users behind one address, all syncing 20 records at once, round after"
      " round\n",
      kUsers);
  const auto run = [&](int n, Series& into) {
    std::vector<std::unique_ptr<httplib::Client>> clients;
    for (int u = 0; u < n; ++u)
      clients.push_back(std::make_unique<httplib::Client>(client_for(s.port(), kBehindOne)));
    const auto start = Clock::now();
    for (int round = 0; seconds_since(start) < o.phase_s; ++round) {
      std::vector<std::thread> syncs;
      for (int u = 0; u < n; ++u) {
        syncs.emplace_back([&, u, round] {
          const auto ids = entry_ids(
              "u" + std::to_string(n) + "-" + std::to_string(u) + "-" + std::to_string(round), 20);
          into.add(post(*clients[static_cast<size_t>(u)], "/api/sync", sync_body(ids),
                        users[static_cast<size_t>(u)]));
        });
      }
      for (auto& t : syncs) t.join();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  Series alone, crowd;
  run(1, alone);
  run(kUsers, crowd);
  std::printf("     one user alone: %s\n", figures(alone).c_str());
  std::printf("     %d users:       %s\n", kUsers, figures(crowd).c_str());
  std::printf(
      "     %d users / one alone: p50 %.1fx, p99 %.1fx; 503 in %.1f%% of the calls\n", kUsers,
      ratio(crowd.p50(), alone.p50()), ratio(crowd.p99(), alone.p99()),
      crowd.size() ? 100.0 * status_count(crowd, 503) / static_cast<double>(crowd.size()) : 0.0);
}

// The server's descriptors in use, and how many of them are connections to its `port`
// (sockets of /proc/net/tcp on that port that are not listening).
struct Descriptors {
  int in_use = 0;
  int connections = 0;
  bool operator==(const Descriptors&) const = default;
};
Descriptors descriptors_of(pid_t pid, int port) {
  std::set<std::string> accepted;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", static_cast<unsigned>(port));
  while (std::getline(tcp, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    if (local.substr(local.find(':') + 1) == port_hex && state != "0A")
      accepted.insert("socket:[" + inode + "]");
  }
  Descriptors d;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++d.in_use;
    std::error_code link_ec;
    d.connections += accepted.count(fs::read_symlink(it->path(), link_ec).string()) > 0;
  }
  return d;
}

// The descriptors once they have stopped changing (for 300 ms, 3 s at most).
Descriptors settled_descriptors(pid_t pid, int port) {
  const auto start = Clock::now();
  auto last = descriptors_of(pid, port);
  auto since = Clock::now();
  while (seconds_since(start) < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto now = descriptors_of(pid, port);
    if (!(now == last)) {
      last = now;
      since = Clock::now();
    } else if (seconds_since(since) >= 0.3) {
      break;
    }
  }
  return last;
}

// The connection figures the server logs at start (0 where the line is not there).
struct Limits {
  unsigned long total = 0, per_client = 0, descriptors = 0, reserve = 0;
};
Limits logged_limits(const fs::path& log) {
  std::ifstream in(log);
  Limits l;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("connections: at most ");
    if (at != std::string::npos)
      std::sscanf(line.c_str() + at,
                  "connections: at most %lu at once, %lu per client address (descriptor limit "
                  "%lu, %lu kept",
                  &l.total, &l.per_client, &l.descriptors, &l.reserve);
  }
  return l;
}

// The `i`-th connection of a group, 8 to an address: 127.0.G.(1 + i / 8).
std::string address_of(int group, size_t i) {
  return "127.0." + std::to_string(group) + "." + std::to_string(1 + i / 8);
}

// 4. With 256 descriptors and 8 connections per address: `total` half-sent heads from many
// addresses, then 60 more connections; then the first heads are finished.
void half_sent_heads(Backend backend, const fs::path& dir, const Options& o) {
  constexpr std::uint64_t kDescriptors = 256;
  fs::create_directories(dir / "web");
  std::ofstream(dir / "web" / "index.html") << "<!doctype html><title>Dayfold</title>";
  CaseServer s(backend, dir, o,
               {"--web", (dir / "web").string(), "--max-connections-per-client", "8"},
               [] { dayfold::testing::limit_descriptors(kDescriptors); });
  const Limits l = logged_limits(dir / "server.log");
  const size_t total = l.total ? l.total : kDescriptors * 3 / 4;
  const pid_t pid = s.server.pid();
  const std::string half = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::printf(
      "  4. half-sent heads: descriptor limit %lu, %lu kept for the server, at most %lu"
      " connections%s, 8 per address\n",
      l.descriptors ? l.descriptors : static_cast<unsigned long>(kDescriptors), l.reserve,
      static_cast<unsigned long>(total), l.total ? "" : " (not logged: taken as 3/4)");
  const auto idle = settled_descriptors(pid, s.port());
  const auto open_group = [&](int group, size_t n) {
    std::vector<std::unique_ptr<Socket>> group_sockets;
    for (size_t i = 0; i < n; ++i) {
      group_sockets.push_back(
          std::make_unique<Socket>(s.port(), true, address_of(group, i).c_str()));
      ::send(group_sockets.back()->fd(), half.data(), half.size(), MSG_NOSIGNAL);
    }
    return group_sockets;
  };
  const auto start = Clock::now();
  auto first = open_group(2, total);
  const auto with_first = settled_descriptors(pid, s.port());
  auto more = open_group(3, 60);
  const auto with_more = settled_descriptors(pid, s.port());
  int more_closed = 0;
  for (auto& m : more) {
    m->answer(std::chrono::milliseconds(1));
    more_closed += m->closed();
  }
  // Finish the first heads (well within the 10 s a head may take).
  const double finished_at = seconds_since(start);
  for (auto& f : first) ::send(f->fd(), "\r\n", 2, MSG_NOSIGNAL);
  Statuses first_answers;
  int first_closed = 0;
  const auto until = Clock::now() + std::chrono::seconds(5);
  for (auto& f : first) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (const auto a = f->answer(std::max(left, std::chrono::milliseconds(1))))
      first_answers.add(a->status);
    else
      first_closed += f->closed();
  }
  const int limit = static_cast<int>(l.descriptors ? l.descriptors : kDescriptors);
  const auto line = [&](const char* when, const Descriptors& d) {
    const int past = d.connections - static_cast<int>(total);
    std::printf(
        "     %-26s %3d descriptors in use (limit %d, less the reserve %d), %3d"
        " connections (at most %zu%s)\n",
        when, d.in_use, limit, limit - static_cast<int>(l.reserve), d.connections, total,
        past > 0 ? (": " + std::to_string(past) + " PAST it").c_str() : "");
  };
  line("idle:", idle);
  line("with the half-sent heads:", with_first);
  line("with 60 more:", with_more);
  std::printf("     the 60 more: %d closed by the server, %d kept\n", more_closed,
              static_cast<int>(more.size()) - more_closed);
  std::printf(
      "     the first %zu heads, finished %.1f s after the first was opened: %s;"
      " closed unanswered %d\n",
      total, finished_at, first_answers.text().c_str(), first_closed);
}

// The machine's load average over 1, 5 and 15 minutes: the figures' company.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string only_case, backend;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--phase") o.phase_s = std::stod(argv[i + 1]);
    if (flag == "--case") only_case = argv[i + 1];
    if (flag == "--backend") backend = argv[i + 1];
    if (flag == "--server") o.binary = argv[i + 1];
  }
  const std::vector<std::pair<std::string, void (*)(Backend, const fs::path&, const Options&)>>
      cases = {{"1", slow_bodies},
               {"2", many_accounts},
               {"3", behind_one_address},
               {"4", half_sent_heads}};
  std::printf("dayfold-server, fair shares by client address: %.0f s phases; server %s; %u cores\n",
              o.phase_s, o.binary.empty() ? "this build's" : o.binary.c_str(),
              std::thread::hardware_concurrency());
  return run_backends(
      "dayfold-fair-bench", "fair.sh",
      [&](Backend b, const fs::path& top) {
        std::printf("\n%s\n", dayfold::testing::backend_name(b).c_str());
        for (const auto& [name, run] : cases) {
          if (!only_case.empty() && only_case != name) continue;
          std::printf("  [load average %s]\n", load_average().c_str());
          std::fflush(stdout);
          run(b, top / (dayfold::testing::backend_name(b) + "-" + name), o);
          std::fflush(stdout);
        }
      },
      backend);
}
