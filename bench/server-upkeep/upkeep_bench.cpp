// The upkeep against the backlog a flood of sign-ups leaves, on SQLite and on PostgreSQL:
// millions of addresses never confirmed, older than a week, written straight into the
// database while the server is down. The server then starts; users sync and sign up from the
// start, and the backlog is counted every second. Printed: the time from start until every
// such address is forgotten, and each kind of call's p50 / p99 / max with the statuses that
// were not 200. Goals: all forgotten within 120 s of start; every call 200 within 1 s.
// `--statistics none` starts the server on PostgreSQL right after the backlog was loaded in one
// go, before anything analyzed it (as a restore or a bulk load leaves it; autovacuum may
// analyze it later); by default the backlog is analyzed first.
//   usage: dayfold-upkeep-bench [--server PATH] [--signups N] [--window SECONDS]
//                               [--backend sqlite|postgres] [--statistics fresh|none]
//   (PostgreSQL: DAYFOLD_TEST_PG_URL; --server runs another build's dayfold-server)
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server_client.h"
#include "support/test_database.h"

namespace {
using namespace bench;

constexpr int kSyncUsers = 8;
constexpr int kSignupThreads = 2;
constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A kind of call's count and p50 / p99 / max, with the statuses other than 200.
std::string line(const Series& series) {
  char text[160];
  std::snprintf(text, sizeof text, "%6zu calls  p50 %7.1f  p99 %7.1f  max %8.1f ms", series.size(),
                series.p50(), series.p99(), series.max());
  std::string out = text;
  for (const auto& [status, n] : series.other())
    out += "  " + std::string(status ? std::to_string(status) : "no answer") + " x" +
           std::to_string(n);
  return out;
}

// Every call answered 200 within 1 s.
bool met(const Series& series) {
  return series.size() > 0 && series.max() <= 1000 && series.failed() == 0;
}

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
void seed(Backend backend, Direct& db, int count, std::int64_t created, bool analyze) {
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
  if (backend == Backend::postgres && analyze) db.run("ANALYZE accounts, registrations, throttles");
}

// Users calling from the start until stop(): some sync five new entries every 50 ms, others
// sign up new addresses every 100 ms.
class Users {
 public:
  Users(int port, const std::vector<std::string>& tokens, std::atomic<int>& serial) {
    for (const auto& token : tokens) {
      threads_.emplace_back([this, port, token] {
        auto c = client_for(port);
        for (int round = 0; !done_; ++round) {
          syncs.add(post(c, "/api/sync",
                         sync_body(entry_ids(token.substr(0, 8) + std::to_string(round), 5)),
                         token));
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
                            "", from));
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
                 double window_s, bool analyze) {
  const std::string name = dayfold::testing::backend_name(backend);
  const fs::path dir = top / name;
  fs::create_directories(dir / "data");
  dayfold::testing::TestDatabase db(backend, dir);
  const std::vector<std::string> flags = {"--trust-proxy", "127.0.0.1"};
  std::printf("\n%s\n", name.c_str());

  // The schema, the users and the quiet baseline; then the server goes down and the backlog
  // is written.
  std::vector<std::string> tokens;
  std::atomic<int> serial{0};
  std::unique_ptr<Users> quiet;
  {
    Server server(dir, db.url(), flags, binary);
    for (int i = 0; i < kSyncUsers; ++i)
      tokens.push_back(server.sign_up("user" + std::to_string(i) + "@example.com"));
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
    seed(backend, direct, signups, created, analyze);
    std::printf(
        "  seeded %s sign-ups never confirmed, 8 days old (and %s mail counters), in"
        " %.1f s%s\n",
        direct.run(addresses).c_str(), direct.run(counters).c_str(), seconds_since(start),
        backend == Backend::postgres && !analyze ? ", not analyzed" : "");
  }

  const auto start = Clock::now();
  Server server(dir, db.url(), flags, binary);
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
  std::printf("  quiet, 10 s:\n    syncs    %s\n    sign-ups %s\n", line(quiet->syncs).c_str(),
              line(quiet->sign_ups).c_str());
  std::printf(
      "  from start until the backlog is gone (and 3 s more):\n    syncs    %s\n"
      "    sign-ups %s\n",
      line(busy.syncs).c_str(), line(busy.sign_ups).c_str());
  std::printf("  p99 against quiet: syncs %.1fx, sign-ups %.1fx\n",
              busy.syncs.at(0.99) / std::max(quiet->syncs.at(0.99), 0.001),
              busy.sign_ups.at(0.99) / std::max(quiet->sign_ups.at(0.99), 0.001));
  std::printf(
      "  goals: forgotten within 120 s %s; every call 200 within 1 s: syncs %s,"
      " sign-ups %s\n",
      addresses_gone >= 0 && addresses_gone <= 120 ? "met" : "MISSED",
      met(busy.syncs) ? "met" : "MISSED", met(busy.sign_ups) ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary;
  int signups = 2'000'000;
  double window_s = 120;
  std::string only;
  bool analyze = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--server") binary = fs::absolute(argv[i + 1]).string();
    if (flag == "--signups") signups = std::stoi(argv[i + 1]);
    if (flag == "--window") window_s = std::stod(argv[i + 1]);
    if (flag == "--backend") only = argv[i + 1];
    if (flag == "--statistics") analyze = std::string(argv[i + 1]) != "none";
  }
  std::printf(
      "dayfold-server's upkeep: %d sign-ups never confirmed, %d users syncing every 50 ms,"
      " %d signing up every 100 ms; server %s; %u cores\n",
      signups, kSyncUsers, kSignupThreads, binary.empty() ? "of this build" : binary.c_str(),
      std::thread::hardware_concurrency());
  return run_backends(
      "dayfold-upkeep-bench", "run.sh",
      [&](Backend backend, const fs::path& top) {
        run_backend(backend, top, binary, signups, window_s, analyze);
      },
      only);
}
