// PostgreSQL connections: "?" placeholders become $1…$n, statements are prepared once per
// connection, every value goes as a bound text parameter. Every wait has an end: the server
// ends statements and lock waits itself (statement_timeout, lock_timeout), connecting (the
// host name's look-up included) has a time-out, and inside a call the client waits for
// connecting or an answer until the call's deadline at most: a server that stops answering
// loses the connection and the call fails as "unavailable" (503), to be retried. Closing the
// connection does not stop a statement the server is running; statement_timeout ends it.
//
// A connection the server closed (a restart, pg_terminate_backend) is opened anew when that is
// found before anything of a new transaction was sent, so that no call sees it; a statement
// whose effect may have reached the server is never sent twice, and a connection that holds a
// lock of its session is never opened anew without it.
#include "store/postgres/pg_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include "deadline.h"
#include "store/postgres/connect_options.h"
#include "store/postgres/migrations.h"

namespace dayfold {
namespace {

// Taken inside the migration transaction; any fixed number shared by all server processes.
constexpr std::string_view kMigrationLock = "SELECT pg_advisory_xact_lock(7461205417)";
constexpr size_t kMaxPrepared = 256;
constexpr int kMaxPreparedParams = 16;

// Connecting must succeed within this many seconds, unless the URL sets connect_timeout: a
// call's connection, and the one that brings the schema up to date at start.
constexpr int kConnectTimeoutS = 5;
constexpr int kSchemaConnectTimeoutS = 10;
// A schema step may rebuild a large table, and a process starting beside another waits for
// that one's steps: generous, yet a server that stops answering does not hold a start for ever.
constexpr std::chrono::milliseconds kSchemaAnswerWait{10 * 60 * 1000};
// The first wait for each answer lasts at least this long, even past the call's deadline:
// a living server answers well within it, and a call near its deadline gets that answer
// instead of closing a good connection without looking.
constexpr std::chrono::milliseconds kLeastFirstWait{100};
// The server ends a statement after this long, and a wait for a lock sooner (both "busy").
constexpr const char* kSessionLimits =
    "SET statement_timeout = 5000; SET lock_timeout = 3000;"
    " SET idle_in_transaction_session_timeout = 30000";
// Inside a call the client waits for an answer this long at most (or to the call's deadline):
// longer than the server's own limit, so that a living server answers first.
constexpr std::chrono::milliseconds kAnswerWait{7000};
constexpr std::chrono::milliseconds kRollbackWait{2000};
// A housekeeping transaction: no wait for the disk at commit, and no JIT compiling (which
// costs a batch more than the work it speeds up). Each of its statements ends on the server
// between half of kServerEndsFirst and kServerEndsFirst before the deadline, so that the
// server's answer comes before the client gives up on the connection.
constexpr std::string_view kHousekeepingBegin =
    "BEGIN; SET LOCAL synchronous_commit = off; SET LOCAL jit = off; ";
constexpr std::chrono::milliseconds kServerEndsFirst{200};

StoreError kind_of(const PGresult* result, const PGconn* conn) {
  if (!conn || PQstatus(conn) != CONNECTION_OK) return StoreError::unavailable;
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  if (!state) return StoreError::failed;
  return postgres_error_kind(state);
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

// libpq's message (several lines, indented) as one line for the log.
std::string one_line(std::string_view message) {
  std::string out;
  for (const char c : message) {
    const bool blank = std::isspace(static_cast<unsigned char>(c));
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Whether a command may go again on a new connection after its connection was lost while no
// transaction was open: BEGIN, and a SELECT (which outside a transaction commits nothing, and
// whose session state, such as a lock, ended with the old session). Any other statement may
// have committed before the connection went.
bool resendable(std::string_view sql) {
  return sql.starts_with("BEGIN") || sql.starts_with("SELECT");
}

class PgConnection final : public Connection {
 public:
  // A call's connection: its statements and lock waits have time limits on the server too.
  // The schema's connection has none there (a large step may take long), only the client's
  // generous wait for each answer.
  enum class Role { call, schema };

  PgConnection(std::string url, Role role) : url_(std::move(url)), role_(role) { open(); }
  ~PgConnection() override {
    if (conn_) PQfinish(conn_);
  }

  Rows query(std::string_view sql, const std::vector<Value>& params) override {
    if (housekeeping_ && current_deadline() &&
        std::chrono::steady_clock::now() - limit_set_ >= kServerEndsFirst / 2)
      run_script(statement_limit());
    return afresh_if_lost(sql, [&] { return run_query(sql, params); });
  }

  void run_script(std::string_view sql) override {
    afresh_if_lost(sql, [&] {
      const std::string text(sql);
      const Result result = run([&] { return PQsendQuery(conn_, text.c_str()); });
      check(result.get());
      return 0;
    });
  }

  void begin(TxMode mode) override {
    if (mode != TxMode::housekeeping || !current_deadline()) return run_script("BEGIN");
    run_script(std::string(kHousekeepingBegin) + statement_limit());
    housekeeping_ = true;
  }
  void commit() override {
    housekeeping_ = false;
    run_script("COMMIT");
  }
  void rollback() noexcept override {
    housekeeping_ = false;
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) return;
    try {
      const auto until = std::chrono::steady_clock::now() + kRollbackWait;
      run([&] { return PQsendQuery(conn_, "ROLLBACK"); }, until);
    } catch (...) {
      // The connection is gone or dropped; the server rolls back on its own.
    }
  }
  std::string_view lock_clause(RowLock lock) const override {
    switch (lock) {
      case RowLock::share:
        return " FOR SHARE";
      case RowLock::update:
        return " FOR UPDATE";
      case RowLock::update_skipping_locked:
        return " FOR UPDATE SKIP LOCKED";
    }
    return " FOR UPDATE";
  }
  bool takes_lists() const override { return true; }
  bool healthy() const override {
    return conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }
  bool try_hold_lock(std::int64_t key) override {
    const bool held = query("SELECT pg_try_advisory_lock(?::bigint)", {key}).at(0).text(0) == "t";
    holds_lock_ = holds_lock_ || held;
    return held;
  }

 private:
  // Connects and sets the session up; on failure nothing is left open.
  void open() {
    prepared_.clear();
    try {
      connect();
      run_script("SET client_min_messages = warning");
      if (role_ == Role::call) run_script(kSessionLimits);
    } catch (...) {
      if (conn_) PQfinish(conn_);
      conn_ = nullptr;
      throw;
    }
  }

  // The setting that ends the transaction's statements from now on kServerEndsFirst before
  // the current deadline, which must be set (at once when that has passed). Sent again only
  // for a statement that starts half of kServerEndsFirst later or more: a quick batch saves
  // the round trips.
  std::string statement_limit() {
    limit_set_ = std::chrono::steady_clock::now();
    const long long left =
        std::max<long long>(ms_until(*current_deadline()) - kServerEndsFirst.count(), 1);
    return "SET LOCAL statement_timeout = " + std::to_string(left);
  }

  void reopen() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    open();
  }

  // Runs `attempt`, which sends `sql` and reads its answer. Outside a transaction, a connection
  // the server has closed since its last use is opened anew first; and when the connection
  // is lost during `attempt` itself and `sql` may go again, it goes once more on a new one,
  // within the call's deadline. A connection holding a lock is never replaced: the lock ended
  // with the old session, and the holder must learn that it lost it.
  template <class Attempt>
  auto afresh_if_lost(std::string_view sql, Attempt attempt) -> decltype(attempt()) {
    const bool outside = conn_ && !holds_lock_ && PQtransactionStatus(conn_) == PQTRANS_IDLE;
    if (outside) reopen_if_closed();
    closed_by_server_ = false;
    try {
      return attempt();
    } catch (const StoreFailure&) {
      const bool lost = closed_by_server_ || (conn_ && PQstatus(conn_) == CONNECTION_BAD);
      const auto deadline = current_deadline();
      if (!outside || !lost || !resendable(sql) || (deadline && ms_until(*deadline) == 0)) throw;
    }
    reopen();
    return attempt();
  }

  // A server that closes a connection says so on its socket (its last message, the end of
  // the stream), and an idle connection has nothing else to read but the rare report of a
  // changed setting: one with something to read is replaced before use, at the cost of a
  // connect.
  void reopen_if_closed() {
    pollfd fd{PQsocket(conn_), POLLIN, 0};
    if (::poll(&fd, 1, 0) > 0) reopen();
  }

  Rows run_query(std::string_view sql, const std::vector<Value>& params) {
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
      result = run([&] {
        return PQsendQueryPrepared(conn_, name->c_str(), count, values.data(), lengths.data(),
                                   nullptr, 0);
      });
    } else {
      const std::string text = number_placeholders(sql);
      result = run([&] {
        return PQsendQueryParams(conn_, text.c_str(), count, nullptr, values.data(), lengths.data(),
                                 nullptr, 0);
      });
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

  // Sends a command with `send` (a PQsend… call) and collects all its results, waiting until
  // `until` at most (inside a call: its deadline, within kAnswerWait). Gives the first failed
  // result, else the last; nothing when the command could not be sent (check() reports it).
  template <class Send>
  Result run(Send send) {
    return run(send, answer_deadline());
  }
  template <class Send>
  Result run(Send send, std::optional<Deadline> until) {
    if (!conn_) throw StoreFailure(StoreError::unavailable, "the database connection was closed");
    if (!send()) return Result();
    bool first = true;
    for (int flushed; (flushed = PQflush(conn_)) != 0;) {
      if (flushed < 0) return Result();
      wait_for(POLLIN | POLLOUT, until, first);
      if (!PQconsumeInput(conn_)) lost();
    }
    Result failed, last;
    for (;;) {
      while (PQisBusy(conn_)) {
        wait_for(POLLIN, until, first);
        if (!PQconsumeInput(conn_)) lost();
      }
      Result result(PQgetResult(conn_));
      if (!result) break;
      const auto status = PQresultStatus(result.get());
      const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
      if (!ok && !failed) {
        failed = std::move(result);
      } else {
        last = std::move(result);
      }
    }
    return failed ? std::move(failed) : std::move(last);
  }

  // Connects without blocking, waiting for each step (the host names' look-up first) until the
  // call's deadline at most, and within the URL's connect_timeout (for the whole connect, not
  // per address), else kConnectTimeoutS (kSchemaConnectTimeoutS for the schema's connection).
  void connect() {
    ConnectOptions options(url_);
    const auto until = connect_deadline(options.connect_timeout());
    options.resolve_hosts(until);
    const auto keys = options.keys();
    const auto values = options.values();
    conn_ = PQconnectStartParams(keys.data(), values.data(), 0);
    if (!conn_) throw StoreFailure(StoreError::unavailable, "out of memory");
    // libpq's messages name host and port, never the password.
    if (PQstatus(conn_) == CONNECTION_BAD) lost();
    bool first = true;
    for (auto step = PGRES_POLLING_WRITING; step != PGRES_POLLING_OK; step = PQconnectPoll(conn_)) {
      if (step == PGRES_POLLING_FAILED) lost();
      wait_for(step == PGRES_POLLING_READING ? POLLIN : POLLOUT, until, first,
               "the database did not accept the connection in time");
    }
    if (PQsetnonblocking(conn_, 1) != 0) lost();
  }

  // `given`: the connect_timeout in seconds, as libpq reads it: zero or less waits without
  // limit, and at least 2 seconds.
  std::optional<Deadline> connect_deadline(std::optional<int> given) const {
    std::optional<int> seconds = role_ == Role::call ? kConnectTimeoutS : kSchemaConnectTimeoutS;
    if (given) seconds = *given > 0 ? std::optional<int>(std::max(*given, 2)) : std::nullopt;
    if (!seconds) return current_deadline();
    return deadline_within(std::chrono::seconds(*seconds));
  }

  std::optional<Deadline> answer_deadline() const {
    if (role_ == Role::schema) return deadline_within(kSchemaAnswerWait);
    if (!current_deadline()) return std::nullopt;
    return deadline_within(kAnswerWait);
  }

  // Waits until the socket is ready for `events`; past `until`, drops the connection with
  // `late` as the reason. The `first` wait of a command lasts kLeastFirstWait at least.
  void wait_for(short events, std::optional<Deadline> until, bool& first,
                const char* late = "the database did not answer in time") {
    pollfd fd{PQsocket(conn_), events, 0};
    for (;;) {
      long long left = until ? ms_until(*until) : -1;
      if (first) {
        first = false;
        if (until) left = std::max<long long>(left, kLeastFirstWait.count());
      } else if (until && left == 0) {
        abandon(late);
      }
      const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (ready > 0) return;
      if (ready < 0 && errno != EINTR) lost();
    }
  }

  // The server did not answer in time: closing the connection is the one way that cannot wait
  // on that server (a statement it goes on running ends by statement_timeout).
  [[noreturn]] void abandon(const char* why) {
    PQfinish(conn_);
    conn_ = nullptr;
    throw StoreFailure(StoreError::unavailable, why);
  }

  [[noreturn]] void lost() {
    const std::string message = one_line(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    closed_by_server_ = true;
    throw StoreFailure(StoreError::unavailable, message);
  }

  // The name of the prepared statement for `sql`, preparing it on first use; nullptr for
  // statements that run unprepared.
  const std::string* prepared(std::string_view sql, int count) {
    const auto found = prepared_.find(sql);
    if (found != prepared_.end()) return &found->second;
    if (prepared_.size() >= kMaxPrepared || count > kMaxPreparedParams) return nullptr;
    std::string name = "s" + std::to_string(prepared_.size());
    const std::string text = number_placeholders(sql);
    const Result result =
        run([&] { return PQsendPrepare(conn_, name.c_str(), text.c_str(), count, nullptr); });
    check(result.get());
    return &prepared_.emplace(std::string(sql), std::move(name)).first->second;
  }

  void check(const PGresult* result) {
    const auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    // The primary message only: the detail line can quote the values of the row.
    std::string message = one_line(primary ? primary : PQerrorMessage(conn_));
    throw StoreFailure(kind_of(result, conn_), message);
  }

  std::string url_;
  Role role_;
  PGconn* conn_ = nullptr;
  // Set when the connection ended from the server's side (or the network's), not for want
  // of time: then a command that may go again is sent once more on a new connection.
  bool closed_by_server_ = false;
  // Set once try_hold_lock() took a lock, which lasts as long as this session.
  bool holds_lock_ = false;
  // Inside a housekeeping transaction, whose statement limit was set at `limit_set_`.
  bool housekeeping_ = false;
  std::chrono::steady_clock::time_point limit_set_;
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

StoreError postgres_error_kind(std::string_view code) {
  if (code == "23505") return StoreError::conflict;
  if (code == "40001" || code == "40P01" || code == "55P03" || code == "57014")
    return StoreError::busy;
  // Connection lost, server shutting down, or out of a resource (class 53: disk full, out of
  // memory, too many connections): the call may succeed later.
  if (code.starts_with("08") || code.starts_with("57P") || code.starts_with("53"))
    return StoreError::unavailable;
  return StoreError::failed;
}

std::unique_ptr<Database> open_postgres(const std::string& url, size_t pool_size) {
  try {
    PgConnection migrating(url, PgConnection::Role::schema);
    apply_migrations(migrating, postgres_migrations(), kMigrationLock);
  } catch (const StoreFailure& failure) {
    throw StoreFailure(failure.kind(), describe(url) + ": " + failure.what());
  }
  auto factory = [url]() -> std::unique_ptr<Connection> {
    return std::make_unique<PgConnection>(url, PgConnection::Role::call);
  };
  return std::make_unique<Database>(describe(url), factory, pool_size);
}

}  // namespace dayfold
