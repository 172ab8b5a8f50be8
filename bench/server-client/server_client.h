// What the server benchmarks' clients share: timed requests over keep-alive connections, the
// body of a sync of new entries, latencies and statuses counted, a dayfold-server process with
// the steps to sign up and sign in (the code read from its mail drop), and a run on each back end.
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/test_database.h"

namespace bench {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using dayfold::testing::Backend;

inline constexpr const char* kPassword = "bench-password";

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Answer {
  int status = 0;  // 0: no answer
  double ms = 0;
  std::string body;
};

// `from`, when set: the loopback address the client's connections come from.
inline httplib::Client client_for(int port, const std::string& from = "") {
  httplib::Client c("127.0.0.1", port);
  if (!from.empty()) c.set_interface(from);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  c.set_read_timeout(120, 0);
  c.set_write_timeout(120, 0);
  return c;
}

// `token` empty: no Authorization header; `headers` go along as well.
inline Answer post(httplib::Client& c, const std::string& path, const std::string& body,
                   const std::string& token = "", httplib::Headers headers = {}) {
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  const auto start = Clock::now();
  auto res = c.Post(path.c_str(), headers, body, "application/json");
  Answer a;
  a.ms = ms_since(start);
  if (res) {
    a.status = res->status;
    a.body = res->body;
  }
  return a;
}

inline Answer get(httplib::Client& c, const std::string& path) {
  const auto start = Clock::now();
  auto res = c.Get(path.c_str());
  Answer a;
  a.ms = ms_since(start);
  if (res) a.status = res->status;
  return a;
}

inline std::string entry_change(const std::string& id) {
  return R"({"key":"entries:)" + id + R"(","store":"entries","id":")" + id +
         R"(","updatedAt":"2024-05-01T10:00:00.000Z","deleted":false,"data":{"id":")" + id +
         R"(","bookId":"book-personal","createdAt":"2024-05-01T10:00:00.000Z","type":"out","amount":1250,)"
         R"("category":"Food","mode":"UPI","date":"2024-05-01","partyId":null,"khata":false,)"
         R"("note":"Lunch with the team at the usual place","status":"paid","updatedAt":"2024-05-01T10:00:00.000Z"}})";
}

inline std::string sync_body(const std::vector<std::string>& ids) {
  std::string body = R"({"cursor":0,"changes":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) body += ',';
    body += entry_change(ids[i]);
  }
  return body + "]}";
}

// `n` ids of new entries: PREFIX-0, PREFIX-1 and so on.
inline std::vector<std::string> entry_ids(const std::string& prefix, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(prefix + "-" + std::to_string(i));
  return ids;
}

// The latencies of one kind of call, with the statuses other than 200 ("0": no answer).
// Threads may add to the same one.
class Series {
 public:
  void add(const Answer& a) {
    std::lock_guard lock(mutex_);
    ms_.push_back(a.ms);
    if (a.status != 200) ++other_[a.status];
  }
  // The q-quantile of the latencies (1: the largest), 0 when there are none.
  double at(double q) const {
    std::lock_guard lock(mutex_);
    if (ms_.empty()) return 0;
    auto v = ms_;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  }
  double p50() const { return at(0.5); }
  double p99() const { return at(0.99); }
  double max() const { return at(1); }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return ms_.size();
  }
  // Each status other than 200 with its count.
  std::map<int, int> other() const {
    std::lock_guard lock(mutex_);
    return other_;
  }
  int failed() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& entry : other_) n += entry.second;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> ms_;
  std::map<int, int> other_;
};

// Answers counted by status ("0": no answer). Threads may add to the same one.
class Statuses {
 public:
  void add(int status) {
    std::lock_guard lock(mutex_);
    ++counts_[status];
  }
  // "200 x30, 503 x2"; "none" when nothing was counted.
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& [status, n] : counts_)
      out += (out.empty() ? "" : ", ") + std::to_string(status) + " x" + std::to_string(n);
    return out.empty() ? "none" : out;
  }
  bool all_200() const {
    std::lock_guard lock(mutex_);
    return counts_.size() == 1 && counts_.begin()->first == 200;
  }

 private:
  mutable std::mutex mutex_;
  std::map<int, int> counts_;
};

// dayfold-server on the database `database`, its data folder DIR/data and its log
// DIR/server.log. `extra` goes on its command line; `binary` empty: this build's dayfold-server;
// `in_child` as for ServerProcess.
class Server {
 public:
  Server(const fs::path& dir, const std::string& database,
         const std::vector<std::string>& extra = {}, const std::string& binary = "",
         const std::function<void()>& in_child = {})
      : data_(dir / "data"),
        process_(data_, database, dir / "server.log", extra, binary, in_child) {}
  int port() const { return process_.port(); }
  pid_t pid() const { return process_.pid(); }

  // Signs up `email` (from `from`, a loopback address, when given): its token.
  std::string sign_up(const std::string& email, const std::string& from = "") {
    auto c = client_for(port(), from);
    const auto registered =
        post(c, "/api/register",
             Json{{"name", "Bench"}, {"email", email}, {"password", kPassword}}.dump());
    if (registered.status != 200) throw std::runtime_error("register: " + registered.body);
    const auto verified = post(c, "/api/verify",
                               Json{{"email", email},
                                    {"code", dayfold::testing::mailed_code(data_, email)},
                                    {"device", "bench"}}
                                   .dump());
    if (verified.status != 200) throw std::runtime_error("verify: " + verified.body);
    return Json::parse(verified.body).at("token");
  }
  std::string sign_in(const std::string& email) {
    auto c = client_for(port());
    const auto a =
        post(c, "/api/login",
             Json{{"email", email}, {"password", kPassword}, {"device", "bench"}}.dump());
    return Json::parse(a.body).at("token");
  }

 private:
  fs::path data_;
  dayfold::testing::ServerProcess process_;
};

// A benchmark's run on each back end, for its main: `run` on SQLite, then on PostgreSQL where
// DAYFOLD_TEST_PG_URL names a server (else a line says it was skipped and that `script` sets
// it up); `only` ("sqlite" or "postgres") runs that one alone. Both get the same fresh temporary
// folder, removed afterwards. Gives the exit status: 1, the reason on stderr, when a run failed.
inline int run_backends(const std::string& program, const std::string& script,
                        const std::function<void(Backend, const fs::path&)>& run,
                        const std::string& only = "") {
  std::signal(SIGPIPE, SIG_IGN);  // a connection the server closed is an answer, not an end
  const fs::path top = fs::temp_directory_path() / (program + "-" + std::to_string(::getpid()));
  fs::create_directories(top);
  int status = 0;
  try {
    if (only != "postgres") run(Backend::sqlite, top);
    if (only == "sqlite") {
    } else if (dayfold::testing::backend_available(Backend::postgres)) {
      run(Backend::postgres, top);
    } else {
      std::printf("\nPostgreSQL: skipped (no DAYFOLD_TEST_PG_URL; run through %s)\n",
                  script.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), e.what());
    status = 1;
  }
  fs::remove_all(top);
  return status;
}

}  // namespace bench
