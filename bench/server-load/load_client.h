// What the load benchmarks' clients share: timed requests over keep-alive connections, the
// body of a sync of new entries, and a dayfold-server process with the steps to sign up and
// sign in (the code read from its mail drop).
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/server_process.h"

namespace bench {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Every account signed up through Server shares this password, so sign_in needs only the email.
inline constexpr const char* kPassword = "bench-password";

// Wall time since start in fractional milliseconds, taken from the steady clock so that clock
// adjustments cannot skew it.
inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One timed request's result; ms is filled in even when no response arrived.
struct Answer {
  int status = 0;  // 0: no answer
  double ms = 0;
  std::string body;
};

// With keep-alive and no-delay, one client reuses its connection across calls, so measured latency
// leaves out connecting; the 120 s timeouts let a request held up by a stalled database wait that
// long before it counts as no answer.
inline httplib::Client client_for(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  c.set_read_timeout(120, 0);
  c.set_write_timeout(120, 0);
  return c;
}

// The timer brackets only the Post call. A failed request leaves status 0 and an empty body. A
// non-empty token is sent as a Bearer header.
inline Answer post(httplib::Client& c, const std::string& path, const std::string& body,
            const std::string& token = "") {
  httplib::Headers headers;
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

// Works like post but sends no auth and keeps no body; only status and time are recorded.
inline Answer get(httplib::Client& c, const std::string& path) {
  const auto start = Clock::now();
  auto res = c.Get(path.c_str());
  Answer a;
  a.ms = ms_since(start);
  if (res) a.status = res->status;
  return a;
}

// One change for the entries store whose key, id and data.id all carry the given id; every other
// field is fixed.
inline std::string entry_change(const std::string& id) {
  return R"({"key":"entries:)" + id + R"(","store":"entries","id":")" + id +
         R"(","updatedAt":"2024-05-01T10:00:00.000Z","deleted":false,"data":{"id":")" + id +
         R"(","bookId":"book-personal","createdAt":"2024-05-01T10:00:00.000Z","type":"out","amount":1250,)"
         R"("category":"Food","mode":"UPI","date":"2024-05-01","partyId":null,"khata":false,)"
         R"("note":"Lunch with the team at the usual place","status":"paid","updatedAt":"2024-05-01T10:00:00.000Z"}})";
}

// Commas go only between changes: ids {A, B} give {"cursor":0,"changes":[A,B]}, and no ids give an
// empty changes array.
inline std::string sync_body(const std::vector<std::string>& ids) {
  std::string body = R"({"cursor":0,"changes":[)";
  for (size_t i = 0; i < ids.size(); ++i) body += (i ? "," : "") + entry_change(ids[i]);
  return body + "]}";
}

// data_ is declared before process_, so it is initialised first and can be handed to the process.
class Server {
 public:
  Server(const fs::path& dir, const std::string& database)
      : data_(dir / "data"), process_(data_, database, dir / "server.log") {}
  int port() const { return process_.port(); }
  pid_t pid() const { return process_.pid(); }

  // Registers, then verifies with the code read from the mail drop under data_. Only a failed
  // register throws runtime_error; a verify reply without a token throws from JSON parsing or
  // at().
  std::string sign_up(const std::string& email) {
    auto c = client_for(port());
    const auto registered = post(c, "/api/register",
                                 Json{{"name", "Bench"}, {"email", email}, {"password", kPassword}}.dump());
    if (registered.status != 200) throw std::runtime_error("register: " + registered.body);
    const auto verified = post(
        c, "/api/verify", Json{{"email", email}, {"code", dayfold::testing::mailed_code(data_, email)}, {"device", "bench"}}.dump());
    return Json::parse(verified.body).at("token");
  }
  // The bench calls this once per device of one account, keeping each returned token.
  std::string sign_in(const std::string& email) {
    auto c = client_for(port());
    const auto a = post(c, "/api/login",
                        Json{{"email", email}, {"password", kPassword}, {"device", "bench"}}.dump());
    return Json::parse(a.body).at("token");
  }

 private:
  fs::path data_;
  dayfold::testing::ServerProcess process_;
};

}  // namespace bench
