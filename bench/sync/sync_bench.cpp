// Sync figures of dayfold-server as users meet them, each beside a floor of its own back end
// measured in the same run: SQLite against raw in-process upserts and reads of the same table,
// PostgreSQL against libpq running the server's own batch statement. Records carry random
// UUIDs as the page makes them. Every figure is taken several times and printed as
// min / median / max; the ratio divides the figure's median by its floor's median. Samples
// alternate whether the floor or the server goes first. The time of every sync request is kept
// and printed as p50 / p99 / max over all samples. Each goal is printed as met or missed; the
// exit status is non-zero only when the benchmark could not run.
//   usage: dayfold-sync-bench [--records N] [--samples N]   (PostgreSQL: DAYFOLD_TEST_PG_URL)
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/postgres/migrations.h"
#include "store/sqlite/migrations.h"
#include "support/server_process.h"
#include "support/test_database.h"

namespace {
namespace fs = std::filesystem;
using dayfold::testing::Backend;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 2000;     // rows per request and per floor transaction (the page's most)
constexpr int kSmallBatch = 20;  // an everyday sync: a few entries since the last one
constexpr int kClients = 8;
constexpr int kClientRequests = 40;  // per client and sample

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Several samples of one figure, printed as their spread.
struct Samples {
  std::vector<double> values;
  double median() const {
    auto v = values;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double min() const {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
  }
  double max() const {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  }
  // The nearest-rank quantile: the smallest value with at least `q` of all values at or below it.
  double quantile(double q) const {
    if (values.empty()) return 0;
    auto v = values;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
  }
};

// Goals of the sync figures (SQLite, new records in 2000-row syncs).
constexpr double kIngestFloorGoal = 0.5;   // at least half the floor's rate
constexpr double kIngestRateGoal = 40'000;  // records/s

void print_goal(const std::string& text, bool met) {
  std::printf("  goal %s: %s\n", met ? "met" : "missed", text.c_str());
}

// Times of single sync requests in ms, over every request of every sample.
void print_latency(const std::string& name, const Samples& ms) {
  std::printf("  %-42s %9.1f %9.1f %9.1f  %zu requests\n", name.c_str(), ms.quantile(0.5),
              ms.quantile(0.99), ms.max(), ms.values.size());
}

void print_row(const std::string& name, const Samples& s, const char* unit,
               const Samples* floor = nullptr) {
  std::printf("  %-42s %9.0f %9.0f %9.0f  %-10s", name.c_str(), s.min(), s.median(), s.max(), unit);
  if (floor) std::printf("  %.2f of floor", s.median() / floor->median());
  std::printf("\n");
}

std::string random_uuid(std::mt19937_64& rng) {
  const std::uint64_t a = rng(), b = rng();
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return text;
}

struct Record {
  std::string id;
  std::string data;  // the entry's JSON text as the page writes it
};

// An entry as the page writes it, fields in the page's order; `stamp` is its updatedAt.
std::string entry_json(const std::string& id, int amount, const char* stamp) {
  char text[512];
  std::snprintf(
      text, sizeof text,
      R"({"id":"%s","bookId":"book-personal","createdAt":"2024-05-01T10:00:00.000Z","type":"out","amount":%d,)"
      R"("category":"Food","mode":"UPI","date":"2024-05-01","partyId":null,"khata":false,)"
      R"("note":"Lunch with the team at the usual place","status":"paid","updatedAt":"%s"})",
      id.c_str(), amount, stamp);
  return text;
}

constexpr const char* kFirstStamp = "2024-05-01T10:00:00.000Z";
constexpr const char* kLaterStamp = "2024-05-02T10:00:00.000Z";

std::vector<Record> new_records(std::mt19937_64& rng, int n) {
  std::vector<Record> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto id = random_uuid(rng);
    out.push_back({id, entry_json(id, 100 + i % 5000, kFirstStamp)});
  }
  return out;
}

// The same records edited later (another amount, a newer stamp).
std::vector<Record> edited(const std::vector<Record>& records) {
  std::vector<Record> out;
  out.reserve(records.size());
  int i = 0;
  for (const auto& r : records) out.push_back({r.id, entry_json(r.id, 7 + i++ % 900, kLaterStamp)});
  return out;
}

// A floor: the server's records table, written and read in place, with no HTTP or JSON.
class Floor {
 public:
  virtual ~Floor() = default;
  // Upserts `records` into `account`'s entries, `batch` rows per transaction; gives seconds.
  virtual double upsert(int account, const std::vector<Record>& records, int batch) = 0;
  // Reads every record of `account` in seq order, 2000 rows at a time; gives seconds.
  double read_all(int account, size_t expected) {
    const auto start = Clock::now();
    const size_t count = read_pages(account);
    const double seconds = seconds_since(start);
    if (count != expected) throw std::runtime_error("the floor read a wrong number of records");
    return seconds;
  }

 protected:
  // Copies out each record's text page by page; gives how many it read.
  virtual size_t read_pages(int account) = 0;

 public:
  // Connections writing at once number their rows from distant starts, so (account, seq)
  // stays unique without a shared counter.
  void start_seq_at(std::int64_t seq) { next_seq_ = seq; }

 protected:
  std::int64_t next_seq_ = 0;  // one counter for all accounts keeps (account, seq) unique
};

class SqliteFloor : public Floor {
 public:
  // `accounts` > 0: makes the schema and that many accounts; 0: another connection to them.
  // Connections sharing `write_lock` take turns to write, as the server's do.
  SqliteFloor(const std::string& path, int accounts, std::shared_ptr<std::mutex> write_lock)
      : write_lock_(std::move(write_lock)) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path);
    sqlite3_busy_timeout(db_, 10'000);
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    if (accounts > 0) {
      for (const auto& step : dayfold::sqlite_migrations()) exec(step.sql);
    }
    for (int i = 1; i <= accounts; ++i)
      exec("INSERT INTO accounts (email, name, password_hash, created_at) VALUES ('a" +
           std::to_string(i) + "@b.c', '', '', 0)");
    prepare(upsert_,
            "INSERT INTO records (account_id, store, id, seq, updated_at, deleted, data, origin)"
            " VALUES (?, 'entries', ?, ?, ?, 0, ?, 1) ON CONFLICT (account_id, store, id) DO UPDATE"
            " SET seq = excluded.seq, updated_at = excluded.updated_at, deleted = excluded.deleted,"
            " data = excluded.data, origin = excluded.origin");
    prepare(page_,
            "SELECT store, id, updated_at, deleted, data, seq, origin FROM records"
            " WHERE account_id = ? AND seq > ? ORDER BY seq LIMIT 2000");
  }
  ~SqliteFloor() override {
    sqlite3_finalize(upsert_);
    sqlite3_finalize(page_);
    sqlite3_close(db_);
  }

  double upsert(int account, const std::vector<Record>& records, int batch) override {
    const auto start = Clock::now();
    std::unique_lock<std::mutex> writing;
    for (size_t i = 0; i < records.size(); ++i) {
      if (i % static_cast<size_t>(batch) == 0) {
        writing = std::unique_lock<std::mutex>(*write_lock_);
        exec("BEGIN IMMEDIATE");
      }
      sqlite3_bind_int(upsert_, 1, account);
      sqlite3_bind_text(upsert_, 2, records[i].id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(upsert_, 3, ++next_seq_);
      sqlite3_bind_text(upsert_, 4, kFirstStamp, -1, SQLITE_STATIC);
      sqlite3_bind_text(upsert_, 5, records[i].data.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(upsert_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
      sqlite3_reset(upsert_);
      if (i % static_cast<size_t>(batch) == static_cast<size_t>(batch) - 1 ||
          i + 1 == records.size()) {
        exec("COMMIT");
        writing = {};
      }
    }
    return seconds_since(start);
  }

  size_t read_pages(int account) override {
    std::vector<std::string> texts;
    std::int64_t after = 0;
    for (;;) {
      sqlite3_bind_int(page_, 1, account);
      sqlite3_bind_int64(page_, 2, after);
      int rows = 0;
      while (sqlite3_step(page_) == SQLITE_ROW) {
        ++rows;
        texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(page_, 4)));
        after = sqlite3_column_int64(page_, 5);
      }
      sqlite3_reset(page_);
      if (rows < kBatch) return texts.size();
    }
  }

 private:
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }
  void prepare(sqlite3_stmt*& statement, const char* sql) {
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  std::shared_ptr<std::mutex> write_lock_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* page_ = nullptr;
};

// A PostgreSQL array literal of texts: every element quoted, quotes and backslashes escaped.
std::string text_array(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char ch : item) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out + "}";
}

class PostgresFloor : public Floor {
 public:
  // `accounts` > 0: makes the schema and that many accounts; 0: another connection to them.
  PostgresFloor(const std::string& url, int accounts) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    if (accounts > 0) {
      for (const auto& step : dayfold::postgres_migrations()) command(step.sql);
    }
    for (int i = 1; i <= accounts; ++i)
      command("INSERT INTO accounts (email, name, password_hash, created_at) VALUES ('a" +
              std::to_string(i) + "@b.c', '', '', 0)");
  }
  ~PostgresFloor() override { PQfinish(conn_); }

  double upsert(int account, const std::vector<Record>& records, int batch) override {
    // The server's batch statement: one INSERT ... SELECT FROM unnest(...) per transaction.
    constexpr const char* kSql =
        "INSERT INTO records (account_id, store, id, seq, updated_at, deleted, data, origin)"
        " SELECT $1::bigint, k.* FROM unnest($2::text[], $3::text[], $4::bigint[], $5::text[],"
        " $6::integer[], $7::text[], $8::bigint[]) AS k (store, id, seq, updated_at, deleted,"
        " data, origin) ON CONFLICT (account_id, store, id) DO UPDATE SET seq = excluded.seq,"
        " updated_at = excluded.updated_at, deleted = excluded.deleted,"
        " data = excluded.data, origin = excluded.origin";
    // Parameters are built inside the clock: the server builds them per request too.
    const auto start = Clock::now();
    const std::string account_text = std::to_string(account);
    for (size_t from = 0; from < records.size(); from += static_cast<size_t>(batch)) {
      const size_t to = std::min(records.size(), from + static_cast<size_t>(batch));
      std::vector<std::string> stores, ids, times, data;
      std::string seqs = "{", zeros = "{", origins = "{";
      for (size_t i = from; i < to; ++i) {
        stores.push_back("entries");
        ids.push_back(records[i].id);
        times.push_back(kFirstStamp);
        data.push_back(records[i].data);
        const char* comma = i > from ? "," : "";
        seqs += comma;
        seqs += std::to_string(++next_seq_);
        zeros += comma;
        zeros += '0';
        origins += comma;
        origins += '1';
      }
      seqs += "}", zeros += "}", origins += "}";
      const std::string params[] = {
          account_text, text_array(stores), text_array(ids), seqs, text_array(times),
          zeros,        text_array(data),   origins};
      const char* values[8];
      for (int p = 0; p < 8; ++p) values[p] = params[p].c_str();
      command("BEGIN");
      PGresult* result = PQexecParams(conn_, kSql, 8, nullptr, values, nullptr, nullptr, 0);
      check(result, PGRES_COMMAND_OK);
      command("COMMIT");
    }
    return seconds_since(start);
  }

  size_t read_pages(int account) override {
    std::vector<std::string> texts;
    std::string after = "0";
    const std::string account_text = std::to_string(account);
    for (;;) {
      const char* values[] = {account_text.c_str(), after.c_str()};
      PGresult* result =
          PQexecParams(conn_,
                       "SELECT store, id, updated_at, deleted, data, seq, origin FROM records"
                       " WHERE account_id = $1 AND seq > $2 ORDER BY seq LIMIT 2000",
                       2, nullptr, values, nullptr, nullptr, 0);
      if (PQresultStatus(result) != PGRES_TUPLES_OK) check(result, PGRES_TUPLES_OK);
      const int rows = PQntuples(result);
      for (int r = 0; r < rows; ++r) texts.emplace_back(PQgetvalue(result, r, 4));
      if (rows > 0) after = PQgetvalue(result, rows - 1, 5);
      PQclear(result);
      if (rows < kBatch) return texts.size();
    }
  }

 private:
  // Runs SQL that returns no rows we need (a schema step may end in a SELECT).
  void command(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    check(result, PQresultStatus(result) == PGRES_TUPLES_OK ? PGRES_TUPLES_OK : PGRES_COMMAND_OK);
  }
  void check(PGresult* result, ExecStatusType wanted) {
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    if (status != wanted)
      throw std::runtime_error(std::string("PostgreSQL floor: ") + PQresStatus(status) + " " +
                               PQerrorMessage(conn_));
  }
  PGconn* conn_;
};

// The benchmark's side of a real server: a signed-in device with its cursor.
struct Device {
  std::unique_ptr<httplib::Client> http;
  std::string token;
  std::int64_t cursor = 0;
};

class Bench {
 public:
  Bench(const fs::path& data, const std::string& database)
      : data_(data), server_(data, database, data / "server.log") {}

  std::string post_text(httplib::Client& http, const std::string& path, const std::string& body,
                        const std::string& token = "") {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto res = http.Post(path, headers, body, "application/json");
    if (!res || res->status != 200)
      throw std::runtime_error(path + " failed: " + (res ? res->body : "no answer"));
    return std::move(res->body);
  }
  Json post(httplib::Client& http, const std::string& path, const std::string& body,
            const std::string& token = "") {
    return Json::parse(post_text(http, path, body, token));
  }

  Device device(const std::string& token = "") {
    Device d{std::make_unique<httplib::Client>(server_.client()), token, 0};
    d.http->set_keep_alive(true);
    d.http->set_tcp_nodelay(true);
    d.http->set_read_timeout(120, 0);
    return d;
  }

  // Registers `email`, confirms it with the mailed code and gives a signed-in device.
  Device sign_up(const std::string& email) {
    auto d = device();
    post(*d.http, "/api/register",
         Json{{"name", "Bench"}, {"email", email}, {"password", kPassword}}.dump());
    d.token = post(*d.http, "/api/verify",
                   Json{{"email", email}, {"code", dayfold::testing::mailed_code(data_, email)}, {"device", "bench"}}.dump())
                  .at("token");
    return d;
  }
  Device sign_in(const std::string& email) {
    auto d = device();
    d.token = post(*d.http, "/api/login",
                   Json{{"email", email}, {"password", kPassword}, {"device", "bench"}}.dump())
                  .at("token");
    return d;
  }

  // Sends `records` in requests of `batch` and follows the answers' cursors; gives how many
  // records the answers brought back.
  size_t push(Device& d, const std::vector<Record>& records, int batch,
              std::vector<double>* latencies = nullptr) {
    size_t received = 0;
    for (size_t from = 0; from < records.size(); from += static_cast<size_t>(batch)) {
      const size_t to = std::min(records.size(), from + static_cast<size_t>(batch));
      std::string body = R"({"cursor":)" + std::to_string(d.cursor) + R"(,"changes":[)";
      for (size_t i = from; i < to; ++i) {
        if (i > from) body += ',';
        const auto& r = records[i];
        const char* stamp =
            r.data.find(kLaterStamp) != std::string::npos ? kLaterStamp : kFirstStamp;
        body += R"({"key":"entries:)" + r.id + R"(","store":"entries","id":")" + r.id +
                R"(","updatedAt":")" + stamp + R"(","deleted":false,"data":)" + r.data + '}';
      }
      body += "]}";
      const auto t = Clock::now();
      const auto answer = post(*d.http, "/api/sync", body, d.token);
      if (latencies) latencies->push_back(seconds_since(t) * 1000);
      d.cursor = answer.at("cursor").get<std::int64_t>();
      received += answer.at("changes").size();
    }
    return received;
  }

  // A new device's first sync: pages from cursor 0 until nothing more waits. Gives the
  // records received and adds the seconds spent waiting for answers to `seconds` (reading
  // the answers is the client's work, left off the clock).
  size_t download(Device& d, double& seconds, std::vector<double>* latencies = nullptr) {
    size_t received = 0;
    for (;;) {
      const auto t = Clock::now();
      const std::string text =
          post_text(*d.http, "/api/sync",
                    R"({"cursor":)" + std::to_string(d.cursor) + R"(,"changes":[]})", d.token);
      const double taken = seconds_since(t);
      seconds += taken;
      if (latencies) latencies->push_back(taken * 1000);
      const auto answer = Json::parse(text);
      d.cursor = answer.at("cursor").get<std::int64_t>();
      received += answer.at("changes").size();
      if (!answer.at("more").get<bool>()) return received;
    }
  }

 private:
  static constexpr const char* kPassword = "bench-password";


  fs::path data_;
  dayfold::testing::ServerProcess server_;
};

// Runs `work` on `clients` threads at once; gives the seconds until the last one ends.
double in_parallel(int clients, const std::function<void(int)>& work) {
  std::vector<std::thread> threads;
  std::exception_ptr failure;
  std::mutex lock;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      try {
        work(i);
      } catch (...) {
        std::lock_guard<std::mutex> guard(lock);
        failure = std::current_exception();
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  return seconds_since(start);
}

// Runs the floor first in even samples and the server first in odd ones, so that neither
// always meets what the other left behind (a busy disk, a checkpoint due, a cold cache).
void in_turn(int sample, const std::function<void()>& floor, const std::function<void()>& server) {
  if (sample % 2 == 0) {
    floor();
    server();
  } else {
    server();
    floor();
  }
}

void run_backend(Backend backend, const fs::path& top, int records, int samples,
                 std::mt19937_64& rng) {
  const std::string name = dayfold::testing::backend_name(backend);
  const fs::path dir = top / name;  // its own mail folder too: the emails repeat per back end
  for (const char* folder : {"floor", "server/data"}) fs::create_directories(dir / folder);
  dayfold::testing::TestDatabase floor_db(backend, dir / "floor");
  dayfold::testing::TestDatabase server_db(backend, dir / "server");
  const auto write_lock = std::make_shared<std::mutex>();
  const auto connect = [&](int accounts) -> std::unique_ptr<Floor> {
    if (backend == Backend::sqlite)
      return std::make_unique<SqliteFloor>(floor_db.url().substr(std::string("sqlite:").size()),
                                           accounts, write_lock);
    return std::make_unique<PostgresFloor>(floor_db.url(), accounts);
  };
  // Accounts 1..samples take the large batches, the next one the single client's small ones,
  // and the last kClients the parallel floor's connections, one each.
  const auto floor = connect(samples + 1 + kClients);
  std::vector<std::unique_ptr<Floor>> parallel_floor;
  for (int c = 0; c < kClients; ++c) {
    parallel_floor.push_back(connect(0));
    parallel_floor.back()->start_seq_at((c + 1) * 1'000'000'000LL);
  }
  Bench bench(dir / "server" / "data", server_db.url());

  std::printf("\n%s  (floor: %s)\n", name.c_str(),
              backend == Backend::sqlite
                  ? "raw in-process upserts and reads of the same table, WAL, synchronous=FULL"
                  : "libpq running the server's unnest batch upsert and its page read");
  std::printf("  %-42s %9s %9s %9s\n", "figure", "min", "median", "max");

  // New records, their edits, and a new device's download: one account per sample.
  Samples floor_new, floor_edit, floor_read, server_new, server_edit, server_read;
  Samples new_ms, edit_ms, read_ms;
  for (int s = 0; s < samples; ++s) {
    const auto fresh = new_records(rng, records);
    const auto edits = edited(fresh);
    const int account = s + 1;
    const auto run_floor = [&] {
      floor_new.values.push_back(records / floor->upsert(account, fresh, kBatch));
      floor_edit.values.push_back(records / floor->upsert(account, edits, kBatch));
      floor_read.values.push_back(records / floor->read_all(account, fresh.size()));
    };
    const auto run_server = [&] {
      const std::string email = "sample" + std::to_string(s) + "@example.com";
      auto device = bench.sign_up(email);
      auto start = Clock::now();
      bench.push(device, fresh, kBatch, &new_ms.values);
      server_new.values.push_back(records / seconds_since(start));
      start = Clock::now();
      bench.push(device, edits, kBatch, &edit_ms.values);
      server_edit.values.push_back(records / seconds_since(start));
      auto other = bench.sign_in(email);
      double waited = 0;
      const size_t got = bench.download(other, waited, &read_ms.values);
      server_read.values.push_back(records / waited);
      if (got != fresh.size()) throw std::runtime_error("a new device received a wrong count");
    };
    in_turn(s, run_floor, run_server);
  }
  print_row("floor: upsert new, 2000 per transaction", floor_new, "records/s");
  print_row("new records, 2000 per sync", server_new, "records/s", &floor_new);
  print_row("floor: upsert existing", floor_edit, "records/s");
  print_row("edits of existing records, 2000 per sync", server_edit, "records/s", &floor_edit);
  print_row("floor: read all in seq order", floor_read, "records/s");
  print_row("new device's full download", server_read, "records/s", &floor_read);

  // Everyday syncs of a few entries: one client, eight with their own accounts, and eight
  // devices of one account (each answer then brings the others' entries too).
  std::vector<Device> own;
  for (int c = 0; c < kClients; ++c)
    own.push_back(bench.sign_up("own" + std::to_string(c) + "@example.com"));
  std::vector<Device> shared;
  shared.push_back(bench.sign_up("shared@example.com"));
  for (int c = 1; c < kClients; ++c) shared.push_back(bench.sign_in("shared@example.com"));
  const int per_client = kSmallBatch * kClientRequests;
  Samples floor_small, floor_eight, one, eight_own, eight_shared;
  Samples one_ms, own_ms, shared_ms;
  for (int s = 0; s < samples; ++s) {
    const auto run_floors = [&] {
      floor_small.values.push_back(
          per_client / floor->upsert(samples + 1, new_records(rng, per_client), kSmallBatch));
      std::vector<std::vector<Record>> floor_work;
      for (int c = 0; c < kClients; ++c) floor_work.push_back(new_records(rng, per_client));
      floor_eight.values.push_back(kClients * per_client / in_parallel(kClients, [&](int c) {
                                     const auto i = static_cast<size_t>(c);
                                     parallel_floor[i]->upsert(samples + 2 + c, floor_work[i],
                                                               kSmallBatch);
                                   }));
    };
    const auto run = [&](std::vector<Device>& devices, int clients, Samples& rate, Samples& ms) {
      std::vector<std::vector<Record>> work;
      for (int c = 0; c < clients; ++c) work.push_back(new_records(rng, per_client));
      std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
      const double seconds = in_parallel(clients, [&](int c) {
        const auto i = static_cast<size_t>(c);
        bench.push(devices[i], work[i], kSmallBatch, &latencies[i]);
      });
      rate.values.push_back(clients * per_client / seconds);
      for (auto& l : latencies) ms.values.insert(ms.values.end(), l.begin(), l.end());
    };
    const auto run_server = [&] {
      run(own, 1, one, one_ms);
      run(own, kClients, eight_own, own_ms);
      run(shared, kClients, eight_shared, shared_ms);
    };
    in_turn(s, run_floors, run_server);
  }
  print_row("floor: upsert new, 20 per transaction", floor_small, "records/s");
  print_row("1 client, 20 per sync", one, "records/s", &floor_small);
  print_row("floor: 8 connections at once, own accounts", floor_eight, "records/s");
  print_row("8 clients, own accounts, 20 per sync", eight_own, "records/s", &floor_eight);
  print_row("8 clients, one account, 20 per sync", eight_shared, "records/s", &floor_eight);

  std::printf("  %-42s %9s %9s %9s\n", "ms per sync request, all samples", "p50", "p99", "max");
  print_latency("new records, 2000 per sync", new_ms);
  print_latency("edits of existing records, 2000 per sync", edit_ms);
  print_latency("new device's download, per page", read_ms);
  print_latency("1 client, 20 per sync", one_ms);
  print_latency("8 clients, own accounts, 20 per sync", own_ms);
  print_latency("8 clients, one account, 20 per sync", shared_ms);

  if (backend == Backend::sqlite) {
    const double ratio = server_new.median() / floor_new.median();
    char text[160];
    std::snprintf(text, sizeof text, "new records, 2000 per sync, %.2f of the floor (at least %.2f)",
                  ratio, kIngestFloorGoal);
    print_goal(text, ratio >= kIngestFloorGoal);
    std::snprintf(text, sizeof text, "new records, 2000 per sync, %.0f records/s (at least %.0f)",
                  server_new.median(), kIngestRateGoal);
    print_goal(text, server_new.median() >= kIngestRateGoal);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int records = 20'000;
  int samples = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--records")
      records = std::stoi(argv[i + 1]);
    else if (flag == "--samples")
      samples = std::stoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: dayfold-sync-bench [--records N] [--samples N]\n");
      return 2;
    }
  }
  if (records < 1 || samples < 1 || samples > 50) {
    std::fprintf(stderr, "--records must be at least 1 and --samples 1 to 50\n");
    return 2;
  }
  std::mt19937_64 rng(std::random_device{}());
  try {
    dayfold::testing::TempDir dir;
    std::printf(
        "dayfold sync benchmark: %d entry records per sample (%zu bytes each), %d samples,"
        " random UUID ids\n",
        records, entry_json(random_uuid(rng), 100, kFirstStamp).size(), samples);
    std::printf("ratios: median of the figure / median of its floor\n");
    run_backend(Backend::sqlite, dir.path(), records, samples, rng);
    if (dayfold::testing::backend_available(Backend::postgres))
      run_backend(Backend::postgres, dir.path(), records, samples, rng);
    else
      std::printf("\nPostgreSQL: skipped (no DAYFOLD_TEST_PG_URL; run.sh starts a server)\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
