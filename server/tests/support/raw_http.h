// HTTP over a plain loopback socket, for what a client library will not do: send a head and
// only part of its body, send a body slowly, and see whether and when the server answers.
// Header-only, so that the benchmarks use it as the tests do.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dayfold::testing {

// One answer as it came: the status, the head's text and the body.
struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
  // The value of the first header of that name (any case), or "".
  std::string header(std::string_view name) const {
    std::string lower_head;
    for (const char c : head) lower_head += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    std::string key = "\r\n";
    for (const char c : name) key += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    key += ":";
    const auto at = lower_head.find(key);
    if (at == std::string::npos) return "";
    auto start = at + key.size();
    while (start < head.size() && head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// A socket connected to the server on loopback; closed with the object. `from`, when given, is
// the loopback address it comes from (any of 127.0.0.0/8: another client to the server).
class Socket {
 public:
  explicit Socket(int port, bool blocking = true, const char* from = nullptr)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (from) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &source.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!blocking) ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    // A small send buffer, so that what the client counts as sent is close to what the server
    // has taken.
    const int size = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ||
                 errno == EINPROGRESS;
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  bool connected() const { return connected_; }
  bool send_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next whole answer (a head and its Content-Length body) when it comes within
  // `timeout`; nothing when it did not (what came so far is kept for the next try).
  std::optional<RawAnswer> answer(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto whole = take_answer()) return whole;
      if (closed_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() < 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[16384];
      const auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed_ = true;
      }
    }
  }
  // True once the server ended the connection (seen while waiting for an answer).
  bool closed() const { return closed_; }

 private:
  std::optional<RawAnswer> take_answer() {
    const auto end = received_.find("\r\n\r\n");
    if (end == std::string::npos || received_.size() < 12) return std::nullopt;
    RawAnswer a;
    a.head = received_.substr(0, end + 2);
    a.status = std::stoi(received_.substr(9, 3));
    const std::string length = a.header("Content-Length");
    const size_t size = length.empty() ? 0 : std::stoul(length);
    if (received_.size() < end + 4 + size) return std::nullopt;
    a.body = received_.substr(end + 4, size);
    received_.erase(0, end + 4 + size);
    return a;
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

// The head of a JSON POST to `path` with a body of `length` bytes, with a bearer token when
// given.
inline std::string post_head(const std::string& path, std::uint64_t length,
                             const std::string& token = "") {
  std::string head = "POST " + path +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: " +
                     std::to_string(length) + "\r\n";
  if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
  return head + "\r\n";
}

// The body of a sync call that sends `records` new entries, each with a note of `note_bytes`
// characters, their ids starting with `prefix`: a large body that is stored whole when it
// arrives whole.
inline std::string sync_body_of(int records, size_t note_bytes, const std::string& prefix) {
  const std::string note(note_bytes, 'n');
  std::string body = R"({"cursor":0,"changes":[)";
  for (int i = 0; i < records; ++i) {
    const std::string id = prefix + std::to_string(i);
    if (i) body += ',';
    body += R"({"key":"entries:)" + id + R"(","store":"entries","id":")" + id +
            R"(","updatedAt":"2024-05-01T10:00:00.000Z","deleted":false,"data":{"id":")" + id +
            R"(","amount":1250,"note":")" + note + R"("}})";
  }
  return body + "]}";
}

}  // namespace dayfold::testing
