// Per-test databases for both back ends.
#include "support/test_database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

namespace dayfold::testing {
namespace fs = std::filesystem;

namespace {

// An unset variable gives "", and backend_available takes "" to mean PostgreSQL is not available.
std::string pg_base_url() {
  const char* url = std::getenv("DAYFOLD_TEST_PG_URL");
  return url ? url : "";
}

// Opens a separate connection for each statement and closes it before returning, on failure as
// well. Only PGRES_COMMAND_OK counts as success.
void pg_admin(const std::string& sql) {
  PGconn* conn = PQconnectdb(pg_base_url().c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    const std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("cannot reach the test PostgreSQL server: " + message);
  }
  PGresult* result = PQexec(conn, sql.c_str());
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  const std::string message = PQerrorMessage(conn);
  PQclear(result);
  PQfinish(conn);
  if (!ok) throw std::runtime_error(sql + ": " + message);
}

// Joins the pid, a counter shared across the process and a random part, so names differ across
// parallel test processes and within one. An example is "4242_3_17015". The result holds only
// digits and underscores, so the name works unquoted as an identifier.
std::string random_suffix() {
  static std::atomic<int> counter{0};
  std::random_device device;
  return std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" +
         std::to_string(device() % 100000);
}

}  // namespace

std::string backend_name(Backend backend) {
  return backend == Backend::sqlite ? "SQLite" : "PostgreSQL";
}

bool backend_available(Backend backend) {
  return backend == Backend::sqlite || !pg_base_url().empty();
}

// SQLite needs nothing created here, only a file path inside `folder`. Only PostgreSQL gets a real
// CREATE DATABASE.
TestDatabase::TestDatabase(Backend backend, const fs::path& folder) : backend_(backend) {
  if (backend == Backend::sqlite) {
    url_ = "sqlite:" + (folder / "test.sqlite3").string();
    return;
  }
  pg_name_ = "dayfold_test_" + random_suffix();
  pg_admin("CREATE DATABASE " + pg_name_);
  // Same server and user, other database name: replace the URL's path.
  const std::string base = pg_base_url();
  const auto query = base.find('?');
  const std::string head = base.substr(0, query);
  const std::string tail = query == std::string::npos ? "" : base.substr(query);
  // Searches only after "://", so the scheme's own slashes are not taken for the path. With no
  // path at all, the name is appended after the host.
  const auto slash = head.find('/', head.find("://") + 3);
  url_ = (slash == std::string::npos ? head : head.substr(0, slash)) + "/" + pg_name_ + tail;
}

// WITH (FORCE) ends sessions still attached, so the drop does not fail on leftovers. Errors are
// swallowed because a destructor must not throw.
TestDatabase::~TestDatabase() {
  if (pg_name_.empty()) return;
  try {
    pg_admin("DROP DATABASE IF EXISTS " + pg_name_ + " WITH (FORCE)");
  } catch (...) {
    // A leftover database of a throwaway server does no harm.
  }
}

// mkdtemp replaces the XXXXXX in the buffer with a unique name and creates the folder, which is
// why the string's own buffer is passed.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "dayfold-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Uses the error_code overload so that removal failures never throw out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Connects to the target database itself, so current_database() names it and pg_backend_pid()
// excludes this very connection.
void end_other_backends(const std::string& url) {
  PGconn* side = PQconnectdb(url.c_str());
  if (PQstatus(side) != CONNECTION_OK) {
    const std::string message = PQerrorMessage(side);
    PQfinish(side);
    throw std::runtime_error("cannot connect to end the backends: " + message);
  }
  // Gives the first cell of the first row, or "" when there is no row.
  const auto run = [&](const char* sql) {
    PGresult* r = PQexec(side, sql);
    const int rows = PQntuples(r);
    const std::string first = rows > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return first;
  };
  run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
      " WHERE datname = current_database() AND pid <> pg_backend_pid()");
  // Termination does not happen at once, so this polls up to 500 times 10 ms apart, about 5 s,
  // until no other backend is counted. If some remain after that, it returns without error.
  for (int i = 0; i < 500; ++i) {
    if (run("SELECT COUNT(*) FROM pg_stat_activity"
            " WHERE datname = current_database() AND pid <> pg_backend_pid()") == "0")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  PQfinish(side);
}

}  // namespace dayfold::testing
