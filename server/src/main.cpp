// dayfold-server: flags, start, and a clean stop on SIGINT or SIGTERM (queued emails are
// delivered before the process ends).
// Signals are taken by one waiting thread (sigwait) so no handler runs async-unsafe code. It
// waits from the very start: a signal during start-up (opening the database, which may not
// answer) ends the process at once, as nothing has been served yet; a clean stop that has
// not ended kStopLimit after the signal is cut short, so that the process always ends soon.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "http/app.h"
#include "log_line.h"
#include "store/database.h"

namespace {

using namespace std::chrono_literals;

// From the signal to the end of the process at most, whatever the clean stop still waits for
// (a call's last answers, the upkeep's batch, emails to deliver).
constexpr auto kStopLimit = 4500ms;

// The stop signals' thread and what it shares with main: the app while it serves, whether a
// signal came, whether its stop() returned, whether the process is done.
class StopSignals {
 public:
  // Blocks the signals for every thread started after this, then waits for them.
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] { wait(); });
  }
  // Ends the threads, waking the waiting one when no signal came.
  ~StopSignals() {
    bool wake = false;
    {
      std::unique_lock lock(mutex_);
      finished_ = true;
      wake = !signalled_;
      changed_.notify_all();
    }
    if (wake) pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
    if (stopper_.joinable()) stopper_.join();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The app to stop from now on, once start-up has ended.
  void serve(dayfold::App& app) {
    std::lock_guard lock(mutex_);
    app_ = &app;
    started_ = true;
  }
  // The app is about to go: a stop() under way returns first, and a signal from now on only
  // bounds the time the rest of the stop may take.
  void release() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !stopping_; });
    app_ = nullptr;
  }

 private:
  void wait() {
    int signal = 0;
    sigwait(&set_, &signal);
    const auto limit = std::chrono::steady_clock::now() + kStopLimit;
    dayfold::App* app = nullptr;
    bool started = false;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;  // woken by the destructor
      signalled_ = true;
      app = app_;
      started = started_;
      stopping_ = app != nullptr;
    }
    dayfold::log_line("stopping (signal " + std::to_string(signal) + ")");
    if (!started) {
      // Still starting: nothing was served, and an unfinished schema step rolls back.
      dayfold::log_line("stopped during start-up");
      std::_Exit(0);
    }
    // The app stops on a thread of its own, so that nothing it waits for holds up the limit.
    if (app) {
      stopper_ = std::thread([this, app] {
        app->stop();
        std::lock_guard lock(mutex_);
        stopping_ = false;
        changed_.notify_all();
      });
    }
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, limit, [this] { return finished_; })) {
      dayfold::log_line("the clean stop did not end within 4.5 s; ending now");
      std::_Exit(1);
    }
  }

  sigset_t set_;
  std::mutex mutex_;
  std::condition_variable changed_;
  dayfold::App* app_ = nullptr;
  bool started_ = false;
  bool signalled_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
  std::thread stopper_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = dayfold::parse_flags(args);
  if (parsed.help) {
    std::fputs(dayfold::usage().c_str(), stdout);
    return 0;
  }
  if (!parsed.config) {
    dayfold::log_line("dayfold-server: " + parsed.error);
    std::fputs(dayfold::usage().c_str(), stderr);
    return 2;
  }

  // Before any other thread starts, so that every thread inherits the blocked signals.
  StopSignals signals;
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<dayfold::App> app;
  try {
    app = std::make_unique<dayfold::App>(*parsed.config);
  } catch (const dayfold::StoreFailure& failure) {
    dayfold::log_line(std::string("dayfold-server: cannot open the database, giving up: ") +
                      failure.what());
    return 1;
  } catch (const std::exception& e) {
    dayfold::log_line(std::string("dayfold-server: ") + e.what());
    return 1;
  }
  bool ok = false;
  try {
    signals.serve(*app);
    dayfold::log_line("database: " + app->database().description());
    dayfold::log_line(parsed.config->smtp_url.empty()
                          ? "mail: written as .eml files to " + parsed.config->data_dir + "/mail"
                          : "mail: sent by SMTP");
    dayfold::log_line(parsed.config->trusted_proxy.empty()
                          ? "clients: counted by their own address"
                          : "clients: counted by X-Forwarded-For from the proxy " +
                                parsed.config->trusted_proxy);
    const auto& limits = app->connection_limits();
    dayfold::log_line("connections: at most " + std::to_string(limits.total) + " at once, " +
                      std::to_string(limits.per_client) + " per client address (descriptor limit " +
                      std::to_string(limits.descriptors) + ", " + std::to_string(limits.reserve) +
                      " kept for the server)");
    dayfold::log_line("listening on " + app->address());
    app->run();
    ok = true;
  } catch (const std::exception& e) {
    dayfold::log_line(std::string("dayfold-server: ") + e.what());
  }
  signals.release();
  // The clean stop's last part: the upkeep's batch ends, queued emails are delivered.
  app.reset();
  return ok ? 0 : 1;
}
