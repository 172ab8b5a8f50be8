// The connection pool, the migration runner and the choice of back end by URL.
#include "store/database.h"

#include <charconv>
#include <ctime>

#include "deadline.h"

#include "store/postgres/migrations.h"
#include "store/postgres/pg_connection.h"
#include "store/sqlite/migrations.h"
#include "store/sqlite/sqlite_connection.h"

namespace dayfold {

// Gives the sentence shown to users for each kind of store error. The final return is reached only
// for a value outside the enumerators.
std::string to_string(StoreError error) {
  switch (error) {
    case StoreError::unavailable:
      return "The server cannot reach its database. Try again later.";
    case StoreError::busy:
      return "The server is busy. Try again in a moment.";
    case StoreError::conflict:
      return "The data changed while the server was saving it. Try again.";
    case StoreError::failed:
      return "The server could not save or read your data. Try again later.";
    case StoreError::schema:
      return "The server's database could not be prepared.";
  }
  return "The server's database failed.";
}

// A NULL column yields a reference to a static empty string, which stays valid after the call. An
// index past the row throws std::out_of_range from at().
const std::string& Row::text(size_t i) const {
  static const std::string empty;
  const auto& column = columns_.at(i);
  return column ? *column : empty;
}

// Moves the text out instead of copying it. The column keeps a moved-from string, so what text(i)
// gives afterwards is unspecified.
std::string Row::take_text(size_t i) {
  auto& column = columns_.at(i);
  return column ? std::move(*column) : std::string();
}

// NULL reads as 0. The whole text must parse: "42" gives 42, while "42x", "" or a value beyond
// int64 throws StoreFailure.
std::int64_t Row::integer(size_t i) const {
  const auto& column = columns_.at(i);
  if (!column) return 0;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(column->data(), column->data() + column->size(), value);
  if (ec != std::errc() || end != column->data() + column->size()) {
    throw StoreFailure(StoreError::failed, "column " + std::to_string(i) + " is not an integer");
  }
  return value;
}

Database::Database(std::string description, Factory factory, size_t max_size)
    : description_(std::move(description)), factory_(std::move(factory)), max_size_(max_size) {}

// Waits until a connection is idle or fewer than max_size_ are open. The wait is bounded by the
// thread's current deadline when one is set, and otherwise it is unbounded. The most recently
// returned idle connection is reused first.
Database::Lease Database::acquire() {
  std::unique_lock lock(mutex_);
  const auto ready = [this] { return !idle_.empty() || open_ < max_size_; };
  if (const auto deadline = current_deadline()) {
    if (!available_.wait_until(lock, *deadline, ready)) {
      throw StoreFailure(StoreError::busy, "no database connection became free in time");
    }
  } else {
    available_.wait(lock, ready);
  }
  if (!idle_.empty()) {
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(connection));
  }
  // The slot is counted before the lock is released, so threads that open connections at the same
  // time cannot exceed max_size_. If the factory throws, the slot is freed and one waiter is woken
  // to try in its place.
  ++open_;
  lock.unlock();
  try {
    return Lease(*this, factory_());
  } catch (...) {
    lock.lock();
    --open_;
    available_.notify_one();
    throw;
  }
}

void Database::give_back(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  // An unhealthy connection is dropped instead of kept idle, and its slot is freed. Either way,
  // one waiter is woken.
  if (connection->healthy()) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
  }
  available_.notify_one();
}

// The table creation, every new step and the check all run in one write transaction. lock_sql,
// when given, runs first within it. With current version 3 and steps 1 to 5, only 4 and 5 run. A
// non-empty check result throws before commit.
void apply_migrations(Connection& connection, const std::vector<Migration>& migrations,
                      std::string_view lock_sql, std::string_view check_sql) {
  try {
    Transaction tx(connection, TxMode::write);
    if (!lock_sql.empty()) connection.exec(lock_sql);
    connection.run_script(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        " version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL)");
    const auto rows = connection.query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    const auto current = rows.at(0).integer(0);
    for (const auto& step : migrations) {
      if (step.version <= current) continue;
      connection.run_script(step.sql);
      // applied_at is wall-clock seconds from std::time.
      connection.exec("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)",
                      {step.version, std::int64_t(std::time(nullptr))});
    }
    if (!check_sql.empty() && !connection.query(check_sql).empty()) {
      throw StoreFailure(StoreError::schema, "the migrated data fails its check");
    }
    tx.commit();
  } catch (const StoreFailure& failure) {
    // Any StoreFailure inside is rethrown as a schema error with its message kept; other
    // exceptions pass through unchanged.
    throw StoreFailure(StoreError::schema, failure.what());
  }
}

DatabaseKind database_kind(std::string_view url) {
  if (url.starts_with("postgres://") || url.starts_with("postgresql://"))
    return DatabaseKind::postgres;
  // "sqlite:" needs a path after it: "sqlite:data/app.db" gives the path "data/app.db", while a
  // bare "sqlite:" is unknown.
  if (url.starts_with("sqlite:") && url.size() > 7) return DatabaseKind::sqlite;
  return DatabaseKind::unknown;
}

std::unique_ptr<Database> open_database(const std::string& url, size_t pool_size) {
  switch (database_kind(url)) {
    case DatabaseKind::postgres:
      return open_postgres(url, pool_size);
    case DatabaseKind::sqlite:
      return open_sqlite(url.substr(7), pool_size);
    case DatabaseKind::unknown:
      break;
  }
  // An unrecognised URL is reported as the database being unavailable.
  throw StoreFailure(StoreError::unavailable,
                     "the database must be postgres://…, postgresql://… or sqlite:PATH");
}

}  // namespace dayfold
