// A fresh database for one test, on either back end: a SQLite file in a temporary folder, or
// a new PostgreSQL database on the server named by DAYFOLD_TEST_PG_URL (dropped afterwards).
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

namespace dayfold::testing {

enum class Backend { sqlite, postgres };

std::string backend_name(Backend backend);
// Lets test names and failure messages show "SQLite" or "PostgreSQL".
inline void PrintTo(Backend backend, std::ostream* out) {
  *out << backend_name(backend);
}

// The sentence a skipped PostgreSQL test prints.
inline constexpr const char* kNoPostgres =
    "PostgreSQL tests need DAYFOLD_TEST_PG_URL; run them through scripts/with-postgres";

// True when the back end can run here (PostgreSQL needs DAYFOLD_TEST_PG_URL).
bool backend_available(Backend backend);

// Ends every other backend of the PostgreSQL database at `url`, as a restart does, and waits
// until they are gone, so that each closed connection's last message and end of stream wait on
// its socket. Throws std::runtime_error when it cannot connect.
void end_other_backends(const std::string& url);

class TestDatabase {
 public:
  // `folder` holds the SQLite file; it must exist.
  TestDatabase(Backend backend, const std::filesystem::path& folder);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // The value for --database / Config::database.
  const std::string& url() const { return url_; }
  Backend backend() const { return backend_; }

 private:
  Backend backend_;
  std::string url_;
  std::string pg_name_;
};

// A temporary folder removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace dayfold::testing
