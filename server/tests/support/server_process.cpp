// A dayfold-server process for tests.
#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace dayfold::testing {
namespace fs = std::filesystem;

// Builds argv and envp completely in the parent and only then forks, so the child does no
// allocation before exec: it redirects output, runs `in_child` and calls execve. The caller gets
// the pid and must reap the process.
pid_t start_server(const std::vector<std::string>& args, const fs::path& log,
                   const std::string& binary, const std::function<void()>& in_child,
                   const std::vector<std::string>& env) {
  // An empty `binary` falls back to the DAYFOLD_SERVER_BINARY build definition. execve takes
  // argv[0] as a path and does no PATH search, so this must be a path.
  std::vector<std::string> command = {binary.empty() ? DAYFOLD_SERVER_BINARY : binary};
  command.insert(command.end(), args.begin(), args.end());
  // Prepared before fork: the child only calls what is safe after it.
  // Entries of `env` replace inherited ones of the same name.
  std::vector<std::string> variables = env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // Compares the names together with their '=', so "HOME=/tmp" in `env` replaces an inherited
    // "HOME=/root", while "HOMEDIR=x" is left alone.
    const auto named = [&](const std::string& v) {
      return entry.substr(0, entry.find('=') + 1) == v.substr(0, v.find('=') + 1);
    };
    if (std::none_of(env.begin(), env.end(), named)) variables.emplace_back(entry);
  }
  // These pointers point into `command` and `variables`, which stay unchanged until execve, so the
  // pointers remain valid in the child.
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The file is opened for appending, never truncated. The constructor therefore reads only what
    // follows the size the log had before this start.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // Runs after the redirect, so its output reaches the log. It runs before execve, so limits it
    // sets, as limit_descriptors does, carry over into the server.
    if (in_child) in_child();
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

// Sets the soft and hard limits to the same value, so the server cannot raise its own limit back
// above `descriptors`.
void limit_descriptors(std::uint64_t descriptors) {
  const rlimit limit{descriptors, descriptors};
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Polls waitpid without blocking every 20 ms. On timeout it sends SIGKILL and reaps the process,
// so no zombie remains either way. The returned int is the raw wait status, to be read with
// WIFEXITED and similar macros.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

// Listens on loopback port 0 so the OS chooses a free port. The port actually used is then found
// by reading the server's own log line.
ServerProcess::ServerProcess(const fs::path& data, const std::string& database, const fs::path& log,
                             const std::vector<std::string>& extra, const std::string& binary,
                             const std::function<void()>& in_child,
                             const std::vector<std::string>& env) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data", data.string()};
  if (!database.empty()) {
    args.push_back("--database");
    args.push_back(database);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = start_server(args, log, binary, in_child, env);
  // Wait for "listening on http://127.0.0.1:PORT/" (the log may hold earlier runs).
  const auto start_size = fs::exists(log) ? fs::file_size(log) : 0;
  // At most 600 rounds 20 ms apart, about 12 s, and stops as soon as a port is parsed.
  for (int i = 0; i < 600 && port_ == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(log);
    // Skips the bytes that were in the log before this start, so a "listening on" line from an
    // earlier run cannot supply a stale port.
    in.seekg(static_cast<std::streamoff>(start_size));
    std::stringstream text;
    text << in.rdbuf();
    std::smatch match;
    const std::string s = text.str();
    if (std::regex_search(s, match, std::regex("listening on http://127\\.0\\.0\\.1:([0-9]+)/")))
      port_ = std::stoi(match[1]);
    int status = 0;
    // The child has already been reaped here, so pid_ is cleared before throwing. The message
    // carries the log text of this run to show why the server ended.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("dayfold-server ended at start: " + s);
    }
  }
  if (port_ == 0) throw std::runtime_error("dayfold-server did not start");
}

ServerProcess::~ServerProcess() {
  end(SIGTERM);
}

// Returns at once when pid_ is not positive, so a second call, or a call after end_within, sends
// no signal. Otherwise it blocks with no time limit until the process exits.
void ServerProcess::end(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Unlike end, this gives up after `within`. wait_for_exit then kills the process, and nullopt
// tells the caller that the signal alone did not end it.
std::optional<int> ServerProcess::end_within(int signal, std::chrono::milliseconds within) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, signal);
  const auto status = wait_for_exit(pid_, within);
  pid_ = -1;
  return status;
}

// Makes a fresh client for the discovered port on each call, with a 60 s read timeout for slow
// answers.
httplib::Client ServerProcess::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  return c;
}

// Matches "Field:" including the colon, so "VmRSS" cannot match a longer name. For "VmRSS:   1234
// kB", stoll skips the spaces and stops before "kB", giving 1234. Returns -1 when the file or the
// line is missing, for example after the process is gone.
std::int64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// Polls the mail folder up to 500 times 20 ms apart, about 10 s. It returns the code of the first
// file, in directory order, that names the address and holds " is NNNNNN.".
std::string mailed_code(const fs::path& data, const std::string& email) {
  const std::regex code(" is ([0-9]{6})\\.");
  for (int i = 0; i < 500; ++i) {
    if (fs::is_directory(data / "mail")) {
      for (const auto& entry : fs::directory_iterator(data / "mail")) {
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        std::smatch m;
        if (text.find("To: " + email) != std::string::npos && std::regex_search(text, m, code))
          return m[1];
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("no code mailed to " + email);
}

}  // namespace dayfold::testing
