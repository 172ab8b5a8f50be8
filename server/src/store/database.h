// The one interface every storage back end implements: a connection that runs SQL with
// bound parameters, transactions as RAII objects, and a small pool shared by request threads.
// No wait is without end inside a pool's job: each back end ends its waits (a free connection,
// the writer's lock, the database's answer) by the job's deadline (deadline.h).
// SQL is written once with "?" placeholders; each back end adapts it (PostgreSQL numbers them).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dayfold {

// What went wrong in the store, as one readable sentence each (never SQL or values).
enum class StoreError {
  unavailable,  // cannot open or reach the database
  busy,         // locked by another writer for too long, or a deadlock was broken
  conflict,     // a uniqueness rule refused the write
  failed,       // any other database failure
  schema,       // the schema could not be brought up to date
};
std::string to_string(StoreError error);

// Thrown by every store call. what() is the back end's own message, for the server log only.
class StoreFailure : public std::runtime_error {
 public:
  StoreFailure(StoreError kind, const std::string& detail)
      : std::runtime_error(detail), kind_(kind) {}
  StoreError kind() const { return kind_; }

 private:
  StoreError kind_;
};

// One bound parameter. Text and lists are viewed, not copied: they must live until the call
// returns. A list (of nulls, integers and texts) binds a whole column as one array parameter,
// only where the connection takes_lists().
struct Value {
  enum class Kind { null, integer, text, list };
  Kind kind = Kind::null;
  std::int64_t integer = 0;
  std::string_view text;
  const std::vector<Value>* list = nullptr;

  Value(std::nullptr_t) {}
  Value(std::int64_t v) : kind(Kind::integer), integer(v) {}
  Value(int v) : kind(Kind::integer), integer(v) {}
  Value(bool v) : kind(Kind::integer), integer(v ? 1 : 0) {}
  Value(std::string_view v) : kind(Kind::text), text(v) {}
  Value(const std::string& v) : kind(Kind::text), text(v) {}
  Value(const char* v) : kind(Kind::text), text(v) {}
  Value(const std::vector<Value>& items) : kind(Kind::list), list(&items) {}
};

// One result row; columns come back as text (or null) and are converted on access.
class Row {
 public:
  explicit Row(std::vector<std::optional<std::string>> columns) : columns_(std::move(columns)) {}
  // The column as text; empty when null.
  const std::string& text(size_t i) const;
  std::string take_text(size_t i);
  // The column as an integer; 0 when null. Throws StoreFailure when it is not a number.
  std::int64_t integer(size_t i) const;

 private:
  std::vector<std::optional<std::string>> columns_;
};
using Rows = std::vector<Row>;

// housekeeping: a write transaction of the upkeep's, whose locks must never outlast its
// deadline: where the database runs a statement on after the client has given up on it
// (PostgreSQL), it ends each one itself a little before the thread's current deadline (busy),
// so that its own answer comes first and the connection stays. Its commit need not wait for
// the disk: what it removed may come back after a crash, and goes again in a later round.
enum class TxMode { read, write, housekeeping };
// update_skipping_locked: locks for writing like update, but leaves out (instead of waiting
// for) rows another transaction holds; for housekeeping that must never wait on a call.
enum class RowLock { share, update, update_skipping_locked };

class Connection {
 public:
  virtual ~Connection() = default;
  // Runs one statement with "?" placeholders bound in order; gives its rows (none for writes).
  virtual Rows query(std::string_view sql, const std::vector<Value>& params) = 0;
  Rows query(std::string_view sql, std::initializer_list<Value> params = {}) {
    return query(sql, std::vector<Value>(params));
  }
  void exec(std::string_view sql, std::initializer_list<Value> params = {}) { query(sql, params); }
  // Runs several statements without parameters (schema migrations only).
  virtual void run_script(std::string_view sql) = 0;

  // A write (or housekeeping) transaction excludes every other writer that could touch the
  // same rows (SQLite: BEGIN IMMEDIATE; PostgreSQL: row locks taken with lock_clause).
  virtual void begin(TxMode mode) = 0;
  virtual void commit() = 0;
  virtual void rollback() noexcept = 0;
  // The suffix that locks the rows a SELECT reads until the transaction ends ("" where the
  // transaction itself already excludes other writers).
  virtual std::string_view lock_clause(RowLock lock) const = 0;
  // True where a statement can take list parameters (PostgreSQL arrays), so that a batch of
  // rows goes in one statement; false where one cheap statement per row is the fast way (SQLite).
  virtual bool takes_lists() const = 0;
  // False once the connection is broken; the pool then drops it.
  virtual bool healthy() const = 0;
  // Takes the lock named `key`, shared by every process on the same database, until the
  // connection closes; false at once when another connection holds it. A connection that
  // holds one and was closed by the database fails its next statement (unavailable) instead
  // of going on without the lock. Where one process serves the database (SQLite), always true.
  virtual bool try_hold_lock(std::int64_t key) = 0;
};

// Begins in the constructor, rolls back in the destructor unless commit() succeeded.
class Transaction {
 public:
  Transaction(Connection& connection, TxMode mode) : connection_(connection) {
    connection_.begin(mode);
  }
  ~Transaction() {
    if (!done_) connection_.rollback();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    connection_.commit();
    done_ = true;
  }

 private:
  Connection& connection_;
  bool done_ = false;
};

// A pool of connections, opened on demand, at most `max_size` at once; acquire() waits
// when all are in use, until the thread's current_deadline() at most (then StoreError::busy).
// Broken connections are dropped when they come back.
class Database {
 public:
  using Factory = std::function<std::unique_ptr<Connection>()>;
  Database(std::string description, Factory factory, size_t max_size);

  class Lease {
   public:
    Lease(Database& db, std::unique_ptr<Connection> c) : db_(&db), connection_(std::move(c)) {}
    Lease(Lease&& other) noexcept = default;
    ~Lease() {
      if (db_ && connection_) db_->give_back(std::move(connection_));
    }
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

   private:
    Database* db_;
    std::unique_ptr<Connection> connection_;
  };

  Lease acquire();
  // A connection of its own, outside the pool and its limit (the upkeep's), for as long as
  // the caller keeps it. Throws StoreFailure.
  std::unique_ptr<Connection> open_connection() { return factory_(); }
  // Which database this is, without secrets: for the start-up log.
  const std::string& description() const { return description_; }

 private:
  void give_back(std::unique_ptr<Connection> connection);

  std::string description_;
  Factory factory_;
  size_t max_size_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;
};

// Opens the database named by `url`: "postgres://…" or "postgresql://…" (libpq), or
// "sqlite:PATH". Applies the numbered migrations before it returns. Throws StoreFailure.
std::unique_ptr<Database> open_database(const std::string& url, size_t pool_size);

// One numbered schema step; each back end keeps its own list in its folder.
struct Migration {
  int version;
  const char* sql;
};

// Applies, in one write transaction, every migration newer than the recorded version.
// `lock_sql` (may be empty) is run first inside the transaction so that several processes
// starting at once apply each step exactly once. `check_sql` (may be empty) is run last,
// before the commit: any row it gives fails the migration, and nothing of it is kept.
void apply_migrations(Connection& connection, const std::vector<Migration>& migrations,
                      std::string_view lock_sql, std::string_view check_sql = {});

// Which back end a database URL names: "postgres://…" or "postgresql://…" (libpq), or
// "sqlite:PATH" with a path that is not empty. The flags and open_database read URLs only
// through this.
enum class DatabaseKind { postgres, sqlite, unknown };
DatabaseKind database_kind(std::string_view url);

// A hash for maps keyed by std::string that are looked up by std::string_view without a copy
// (statement caches keyed by their SQL text).
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace dayfold
