// Load figures of dayfold-server as a careful operator would check them, on SQLite and on
// PostgreSQL, each beside a quiet baseline measured in the same run: while one client floods
// sign-ups, while one account's many devices push large syncs, and while the database stalls
// (SQLite: another process holds the write lock; PostgreSQL: its processes are stopped with
// SIGSTOP), a prober fetches a static file and makes another user's empty sync. Printed as
// p50 / p99 / max in milliseconds with failures, and the goals beside them.
//   usage: dayfold-load-bench [--phase SECONDS] [--stall SECONDS] [--server BINARY]
//   (--server: another build's dayfold-server; PostgreSQL: DAYFOLD_TEST_PG_URL)
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server_client.h"
#include "support/test_database.h"

namespace {
using namespace bench;

constexpr int kFloodConnections = 64;
constexpr int kDevices = 32;
constexpr int kDeviceBatch = 2000;
constexpr int kWaitingSyncs = 20;

// Another user, fetching a static file and making an empty sync every 20 ms or so.
class Prober {
 public:
  Prober(int port, std::string token) : port_(port), token_(std::move(token)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Prober() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Series files, syncs;

 private:
  void run() {
    auto c = client_for(port_);
    while (!done_) {
      files.add(get(c, "/index.html"));
      if (!token_.empty()) syncs.add(post(c, "/api/sync", R"({"cursor":0,"changes":[]})", token_));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  int port_;
  std::string token_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Runs `load` on `threads` threads, each until the phase ends.
void with_load(int threads, double seconds, const std::function<void(int, std::atomic<bool>&)>& load) {
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back([&, i] { load(i, done); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  done = true;
  for (auto& w : workers) w.join();
}

void print_header() {
  std::printf("  %-34s %27s   %27s\n", "", "static file (ms)", "another user's empty sync (ms)");
  std::printf("  %-34s %7s %7s %7s %4s   %7s %7s %7s %4s\n", "phase", "p50", "p99", "max", "fail",
              "p50", "p99", "max", "fail");
}

void print_phase(const char* name, const Prober& p) {
  std::printf("  %-34s %7.1f %7.1f %7.1f %4d", name, p.files.p50(), p.files.p99(), p.files.max(),
              p.files.failed());
  if (p.syncs.size() == 0) {
    std::printf("   %27s\n", "-");
  } else {
    std::printf("   %7.1f %7.1f %7.1f %4d\n", p.syncs.p50(), p.syncs.p99(), p.syncs.max(),
                p.syncs.failed());
  }
}

bool meets_load_goal(const Prober& quiet, const Prober& loaded) {
  const double file_goal = std::max(250.0, 5 * quiet.files.p99());
  return loaded.files.p99() <= file_goal && loaded.syncs.p99() <= 1000 &&
         loaded.files.failed() == 0 && loaded.syncs.failed() == 0;
}

// Holds the database still: SQLite by a write transaction of another connection, PostgreSQL by
// stopping every process of its server (found from a backend's parent, the postmaster).
class Stall {
 public:
  Stall(Backend backend, const std::string& url) {
    if (backend == Backend::sqlite) {
      sqlite3_open(url.substr(7).c_str(), &sqlite_);
      if (sqlite3_exec(sqlite_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error("could not take SQLite's write lock");
      return;
    }
    PGconn* conn = PQconnectdb(url.c_str());
    PGresult* r = PQexec(conn, "SELECT pg_backend_pid()");
    const int backend_pid = std::stoi(PQgetvalue(r, 0, 0));
    PQclear(r);
    const int postmaster = parent_of(backend_pid);
    PQfinish(conn);
    pids_.push_back(postmaster);
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const int pid = std::stoi(name);
      if (pid != postmaster && parent_of(pid) == postmaster) pids_.push_back(pid);
    }
    for (const int pid : pids_) ::kill(pid, SIGSTOP);
  }
  ~Stall() { end(); }
  void end() {
    if (sqlite_) sqlite3_exec(sqlite_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(sqlite_);
    sqlite_ = nullptr;
    for (const int pid : pids_) ::kill(pid, SIGCONT);
    pids_.clear();
  }

 private:
  static int parent_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    int ppid = -1;
    char state = 0;
    std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid);
    return ppid;
  }
  sqlite3* sqlite_ = nullptr;
  std::vector<int> pids_;
};

void run_backend(Backend backend, const fs::path& top, double phase_s, double stall_s,
                 const std::string& binary) {
  const std::string name = dayfold::testing::backend_name(backend);
  const fs::path dir = top / name;
  fs::create_directories(dir / "data");
  dayfold::testing::TestDatabase db(backend, dir);
  Server server(dir, db.url(), {}, binary);
  const int port = server.port();

  // Every account first: the flood uses up the client's codes for a while.
  const std::string probe_token = server.sign_up("probe@example.com");
  server.sign_up("heavy@example.com");
  std::vector<std::string> devices;
  for (int i = 0; i < kDevices; ++i) devices.push_back(server.sign_in("heavy@example.com"));
  std::vector<std::string> waiting;
  for (int i = 0; i < kWaitingSyncs; ++i)
    waiting.push_back(server.sign_up("waiting" + std::to_string(i) + "@example.com"));

  std::printf("\n%s\n", name.c_str());
  print_header();

  auto quiet = std::make_unique<Prober>(port, probe_token);
  std::this_thread::sleep_for(std::chrono::duration<double>(phase_s));
  quiet->stop();
  print_phase("quiet", *quiet);

  // 1. One client floods sign-ups with 1 KiB passwords.
  Statuses flood_answers;
  std::atomic<int> serial{0};
  const std::string long_password(1024, 'p');
  auto flood = std::make_unique<Prober>(port, probe_token);
  with_load(kFloodConnections, phase_s, [&](int, std::atomic<bool>& done) {
    auto c = client_for(port);
    while (!done) {
      const std::string email = "flood" + std::to_string(serial++) + "@example.com";
      flood_answers.add(
          post(c, "/api/register",
               Json{{"name", "F"}, {"email", email}, {"password", long_password}}.dump())
              .status);
    }
  });
  flood->stop();
  print_phase("sign-up flood, 64 connections", *flood);
  std::printf("    flood answers: %s\n", flood_answers.text().c_str());

  // A sign-up refused by the client's code limit against a malformed request, one at a time.
  {
    auto c = client_for(port);
    Series refused, malformed;
    for (int i = 0; i < 30; ++i) {
      const auto a = post(c, "/api/register",
                          Json{{"name", "F"}, {"email", "late" + std::to_string(i) + "@example.com"},
                               {"password", long_password}}.dump());
      if (a.status == 429) refused.add(a);
      malformed.add(post(c, "/api/register", "{"));
    }
    std::printf("    refused sign-up (429, %zu of 30) p50 %.2f ms, malformed (400) p50 %.2f ms:"
                " %.1fx (goal at most 3x)\n",
                refused.size(), refused.p50(), malformed.p50(),
                malformed.p50() > 0 ? refused.p50() / malformed.p50() : 0.0);
  }

  // 3. One account's devices push 2000-record syncs, new records each time, from a network of
  // their own (a client address shares its lane places among all its calls).
  Statuses device_answers;
  auto heavy = std::make_unique<Prober>(port, probe_token);
  with_load(kDevices, phase_s, [&](int d, std::atomic<bool>& done) {
    auto c = client_for(port, "127.0.0.2");
    for (int round = 0; !done; ++round) {
      const auto ids =
          entry_ids("d" + std::to_string(d) + "-" + std::to_string(round), kDeviceBatch);
      device_answers.add(
          post(c, "/api/sync", sync_body(ids), devices[static_cast<size_t>(d)]).status);
    }
  });
  heavy->stop();
  print_phase("one account, 32 devices x 2000", *heavy);
  std::printf("    device answers: %s\n", device_answers.text().c_str());

  // 2. The database stalls; syncs that write wait on it.
  std::vector<Answer> waited(kWaitingSyncs);
  auto stalled = std::make_unique<Prober>(port, "");
  {
    Stall stall(backend, db.url());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<std::thread> syncs;
    for (int i = 0; i < kWaitingSyncs; ++i) {
      syncs.emplace_back([&, i] {
        auto c = client_for(port);
        waited[static_cast<size_t>(i)] =
            post(c, "/api/sync", sync_body({"stall-" + std::to_string(i)}),
                 waiting[static_cast<size_t>(i)]);
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(stall_s - 0.5));
    stall.end();
    for (auto& t : syncs) t.join();
  }
  stalled->stop();
  char label[64];
  std::snprintf(label, sizeof label, "database stall, %.0f s", stall_s);
  print_phase(label, *stalled);
  Statuses waited_answers;
  double longest = 0;
  for (const auto& a : waited) {
    waited_answers.add(a.status);
    longest = std::max(longest, a.ms);
  }
  std::printf("    %d waiting syncs: %s; longest %.1f s (goal: each ends within 15 s)\n",
              kWaitingSyncs, waited_answers.text().c_str(), longest / 1000);
  auto c = client_for(port);
  const auto next = post(c, "/api/sync", sync_body({"after-stall"}), probe_token);
  std::printf("    next sync after the stall: %d in %.1f ms\n", next.status, next.ms);

  std::printf("  goals: flood %s; one account %s; stall: files within 1 s %s, waiting syncs %s,"
              " next sync %s\n",
              meets_load_goal(*quiet, *flood) ? "met" : "MISSED",
              meets_load_goal(*quiet, *heavy) ? "met" : "MISSED",
              stalled->files.max() <= 1000 && stalled->files.failed() == 0 ? "met" : "MISSED",
              longest <= 15000 ? "met" : "MISSED", next.status == 200 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  double phase_s = 5, stall_s = 20;
  std::string binary;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--phase") phase_s = std::stod(argv[i + 1]);
    if (flag == "--stall") stall_s = std::stod(argv[i + 1]);
    if (flag == "--server") binary = argv[i + 1];
  }
  std::printf("dayfold-server under load: %.0f s phases, a %.0f s stall; %u cores\n", phase_s,
              stall_s, std::thread::hardware_concurrency());
  return run_backends("dayfold-load-bench", "run.sh", [&](Backend backend, const fs::path& top) {
    run_backend(backend, top, phase_s, stall_s, binary);
  });
}
