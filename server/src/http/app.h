// The HTTP application: the account and sync API and the site's files behind one router, on
// the connection layer of http/server.h, with one log line per request and a clean stop.
// main.cpp owns flags and signals; tests build an App on a free loopback port, with a clock
// of their own when they need to move time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "api/accounts.h"
#include "api/sync.h"
#include "api/upkeep.h"
#include "clock.h"
#include "config.h"
#include "http/server.h"
#include "http/static_files.h"
#include "mail/mailer.h"
#include "store/database.h"

namespace dayfold {

class App {
 public:
  // Binds the listening socket first, so that a port in use leaves nothing behind; then
  // prepares the data folder, opens the database (applying migrations), starts the mail
  // queue and sets up the routes. Throws std::runtime_error (StoreFailure for the database)
  // with a readable sentence when something cannot be used. `tune`, when set, may change the
  // server's capacity before it is used (tests shorten its waits).
  explicit App(Config config, std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>(),
               const std::function<void(Capacity&)>& tune = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The port the App listens on (bound when it was made).
  int port() const { return port_; }
  // Serves until stop() is called, with the upkeep running beside the calls.
  void run();
  // Safe to call from any thread, also before run().
  void stop();

  // The address to open in a browser.
  std::string address() const;
  const Config& config() const { return config_; }
  const ConnectionLimits& connection_limits() const { return server_->limits(); }
  Database& database() { return *db_; }
  // The database pool's calls now (for tests that wait for a state of the server).
  WorkPool::Stats database_calls() const { return server_->database_calls(); }
  // Waits until every email queued so far has been delivered or written.
  void flush_mail() { mail_->flush(); }

 private:
  Config config_;
  std::shared_ptr<const Clock> clock_;
  SiteFolders site_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<MailQueue> mail_;
  std::unique_ptr<AccountsApi> accounts_;
  std::unique_ptr<SyncApi> sync_;
  std::unique_ptr<Upkeep> upkeep_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

}  // namespace dayfold
