// What one client can hold of the server's connections, over real sockets against real
// dayfold-server processes (their descriptor limit lowered in the child, so that the limits are
// small and the tests fast): a client past its share is closed at once while another is
// served, a trusted proxy is not capped, running out of descriptors is logged and makes room,
// a refused body is drained for one limit in all, and a port in use leaves no data behind.
// The limits' arithmetic is tested directly first (the places in admission_test.cpp).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "http/capacity.h"
#include "http/listener.h"
#include "support/process_test.h"
#include "support/raw_http.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace dayfold::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ConnectionLimits, FollowTheDescriptorLimitUnlessTheCapIsGiven) {
  struct Case {
    std::uint64_t descriptors;
    size_t database_connections;
    size_t flag;
    std::uint64_t reserve;
    size_t total;
    size_t per_client;
  };
  const Case cases[] = {
      // A quarter of a small limit at most is kept; a sixteenth of the rest, at least 8.
      {128, 21, 0, 32, 96, 8},
      {512, 21, 0, 127, 385, 24},
      // The usual limits: 64 kept plus 3 per database connection.
      {65536, 21, 0, 127, 65409, 4088},
      {1048576, 161, 0, 547, 1048029, 65501},
      // The flag wins.
      {512, 21, 3, 127, 385, 3},
      {65536, 21, 100000, 127, 65409, 100000},
  };
  for (const auto& c : cases) {
    const auto limits = connection_limits_for(c.descriptors, c.database_connections, c.flag);
    const std::string what =
        std::to_string(c.descriptors) + " descriptors, flag " + std::to_string(c.flag);
    EXPECT_EQ(limits.reserve, c.reserve) << what;
    EXPECT_EQ(limits.total, c.total) << what;
    EXPECT_EQ(limits.per_client, c.per_client) << what;
  }
}

// The connections' limits the server logged at start: at most `total`, `per_client` each.
struct LoggedLimits {
  size_t total = 0;
  size_t per_client = 0;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

LoggedLimits logged_limits(const fs::path& log) {
  std::smatch m;
  const std::string text = read_file(log);
  if (!std::regex_search(
          text, m, std::regex("connections: at most ([0-9]+) at once, ([0-9]+) per client"))) {
    throw std::runtime_error("no limits in the log: " + text);
  }
  return {std::stoul(m[1]), std::stoul(m[2])};
}

// How many lines of `log` hold `part`, waiting up to 5 s for there to be at least one.
int lines_with(const fs::path& log, const std::string& part) {
  for (int i = 0; i < 250; ++i) {
    std::istringstream lines(read_file(log));
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.find(part) != std::string::npos;
    if (n > 0) return n;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

const std::string kGetPage = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
// Answered from memory (404), without a descriptor for a file.
const std::string kGetMissing = "GET /no-such-page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A kept-alive connection from `from` that got an answer to `request`; nothing when the server
// closed it or gave no answer within 8 s (before a connection waiting for its head times out).
std::unique_ptr<Socket> answered_connection(int port, const char* from, const std::string& request,
                                            int* status = nullptr) {
  auto socket = std::make_unique<Socket>(port, true, from);
  if (!socket->send_all(request)) return nullptr;
  const auto answer = socket->answer(8s);
  if (!answer) return nullptr;
  if (status) *status = answer->status;
  return socket;
}

// True when the server closes `socket` without answering `request` on it.
bool closed_unanswered(int port, const char* from, const std::string& request) {
  Socket socket(port, true, from);
  socket.send_all(request);  // may fail once the server has closed it
  return !socket.answer(8s) && socket.closed();
}

class ConnectionsPerClient : public ProcessTest {};

TEST_P(ConnectionsPerClient, AClientPastItsShareIsClosedAtOnceWhileAnotherIsServed) {
  // 128 descriptors: a share of 8 connections per client address.
  ServerProcess server(data(), url_, log(), {}, "", [] { limit_descriptors(128); });
  const auto limits = logged_limits(log());
  ASSERT_LT(limits.per_client, 20u);
  // The other user signs up from an address of its own, which the flood below never uses.
  const auto post_from_other = [&](const std::string& path, const Json& body) {
    const std::string text = body.dump();
    Socket socket(server.port(), true, "127.0.0.2");
    socket.send_all(post_head(path, text.size()) + text);
    const auto answer = socket.answer(10s);
    return answer ? Json::parse(answer->body, nullptr, false) : Json();
  };
  post_from_other("/api/register",
                  {{"name", "O"}, {"email", "other@example.com"}, {"password", "correct horse"}});
  const std::string code = mailed_code(data(), "other@example.com");
  const Json verified = post_from_other(
      "/api/verify", {{"email", "other@example.com"}, {"code", code}, {"device", "t"}});
  ASSERT_TRUE(verified.contains("token")) << verified.dump();
  const std::string token = verified["token"];

  // One client's refused syncs (a token that does not exist), their bodies never sent: each
  // holds its connection while the server drains.
  const std::string refused = post_head("/api/sync", 1024 * 1024, "no-such-token");
  std::vector<std::unique_ptr<Socket>> flood;
  for (size_t i = 0; i < limits.per_client; ++i) {
    int status = 0;
    auto socket = answered_connection(server.port(), "127.0.0.1", refused, &status);
    ASSERT_TRUE(socket) << "connection " << i << " of the client's share";
    EXPECT_EQ(status, 401);
    flood.push_back(std::move(socket));
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(closed_unanswered(server.port(), "127.0.0.1", kGetPage))
        << "connection " << i << " past the client's share";
  }
  EXPECT_GE(lines_with(log(), "connections: 127.0.0.1 has " + std::to_string(limits.per_client) +
                                  " open, as many as one client may"),
            1);

  // Another client meanwhile: the page and a sync.
  int status = 0;
  EXPECT_TRUE(answered_connection(server.port(), "127.0.0.2", kGetPage, &status));
  EXPECT_EQ(status, 200);
  const std::string sync = R"({"cursor":0,"changes":[]})";
  status = 0;
  EXPECT_TRUE(answered_connection(server.port(), "127.0.0.2",
                                  post_head("/api/sync", sync.size(), token) + sync, &status));
  EXPECT_EQ(status, 200);

  // The client's places come back as its connections end.
  flood.clear();
  std::unique_ptr<Socket> again;
  for (int i = 0; i < 100 && !again; ++i) {
    again = answered_connection(server.port(), "127.0.0.1", kGetPage);
    if (!again) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(again) << "the client is served again once its connections ended";
}

INSTANTIATE_TEST_SUITE_P(Backends, ConnectionsPerClient,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_test_name);

class ClientConnections : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path() / "data"; }
  fs::path log() const { return dir_.path() / "server.log"; }
  TempDir dir_;
};

TEST_F(ClientConnections, ATrustedProxyIsNotCappedWhileOtherPeersAre) {
  ServerProcess server(data(), "", log(),
                       {"--trust-proxy", "127.0.0.1", "--max-connections-per-client", "2"});
  std::vector<std::unique_ptr<Socket>> held;
  for (int i = 0; i < 6; ++i) {
    auto socket = answered_connection(server.port(), "127.0.0.1", kGetPage);
    ASSERT_TRUE(socket) << "the proxy's connection " << i;
    held.push_back(std::move(socket));
  }
  for (int i = 0; i < 2; ++i) {
    auto socket = answered_connection(server.port(), "127.0.0.2", kGetPage);
    ASSERT_TRUE(socket) << "another peer's connection " << i;
    held.push_back(std::move(socket));
  }
  EXPECT_TRUE(closed_unanswered(server.port(), "127.0.0.2", kGetPage))
      << "another peer past its cap";
}

TEST_F(ClientConnections, OutOfDescriptorsTheServerLogsOnceAndShedsTheOldestIdleConnections) {
  // 128 descriptors, of which the server finds about 90 taken (by what it inherits here; in
  // life by its files and database under load) before the connections' total is reached.
  ServerProcess server(data(), "", log(), {"--max-connections-per-client", "1000"}, "", [] {
    limit_descriptors(128);
    int fd = 0;
    do fd = ::open("/dev/null", O_RDONLY);
    while (fd >= 0 && fd < 90);
  });
  // Kept-alive connections, each idle after its answer, more than there are descriptors: the
  // later ones are accepted only as the oldest idle ones are shed.
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 40; ++i) {
    int status = 0;
    auto socket = answered_connection(server.port(), nullptr, kGetMissing, &status);
    ASSERT_TRUE(socket) << "connection " << i << " was not answered before the idle timeout";
    EXPECT_EQ(status, 404);
    idle.push_back(std::move(socket));
  }
  EXPECT_EQ(lines_with(log(), "connections: out of descriptors"), 1) << read_file(log());
  EXPECT_FALSE(idle.front()->answer(5s));
  EXPECT_TRUE(idle.front()->closed()) << "the oldest idle connection was shed";
  ASSERT_TRUE(idle.back()->send_all(kGetMissing));
  const auto again = idle.back()->answer(8s);
  ASSERT_TRUE(again) << "the newest connection is kept";
  EXPECT_EQ(again->status, 404);
}

TEST_F(ClientConnections, APortInUseLeavesNoDataFolderBehind) {
  const Listener taken("127.0.0.1", 0);
  const std::string port = std::to_string(taken.port());
  const pid_t pid =
      start_server({"--listen", "127.0.0.1:" + port, "--data", data().string()}, log());
  const auto status = wait_for_exit(pid, 10s);
  ASSERT_TRUE(status) << "the server did not give up";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_NE(read_file(log()).find("cannot listen on 127.0.0.1:" + port), std::string::npos)
      << read_file(log());
  EXPECT_FALSE(fs::exists(data())) << "nothing is created before the port is bound";
}

// What became of a refused request whose body is sent in 64 KiB pieces every 250 ms.
struct Trickled {
  int status = 0;
  bool closed = false;
  std::uint64_t sent = 0;
};

Trickled trickle(int port, const std::string& head, std::uint64_t length) {
  Socket socket(port);
  Trickled out;
  if (!socket.send_all(head)) return out;
  const std::string piece(64 * 1024, 'x');
  while (!socket.closed() && out.sent < length) {
    if (auto answer = socket.answer(250ms)) out.status = answer->status;
    if (socket.closed()) break;
    const auto n =
        ::send(socket.fd(), piece.data(), std::min<std::uint64_t>(piece.size(), length - out.sent),
               MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (n > 0) out.sent += static_cast<std::uint64_t>(n);
  }
  // The whole body sent: whether the server then ends the connection.
  if (auto answer = socket.answer(4s)) out.status = answer->status;
  out.closed = socket.closed() || ::send(socket.fd(), "x", 1, MSG_NOSIGNAL) < 0;
  return out;
}

class RefusedBodies : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!backend_available(GetParam())) GTEST_SKIP() << kNoPostgres;
    // A drain of 2 s in all instead of a minute, so that a body trickled over 4 s outlasts it.
    server_ = std::make_unique<TestServer>(
        GetParam(), std::vector<std::string>{},
        [](Capacity& capacity) { capacity.drain_time = std::chrono::milliseconds(2000); });
  }
  std::unique_ptr<TestServer> server_;
};

TEST_P(RefusedBodies, ARefusedBodyTrickledInIsDrainedForOneLimitFromItsHead) {
  constexpr std::uint64_t kBody = 1024 * 1024;
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"an unknown path", post_head("/api/no-such-call", kBody), 404},
      {"a token that does not exist", post_head("/api/sync", kBody, "no-such-token"), 401},
  };
  for (const auto& c : cases) {
    const auto out = trickle(server_->port(), c.head, kBody);
    EXPECT_EQ(out.status, c.status) << c.what;
    EXPECT_TRUE(out.closed) << c.what;
    EXPECT_LT(out.sent, kBody) << c.what << ": the drain ended before the body";
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RefusedBodies,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_test_name);

}  // namespace
}  // namespace dayfold::testing
