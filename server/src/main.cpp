// dayfold-server: flags, start, and a clean stop on SIGINT or SIGTERM (queued emails are
// delivered before the process ends).
// Signals are taken by one waiting thread (sigwait) so no handler runs async-unsafe code.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "http/app.h"
#include "log_line.h"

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

  // Block the stop signals before any thread starts, so every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    dayfold::App app(*parsed.config);
    app.bind();
    std::thread waiter([&app, stop_signals] {
      int signal = 0;
      sigwait(&stop_signals, &signal);
      dayfold::log_line("stopping (signal " + std::to_string(signal) + ")");
      app.stop();
    });
    dayfold::log_line("database: " + app.database().description());
    dayfold::log_line(parsed.config->smtp_url.empty()
                          ? "mail: written as .eml files to " + parsed.config->data_dir + "/mail"
                          : "mail: sent by SMTP");
    dayfold::log_line(parsed.config->trusted_proxy.empty()
                          ? "clients: counted by their own address"
                          : "clients: counted by X-Forwarded-For from the proxy " +
                                parsed.config->trusted_proxy);
    dayfold::log_line("listening on " + app.address());
    const bool ok = app.run();
    // Wake the waiter if the server ended on its own.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    dayfold::log_line(std::string("dayfold-server: ") + e.what());
    return 1;
  }
}
