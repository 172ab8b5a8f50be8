// PostgreSQL connections: "?" placeholders become $1…$n, statements are prepared once per
// connection, every value goes as a bound text parameter.
#include "store/postgres/pg_connection.h"

#include <libpq-fe.h>

#include <unordered_map>

#include "store/postgres/migrations.h"

namespace dayfold {
namespace {

// Taken inside the migration transaction; any fixed number shared by all server processes.
constexpr std::string_view kMigrationLock = "SELECT pg_advisory_xact_lock(7461205417)";
constexpr size_t kMaxPrepared = 256;
constexpr int kMaxPreparedParams = 16;

StoreError kind_of(const PGresult* result, const PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK) return StoreError::unavailable;
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  if (!state) return StoreError::failed;
  const std::string_view code(state);
  if (code == "23505") return StoreError::conflict;
  if (code == "40001" || code == "40P01" || code == "55P03" || code == "57014")
    return StoreError::busy;
  if (code.starts_with("08") || code.starts_with("57P") || code == "53300")
    return StoreError::unavailable;
  return StoreError::failed;
}

// "?" → "$n". The server's SQL never holds "?" inside a literal.
std::string number_placeholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  for (const char c : sql) {
    if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

// A list as an array literal: {1,NULL,"text"}. Texts are quoted with a backslash before each
// quote and backslash, so any text (braces, commas, "NULL", blanks) stays exactly as it was.
std::string array_literal(const std::vector<Value>& items) {
  size_t size = 2;
  for (const auto& item : items) size += item.text.size() + 24;
  std::string out;
  out.reserve(size);
  out += '{';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    const Value& item = items[i];
    switch (item.kind) {
      case Value::Kind::null:
        out += "NULL";
        break;
      case Value::Kind::integer:
        out += std::to_string(item.integer);
        break;
      case Value::Kind::text:
        out += '"';
        for (const char c : item.text) {
          if (c == '"' || c == '\\') out += '\\';
          out += c;
        }
        out += '"';
        break;
      case Value::Kind::list:
        throw StoreFailure(StoreError::failed, "a list parameter cannot hold lists");
    }
  }
  out += '}';
  return out;
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

class PgConnection final : public Connection {
 public:
  explicit PgConnection(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      // libpq's message names host and port, never the password.
      const std::string message = conn_ ? PQerrorMessage(conn_) : "out of memory";
      PQfinish(conn_);
      conn_ = nullptr;
      throw StoreFailure(StoreError::unavailable, message);
    }
    run_script("SET client_min_messages = warning");
  }
  ~PgConnection() override { PQfinish(conn_); }

  Rows query(std::string_view sql, const std::vector<Value>& params) override {
    std::vector<std::string> owned;
    owned.reserve(params.size());
    std::vector<const char*> values;
    std::vector<int> lengths;
    values.reserve(params.size());
    lengths.reserve(params.size());
    bool has_list = false;
    for (const auto& value : params) {
      switch (value.kind) {
        case Value::Kind::null:
          values.push_back(nullptr);
          lengths.push_back(0);
          break;
        case Value::Kind::integer:
          owned.push_back(std::to_string(value.integer));
          values.push_back(owned.back().c_str());
          lengths.push_back(static_cast<int>(owned.back().size()));
          break;
        case Value::Kind::text:
          // Text parameters need not end in NUL: lengths are given (text format ignores
          // them, so copy to be safe).
          owned.emplace_back(value.text);
          values.push_back(owned.back().c_str());
          lengths.push_back(static_cast<int>(owned.back().size()));
          break;
        case Value::Kind::list:
          has_list = true;
          owned.push_back(array_literal(*value.list));
          values.push_back(owned.back().c_str());
          lengths.push_back(static_cast<int>(owned.back().size()));
          break;
      }
    }
    const int count = static_cast<int>(params.size());
    Result result;
    // Statements with lists run unprepared: planned with the lists at hand, a batch of keys
    // gets index look-ups instead of a generic plan that may scan the whole table.
    const std::string* name = has_list ? nullptr : prepared(sql, count);
    if (name) {
      result.reset(
          PQexecPrepared(conn_, name->c_str(), count, values.data(), lengths.data(), nullptr, 0));
    } else {
      const std::string text = number_placeholders(sql);
      result.reset(PQexecParams(conn_, text.c_str(), count, nullptr, values.data(), lengths.data(),
                                nullptr, 0));
    }
    check(result.get());
    Rows rows;
    const int n = PQntuples(result.get());
    const int columns = PQnfields(result.get());
    rows.reserve(static_cast<size_t>(n));
    for (int r = 0; r < n; ++r) {
      std::vector<std::optional<std::string>> row;
      row.reserve(static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(result.get(), r, c)) {
          row.emplace_back();
        } else {
          row.emplace_back(std::string(PQgetvalue(result.get(), r, c),
                                       static_cast<size_t>(PQgetlength(result.get(), r, c))));
        }
      }
      rows.emplace_back(std::move(row));
    }
    return rows;
  }

  void run_script(std::string_view sql) override {
    const std::string text(sql);
    Result result(PQexec(conn_, text.c_str()));
    check(result.get());
  }

  void begin(TxMode) override { run_script("BEGIN"); }
  void commit() override { run_script("COMMIT"); }
  void rollback() noexcept override {
    if (PQstatus(conn_) != CONNECTION_OK) return;
    Result result(PQexec(conn_, "ROLLBACK"));
  }
  std::string_view lock_clause(RowLock lock) const override {
    return lock == RowLock::update ? " FOR UPDATE" : " FOR SHARE";
  }
  bool takes_lists() const override { return true; }
  bool healthy() const override {
    return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

 private:
  // The name of the prepared statement for `sql`, preparing it on first use; nullptr for
  // statements that run unprepared.
  const std::string* prepared(std::string_view sql, int count) {
    const auto found = prepared_.find(sql);
    if (found != prepared_.end()) return &found->second;
    if (prepared_.size() >= kMaxPrepared || count > kMaxPreparedParams) return nullptr;
    std::string name = "s" + std::to_string(prepared_.size());
    const std::string text = number_placeholders(sql);
    Result result(PQprepare(conn_, name.c_str(), text.c_str(), count, nullptr));
    check(result.get());
    return &prepared_.emplace(std::string(sql), std::move(name)).first->second;
  }

  void check(const PGresult* result) {
    const auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    // The primary message only: the detail line can quote the values of the row.
    std::string message = primary ? primary : PQerrorMessage(conn_);
    throw StoreFailure(kind_of(result, conn_), message);
  }

  PGconn* conn_ = nullptr;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared_;
};

// "PostgreSQL database NAME on HOST:PORT", without user or password.
std::string describe(const std::string& url) {
  PQconninfoOption* options = PQconninfoParse(url.c_str(), nullptr);
  if (!options) return "PostgreSQL";
  std::string host, port, name;
  for (auto* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    const std::string_view key(o->keyword);
    if (key == "host") host = o->val;
    if (key == "port") port = o->val;
    if (key == "dbname") name = o->val;
  }
  PQconninfoFree(options);
  return "PostgreSQL database " + (name.empty() ? "(default)" : name) + " on " +
         (host.empty() ? "localhost" : host) + (port.empty() ? "" : ":" + port);
}

}  // namespace

std::unique_ptr<Database> open_postgres(const std::string& url, size_t pool_size) {
  auto factory = [url]() -> std::unique_ptr<Connection> {
    return std::make_unique<PgConnection>(url);
  };
  auto db = std::make_unique<Database>(describe(url), factory, pool_size);
  {
    auto connection = db->acquire();
    apply_migrations(*connection, postgres_migrations(), kMigrationLock);
  }
  return db;
}

}  // namespace dayfold
