// One client's crowd of connections against dayfold-server with a small descriptor limit, on
// SQLite and on PostgreSQL: connections from one address that each send the head of a refused
// sync (a token that does not exist, 12 MB declared) and trickle its body at 1.2 KB/s, opened
// again as the server closes them, while another user fetches a static file and syncs; and
// beside them refused bodies trickled at 1.2 KB/s from an address of their own (12 MB, drained,
// and 16 MB, past what is drained), timed from their heads. Printed: how the crowd fared
// (answered, closed at once), the other user's statuses and latencies, when each refused body's
// answer came and its connection ended; each goal met or missed.
//   usage: dayfold-crowd-bench [--descriptors N] [--connections N] [--seconds S] [--server BINARY]
//   (--server: another build's dayfold-server, for figures before a change)
//   (PostgreSQL: DAYFOLD_TEST_PG_URL; run it through bench/server-load/crowd.sh)
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "server_client.h"
#include "support/raw_http.h"
#include "support/test_database.h"

namespace {
using namespace bench;
using dayfold::testing::post_head;
using dayfold::testing::Socket;

constexpr const char* kCrowd = "127.0.0.3";
constexpr const char* kSlow = "127.0.0.4";
constexpr size_t kTrickle = 1200;  // bytes a second

const char* met(bool goal) {
  return goal ? "met" : "MISSED";
}

// Sends up to `n` bytes of filler without waiting; false once the connection is gone.
bool trickle(Socket& socket, size_t n) {
  static const std::string filler(64 * 1024, 'x');
  const auto sent =
      ::send(socket.fd(), filler.data(), std::min(n, filler.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
  return sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN;
}

// The crowd: `n` connections from one address, each a refused sync trickling its body, each
// opened again once the server has closed it (up to 100 a second, which the loopback's ports
// sustain), until `stop`.
struct CrowdFigures {
  long opened = 0;
  long answered = 0;
  long closed_unanswered = 0;
  size_t open_at_end = 0;
};
CrowdFigures crowd(int port, size_t n, const std::atomic<bool>& stop) {
  CrowdFigures f;
  const std::string head = post_head("/api/sync", 12'000'000, "no-such-token");
  struct Member {
    std::unique_ptr<Socket> socket;
    bool answered = false;
    bool head_sent = false;
  };
  std::vector<Member> members(n);
  while (!stop) {
    const auto round = Clock::now();
    int reopened = 0;
    for (auto& m : members) {
      if (m.socket && m.socket->closed()) {
        if (!m.answered) ++f.closed_unanswered;
        m = Member{};
      }
      if (!m.socket) {
        if (f.opened >= static_cast<long>(n) && ++reopened > 100) continue;
        m.socket = std::make_unique<Socket>(port, false, kCrowd);
        ++f.opened;
      }
      if (!m.head_sent) {
        const auto sent = ::send(m.socket->fd(), head.data(), head.size(), MSG_NOSIGNAL);
        m.head_sent = sent == static_cast<ssize_t>(head.size());
        if (sent < 0 && errno != EAGAIN && errno != EINPROGRESS && errno != ENOTCONN) {
          if (!m.answered) ++f.closed_unanswered;
          m = Member{};
          continue;
        }
      } else {
        trickle(*m.socket, kTrickle);
      }
      if (m.socket->answer(std::chrono::milliseconds(0))) {
        m.answered = true;
        ++f.answered;
      }
    }
    std::this_thread::sleep_until(round + std::chrono::seconds(1));
  }
  for (const auto& m : members) f.open_at_end += m.socket && !m.socket->closed();
  return f;
}

// A refused sync of `declared` bytes trickled at 1.2 KB/s: seconds from its head to its answer
// and to the end of its connection (-1: not within `limit_s`).
struct Ended {
  int status = 0;
  double answered_s = -1;
  double ended_s = -1;
};
Ended refused_body(int port, std::uint64_t declared, double limit_s) {
  using std::chrono::milliseconds;
  Ended e;
  Socket socket(port, true, kSlow);
  const auto head_at = Clock::now();
  if (!socket.send_all(post_head("/api/sync", declared, "no-such-token"))) return e;
  std::uint64_t sent = 0;
  while (seconds_since(head_at) < limit_s) {
    const auto round = Clock::now();
    if (sent < declared && !trickle(socket, kTrickle)) break;
    sent += kTrickle;
    // The rest of the second waiting for the answer or the end.
    while (!socket.closed() && Clock::now() - round < std::chrono::seconds(1)) {
      const auto left = std::chrono::seconds(1) - (Clock::now() - round);
      if (const auto answer = socket.answer(std::chrono::duration_cast<milliseconds>(left))) {
        e.status = answer->status;
        e.answered_s = seconds_since(head_at);
      }
    }
    if (socket.closed()) break;
  }
  if (socket.closed() || seconds_since(head_at) < limit_s) e.ended_s = seconds_since(head_at);
  return e;
}

void run_backend(Backend backend, const fs::path& top, std::uint64_t descriptors, size_t n,
                 double seconds, const std::string& binary) {
  const auto dir = top / dayfold::testing::backend_name(backend);
  fs::create_directories(dir / "web");
  {
    std::FILE* page = std::fopen((dir / "web" / "index.html").c_str(), "w");
    std::fputs("<!doctype html><title>Dayfold</title>", page);
    std::fclose(page);
  }
  dayfold::testing::TestDatabase db(backend, dir);
  Server server(dir, db.url(), {"--web", (dir / "web").string()}, binary,
                [descriptors] { dayfold::testing::limit_descriptors(descriptors); });
  const std::string token = server.sign_up("other@example.com");
  std::printf("\n%s, %llu descriptors:\n", dayfold::testing::backend_name(backend).c_str(),
              static_cast<unsigned long long>(descriptors));

  std::atomic<bool> stop{false};
  CrowdFigures crowd_figures;
  std::thread crowd_thread([&] { crowd_figures = crowd(server.port(), n, stop); });
  Ended large;
  Ended past;
  std::thread large_thread([&] { large = refused_body(server.port(), 12'000'000, 150); });
  std::thread past_thread([&] { past = refused_body(server.port(), 16'000'000, 150); });
  // The other user, once the crowd is in: a fresh connection for a file and a sync, again and
  // again, until the refused bodies have ended (and `seconds` at least).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Series files;
  Series syncs;
  const auto start = Clock::now();
  std::atomic<bool> slow_done{false};
  std::thread waiter([&] {
    large_thread.join();
    past_thread.join();
    slow_done = true;
  });
  while (!slow_done || seconds_since(start) < seconds) {
    auto c = client_for(server.port());
    c.set_read_timeout(10, 0);
    c.set_connection_timeout(10, 0);
    files.add(get(c, "/index.html"));
    syncs.add(post(c, "/api/sync", R"({"cursor":0,"changes":[]})", token));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  waiter.join();
  crowd_thread.join();

  std::printf(
      "  one client's %zu connections, each a refused sync trickling 1.2 KB/s, reopened "
      "as closed: %ld opened, %ld answered 401, %ld closed unanswered, %zu open at the "
      "end\n",
      n, crowd_figures.opened, crowd_figures.answered, crowd_figures.closed_unanswered,
      crowd_figures.open_at_end);
  const auto line = [](const char* what, const Series& s) {
    std::string other;
    for (const auto& [status, count] : s.other())
      other += " " + std::to_string(status) + " x" + std::to_string(count);
    std::printf("  another user's %s: %zu, p50 %.1f ms, p99 %.1f ms, max %.1f ms, %s%s\n", what,
                s.size(), s.p50(), s.p99(), s.max(), s.failed() ? "NOT all 200:" : "all 200",
                other.c_str());
  };
  line("static file", files);
  line("sync", syncs);
  const auto ended = [](const char* what, const Ended& e) {
    std::printf(
        "  a refused %s body at 1.2 KB/s: answered %d after %.1f s, connection ended "
        "%.1f s after its head%s\n",
        what, e.status, e.answered_s, e.ended_s, e.ended_s < 0 ? " (NOT within 150 s)" : "");
  };
  ended("12 MB", large);
  ended("16 MB", past);
  const bool others_ok =
      files.failed() == 0 && syncs.failed() == 0 && files.p99() <= 1000 && syncs.p99() <= 1000;
  const bool bodies_ok = large.status == 401 && past.status == 401 && large.ended_s >= 0 &&
                         large.ended_s <= 70 && past.ended_s >= 0 && past.ended_s <= 70;
  std::printf(
      "  goals: another user all 200 with p99 within 1 s %s; refused bodies ended "
      "within 70 s of their heads %s\n",
      met(others_ok), met(bodies_ok));
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t descriptors = 512;
  size_t connections = 700;
  double seconds = 20;
  std::string binary;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--descriptors") descriptors = std::stoull(argv[i + 1]);
    if (flag == "--connections") connections = std::stoul(argv[i + 1]);
    if (flag == "--seconds") seconds = std::stod(argv[i + 1]);
    if (flag == "--server") binary = argv[i + 1];
  }
  std::printf(
      "dayfold-server and one client's crowd: %zu connections against %llu descriptors; "
      "%u cores\n",
      connections, static_cast<unsigned long long>(descriptors),
      std::thread::hardware_concurrency());
  return run_backends("dayfold-crowd-bench", "crowd.sh", [&](Backend backend, const fs::path& top) {
    run_backend(backend, top, descriptors, connections, seconds, binary);
  });
}
