// The real dayfold-server binary: crash durability (SIGKILL while many clients sync, then a
// restart on the same data) and several processes sharing one database, on both back ends;
// a start whose database never answers, a stop that cannot end in time, and the number of
// PostgreSQL connections a process opens.
#include "support/server_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "support/process_test.h"
#include "support/test_server.h"

namespace dayfold::testing {
namespace {
namespace fs = std::filesystem;

// Any status but 200 throws with the path and the reply text, so callers can index the returned
// body, for example ["token"], without checking it first.
Json post(const ServerProcess& server, const std::string& path, const Json& body,
          const std::string& token = "") {
  auto c = server.client();
  const auto reply = post_json(c, path, body.dump(), token);
  if (reply.status != 200) throw std::runtime_error(path + " answered " + reply.text);
  return reply.body;
}

// Polls up to 500 times, 20 ms apart (about 10 s), and returns the code from the first message
// addressed to `email`.
std::string wait_for_code(const fs::path& mail, const std::string& email) {
  for (int i = 0; i < 500; ++i) {
    for (const auto& [to, text] : read_mail_folder(mail)) {
      if (to == email) return *code_in(text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("no code arrived for " + email);
}

// Register, read the mailed code from the data folder's "mail" subfolder, then verify. The
// password is the same one sign_in uses.
std::string sign_up(const ServerProcess& server, const fs::path& data, const std::string& email) {
  post(server, "/api/register", {{"name", "P"}, {"email", email}, {"password", "correct horse"}});
  const auto code = wait_for_code(data / "mail", email);
  return post(server, "/api/verify",
              {{"email", email}, {"code", code}, {"device", "test"}})["token"];
}

// Each call opens a new session with its own token, so repeated sign-ins give one account several
// devices.
std::string sign_in(const ServerProcess& server, const std::string& email) {
  return post(server, "/api/login",
              {{"email", email}, {"password", "correct horse"}, {"device", "test"}})["token"];
}

// Every entry shares one updatedAt, so only the id tells changes apart.
Json entry(const std::string& id) {
  return {{"store", "entries"},
          {"id", id},
          {"updatedAt", "2024-05-01T10:00:00.000Z"},
          {"deleted", false},
          {"data", {{"id", id}, {"amount", 100}}}};
}

// Every record id the account holds, read from cursor 0 by a fresh sign-in.
std::set<std::string> all_ids(const ServerProcess& server, const std::string& token) {
  std::set<std::string> ids;
  Json cursor = 0;
  // The cursor is kept as Json and sent back exactly as the server gave it, page after page, until
  // "more" is false.
  for (;;) {
    const auto reply =
        post(server, "/api/sync", {{"cursor", cursor}, {"changes", Json::array()}}, token);
    for (const auto& c : reply["changes"]) ids.insert(c["id"].get<std::string>());
    cursor = reply["cursor"];
    if (!reply["more"].get<bool>()) return ids;
  }
}

class ServerProcesses : public ProcessTest {};

TEST_P(ServerProcesses, EveryAnsweredChangeSurvivesAKillAndRestart) {
  // 8 clients each send batches of 40 fresh ids until the kill.
  constexpr int kClients = 8;
  // 150 answers of 40 changes each means at least 6000 answered ids, the bound asserted after the
  // kill.
  constexpr int kKillAfterAnswers = 150;
  std::set<std::string> answered;
  std::mutex answered_mutex;
  {
    ServerProcess server(data(), url_, log());
    sign_up(server, data(), "crash@example.com");
    std::vector<std::string> tokens;
    for (int i = 0; i < kClients; ++i) tokens.push_back(sign_in(server, "crash@example.com"));
    std::atomic<int> answers{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        auto c = server.client();
        for (int request = 0; !stop; ++request) {
          Json changes = Json::array();
          std::vector<std::string> ids;
          for (int k = 0; k < 40; ++k) {
            // Ids combine client, request and index, so no id is ever sent twice.
            ids.push_back("c" + std::to_string(i) + "-" + std::to_string(request) + "-" +
                          std::to_string(k));
            changes.push_back(entry(ids.back()));
          }
          auto res =
              c.Post("/api/sync", {{"Authorization", "Bearer " + tokens[static_cast<size_t>(i)]}},
                     Json{{"cursor", 0}, {"changes", changes}}.dump(), "application/json");
          if (!res) return;  // the server is gone
          // Ids count as answered only on a 200. Changes cut off by the kill may or may not
          // survive, and neither outcome fails the test.
          if (res->status == 200) {
            std::lock_guard lock(answered_mutex);
            answered.insert(ids.begin(), ids.end());
            ++answers;
          }
        }
      });
    }
    while (answers < kKillAfterAnswers) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The kill comes before `stop` is set, so requests in flight are cut without an answer rather
    // than finishing normally.
    server.end(SIGKILL);
    stop = true;
    for (auto& t : clients) t.join();
  }
  ASSERT_GE(answered.size(), static_cast<size_t>(kKillAfterAnswers * 40));
  // The same data folder and URL make the restarted process read exactly what the killed one left
  // behind.
  ServerProcess restarted(data(), url_, log());
  const auto kept = all_ids(restarted, sign_in(restarted, "crash@example.com"));
  size_t missing = 0;
  // Only answered ids missing from the restart count as lost. Extra ids the server kept without
  // answering are allowed.
  for (const auto& id : answered) missing += !kept.contains(id);
  EXPECT_EQ(missing, 0u) << "of " << answered.size() << " answered changes";
}

// Writers are spread over three processes by w % 3, and the reader rotates through them turn by
// turn. A cursor handed out past a change another process had not yet committed would skip that
// change for good.
TEST_P(ServerProcesses, SeveralProcessesOnOneDatabaseNeverLetACursorSkipAChange) {
  ServerProcess first(data(), url_, log());
  ServerProcess second(data(), url_, log());
  ServerProcess third(data(), url_, log());
  const ServerProcess* servers[] = {&first, &second, &third};
  sign_up(first, data(), "many@example.com");
  const std::string reader = sign_in(third, "many@example.com");
  constexpr int kWriters = 6;
  constexpr int kRounds = 20;
  std::vector<std::string> tokens;
  for (int w = 0; w < kWriters; ++w) tokens.push_back(sign_in(*servers[w % 3], "many@example.com"));

  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        Json changes = Json::array();
        for (int k = 0; k < 10; ++k)
          changes.push_back(
              entry("w" + std::to_string(w) + "-" + std::to_string(r) + "-" + std::to_string(k)));
        post(*servers[w % 3], "/api/sync", {{"cursor", 0}, {"changes", changes}},
             tokens[static_cast<size_t>(w)]);
      }
      ++done;
    });
  }
  std::set<std::string> seen;
  Json cursor = 0;
  for (int turn = 0;; ++turn) {
    // `finished` is sampled before the read. The loop ends only on a read that started after every
    // writer was done and reported nothing more, so it covers all writes.
    const bool finished = done == kWriters;
    const auto reply = post(*servers[turn % 3], "/api/sync",
                            {{"cursor", cursor}, {"changes", Json::array()}}, reader);
    for (const auto& c : reply["changes"]) seen.insert(c["id"].get<std::string>());
    cursor = reply["cursor"];
    if (finished && !reply["more"].get<bool>()) break;
  }
  for (auto& t : writers) t.join();
  // 6 writers × 20 rounds × 10 changes gives 1200 distinct ids.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kRounds * 10));
}

// A loopback port that takes connections (the kernel completes the handshake) and never
// answers on them: a database or a mail server that hangs.
class SilentListener {
 public:
  SilentListener() {
    // Port 0 lets the kernel pick a free loopback port, and getsockname reads the chosen one back.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    // sin_port is in network byte order.
    port_ = ntohs(address.sin_port);
  }
  // Copying is deleted so that only one object closes the descriptor.
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port nothing listens on (a closed listener's).
int closed_port() {
  // The destructor closes the listener on return, so connections to that port are then refused.
  SilentListener gone;
  return gone.port();
}

std::string postgres_on(int port) {
  // With SSL and GSS encryption disabled, libpq makes a single plain attempt per connection.
  return "postgresql://dayfold@127.0.0.1:" + std::to_string(port) +
         "/dayfold?sslmode=disable&gssencmode=disable";
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exited_with(const std::optional<int>& status, int code) {
  // False when no status came back (the process did not exit in time) or when the process ended by
  // a signal rather than exiting.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Against a hang only: each of these ends within seconds.
constexpr auto kLooseBound = std::chrono::seconds(30);

TEST(ServerStart, AStopSignalEndsAStartWhoseDatabaseNeverAnswers) {
  // Both stop signals must end a start that is stuck waiting on the database, with exit 0.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    TempDir dir;
    SilentListener database;
    const auto log = dir.path() / "server.log";
    const pid_t pid =
        start_server({"--listen", "127.0.0.1:0", "--data", (dir.path() / "data").string(),
                      "--database", postgres_on(database.port())},
                     log);
    // The second gives the server time to reach the database wait before the signal arrives.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::kill(pid, signal);
    const auto status = wait_for_exit(pid, kLooseBound);
    EXPECT_TRUE(exited_with(status, 0)) << "status " << status.value_or(-1) << "\n" << text_of(log);
    const auto text = text_of(log);
    // The stop notice and the start-up notice must appear on consecutive lines, in this order.
    EXPECT_NE(
        text.find("stopping (signal " + std::to_string(signal) + ")\nstopped during start-up"),
        std::string::npos)
        << text;
  }
}

TEST(ServerStart, AStartWhoseDatabaseCannotBeReachedGivesUpWithAClearMessage) {
  SilentListener silent;
  struct Case {
    int port;
    const char* why;
  };
  // A closed port refuses at once. The silent one accepts TCP but never answers, so only the
  // server's own connect deadline ends the start. Both must exit 1 with the database, host and
  // port in the log.
  const Case cases[] = {
      {closed_port(), "Connection refused"},
      {silent.port(), "the database did not accept the connection in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    const auto log = dir.path() / "server.log";
    const pid_t pid =
        start_server({"--listen", "127.0.0.1:0", "--data", (dir.path() / "data").string(),
                      "--database", postgres_on(c.port)},
                     log);
    const auto status = wait_for_exit(pid, kLooseBound);
    const auto text = text_of(log);
    EXPECT_TRUE(exited_with(status, 1)) << "status " << status.value_or(-1) << "\n" << text;
    EXPECT_NE(text.find("dayfold-server: cannot open the database, giving up: PostgreSQL database "
                        "dayfold on 127.0.0.1:" +
                        std::to_string(c.port) + ": "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
  }
}

TEST(ServerStop, AStopThatCannotEndInTimeIsCutShort) {
  // The clean stop delivers the queued mail first; a mail server that never answers holds it.
  TempDir dir;
  // The mail server accepts connections but never replies, so the registration mail can never be
  // delivered.
  SilentListener smtp;
  const auto log = dir.path() / "server.log";
  ServerProcess server(dir.path() / "data", "", log,
                       {"--smtp-url", "smtp://127.0.0.1:" + std::to_string(smtp.port()),
                        "--mail-from", "Dayfold <no-reply@example.com>"});
  auto client = server.client();
  const auto registered = post_json(
      client, "/api/register",
      Json{{"name", "M"}, {"email", "held@example.com"}, {"password", "password1"}}.dump());
  ASSERT_EQ(registered.status, 200) << registered.text;
  // A short pause lets the registration mail reach the send queue before the stop is asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Exit 1 and the notice show the stop was cut off at its 4.5 s limit rather than hanging.
  const auto status = server.end_within(SIGTERM, kLooseBound);
  const auto text = text_of(log);
  EXPECT_TRUE(exited_with(status, 1)) << "status " << status.value_or(-1) << "\n" << text;
  EXPECT_NE(text.find("the clean stop did not end within 4.5 s; ending now"), std::string::npos)
      << text;
}

TEST(ServerConnections, APostgresProcessOpensNoMoreConnectionsThanItsFlagAllows) {
  if (!backend_available(Backend::postgres)) GTEST_SKIP() << kNoPostgres;
  TempDir dir;
  TestDatabase db(Backend::postgres, dir.path());
  const auto data = dir.path() / "data";
  // Twelve devices (3 accounts × 4 sign-ins) each sync 10 rounds of 50 changes against a limit of
  // 2 connections.
  ServerProcess server(data, db.url(), dir.path() / "server.log", {"--database-connections", "2"});
  // Three accounts with four devices each: twelve syncs at once, more than two connections
  // serve; the others wait for one.
  std::vector<std::string> tokens;
  for (int a = 0; a < 3; ++a) {
    const std::string email = "pool" + std::to_string(a) + "@example.com";
    sign_up(server, data, email);
    for (int d = 0; d < 4; ++d) tokens.push_back(sign_in(server, email));
  }
  std::atomic<bool> done{false};
  // Only the counter thread writes `most`, and it is read only after counter.join(), which makes
  // the write visible.
  int most = 0;
  std::thread counter([&] {
    PGconn* side = PQconnectdb(db.url().c_str());
    while (!done) {
      // Counts this database's backends, leaving out the side connection itself.
      PGresult* r =
          PQexec(side,
                 "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database()"
                 " AND pid <> pg_backend_pid()");
      if (PQresultStatus(r) == PGRES_TUPLES_OK)
        most = std::max(most, std::atoi(PQgetvalue(r, 0, 0)));
      PQclear(r);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    PQfinish(side);
  });
  std::vector<std::thread> devices;
  std::atomic<int> answered{0};
  for (size_t d = 0; d < tokens.size(); ++d) {
    devices.emplace_back([&, d] {
      for (int round = 0; round < 10; ++round) {
        Json changes = Json::array();
        for (int k = 0; k < 50; ++k)
          changes.push_back(entry("d" + std::to_string(d) + "-" + std::to_string(round) + "-" +
                                  std::to_string(k)));
        post(server, "/api/sync", {{"cursor", 0}, {"changes", changes}}, tokens[d]);
        ++answered;
      }
    });
  }
  for (auto& d : devices) d.join();
  done = true;
  counter.join();
  // Every sync must still get an answer, even when it had to wait for a free connection.
  EXPECT_EQ(answered, static_cast<int>(tokens.size()) * 10) << "every sync waited its turn";
  EXPECT_GE(most, 1);
  // The lower bound shows the sampler saw the process connected. The upper bound is 2 for calls
  // plus 1 for upkeep.
  EXPECT_LE(most, 3) << "two for the calls and the upkeep's own";
}

// Each ServerProcesses test runs once on SQLite and once on PostgreSQL, named by
// backend_test_name.
INSTANTIATE_TEST_SUITE_P(Backends, ServerProcesses,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_test_name);

}  // namespace
}  // namespace dayfold::testing
