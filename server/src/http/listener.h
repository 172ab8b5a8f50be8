// The server's listening socket, bound on its own before anything else is set up: a server
// whose port is taken gives up before it creates its data folder, database or mail folder.
#pragma once

#include <string>

namespace dayfold {

class Listener {
 public:
  // Binds `host` (an IP address) and `port` (0: a free one) and listens. Throws
  // std::runtime_error with a sentence ("cannot listen on 127.0.0.1:8080 (Address already in
  // use)").
  Listener(const std::string& host, int port);
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  bool ipv6() const { return ipv6_; }
  // Hands the socket over to its new owner; this object no longer closes it.
  int release();

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ipv6_ = false;
};

}  // namespace dayfold
