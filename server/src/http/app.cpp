// The HTTP application: the routes of the API and the site behind one router, clean stop.
#include "http/app.h"

#include <stdexcept>
#include <system_error>
#include <thread>

#include "api/credentials.h"
#include "http/api_routes.h"
#include "http/respond.h"
#include "mail/mail_drop.h"
#include "mail/smtp.h"

#ifndef DAYFOLD_DEFAULT_WEB
#define DAYFOLD_DEFAULT_WEB "web"
#endif

namespace dayfold {
namespace fs = std::filesystem;

namespace {

// Canonicalizing resolves the configured or built-in folder to a real absolute path and fails when
// it does not exist; a path that names a file rather than a folder is refused as well.
fs::path prepare_web_root(const std::string& configured) {
  const fs::path dir = configured.empty() ? fs::path(DAYFOLD_DEFAULT_WEB) : fs::path(configured);
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(root)) {
    throw std::runtime_error("the web folder " + dir.string() + " does not exist");
  }
  return root;
}

// Creates the folder when it is missing; gives its canonical path.
fs::path prepare_folder(const fs::path& dir, const std::string& what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Canonicalizing only when creation succeeded keeps the creation error in `ec` for the message.
  fs::path real = ec ? fs::path() : fs::canonical(dir, ec);
  if (ec || !fs::is_directory(real)) {
    throw std::runtime_error("cannot create the " + what + " " + dir.string() + ": " +
                             (ec ? ec.message() : "not a folder"));
  }
  return real;
}

// With no releases folder configured, releases live in "releases" under the data folder.
fs::path releases_dir(const Config& config) {
  return config.releases_dir.empty() ? fs::path(config.data_dir) / "releases"
                                     : fs::path(config.releases_dir);
}

// Mail goes out over SMTP when a URL is configured; otherwise each message is written into "mail"
// under the data folder.
std::unique_ptr<Mailer> make_mailer(const Config& config, const Clock& clock) {
  if (!config.smtp_url.empty())
    return std::make_unique<SmtpMailer>(config.smtp_url, config.mail_from, clock);
  return std::make_unique<MailDrop>(fs::path(config.data_dir) / "mail", config.mail_from, clock);
}

}  // namespace

App::App(Config config, std::shared_ptr<const Clock> clock,
         const std::function<void(Capacity&)>& tune)
    : config_(std::move(config)), clock_(std::move(clock)) {
  // Before anything is created on disk: a server that cannot listen leaves nothing behind.
  Listener listener(config_.host, config_.port);
  // The port is read back from the bound listener rather than taken from the config.
  port_ = listener.port();
  site_.web = prepare_web_root(config_.web_dir);
  prepare_folder(config_.data_dir, "data folder");
  site_.releases = prepare_folder(releases_dir(config_), "releases folder");
  init_credentials();
  init_smtp();
  Capacity capacity = capacity_for(std::thread::hardware_concurrency());
  // The flag is in MiB: for example, 256 gives 268,435,456 bytes, and the per-client share is then
  // max(64 MiB, 16 MiB) = 64 MiB.
  capacity.body_memory = config_.body_memory_mib * 1024 * 1024;
  capacity.body_memory_per_client = body_share_for(capacity.body_memory);
  // Zero keeps the count derived from the cores.
  if (config_.database_connections) capacity.database_connections = config_.database_connections;
  capacity.connections_per_client = config_.max_connections_per_client;
  capacity.trusted_proxy = config_.trusted_proxy;
  // Tuning runs after the config is applied and before the database opens, so a tuned connection
  // count is the one the database gets.
  if (tune) tune(capacity);
  db_ = open_database(database_url(config_), capacity.database_connections);
  mail_ = std::make_unique<MailQueue>(make_mailer(config_, *clock_), *clock_);
  accounts_ = std::make_unique<AccountsApi>(*db_, *mail_, *clock_);
  sync_ = std::make_unique<SyncApi>(*db_);
  upkeep_ = std::make_unique<Upkeep>(*db_, *clock_);

  Router api = api_router(*accounts_, *sync_, config_.allowed_origins, config_.trusted_proxy);
  // Paths under /api go to the API router; every other path is served from the site folders copied
  // into the lambda.
  Router route = [api = std::move(api), site = site_](const Request& req) {
    return is_api_path(req.path) ? api(req) : site_route(site, req);
  };
  server_ = std::make_unique<HttpServer>(
      ServerHooks{std::move(route), failure_response, refusal_response}, capacity,
      std::move(listener));
}

App::~App() {
  stop();
  // The connections end before the APIs and the database they call.
  server_.reset();
}

void App::run() {
  // The upkeep runs only while the server serves; it is stopped once run() returns after stop().
  upkeep_->start();
  server_->run();
  upkeep_->stop();
}

void App::stop() {
  if (upkeep_) upkeep_->stop();
  if (server_) server_->stop();
}

std::string App::address() const {
  const bool v6 = config_.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + config_.host + "]" : config_.host;
  return "http://" + host + ":" + std::to_string(port_) + "/";
}

}  // namespace dayfold
