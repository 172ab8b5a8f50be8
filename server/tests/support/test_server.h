// An App on a free loopback port with a clock the test moves, over a fresh database, plus
// the steps of a real user: post JSON, read the code from the mail-drop, sign up, sign in;
// and another program that holds the database's writes.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "clock.h"
#include "http/app.h"
#include "support/test_database.h"

namespace dayfold::testing {

using Json = nlohmann::ordered_json;

// Names the instances of a test suite run over both back ends.
inline std::string backend_test_name(const ::testing::TestParamInfo<Backend>& param) {
  return backend_name(param.param);
}

struct Reply {
  int status = 0;
  Json body;         // parsed answer (null when not JSON)
  std::string text;  // the raw answer
  httplib::Headers headers;
  std::string header(const std::string& name) const;
};

// Posts `body` as JSON to `base` + path (an /api/ path), with a bearer token when given.
Reply post_json(httplib::Client& client, const std::string& path, const std::string& body,
                const std::string& token = "", const httplib::Headers& extra = {});

class TestServer {
 public:
  // `tune`, when set, changes the server's capacity (shorter waits, say) before it starts;
  // `configure` its flags (a listening address, a trusted proxy).
  explicit TestServer(Backend backend, std::vector<std::string> extra_origins = {},
                      const std::function<void(Capacity&)>& tune = {},
                      const std::function<void(Config&)>& configure = {});
  ~TestServer();

  Reply post(const std::string& path, const Json& body, const std::string& token = "");
  Reply post_text(const std::string& path, const std::string& body, const std::string& token = "",
                  const httplib::Headers& extra = {});
  // Posts from another loopback address `from` (127.0.0.2, say): another client to the server.
  Reply post_from(const char* from, const std::string& path, const Json& body,
                  const std::string& token = "");

  // The newest code mailed to `email` (read from the .eml files as a user reads the mail),
  // or nothing when none was sent.
  std::optional<std::string> latest_code(const std::string& email);
  int mails_to(const std::string& email);

  // Registers, confirms with the mailed code, and gives the token.
  std::string sign_up(const std::string& email, const std::string& password = "correct horse");
  std::string sign_in(const std::string& email, const std::string& password = "correct horse",
                      const std::string& device = "Web · Linux");

  ManualClock& clock() { return *clock_; }
  App& app() { return *app_; }
  int port() const { return port_; }
  const std::filesystem::path& data() const { return dir_.path(); }
  // The database the server uses (--database form).
  const std::string& database_url() const { return db_.url(); }
  httplib::Client client() const;

 private:
  TempDir dir_;
  TestDatabase db_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<App> app_;
  std::thread thread_;
  int port_ = 0;
};

// Another program holding the database's writes: on SQLite a second connection inside
// BEGIN IMMEDIATE, on PostgreSQL a session holding `pg_table` in EXCLUSIVE mode (reads go on,
// writes to that table wait). Released by release() or at the end of the scope.
class WriteBlocker {
 public:
  // `url` in --database form.
  explicit WriteBlocker(const std::string& url, const std::string& pg_table = "records");
  ~WriteBlocker();
  WriteBlocker(const WriteBlocker&) = delete;
  WriteBlocker& operator=(const WriteBlocker&) = delete;
  void release();

 private:
  sqlite3* sqlite_ = nullptr;
  PGconn* pg_ = nullptr;
};

// The email and text of every .eml file in a mail folder, oldest first.
std::vector<std::pair<std::string, std::string>> read_mail_folder(
    const std::filesystem::path& folder);
// The 6-digit code in a mail's text ("... is 123456."), or nothing.
std::optional<std::string> code_in(const std::string& mail_text);

}  // namespace dayfold::testing
