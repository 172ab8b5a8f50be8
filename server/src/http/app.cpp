// The HTTP application: site routes, one log line per request, clean stop.
#include "http/app.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "api/credentials.h"
#include "api/errors.h"
#include "http/api_routes.h"
#include "http/respond.h"
#include "http/static_files.h"
#include "mail/mail_drop.h"
#include "mail/smtp.h"

#ifndef DAYFOLD_DEFAULT_WEB
#define DAYFOLD_DEFAULT_WEB "web"
#endif

namespace dayfold {
namespace fs = std::filesystem;

namespace {

fs::path prepare_web_root(const std::string& configured) {
  const fs::path dir = configured.empty() ? fs::path(DAYFOLD_DEFAULT_WEB) : fs::path(configured);
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(root)) {
    throw std::runtime_error("the web folder " + dir.string() + " does not exist");
  }
  return root;
}

void prepare_data_dir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    throw std::runtime_error("cannot create the data folder " + dir + ": " + ec.message());
  }
}

// The file's bytes, or nothing when it cannot be opened or read whole.
std::optional<std::string> read_whole_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return body;
}

void log_request(const httplib::Request& req, const httplib::Response& res) {
  // Paths only: query strings and bodies may carry personal data.
  std::fprintf(stderr, "%s %s %s %d %zu\n", req.remote_addr.c_str(), req.method.c_str(),
               req.path.c_str(), res.status, res.body.size());
}

}  // namespace

void register_static_routes(httplib::Server& server, const fs::path& web_root) {
  server.Get(R"(/.*)", [web_root](const httplib::Request& req, httplib::Response& res) {
    const auto file = resolve_static(web_root, req.path);
    auto body = file ? read_whole_file(*file) : std::nullopt;
    if (!body) {
      res.status = 404;
      res.set_content("Not found\n", "text/plain; charset=utf-8");
      return;
    }
    if (needs_revalidation(*file)) res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::move(*body), content_type_for(*file).c_str());
  });
}

namespace {

std::unique_ptr<Mailer> make_mailer(const Config& config, const Clock& clock) {
  if (!config.smtp_url.empty())
    return std::make_unique<SmtpMailer>(config.smtp_url, config.mail_from, clock);
  return std::make_unique<MailDrop>(fs::path(config.data_dir) / "mail", config.mail_from, clock);
}

size_t worker_threads() {
  return std::max(16u, 2 * std::thread::hardware_concurrency());
}

}  // namespace

App::App(Config config, std::shared_ptr<const Clock> clock)
    : config_(std::move(config)),
      clock_(std::move(clock)),
      web_root_(prepare_web_root(config_.web_dir)),
      server_(std::make_unique<httplib::Server>()) {
  prepare_data_dir(config_.data_dir);
  init_credentials();
  init_smtp();
  // Each worker thread holds at most one connection at a time.
  db_ = open_database(database_url(config_), worker_threads());
  mail_ = std::make_unique<MailQueue>(make_mailer(config_, *clock_));
  accounts_ = std::make_unique<AccountsApi>(*db_, *mail_, *clock_);
  sync_ = std::make_unique<SyncApi>(*db_);

  const size_t threads = worker_threads();
  // httplib takes ownership of the queue it is handed.
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_keep_alive_max_count(1000);
  // Small answers go out at once instead of waiting for the client's delayed ACK.
  server_->set_tcp_nodelay(true);
  server_->set_logger(log_request);
  server_->set_payload_max_length(kSyncBodyLimit);
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                    std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: %s (%s)\n", to_string(ServerError::internal).c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "error: %s\n", to_string(ServerError::internal).c_str());
    }
    send_error(res, 500, to_string(ServerError::internal));
  });
  register_api_routes(*server_, *accounts_, *sync_, config_.allowed_origins);
  register_static_routes(*server_, web_root_);
}

App::~App() {
  stop();
}

int App::bind() {
  port_ = config_.port == 0
              ? server_->bind_to_any_port(config_.host)
              : (server_->bind_to_port(config_.host, config_.port) ? config_.port : -1);
  if (port_ <= 0) {
    throw std::runtime_error("cannot listen on " + config_.host + ":" +
                             std::to_string(config_.port) + " (address in use or not available)");
  }
  return port_;
}

bool App::run() {
  return server_->listen_after_bind();
}

void App::stop() {
  if (server_) server_->stop();
}

std::string App::address() const {
  const bool v6 = config_.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + config_.host + "]" : config_.host;
  return "http://" + host + ":" + std::to_string(port_) + "/";
}

}  // namespace dayfold
