// The upkeep against the backlog a flood of sign-ups leaves, on SQLite and on PostgreSQL:
// millions of addresses never confirmed, older than a week, written straight into the
// database while the server is down. The server then starts; users sync and sign up from the
// start, and the backlog is counted every second. Printed: the time from start until every
// such address is forgotten, and each kind of call's p50 / p99 / max with the statuses that
// were not 200. Goals: all forgotten within 120 s of start; every call 200 within 1 s.
//   usage: dayfold-upkeep-bench [--server PATH] [--signups N] [--window SECONDS]
//                               [--backend sqlite|postgres]
//   (PostgreSQL: DAYFOLD_TEST_PG_URL; --server runs another build's dayfold-server)
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_database.h"

namespace {
namespace fs = std::filesystem;
using dayfold::testing::Backend;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kSyncUsers = 8;
constexpr int kSignupThreads = 2;
constexpr const char* kPassword = "bench-password";
constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

httplib::Client client_for(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  c.set_read_timeout(60, 0);
  c.set_write_timeout(60, 0);
  return c;
}

struct Answer {
  int status = 0;  // 0: no answer
  double ms = 0;
  std::string body;
};

Answer post(httplib::Client& c, const std::string& path, const std::string& body,
            const httplib::Headers& headers = {}) {
  const auto start = Clock::now();
  auto res = c.Post(path.c_str(), headers, body, "application/json");
  Answer a;
  a.ms = seconds_since(start) * 1000;
  if (res) {
    a.status = res->status;
    a.body = res->body;
  }
  return a;
}

// The latencies of one kind of call, with the statuses other than 200.
class Series {
 public:
  void add(const Answer& a) {
    std::lock_guard lock(mutex_);
    ms_.push_back(a.ms);
    if (a.status != 200) ++other_[a.status];
  }
  // The q-quantile of the latencies (1: the largest), 0 when there are none.
  double at(double q) {
    std::lock_guard lock(mutex_);
    if (ms_.empty()) return 0;
    std::sort(ms_.begin(), ms_.end());
    const auto i = static_cast<size_t>(q * static_cast<double>(ms_.size()));
    return ms_[std::min(ms_.size() - 1, i)];
  }
  std::string line() {
    char text[160];
    std::snprintf(text, sizeof text, "%6zu calls  p50 %7.1f  p99 %7.1f  max %8.1f ms", size(),
                  at(0.5), at(0.99), at(1));
    std::string out = text;
    std::lock_guard lock(mutex_);
    for (const auto& [status, n] : other_)
      out += "  " + std::string(status ? std::to_string(status) : "no answer") + " x" +
             std::to_string(n);
    return out;
  }
  // Every call answered 200 within 1 s.
  bool met() {
    if (size() == 0 || at(1) > 1000) return false;
    std::lock_guard lock(mutex_);
    return other_.empty();
  }

 private:
  size_t size() {
    std::lock_guard lock(mutex_);
    return ms_.size();
  }
  std::mutex mutex_;
  std::vector<double> ms_;
  std::map<int, int> other_;
};

// Runs statements on the bench's own connection to the database (not the server's).
class Direct {
 public:
  Direct(Backend backend, const std::string& url) {
    if (backend == Backend::sqlite) {
      if (sqlite3_open(url.substr(7).c_str(), &sqlite_) != SQLITE_OK)
        throw std::runtime_error("cannot open " + url);
      sqlite3_busy_timeout(sqlite_, 60'000);
    } else {
      pg_ = PQconnectdb(url.c_str());
      if (PQstatus(pg_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(pg_));
    }
  }
  ~Direct() {
    sqlite3_close(sqlite_);
    if (pg_) PQfinish(pg_);
  }
  // Runs `sql`; gives the first column of the first row ("" when none).
  std::string run(const std::string& sql) {
    std::string first;
    if (sqlite_) {
      char* error = nullptr;
      const auto keep = [](void* out, int, char** values, char**) {
        auto& s = *static_cast<std::string*>(out);
        if (s.empty() && values[0]) s = values[0];
        return 0;
      };
      if (sqlite3_exec(sqlite_, sql.c_str(), keep, &first, &error) != SQLITE_OK) {
        const std::string message = error ? error : "failed";
        sqlite3_free(error);
        throw std::runtime_error(message);
      }
      return first;
    }
    PGresult* r = PQexec(pg_, sql.c_str());
    const auto status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const std::string message = PQerrorMessage(pg_);
      PQclear(r);
      throw std::runtime_error(message);
    }
    if (status == PGRES_TUPLES_OK && PQntuples(r) > 0) first = PQgetvalue(r, 0, 0);
    PQclear(r);
    return first;
  }

 private:
  sqlite3* sqlite_ = nullptr;
  PGconn* pg_ = nullptr;
};

// `count` sign-ups never confirmed, made a millisecond apart up to `created`, as register
// leaves them: the account, its registration (a code that expired 15 minutes later) and the
// address's mail counter.
void seed(Backend backend, Direct& db, int count, std::int64_t created) {
  const std::string numbers =
      backend == Backend::postgres
          ? "(SELECT i FROM generate_series(1, " + std::to_string(count) + ") AS s(i)) n"
          : "(WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                std::to_string(count) + ") SELECT i FROM s) n";
  const std::string hash =
      "'$argon2id$v=19$m=19456,t=2,p=1$" + std::string(22, 's') + "$" + std::string(43, 'h') + "'";
  const std::string code = "'" + std::string(64, 'c') + "'";
  const std::string at = std::to_string(created);
  db.run("BEGIN");
  db.run(
      "INSERT INTO accounts (email, name, password_hash, verified, last_seq, created_at)"
      " SELECT 'flood' || n.i || '@example.com', 'Flood', " +
      hash + ", 0, 0, " + at + " - n.i FROM " + numbers);
  db.run(
      "INSERT INTO registrations (account_id, name, password_hash, code_hash, expires_at, tries)"
      " SELECT id, 'Flood', " +
      hash + ", " + code +
      ", created_at + 900000, 0 FROM accounts"
      " WHERE verified = 0 AND created_at <= " +
      at);
  db.run(
      "INSERT INTO throttles (key, failures, last_failure, blocked_until)"
      " SELECT 'mail:verify:flood' || n.i || '@example.com', 1, " +
      at + " - n.i, " + at + " - n.i + 60000 FROM " + numbers);
  db.run("COMMIT");
  if (backend == Backend::postgres) db.run("ANALYZE accounts, registrations, throttles");
}

std::string sign_up(int port, const fs::path& data, const std::string& email) {
  auto c = client_for(port);
  const auto registered =
      post(c, "/api/register",
           Json{{"name", "Bench"}, {"email", email}, {"password", kPassword}}.dump());
  if (registered.status != 200) throw std::runtime_error("register: " + registered.body);
  const auto verified = post(c, "/api/verify",
                             Json{{"email", email},
                                  {"code", dayfold::testing::mailed_code(data, email)},
                                  {"device", "bench"}}
                                 .dump());
  if (verified.status != 200) throw std::runtime_error("verify: " + verified.body);
  return Json::parse(verified.body).at("token");
}

std::string entries(const std::string& prefix, int n) {
  std::string body = R"({"cursor":0,"changes":[)";
  for (int i = 0; i < n; ++i) {
    const std::string id = prefix + "-" + std::to_string(i);
    body += (i ? "," : "") + std::string(R"({"store":"entries","id":")") + id +
            R"(","updatedAt":"2024-05-01T10:00:00.000Z","deleted":false,"data":{"id":")" + id +
            R"(","amount":1250,"note":"Lunch"}})";
  }
  return body + "]}";
}

// Users calling from the start until stop(): some sync five new entries every 50 ms, others
// sign up new addresses every 100 ms.
class Users {
 public:
  Users(int port, const std::vector<std::string>& tokens, std::atomic<int>& serial) {
    for (const auto& token : tokens) {
      threads_.emplace_back([this, port, token] {
        auto c = client_for(port);
        const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
        for (int round = 0; !done_; ++round) {
          syncs.add(
              post(c, "/api/sync", entries(token.substr(0, 8) + std::to_string(round), 5), auth));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    }
    for (int t = 0; t < kSignupThreads; ++t) {
      threads_.emplace_back([this, port, &serial] {
        auto c = client_for(port);
        while (!done_) {
          const int n = serial++;
          // Each from an address of its own (through the trusted proxy): no client limit.
          const httplib::Headers from = {
              {"X-Forwarded-For",
               "10.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1)}};
          sign_ups.add(post(c, "/api/register",
                            Json{{"name", "New"},
                                 {"email", "new" + std::to_string(n) + "@example.com"},
                                 {"password", kPassword}}
                                .dump(),
                            from));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
  }
  ~Users() { stop(); }
  void stop() {
    done_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  Series syncs, sign_ups;

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

void run_backend(Backend backend, const fs::path& top, const std::string& binary, int signups,
                 double window_s) {
  const std::string name = dayfold::testing::backend_name(backend);
  const fs::path dir = top / name;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  dayfold::testing::TestDatabase db(backend, dir);
  const std::vector<std::string> flags = {"--trust-proxy", "127.0.0.1"};
  std::printf("\n%s\n", name.c_str());

  // The schema, the users and the quiet baseline; then the server goes down and the backlog
  // is written.
  std::vector<std::string> tokens;
  std::atomic<int> serial{0};
  std::unique_ptr<Users> quiet;
  {
    dayfold::testing::ServerProcess server(data, db.url(), dir / "server.log", flags, binary);
    for (int i = 0; i < kSyncUsers; ++i)
      tokens.push_back(sign_up(server.port(), data, "user" + std::to_string(i) + "@example.com"));
    quiet = std::make_unique<Users>(server.port(), tokens, serial);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    quiet->stop();
  }
  const std::int64_t created = now_ms() - 8 * kDayMs;
  const std::string addresses =
      "SELECT COUNT(*) FROM accounts WHERE verified = 0 AND created_at <= " +
      std::to_string(created);
  const std::string counters =
      "SELECT COUNT(*) FROM throttles WHERE key >= 'mail:verify:flood'"
      " AND key < 'mail:verify:flooe'";
  {
    Direct direct(backend, db.url());
    const auto start = Clock::now();
    seed(backend, direct, signups, created);
    std::printf(
        "  seeded %s sign-ups never confirmed, 8 days old (and %s mail counters), in"
        " %.1f s\n",
        direct.run(addresses).c_str(), direct.run(counters).c_str(), seconds_since(start));
  }

  const auto start = Clock::now();
  dayfold::testing::ServerProcess server(data, db.url(), dir / "server.log", flags, binary);
  Users busy(server.port(), tokens, serial);
  Direct direct(backend, db.url());
  double addresses_gone = -1, counters_gone = -1;
  std::string addresses_left, counters_left;
  while (seconds_since(start) < window_s && (addresses_gone < 0 || counters_gone < 0)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    addresses_left = direct.run(addresses);
    counters_left = direct.run(counters);
    if (addresses_gone < 0 && addresses_left == "0") addresses_gone = seconds_since(start);
    if (counters_gone < 0 && counters_left == "0") counters_gone = seconds_since(start);
  }
  // A few seconds more of calls after the backlog is gone.
  if (counters_gone >= 0) std::this_thread::sleep_for(std::chrono::seconds(3));
  busy.stop();

  const auto gone = [](double at, const std::string& left) {
    char text[96];
    if (at >= 0) {
      std::snprintf(text, sizeof text, "%.1f s after start", at);
    } else {
      std::snprintf(text, sizeof text, "NOT within the window, %s left", left.c_str());
    }
    return std::string(text);
  };
  std::printf("  sign-ups forgotten: %s (goal: within 120 s)\n",
              gone(addresses_gone, addresses_left).c_str());
  std::printf("  their mail counters forgotten: %s\n", gone(counters_gone, counters_left).c_str());
  std::printf("  quiet, 10 s:\n    syncs    %s\n    sign-ups %s\n", quiet->syncs.line().c_str(),
              quiet->sign_ups.line().c_str());
  std::printf(
      "  from start until the backlog is gone (and 3 s more):\n    syncs    %s\n"
      "    sign-ups %s\n",
      busy.syncs.line().c_str(), busy.sign_ups.line().c_str());
  std::printf("  p99 against quiet: syncs %.1fx, sign-ups %.1fx\n",
              busy.syncs.at(0.99) / std::max(quiet->syncs.at(0.99), 0.001),
              busy.sign_ups.at(0.99) / std::max(quiet->sign_ups.at(0.99), 0.001));
  std::printf(
      "  goals: forgotten within 120 s %s; every call 200 within 1 s: syncs %s,"
      " sign-ups %s\n",
      addresses_gone >= 0 && addresses_gone <= 120 ? "met" : "MISSED",
      busy.syncs.met() ? "met" : "MISSED", busy.sign_ups.met() ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary;
  int signups = 2'000'000;
  double window_s = 120;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--server") binary = fs::absolute(argv[i + 1]).string();
    if (flag == "--signups") signups = std::stoi(argv[i + 1]);
    if (flag == "--window") window_s = std::stod(argv[i + 1]);
    if (flag == "--backend") only = argv[i + 1];
  }
  std::signal(SIGPIPE, SIG_IGN);
  const fs::path top = fs::temp_directory_path() / ("dayfold-upkeep-" + std::to_string(::getpid()));
  fs::create_directories(top);
  std::printf(
      "dayfold-server's upkeep: %d sign-ups never confirmed, %d users syncing every 50 ms,"
      " %d signing up every 100 ms; server %s; %u cores\n",
      signups, kSyncUsers, kSignupThreads, binary.empty() ? "of this build" : binary.c_str(),
      std::thread::hardware_concurrency());
  int status = 0;
  try {
    if (only != "postgres") run_backend(Backend::sqlite, top, binary, signups, window_s);
    if (only == "sqlite") {
    } else if (dayfold::testing::backend_available(Backend::postgres)) {
      run_backend(Backend::postgres, top, binary, signups, window_s);
    } else {
      std::printf("\nPostgreSQL: skipped (no DAYFOLD_TEST_PG_URL; run through run.sh)\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dayfold-upkeep-bench: %s\n", e.what());
    status = 1;
  }
  fs::remove_all(top);
  return status;
}
