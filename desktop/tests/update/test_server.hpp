// A local HTTPS server (cpp-httplib over OpenSSL) with the test's own certificate authority,
// listening on a free loopback port for the life of the object.
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/update/updater.hpp"
#include "test_support.hpp"

namespace dayfold::update::testing {

template <class ServerType>
class LocalServer {
 public:
  template <class... Args>
  explicit LocalServer(Args&&... args) : server_(std::forward<Args>(args)...) {
    server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing before the accept loop runs, so wait for it.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LocalServer() {
    server_.stop();
    thread_.join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  ServerType& operator*() { return server_; }
  ServerType* operator->() { return &server_; }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  ServerType server_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class HttpsServer : public LocalServer<httplib::SSLServer> {
 public:
  explicit HttpsServer(const TestCertificates& c)
      : LocalServer(c.server_cert.c_str(), c.server_key.c_str()) {}
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port()) + path;
  }
};

class PlainServer : public LocalServer<httplib::Server> {
 public:
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
};

// A release for the update tests: a ZIP package holding the program `dayfold` with the given
// contents, signed for version 1.2.0 by a fresh key; answers the package and the Base64 of its
// signature, as a feed carries it.
struct SignedRelease {
  MinisignKey key;
  std::string package;
  std::string signature;
};

inline SignedRelease make_signed_release(const ScratchDir& dir, const std::string& program) {
  SignedRelease release{make_minisign_key(dir, "release"), make_zip(dir, {{"dayfold", program}}),
                        {}};
  write_file(dir / "package.zip", release.package);
  release.signature =
      base64(minisign_sign(release.key, dir / "package.zip", "version:1.2.0", false));
  return release;
}

// Settings for a Linux program at version 1.1.1 that trusts `key` and the test's certificate
// authority; the caller sets the feed addresses.
inline UpdaterSettings updater_settings(const MinisignKey& key, const TestCertificates& certs) {
  UpdaterSettings s;
  s.pubkey = base64(key.public_text());
  s.running_version = "1.1.1";
  s.system = System::linux;
  s.http.ca_file = certs.ca_cert.string();
  return s;
}

}  // namespace dayfold::update::testing
