// In-process test servers and the user's steps.
#include "support/test_server.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/raw_http.h"

namespace dayfold::testing {
namespace fs = std::filesystem;

// Gives "" when the header is absent, so a missing header and an empty one look the same.
std::string Reply::header(const std::string& name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? "" : found->second;
}

// Throws only when no HTTP answer came at all. Any status, including 4xx and 5xx, comes back as a
// Reply for the test to check.
Reply post_json(httplib::Client& client, const std::string& path, const std::string& body,
                const std::string& token, const httplib::Headers& extra) {
  httplib::Headers headers = extra;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  auto res = client.Post(path.c_str(), headers, body, "application/json");
  if (!res) throw std::runtime_error("no answer from the server for " + path);
  Reply reply;
  reply.status = res->status;
  reply.text = res->body;
  reply.headers = res->headers;
  // With exceptions off, bad JSON parses to a discarded value. That value is replaced with null so
  // tests can check body.is_null().
  reply.body = Json::parse(res->body, nullptr, false);
  if (reply.body.is_discarded()) reply.body = nullptr;
  return reply;
}

// dir_ is declared before db_, so the folder exists before TestDatabase puts its SQLite file
// there. The clock starts at the current wall time in milliseconds but moves only when the test
// moves it.
TestServer::TestServer(Backend backend, std::vector<std::string> extra_origins,
                       const std::function<void(Capacity&)>& tune,
                       const std::function<void(Config&)>& configure)
    : db_(backend, dir_.path()),
      clock_(std::make_shared<ManualClock>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count())) {
  // A minimal index.html gives web_dir a page to serve.
  fs::create_directories(dir_.path() / "web");
  std::ofstream(dir_.path() / "web" / "index.html") << "<!doctype html><title>Dayfold</title>";
  Config config;
  // Port 0 lets the OS choose; the real port is read from the App after it is constructed.
  config.port = 0;
  config.web_dir = (dir_.path() / "web").string();
  config.data_dir = (dir_.path() / "data").string();
  config.database = db_.url();
  for (auto& origin : extra_origins) config.allowed_origins.push_back(std::move(origin));
  // configure runs after every default is set, so it can override any of them, the database
  // included.
  if (configure) configure(config);
  app_ = std::make_unique<App>(config, clock_, tune);
  port_ = app_->port();
  // Serves on its own thread so the test thread can send requests; the destructor stops and joins
  // it.
  thread_ = std::thread([this] { app_->run(); });
}

// stop must come before join, or join would wait for a run that never ends. The App is reset in
// the body, so it is gone before the members db_ and dir_ are destroyed, in reverse order,
// dropping the database and folder.
TestServer::~TestServer() {
  app_->stop();
  thread_.join();
  app_.reset();
}

httplib::Client TestServer::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  return c;
}

// ordered_json keeps keys in the order the test wrote them, so the serialized body matches that
// order.
Reply TestServer::post(const std::string& path, const Json& body, const std::string& token) {
  return post_text(path, body.dump(), token);
}

Reply TestServer::post_text(const std::string& path, const std::string& body,
                            const std::string& token, const httplib::Headers& extra) {
  auto c = client();
  return post_json(c, path, body, token, extra);
}

// Sends the raw request through a Socket tied to `from`, so the server sees another client
// address. Of the headers, only Retry-After is copied into the reply.
Reply TestServer::post_from(const char* from, const std::string& path, const Json& body,
                            const std::string& token) {
  const std::string text = body.dump();
  Socket socket(port_, true, from);
  if (!socket.send_all(post_head(path, text.size(), token) + text))
    throw std::runtime_error("could not send " + path + " from " + from);
  const auto answer = socket.answer(std::chrono::seconds(60));
  if (!answer) throw std::runtime_error("no answer from the server for " + path);
  Reply reply;
  reply.status = answer->status;
  reply.text = answer->body;
  reply.body = Json::parse(answer->body, nullptr, false);
  if (reply.body.is_discarded()) reply.body = nullptr;
  const std::string retry = answer->header("Retry-After");
  if (!retry.empty()) reply.headers.emplace("Retry-After", retry);
  return reply;
}

// substr(7) drops the "sqlite:" prefix. BEGIN IMMEDIATE takes the write lock at once, so the
// server's writes wait or fail as busy until release.
WriteBlocker::WriteBlocker(const std::string& url, const std::string& pg_table) {
  if (url.starts_with("sqlite:")) {
    EXPECT_EQ(sqlite3_open(url.substr(7).c_str(), &sqlite_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(sqlite_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    return;
  }
  pg_ = PQconnectdb(url.c_str());
  EXPECT_EQ(PQstatus(pg_), CONNECTION_OK) << PQerrorMessage(pg_);
  // Both statements run in one call, in order. The lock holds until the transaction ends, which is
  // when release closes this connection.
  PGresult* result = PQexec(pg_, ("BEGIN; LOCK TABLE " + pg_table + " IN EXCLUSIVE MODE").c_str());
  EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(pg_);
  PQclear(result);
}

WriteBlocker::~WriteBlocker() {
  release();
}

// ROLLBACK ends the held transaction before the close. Both handles are nulled, so a second call
// from the destructor closes only null handles; sqlite3_close does nothing with null.
void WriteBlocker::release() {
  if (sqlite_) sqlite3_exec(sqlite_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(sqlite_);
  sqlite_ = nullptr;
  if (pg_) PQfinish(pg_);
  pg_ = nullptr;
}

// A missing folder gives an empty list. Files are sorted by path, so "oldest first" depends on the
// mail drop's file names sorting by time. A file with no matching To: line is skipped.
std::vector<std::pair<std::string, std::string>> read_mail_folder(const fs::path& folder) {
  std::vector<fs::path> files;
  if (fs::is_directory(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".eml") files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::pair<std::string, std::string>> mails;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::smatch to;
    const std::string content = text.str();
    // The pattern needs CRLF both before and after the line, so a To: header on the file's very
    // first line would not match.
    if (std::regex_search(content, to, std::regex("\r\nTo: ([^\r\n]+)\r\n")))
      mails.emplace_back(to[1], content);
  }
  return mails;
}

std::optional<std::string> code_in(const std::string& mail_text) {
  std::smatch match;
  // Example: "Your code is 123456." gives "123456"; only the first match counts.
  if (std::regex_search(mail_text, match, std::regex(" is ([0-9]{6})\\."))) return match[1].str();
  return std::nullopt;
}

// flush_mail comes first so that queued mail is on disk before reading. Every mail to the address
// overwrites the result, so the last one decides, and a last mail without a code gives nothing.
std::optional<std::string> TestServer::latest_code(const std::string& email) {
  app_->flush_mail();
  std::optional<std::string> code;
  for (const auto& [to, text] : read_mail_folder(dir_.path() / "data" / "mail")) {
    if (to == email) code = code_in(text);
  }
  return code;
}

// Flushes first, like latest_code, then counts the files whose To: line equals the address
// exactly.
int TestServer::mails_to(const std::string& email) {
  app_->flush_mail();
  int n = 0;
  for (const auto& [to, text] : read_mail_folder(dir_.path() / "data" / "mail")) n += to == email;
  return n;
}

// Each step throws with the server's raw text, so a broken sign-up fails the test with the cause.
std::string TestServer::sign_up(const std::string& email, const std::string& password) {
  const auto registered =
      post("/api/register", {{"name", "Test"}, {"email", email}, {"password", password}});
  if (registered.status != 200) throw std::runtime_error("register failed: " + registered.text);
  const auto code = latest_code(email);
  if (!code) throw std::runtime_error("no code was mailed to " + email);
  const auto verified =
      post("/api/verify", {{"email", email}, {"code", *code}, {"device", "Web · Linux"}});
  if (verified.status != 200) throw std::runtime_error("verify failed: " + verified.text);
  return verified.body["token"].get<std::string>();
}

// Both a 200 status and a "token" field are required; a 200 reply without a token still throws.
std::string TestServer::sign_in(const std::string& email, const std::string& password,
                                const std::string& device) {
  const auto reply =
      post("/api/login", {{"email", email}, {"password", password}, {"device", device}});
  if (reply.status != 200 || !reply.body.contains("token"))
    throw std::runtime_error("login failed: " + reply.text);
  return reply.body["token"].get<std::string>();
}

}  // namespace dayfold::testing
