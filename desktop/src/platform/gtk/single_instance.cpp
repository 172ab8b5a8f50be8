// One running copy per user: a Unix socket in the user's runtime folder, named after the
// application identifier, found or created under a lock file beside it. When that folder is
// missing or too deep for a socket address, a private folder under the temporary folder takes
// its place. A second start hands its working folder and arguments to the first and ends with
// 0; both sides check that the peer runs as the same user. The first copy reads the message
// as it arrives, from the event loop, so a peer that sends nothing never holds up the window.
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "gtk_host.hpp"

namespace dayfold {
namespace {

constexpr size_t kMaxMessage = 256 * 1024;
// A second start sends its message at once; a peer still silent after this is dropped.
constexpr guint kMessageTimeoutMs = 10000;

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

// Working folder, then each argument, every one ended by a NUL byte. A working folder that
// cannot be named (deleted, or no longer reachable) is sent as the empty text: the first copy
// uses none of it, and the second start must still reach it.
std::string hand_over_message() {
  std::error_code ec;
  std::string message = std::filesystem::current_path(ec).string();
  if (ec) message.clear();
  message += '\0';
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string args{std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>()};
  // The first entry is the program itself, not an argument.
  const size_t first = args.find('\0');
  if (first != std::string::npos) message += args.substr(first + 1);
  return message;
}

// A folder where this user alone may create the socket and its lock: an existing directory
// that is no symbolic link, owned by the user and writable.
bool usable_folder(const std::string& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// A private folder "<parent>/<id>-<uid>", created with mode 0700 when missing; refused when
// it exists but is not the user's own or others may write into it.
std::optional<std::string> private_folder(const std::string& parent, const std::string& id) {
  if (parent.empty()) return std::nullopt;
  const std::string folder =
      (std::filesystem::path(parent) / (id + "-" + std::to_string(::getuid()))).string();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || (st.st_mode & 077) != 0) return std::nullopt;
  if (!usable_folder(folder)) return std::nullopt;
  return folder;
}

// The folder for the socket and its lock: the runtime folder, else a private folder in the
// temporary folder, else one in /tmp; the first where the socket's address fits. Every copy
// started with the same environment picks the same folder.
Result<std::string> instance_folder(const std::string& id) {
  const std::string socket_name = id + ".sock";
  auto fits = [&](const std::string& folder) {
    return (std::filesystem::path(folder) / socket_name).string().size() <
           sizeof(sockaddr_un::sun_path);
  };
  if (const char* runtime = g_get_user_runtime_dir();
      runtime && fits(runtime) && usable_folder(runtime)) {
    return std::string(runtime);
  }
  for (const std::string& parent : {std::string(g_get_tmp_dir()), std::string("/tmp")}) {
    // Checked before creating anything, so no folder is left where the address cannot fit.
    if (!fits((std::filesystem::path(parent) / (id + "-" + std::to_string(::getuid()))).string())) {
      continue;
    }
    if (auto folder = private_folder(parent, id)) return *folder;
  }
  return Error{
      "no folder for the single-instance socket: the runtime folder is missing or "
      "too deep, and no private folder could be made in the temporary folder"};
}

class SingleInstance final : public Component {
 public:
  explicit SingleInstance(SecondInstanceHandler handler) : handler_(std::move(handler)) {}
  ~SingleInstance() override {
    while (!peers_.empty()) drop(peers_.begin()->first);
    if (watch_) g_source_remove(watch_);
    if (listener_ >= 0) {
      ::close(listener_);
      ::unlink(path_.c_str());
    }
  }

  std::string_view name() const override { return "single-instance"; }

  Status init(Host& host) override {
    host_ = &host;
    const std::string id(host.context().identifier);
    auto chosen = instance_folder(id);
    if (!chosen) return chosen.error();
    const std::filesystem::path folder = chosen.value();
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

  // A second start connects: its message is read as it arrives, without blocking the loop.
  static gboolean on_accept(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<SingleInstance*>(data);
    Fd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (peer.fd < 0 || !same_user(peer.fd)) return G_SOURCE_CONTINUE;
    Peer& p = self->peers_[peer.fd];
    p.self = self;
    p.fd = peer.release();
    p.read_watch = g_unix_fd_add(p.fd, G_IO_IN, &SingleInstance::on_readable, &p);
    p.timeout = g_timeout_add(kMessageTimeoutMs, &SingleInstance::on_timeout, &p);
    return G_SOURCE_CONTINUE;
  }

  struct Peer {
    SingleInstance* self = nullptr;
    int fd = -1;
    guint read_watch = 0;
    guint timeout = 0;
    std::string message;
  };

  static gboolean on_readable(gint fd, GIOCondition, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    SingleInstance* self = peer->self;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        peer->message.append(buffer, static_cast<size_t>(n));
        if (peer->message.size() < kMaxMessage) continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return G_SOURCE_CONTINUE;  // more to come
      } else if (n < 0 && errno == EINTR) {
        continue;
      }
      break;  // the peer finished (or failed, or sent too much): act on what arrived
    }
    const std::string message = std::move(peer->message);
    peer->read_watch = 0;  // removed by returning G_SOURCE_REMOVE
    self->drop(fd);        // closing tells the second start it has been heard
    self->deliver(message);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_timeout(gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    peer->timeout = 0;  // removed by returning G_SOURCE_REMOVE
    peer->self->drop(peer->fd);
    return G_SOURCE_REMOVE;
  }

  void drop(int fd) {
    auto it = peers_.find(fd);
    if (it == peers_.end()) return;
    if (it->second.read_watch) g_source_remove(it->second.read_watch);
    if (it->second.timeout) g_source_remove(it->second.timeout);
    ::close(fd);
    peers_.erase(it);
  }

  // Working folder, then the arguments, each ended by a NUL byte; anything else is ignored.
  void deliver(const std::string& message) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = message.find('\0', start)) != std::string::npos; start = end + 1) {
      parts.push_back(message.substr(start, end - start));
    }
    if (parts.empty()) return;
    const std::string cwd = parts.front();
    parts.erase(parts.begin());
    handler_(*host_, parts, cwd);
  }

  SecondInstanceHandler handler_;
  Host* host_ = nullptr;
  std::string path_;
  int listener_ = -1;
  guint watch_ = 0;
  std::map<int, Peer> peers_;  // connections whose message is still arriving, by socket
};

}  // namespace

std::unique_ptr<Component> make_single_instance(SecondInstanceHandler handler) {
  return std::make_unique<SingleInstance>(std::move(handler));
}

}  // namespace dayfold
