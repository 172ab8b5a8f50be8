// Slow clients against dayfold-server, on SQLite and on PostgreSQL: connections of one account
// (then of three) that each send 7 MiB of an 8 MiB sync body and wait, and a 2000-record sync
// whose body takes 20 s to arrive. Printed: the server's memory growth (VmRSS while they hold,
// and the peak, VmHWM, against VmRSS before), how many were held and how many answered 503,
// another user's small sync and a static file meanwhile, the account's next sync once they
// close, and the slow sync's answer and records stored; each goal met or missed.
//   usage: dayfold-slow-clients-bench [--connections N] [--slow SECONDS] [--server BINARY]
//   (--server: another build's dayfold-server)
//   (PostgreSQL: DAYFOLD_TEST_PG_URL; run it through bench/server-load/slow-clients.sh)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "server_client.h"
#include "support/raw_http.h"
#include "support/test_database.h"

namespace {
using namespace bench;
using dayfold::testing::RawAnswer;
using dayfold::testing::Socket;
using dayfold::testing::status_kib;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kDeclared = 8 * kMiB;  // the sync body limit
constexpr std::uint64_t kSent = 7 * kMiB;

// Starts the peak (VmHWM) anew from the present VmRSS; false where the kernel does not allow it.
bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

double mib(std::int64_t kib) {
  return static_cast<double>(kib) / 1024;
}

const char* met(bool goal) {
  return goal ? "met" : "MISSED";
}

// Another user's small sync and a static file, `n` times each: the slowest, and whether all
// answered 200.
struct Probe {
  double slowest_ms = 0;
  bool all_200 = true;
};
Probe probe(int port, const std::string& token, int n) {
  Probe p;
  auto c = client_for(port);
  for (int i = 0; i < n; ++i) {
    for (const Answer& a : {get(c, "/index.html"),
                            post(c, "/api/sync", R"({"cursor":0,"changes":[]})", token)}) {
      p.slowest_ms = std::max(p.slowest_ms, a.ms);
      p.all_200 = p.all_200 && a.status == 200;
    }
  }
  return p;
}

// The account's next sync after its connections closed, tried again while it is 503 (for up
// to 3 s): its status, the time to it and the tries.
struct Next {
  int status = 0;
  double ms = 0;
  int tries = 0;
};
Next next_sync(int port, const std::string& token) {
  auto c = client_for(port);
  const auto start = Clock::now();
  Next n;
  for (;;) {
    ++n.tries;
    n.status = post(c, "/api/sync", sync_body({"next-" + std::to_string(n.tries)}), token).status;
    n.ms = ms_since(start);
    if (n.status != 503 || n.ms > 3000) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// `per_account` connections of each account send 7 MiB of an 8 MiB sync body and wait.
bool hold_bodies(int port, pid_t pid, const std::vector<std::string>& accounts, int per_account,
                 const std::string& probe_token, double goal_mib) {
  const std::string filler(kSent, ' ');
  const auto rss_before = status_kib(pid, "VmRSS");
  const bool peak_ok = reset_peak(pid);
  std::vector<std::unique_ptr<Socket>> sockets;
  for (const auto& token : accounts) {
    for (int i = 0; i < per_account; ++i) {
      sockets.push_back(std::make_unique<Socket>(port));
      sockets.back()->send_all(dayfold::testing::post_head("/api/sync", kDeclared, token));
    }
  }
  std::vector<std::thread> senders;
  for (auto& s : sockets) senders.emplace_back([&s, &filler] { s->send_all(filler); });
  for (auto& t : senders) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto rss_held = status_kib(pid, "VmRSS");
  int refused = 0;
  int other = 0;
  for (auto& s : sockets) {
    if (const auto answer = s->answer(std::chrono::milliseconds(1))) {
      (answer->status == 503 && !answer->header("Retry-After").empty() ? refused : other)++;
    }
  }
  const Probe meanwhile = probe(port, probe_token, 10);
  const auto rss_peak = status_kib(pid, "VmHWM");
  sockets.clear();
  std::vector<Next> next;
  for (const auto& token : accounts) next.push_back(next_sync(port, token));

  const double growth = mib((peak_ok ? rss_peak : rss_held) - rss_before);
  const int held = static_cast<int>(accounts.size()) * per_account - refused - other;
  std::printf("  %zu account(s) x %d connections holding 7 MiB of 8 MiB:\n", accounts.size(),
              per_account);
  std::printf("    server memory: %.0f MiB before, +%.0f MiB while held, +%.0f MiB at the peak%s\n",
              mib(rss_before), mib(rss_held - rss_before), mib(rss_peak - rss_before),
              peak_ok ? "" : " (peak not reset: since start)");
  std::printf("    bodies held %d, answered 503 with Retry-After %d, other answers %d\n", held,
              refused, other);
  std::printf("    meanwhile another user's sync and a static file: slowest %.1f ms, %s\n",
              meanwhile.slowest_ms, meanwhile.all_200 ? "all 200" : "NOT all 200");
  bool next_ok = true;
  for (const auto& n : next) {
    std::printf("    once they closed, the account's next sync: %d after %d tr%s, %.0f ms\n",
                n.status, n.tries, n.tries == 1 ? "y" : "ies", n.ms);
    next_ok = next_ok && n.status == 200 && n.ms <= 1000;
  }
  const bool memory_ok = growth <= goal_mib;
  const bool probe_ok = meanwhile.all_200 && meanwhile.slowest_ms <= 1000;
  std::printf("    goals: memory +%.0f MiB at most %s; others within 1 s %s; next sync %s\n",
              goal_mib, met(memory_ok), met(probe_ok), met(next_ok));
  return memory_ok && probe_ok && next_ok;
}

// A 2000-record sync whose body arrives in even slices over `seconds`.
bool slow_sync(int port, Server& server, double seconds) {
  const std::string token = server.sign_up("slow@example.com");
  const std::string body = sync_body(entry_ids("slow", 2000));
  Socket socket(port);
  const auto start = Clock::now();
  socket.send_all(dayfold::testing::post_head("/api/sync", body.size(), token));
  constexpr size_t kSlices = 20;
  const size_t slice = body.size() / kSlices + 1;
  for (size_t i = 0; i < kSlices; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::duration<double>(seconds / (kSlices - 1)));
    socket.send_all(std::string_view(body).substr(std::min(body.size(), i * slice), slice));
  }
  const auto answer = socket.answer(std::chrono::seconds(60));
  const double took = ms_since(start) / 1000;
  // What another device of the account receives.
  auto c = client_for(port);
  const auto pulled =
      post(c, "/api/sync", R"({"cursor":0,"changes":[]})", server.sign_in("slow@example.com"));
  size_t stored = 0;
  if (pulled.status == 200) stored = Json::parse(pulled.body).at("changes").size();
  const int status = answer ? answer->status : 0;
  std::printf("  2000-record sync (%.0f KiB) sent over %.1f s: %d; records stored %zu\n",
              static_cast<double>(body.size()) / 1024, took, status, stored);
  const bool ok = status == 200 && stored == 2000;
  std::printf("    goal: 200 with every record stored %s\n", met(ok));
  return ok;
}

// Each phase on a server process of its own (on the same database), so that its memory
// figures start from a fresh process.
void run_backend(Backend backend, const fs::path& top, int connections, double slow_s,
                 const std::string& binary) {
  const std::string name = dayfold::testing::backend_name(backend);
  const fs::path dir = top / name;
  fs::create_directories(dir / "data");
  dayfold::testing::TestDatabase db(backend, dir);
  std::string probe_token;
  std::vector<std::string> heavy;
  {
    Server server(dir, db.url(), {}, binary);
    probe_token = server.sign_up("probe@example.com");
    for (int i = 0; i < 3; ++i)
      heavy.push_back(server.sign_up("heavy" + std::to_string(i) + "@example.com"));
  }
  std::printf("\n%s\n", name.c_str());
  const auto phase = [&](const std::vector<std::string>& accounts, double goal_mib) {
    Server server(dir, db.url(), {}, binary);
    // Warm up, so that the baseline holds what any server holds once it has answered.
    probe(server.port(), probe_token, 20);
    hold_bodies(server.port(), server.pid(), accounts, connections, probe_token, goal_mib);
  };
  phase({heavy[0]}, 128);
  phase(heavy, 320);
  Server server(dir, db.url(), {}, binary);
  slow_sync(server.port(), server, slow_s);
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 40;
  double slow_s = 20;
  std::string binary;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--connections") connections = std::stoi(argv[i + 1]);
    if (flag == "--slow") slow_s = std::stod(argv[i + 1]);
    if (flag == "--server") binary = argv[i + 1];
  }
  std::printf("dayfold-server and slow clients: %d connections per account, a sync over %.0f s; "
              "%u cores\n",
              connections, slow_s, std::thread::hardware_concurrency());
  return run_backends("dayfold-slow-clients-bench", "slow-clients.sh",
                      [&](Backend backend, const fs::path& top) {
                        run_backend(backend, top, connections, slow_s, binary);
                      });
}
