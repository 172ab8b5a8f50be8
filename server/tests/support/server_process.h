// One real dayfold-server process on a free loopback port, its log appended to a file; ended
// with SIGTERM when it goes out of scope.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dayfold::testing {

class ServerProcess {
 public:
  // `database` empty: the default SQLite file under `data`. `extra` goes on the command line.
  // `binary` empty: this build's dayfold-server (benchmarks may name another build's).
  // `in_child`, when set, runs in the new process just before the server starts (to lower its
  // limits, say); it may use only async-signal-safe calls. `env`: "NAME=value" entries added to
  // the process's environment.
  ServerProcess(const std::filesystem::path& data, const std::string& database,
                const std::filesystem::path& log, const std::vector<std::string>& extra = {},
                const std::string& binary = "", const std::function<void()>& in_child = {},
                const std::vector<std::string>& env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Sends `signal` and waits for the process to end.
  void end(int signal);
  // Sends `signal` and waits `within` at most for the process to end: its wait status, or
  // nothing when it had to be killed.
  std::optional<int> end_within(int signal, std::chrono::milliseconds within);
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  httplib::Client client() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A figure of the process's /proc/PID/status in KiB ("VmRSS" its memory now, "VmHWM" its
// peak), or -1 when there is none.
std::int64_t status_kib(pid_t pid, const std::string& field);
// Starts dayfold-server (`binary`, else this build's) with `args`, its output appended to
// `log`, after `in_child` (as for ServerProcess) and with the "NAME=value" entries of `env` added
// to its environment; gives its process id.
pid_t start_server(const std::vector<std::string>& args, const std::filesystem::path& log,
                   const std::string& binary = "", const std::function<void()>& in_child = {},
                   const std::vector<std::string>& env = {});

// For `in_child`: the process's descriptor limit, soft and hard, set to `descriptors`.
void limit_descriptors(std::uint64_t descriptors);

// Waits `within` at most for the process to end: its wait status, or nothing when it was still
// running (it is killed then).
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds within);

// The code mailed to `email` as the server's mail drop under `data` wrote it, waiting up to 10 s
// for the mail; throws when none comes.
std::string mailed_code(const std::filesystem::path& data, const std::string& email);

}  // namespace dayfold::testing
