// SQLite connections with a statement cache and bound parameters only.
#include "store/sqlite/sqlite_connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "deadline.h"
#include "store/sqlite/migrations.h"

namespace dayfold {
namespace {

// A statement waits this long at most for a lock another process holds, and inside a call
// until the call's deadline at most.
constexpr std::chrono::milliseconds kBusyTimeout{10000};
// A call's writer waits at most this long (or until the call's deadline) for the other
// writers of this process.
constexpr std::chrono::milliseconds kCallWriterWait{5000};
// Pauses between tries for a lock, the last one repeated (SQLite's own busy timeout uses these).
constexpr int kBusyPausesMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

StoreError kind_of(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StoreError::busy;
    case SQLITE_CONSTRAINT:
      return StoreError::conflict;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return StoreError::unavailable;
    default:
      return StoreError::failed;
  }
}

class SqliteConnection final : public Connection {
 public:
  SqliteConnection(const std::string& path, std::shared_ptr<std::timed_mutex> write_lock)
      : write_lock_(std::move(write_lock)) {
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw StoreFailure(StoreError::unavailable, "cannot open " + path + ": " + message);
    }
    sqlite3_busy_handler(db_, &SqliteConnection::on_busy, this);
    run_script("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
  }

  ~SqliteConnection() override {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }

  Rows query(std::string_view sql, const std::vector<Value>& params) override {
    sqlite3_stmt* statement = prepare(sql);
    // A write outside a transaction queues with the other writers too: waiting for SQLite's
    // own lock instead, it would try at intervals and lose to them each time.
    std::unique_lock<std::timed_mutex> writing;
    if (!writing_.owns_lock() && sqlite3_get_autocommit(db_) && !sqlite3_stmt_readonly(statement))
      writing = take_write_lock();
    // Reset and unbind whatever happens, so the cached statement holds no lock or value.
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{statement};
    int index = 1;
    for (const auto& value : params) {
      int rc = SQLITE_OK;
      switch (value.kind) {
        case Value::Kind::null:
          rc = sqlite3_bind_null(statement, index);
          break;
        case Value::Kind::integer:
          rc = sqlite3_bind_int64(statement, index, value.integer);
          break;
        case Value::Kind::text:
          rc = sqlite3_bind_text64(statement, index, value.text.data(), value.text.size(),
                                   SQLITE_STATIC, SQLITE_UTF8);
          break;
        case Value::Kind::list:
          throw StoreFailure(StoreError::failed, "SQLite statements take no list parameters");
      }
      if (rc != SQLITE_OK) fail(rc);
      ++index;
    }
    Rows rows;
    const int columns = sqlite3_column_count(statement);
    for (;;) {
      const int rc = sqlite3_step(statement);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail(rc);
      std::vector<std::optional<std::string>> row;
      row.reserve(static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(statement, c) == SQLITE_NULL) {
          row.emplace_back();
        } else {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
          row.emplace_back(
              std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, c))));
        }
      }
      rows.emplace_back(std::move(row));
    }
    return rows;
  }

  void run_script(std::string_view sql) override {
    const std::string text(sql);
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
      const std::string message = error ? error : sqlite3_errstr(rc);
      sqlite3_free(error);
      throw StoreFailure(kind_of(rc), message);
    }
  }

  void begin(TxMode mode) override {
    // Housekeeping ends its waits by the deadline here already, and keeps full sync.
    if (mode != TxMode::read) {
      writing_ = take_write_lock();
      try {
        run_script("BEGIN IMMEDIATE");
      } catch (...) {
        writing_ = {};
        throw;
      }
    } else {
      run_script("BEGIN");
    }
  }

  void commit() override {
    run_script("COMMIT");
    writing_ = {};
  }

  void rollback() noexcept override {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    writing_ = {};
  }

  std::string_view lock_clause(RowLock) const override { return ""; }
  bool takes_lists() const override { return false; }
  bool healthy() const override { return sqlite3_get_autocommit(db_) != 0; }
  // One process serves a SQLite file; its writers take turns on the write lock anyway.
  bool try_hold_lock(std::int64_t) override { return true; }

 private:
  // Whether to try again for a lock that `tries` earlier tries did not get: until the current
  // call's deadline, and kBusyTimeout after the first try at most. Every statement and
  // transaction of the connection waits through here.
  static int on_busy(void* self, int tries) {
    auto& first_try = static_cast<SqliteConnection*>(self)->first_busy_try_;
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0) first_try = now;
    Deadline until = first_try + kBusyTimeout;
    if (const auto call = current_deadline(); call && *call < until) until = *call;
    if (now >= until) return 0;
    const auto last = static_cast<int>(std::size(kBusyPausesMs)) - 1;
    const std::chrono::milliseconds pause{kBusyPausesMs[std::min(tries, last)]};
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    return 1;
  }

  // The process's write lock, waited for until the call's deadline (within kCallWriterWait)
  // at most.
  std::unique_lock<std::timed_mutex> take_write_lock() {
    if (!current_deadline()) return std::unique_lock(*write_lock_);
    std::unique_lock lock(*write_lock_, std::defer_lock);
    if (!lock.try_lock_until(deadline_within(kCallWriterWait))) {
      throw StoreFailure(StoreError::busy, "another writer held the database for too long");
    }
    return lock;
  }

  sqlite3_stmt* prepare(std::string_view sql) {
    const auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    statements_.emplace(std::string(sql), statement);
    return statement;
  }

  [[noreturn]] void fail(int rc) { throw StoreFailure(kind_of(rc), sqlite3_errmsg(db_)); }

  sqlite3* db_ = nullptr;
  // Looked up by the SQL text without copying it: batches run one statement per row.
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements_;
  std::shared_ptr<std::timed_mutex> write_lock_;
  std::unique_lock<std::timed_mutex> writing_;
  std::chrono::steady_clock::time_point first_busy_try_;
};

}  // namespace

std::unique_ptr<Database> open_sqlite(const std::string& path, size_t pool_size) {
  auto write_lock = std::make_shared<std::timed_mutex>();
  auto factory = [path, write_lock]() -> std::unique_ptr<Connection> {
    return std::make_unique<SqliteConnection>(path, write_lock);
  };
  auto db = std::make_unique<Database>("SQLite file " + path, factory, pool_size);
  {
    auto connection = db->acquire();
    // A step that builds a table anew drops the old one, which with foreign keys on would
    // delete every row pointing at it. They are off while the steps run (SQLite ignores the
    // switch inside a transaction), the check before the commit refuses any row a step left
    // pointing nowhere, and they are on again before the connection serves a call. On a
    // failure the database is not used at all.
    connection->run_script("PRAGMA foreign_keys=OFF");
    apply_migrations(*connection, sqlite_migrations(), "", "PRAGMA foreign_key_check");
    connection->run_script("PRAGMA foreign_keys=ON");
  }
  return db;
}

}  // namespace dayfold
