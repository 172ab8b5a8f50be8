// One running copy per user: a Unix socket in the user's runtime folder, named after the
// application identifier, found or created under a lock file beside it. A second start hands
// its working folder and arguments to the first and ends with 0; both sides check that the
// peer runs as the same user.
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gtk_host.hpp"

namespace dayfold {
namespace {

constexpr size_t kMaxMessage = 256 * 1024;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

// Working folder, then each argument, every one ended by a NUL byte.
std::string hand_over_message() {
  std::string message = std::filesystem::current_path().string();
  message += '\0';
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string args{std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>()};
  // The first entry is the program itself, not an argument.
  const size_t first = args.find('\0');
  if (first != std::string::npos) message += args.substr(first + 1);
  return message;
}

class SingleInstance final : public Component {
 public:
  explicit SingleInstance(SecondInstanceHandler handler) : handler_(std::move(handler)) {}
  ~SingleInstance() override {
    if (watch_) g_source_remove(watch_);
    if (listener_ >= 0) {
      ::close(listener_);
      ::unlink(path_.c_str());
    }
  }

  std::string_view name() const override { return "single-instance"; }

  Status init(Host& host) override {
    host_ = &host;
    const auto folder = std::filesystem::path(g_get_user_runtime_dir());
    const std::string id(host.context().identifier);
    path_ = (folder / (id + ".sock")).string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) return Error{"the socket path is too long"};
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);

    // Finding the running copy and becoming it happen under one lock, so a copy that finds
    // a stale socket cannot remove the one that another copy has just bound.
    Fd lock(::open((folder / (id + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.fd < 0) return Error{std::strerror(errno)};
    while (::flock(lock.fd, LOCK_EX) != 0) {
      if (errno != EINTR) return Error{std::strerror(errno)};
    }

    Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.fd < 0) return Error{std::strerror(errno)};
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      if (!same_user(client.fd)) return Error{"the running copy belongs to another user"};
      ::close(lock.release());
      hand_over(client.fd);
      std::exit(0);
    }
    const int connect_error = errno;
    if (connect_error == ECONNREFUSED)
      ::unlink(path_.c_str());  // left by a copy that ended without removing it
    else if (connect_error != ENOENT)
      return Error{std::strerror(connect_error)};

    Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (server.fd < 0) return Error{std::strerror(errno)};
    const mode_t old_mask = ::umask(0077);
    const int bound = ::bind(server.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int bind_error = errno;
    ::umask(old_mask);
    if (bound != 0) return Error{std::strerror(bind_error)};
    if (::listen(server.fd, 8) != 0) return Error{std::strerror(errno)};
    listener_ = server.release();
    watch_ = g_unix_fd_add(listener_, G_IO_IN, &SingleInstance::on_accept, this);
    return Ok{};
  }

 private:
  // Sends the message and waits until the first copy has read it and closed the socket.
  static void hand_over(int fd) {
    const std::string message = hand_over_message();
    size_t sent = 0;
    while (sent < message.size()) {
      const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
  }

  static gboolean on_accept(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<SingleInstance*>(data);
    Fd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.fd < 0 || !same_user(peer.fd)) return G_SOURCE_CONTINUE;
    timeval timeout{2, 0};
    setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string message;
    char buffer[4096];
    while (message.size() < kMaxMessage) {
      const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      message.append(buffer, static_cast<size_t>(n));
    }
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = message.find('\0', start)) != std::string::npos; start = end + 1) {
      parts.push_back(message.substr(start, end - start));
    }
    if (parts.empty()) return G_SOURCE_CONTINUE;
    const std::string cwd = parts.front();
    parts.erase(parts.begin());
    self->handler_(*self->host_, parts, cwd);
    return G_SOURCE_CONTINUE;
  }

  SecondInstanceHandler handler_;
  Host* host_ = nullptr;
  std::string path_;
  int listener_ = -1;
  guint watch_ = 0;
};

}  // namespace

std::unique_ptr<Component> make_single_instance(SecondInstanceHandler handler) {
  return std::make_unique<SingleInstance>(std::move(handler));
}

}  // namespace dayfold
