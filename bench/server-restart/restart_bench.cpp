// PostgreSQL going away under dayfold-server, as an operator meets it: a real restart
// (pg_ctl restart) while the server's pool holds many connections, then every user syncs at
// once and then one after another; a start-up while PostgreSQL does not answer (its postmaster
// stopped with SIGSTOP), ended by SIGTERM 3 s in, and left to itself; and a start-up while
// PostgreSQL is shut down. Printed: the statuses of the syncs, the time each start-up took to
// end. Goals: every sync 200; SIGTERM ends the process within 5 s.
//   usage: dayfold-restart-bench [--server PATH]
//   (needs DAYFOLD_TEST_PG_URL and the right to run pg_ctl: run it through run.sh)
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server_client.h"
#include "support/test_database.h"

namespace {
using namespace bench;

constexpr int kUsers = 32;

std::string run_sql(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    const std::string message = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error(message);
  }
  PGresult* r = PQexec(c, sql.c_str());
  const std::string first = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  PQfinish(c);
  return first;
}

// The throwaway server of scripts/with-postgres: its data folder (asked as its superuser) and
// pg_ctl, run as the postgres user when this runs as root (PostgreSQL refuses root).
class Postgres {
 public:
  explicit Postgres(const std::string& url) {
    const auto at = url.find('@');
    const auto slash = url.find('/', at);
    const std::string admin = "postgres://postgres" + url.substr(at, slash - at) + "/postgres";
    data_ = run_sql(admin, "SHOW data_directory");
    const char* bin = std::getenv("PGBIN");
    pg_ctl_ = std::string(bin ? bin : "/usr/lib/postgresql/15/bin") + "/pg_ctl";
  }
  void pg_ctl(const std::string& what) const {
    const std::string as = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
    const std::string command =
        as + pg_ctl_ + " -D '" + data_ + "' -w -t 60 -m fast " + what + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error(command + " failed");
  }
  // The postmaster's process id.
  pid_t postmaster() const {
    std::ifstream in(data_ + "/postmaster.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

 private:
  std::string data_;
  std::string pg_ctl_;
};

// One user's sync of one new entry on a connection of its own: the status.
int sync_one(int port, const std::string& id, const std::string& token) {
  auto c = client_for(port);
  return post(c, "/api/sync", sync_body({id}), token).status;
}

// Every user's sync at once, their statuses counted in `statuses`.
void syncs_at_once(int port, const std::vector<std::string>& tokens, const std::string& round,
                   Statuses& statuses) {
  std::vector<std::thread> users;
  for (size_t i = 0; i < tokens.size(); ++i) {
    users.emplace_back(
        [&, i] { statuses.add(sync_one(port, round + std::to_string(i), tokens[i])); });
  }
  for (auto& u : users) u.join();
}

// A start-up against `url`: SIGTERM `signal_after_s` in (never when negative); gives the
// seconds until the process ended, and what ended it.
std::string start_up(const std::string& binary, const fs::path& dir, const std::string& url,
                     double signal_after_s, double& took) {
  const auto log = dir / "start.log";
  const auto start = Clock::now();
  const pid_t pid = dayfold::testing::start_server(
      {"--listen", "127.0.0.1:0", "--data", (dir / "start-data").string(), "--database", url}, log,
      binary);
  std::optional<int> status;
  if (signal_after_s >= 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(signal_after_s));
    ::kill(pid, SIGTERM);
  }
  status = dayfold::testing::wait_for_exit(pid, std::chrono::seconds(40));
  took = seconds_since(start) - std::max(0.0, signal_after_s);
  if (!status) return "still running after 40 s (killed)";
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  return "ended by signal " + std::to_string(WTERMSIG(*status));
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--server") binary = fs::absolute(argv[i + 1]).string();
  }
  std::signal(SIGPIPE, SIG_IGN);
  if (!dayfold::testing::backend_available(Backend::postgres)) {
    std::fprintf(stderr,
                 "dayfold-restart-bench: needs DAYFOLD_TEST_PG_URL (run it through run.sh)\n");
    return 1;
  }
  const fs::path top =
      fs::temp_directory_path() / ("dayfold-restart-" + std::to_string(::getpid()));
  fs::create_directories(top / "data");
  std::printf("dayfold-server and PostgreSQL going away; server %s\n",
              binary.empty() ? "of this build" : binary.c_str());
  int exit_status = 0;
  try {
    dayfold::testing::TestDatabase db(Backend::postgres, top);
    const Postgres postgres(db.url());
    {
      Server server(top, db.url(), {}, binary);
      std::vector<std::string> tokens;
      for (int i = 0; i < kUsers; ++i)
        tokens.push_back(server.sign_up("u" + std::to_string(i) + "@example.com"));
      Statuses warm, after;
      syncs_at_once(server.port(), tokens, "warm", warm);
      std::printf("\n  %d users sync at once: %s\n", kUsers, warm.text().c_str());
      const auto start = Clock::now();
      postgres.pg_ctl("restart");
      std::printf("  pg_ctl restart -m fast: %.1f s\n", seconds_since(start));
      syncs_at_once(server.port(), tokens, "after", after);
      std::printf("  right after, %d users sync at once: %s\n", kUsers, after.text().c_str());
      Statuses one_by_one;
      for (size_t i = 0; i < tokens.size(); ++i)
        one_by_one.add(sync_one(server.port(), "next" + std::to_string(i), tokens[i]));
      std::printf("  then one after another: %s\n", one_by_one.text().c_str());
      std::printf("  goal: every sync right after the restart 200: %s\n",
                  after.all_200() && one_by_one.all_200() ? "met" : "MISSED");
    }

    double took = 0;
    const pid_t postmaster = postgres.postmaster();
    ::kill(postmaster, SIGSTOP);
    std::string how = start_up(binary, top, db.url(), 3, took);
    std::printf(
        "\n  PostgreSQL not answering (postmaster stopped), SIGTERM 3 s into start-up:\n"
        "    ended %.1f s after the signal (%s); goal within 5 s: %s\n",
        took, how.c_str(), how.find("exit") == 0 && took <= 5 ? "met" : "MISSED");
    how = start_up(binary, top, db.url(), -1, took);
    std::printf("  the same without a signal: ended %.1f s after start (%s)\n", took, how.c_str());
    ::kill(postmaster, SIGCONT);

    postgres.pg_ctl("stop");
    how = start_up(binary, top, db.url(), -1, took);
    std::printf("  PostgreSQL shut down: the start-up ended %.1f s after start (%s)\n", took,
                how.c_str());
    const auto log = top / "start.log";
    std::ifstream in(log);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    std::printf("    its last log line: %s\n", last.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dayfold-restart-bench: %s\n", e.what());
    exit_status = 1;
  }
  fs::remove_all(top);
  return exit_status;
}
