// A listening TCP socket through the system calls, so that it needs no event loop yet.
#include "http/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace dayfold {

Listener::Listener(const std::string& host, int port) {
  const std::string where = host + ":" + std::to_string(port);
  boost::system::error_code ec;
  // The error_code form rejects host names instead of throwing, and no name lookup is done.
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) throw std::runtime_error("cannot listen on " + where + " (not an IP address)");
  const boost::asio::ip::tcp::endpoint endpoint{address, static_cast<unsigned short>(port)};
  ipv6_ = address.is_v6();
  // A throwing constructor runs no destructor, so the half-made socket is closed here before the
  // exception leaves.
  const auto fail = [&](int error) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("cannot listen on " + where + " (" +
                             std::error_code(error, std::generic_category()).message() + ")");
  };
  // SOCK_CLOEXEC keeps the socket from being inherited by programs started later.
  fd_ = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail(errno);
  const int on = 1;
  // SO_REUSEADDR lets a restarted server bind while the last run's connections are still in
  // TIME_WAIT.
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail(errno);
  if (::bind(fd_, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) fail(errno);
  // The system's largest queue, so that a burst of new connections waits instead of being reset.
  if (::listen(fd_, SOMAXCONN) != 0) fail(errno);
  // The port is read back from the socket, because port 0 asks the system to pick a free one.
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) fail(errno);
  port_ = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left at -1, so only one of the two objects closes the socket.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), ipv6_(other.ipv6_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    ipv6_ = other.ipv6_;
  }
  return *this;
}

// The caller now owns the descriptor. Afterwards fd_ is -1, so the destructor leaves it open.
int Listener::release() {
  return std::exchange(fd_, -1);
}

}  // namespace dayfold
