// Sync throughput of dayfold-server, measured against a floor taken in the same run: raw
// in-process SQLite upserts of the same records (same table, one transaction per 2000 rows,
// WAL with synchronous=FULL). Then the records go through the real server over HTTP in
// 2000-row "sync" requests (SQLite, and PostgreSQL when a URL is given), and 8 clients with
// keep-alive make empty syncs. Prints records/s, p50/p99 latency and ratios to the floor.
//   usage: dayfold-sync-bench [--records N] [--postgres URL]
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite/migrations.h"

namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 2000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Latencies {
  std::vector<double> ms;
  double percentile(double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))];
  }
};

// An entry as the page writes it, fields in the page's order.
std::string entry_json(int n) {
  char text[512];
  std::snprintf(
      text, sizeof text,
      R"({"id":"bench-%08d","bookId":"book-personal","createdAt":"2024-05-01T10:00:00.000Z","type":"out","amount":%d,)"
      R"("category":"Food","mode":"UPI","date":"2024-05-01","partyId":null,"khata":false,)"
      R"("note":"Lunch with the team at the usual place","status":"paid","updatedAt":"2024-05-01T10:00:00.000Z"})",
      n, 100 + n % 5000);
  return text;
}

// The floor: the server's own records table, upserted in place without HTTP or JSON.
double raw_sqlite_rate(const fs::path& dir, int records) {
  const std::string path = (dir / "raw.sqlite3").string();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, dayfold::sqlite_migrations().front().sql, nullptr, nullptr, nullptr);
  sqlite3_exec(
      db,
      "INSERT INTO accounts (email, name, password_hash, created_at) VALUES ('a@b.c', '', '', 0)",
      nullptr, nullptr, nullptr);
  sqlite3_stmt* upsert = nullptr;
  sqlite3_prepare_v2(
      db,
      "INSERT INTO records (account_id, store, id, seq, updated_at, deleted, data, origin)"
      " VALUES (1, 'entries', ?, ?, ?, 0, ?, 1) ON CONFLICT (account_id, store, id) DO UPDATE SET"
      " seq = excluded.seq, updated_at = excluded.updated_at, deleted = excluded.deleted,"
      " data = excluded.data, origin = excluded.origin",
      -1, &upsert, nullptr);
  std::vector<std::string> texts;
  for (int i = 0; i < records; ++i) texts.push_back(entry_json(i));
  const auto start = Clock::now();
  for (int i = 0; i < records; ++i) {
    if (i % kBatch == 0) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    char id[32];
    std::snprintf(id, sizeof id, "bench-%08d", i);
    sqlite3_bind_text(upsert, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(upsert, 2, i + 1);
    sqlite3_bind_text(upsert, 3, "2024-05-01T10:00:00.000Z", -1, SQLITE_STATIC);
    sqlite3_bind_text(upsert, 4, texts[static_cast<size_t>(i)].c_str(), -1, SQLITE_STATIC);
    sqlite3_step(upsert);
    sqlite3_reset(upsert);
    if (i % kBatch == kBatch - 1 || i == records - 1)
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double rate = records / seconds_since(start);
  sqlite3_finalize(upsert);
  sqlite3_close(db);
  return rate;
}

class Server {
 public:
  Server(const fs::path& data, const std::string& database) : data_(data) {
    const fs::path log = data / "server.log";
    fs::create_directories(data);
    std::vector<std::string> args = {DAYFOLD_SERVER_BINARY, "--listen", "127.0.0.1:0", "--data",
                                     data.string()};
    if (!database.empty()) {
      args.push_back("--database");
      args.push_back(database);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      std::smatch m;
      const std::string s = text.str();
      if (std::regex_search(s, m, std::regex("listening on http://127\\.0\\.0\\.1:([0-9]+)/")))
        port_ = std::stoi(m[1]);
    }
    if (port_ == 0) throw std::runtime_error("dayfold-server did not start; see " + log.string());
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    c.set_read_timeout(120, 0);
    return c;
  }
  Json post(httplib::Client& c, const std::string& path, const std::string& body,
            const std::string& token = "") const {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto res = c.Post(path.c_str(), headers, body, "application/json");
    if (!res || res->status != 200)
      throw std::runtime_error(path + " failed: " + (res ? res->body : "no answer"));
    return Json::parse(res->body);
  }
  std::string code_for(const std::string& email) const {
    for (int i = 0; i < 500; ++i) {
      if (fs::is_directory(data_ / "mail")) {
        for (const auto& entry : fs::directory_iterator(data_ / "mail")) {
          std::ifstream in(entry.path());
          std::stringstream text;
          text << in.rdbuf();
          std::smatch m;
          const std::string s = text.str();
          if (s.find("To: " + email) != std::string::npos &&
              std::regex_search(s, m, std::regex(" is ([0-9]{6})\\.")))
            return m[1];
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("no code mailed");
  }

 private:
  fs::path data_;
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Figures {
  double ingest_rate = 0, ingest_p50 = 0, ingest_p99 = 0;
  double empty_rate = 0, empty_p50 = 0, empty_p99 = 0;
};

Figures run_server(const std::string& label, const fs::path& data, const std::string& database,
                   int records) {
  Server server(data, database);
  auto c = server.client();
  const std::string email = "bench@example.com";
  server.post(c, "/api/register",
              Json{{"name", "Bench"}, {"email", email}, {"password", "bench-password"}}.dump());
  const std::string token =
      server.post(c, "/api/verify",
                  Json{{"email", email}, {"code", server.code_for(email)}, {"device", "bench"}}
                      .dump())["token"];

  // Request bodies are built before the clock starts: the page has them ready too.
  std::vector<std::string> bodies;
  for (int start = 0; start < records; start += kBatch) {
    std::string body = R"({"cursor":)" + std::to_string(start) + R"(,"changes":[)";
    for (int i = start; i < std::min(records, start + kBatch); ++i) {
      if (i > start) body += ',';
      char head[160];
      std::snprintf(
          head, sizeof head,
          R"({"key":"entries:bench-%08d","store":"entries","id":"bench-%08d","updatedAt":"2024-05-01T10:00:00.000Z","deleted":false,"data":)",
          i, i);
      body += head;
      body += entry_json(i);
      body += '}';
    }
    body += "]}";
    bodies.push_back(std::move(body));
  }
  Figures f;
  Latencies ingest;
  auto start = Clock::now();
  for (const auto& body : bodies) {
    const auto t = Clock::now();
    server.post(c, "/api/sync", body, token);
    ingest.ms.push_back(seconds_since(t) * 1000);
  }
  f.ingest_rate = records / seconds_since(start);
  f.ingest_p50 = ingest.percentile(0.5);
  f.ingest_p99 = ingest.percentile(0.99);

  constexpr int kClients = 8;
  constexpr int kEach = 1500;
  std::vector<std::string> tokens;
  for (int i = 0; i < kClients; ++i) {
    tokens.push_back(
        server.post(c, "/api/login",
                    Json{{"email", email}, {"password", "bench-password"}, {"device", "bench"}}
                        .dump())["token"]);
  }
  // Each client is at the account's end already: nothing to send, nothing to receive.
  const std::string empty = R"({"cursor":)" + std::to_string(records) + R"(,"changes":[]})";
  std::vector<Latencies> per_client(kClients);
  std::vector<std::thread> threads;
  start = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      auto client = server.client();
      for (int k = 0; k < kEach; ++k) {
        const auto t = Clock::now();
        const auto answer = server.post(client, "/api/sync", empty, tokens[static_cast<size_t>(i)]);
        per_client[static_cast<size_t>(i)].ms.push_back(seconds_since(t) * 1000);
        if (!answer["changes"].empty()) throw std::runtime_error("an empty sync received changes");
      }
    });
  }
  for (auto& t : threads) t.join();
  f.empty_rate = kClients * kEach / seconds_since(start);
  Latencies all;
  for (auto& l : per_client) all.ms.insert(all.ms.end(), l.ms.begin(), l.ms.end());
  f.empty_p50 = all.percentile(0.5);
  f.empty_p99 = all.percentile(0.99);
  std::printf("%-11s ingest %9.0f records/s  p50 %7.1f ms  p99 %7.1f ms per 2000-row request\n",
              label.c_str(), f.ingest_rate, f.ingest_p50, f.ingest_p99);
  std::printf("%-11s empty  %9.0f syncs/s    p50 %7.2f ms  p99 %7.2f ms (8 clients, keep-alive)\n",
              label.c_str(), f.empty_rate, f.empty_p50, f.empty_p99);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int records = 100'000;
  std::string postgres;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--records") records = std::stoi(argv[i + 1]);
    if (flag == "--postgres") postgres = argv[i + 1];
  }
  std::string pattern = (fs::temp_directory_path() / "dayfold-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  try {
    std::printf("dayfold sync benchmark: %d entry records (%zu bytes each), requests of %d\n",
                records, entry_json(0).size(), kBatch);
    const double floor = raw_sqlite_rate(dir, records);
    std::printf(
        "%-11s upsert %9.0f records/s  (raw in-process SQLite, WAL, synchronous=FULL: the floor)\n",
        "floor", floor);
    const auto sqlite = run_server("SQLite", dir / "sqlite", "", records);
    std::printf("SQLite ingest / floor: %.2f  (goal: at least 0.50 and 40000 records/s)\n",
                sqlite.ingest_rate / floor);
    if (!postgres.empty()) {
      const auto pg = run_server("PostgreSQL", dir / "postgres", postgres, records);
      std::printf("PostgreSQL ingest / floor: %.2f\n", pg.ingest_rate / floor);
    } else {
      std::printf("PostgreSQL: skipped (no --postgres URL; run.sh starts one)\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
