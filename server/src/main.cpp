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

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = dayfold::parse_flags(args);
  if (parsed.help) {
    std::fputs(dayfold::usage().c_str(), stdout);
    return 0;
  }
  if (!parsed.config) {
    std::fprintf(stderr, "dayfold-server: %s\n%s", parsed.error.c_str(), dayfold::usage().c_str());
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
      std::fprintf(stderr, "stopping (signal %d)\n", signal);
      app.stop();
    });
    std::fprintf(stderr, "database: %s\n", app.database().description().c_str());
    if (parsed.config->smtp_url.empty()) {
      std::fprintf(stderr, "mail: written as .eml files to %s/mail\n",
                   parsed.config->data_dir.c_str());
    } else {
      std::fprintf(stderr, "mail: sent by SMTP\n");
    }
    if (parsed.config->trusted_proxy.empty()) {
      std::fprintf(stderr, "clients: counted by their own address\n");
    } else {
      std::fprintf(stderr, "clients: counted by X-Forwarded-For from the proxy %s\n",
                   parsed.config->trusted_proxy.c_str());
    }
    std::fprintf(stderr, "listening on %s\n", app.address().c_str());
    const bool ok = app.run();
    // Wake the waiter if the server ended on its own.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dayfold-server: %s\n", e.what());
    return 1;
  }
}
