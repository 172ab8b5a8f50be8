// The connection layer of a real dayfold-server process, as slow, oversized and numerous
// clients meet it over real sockets: slow heads hold nobody up, oversized bodies and heads
// end early, downloads stream from disk, and bursts of connections all get answers.
// Memory is read from /proc/PID/status (VmRSS before, VmHWM after: the peak in between).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/raw_http.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace dayfold::testing {
namespace {
namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;

// What send_until_closed saw of one connection. status() reads the three digits after "HTTP/1.1 "
// at bytes 9 to 11, so "HTTP/1.1 413 …" gives 413, and an answer shorter than twelve bytes gives
// 0.
struct Outcome {
  std::string answer;     // every byte the server sent
  std::int64_t sent = 0;  // bytes the client got into its socket
  bool closed = false;    // the server ended the connection
  int status() const { return answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0; }
};

// Sends `head`, then `piece` over and over (up to `max_bytes` in all), reading the answer as it
// comes, until the server ends the connection.
Outcome send_until_closed(int port, const std::string& head, const std::string& piece,
                          std::int64_t max_bytes) {
  Socket socket(port);
  Outcome out;
  // If even the head cannot be sent, the Outcome comes back empty: status() 0, sent 0, closed
  // false, and the caller's checks report it.
  if (!socket.send_all(head)) return out;
  out.sent = static_cast<std::int64_t>(head.size());
  ::fcntl(socket.fd(), F_SETFL, O_NONBLOCK);
  // offset walks round `piece` so that a partial send resumes mid-piece. After 4096 bytes of a
  // 65536-byte piece the next send starts at byte 4096, and reaching 65536 wraps it to 0.
  size_t offset = 0;
  while (!out.closed) {
    // Once max_bytes have gone out, only reading is polled, so the loop waits for the server to
    // answer or close. out.sent can pass max_bytes by at most one send.
    const short events = out.sent < max_bytes ? POLLIN | POLLOUT : POLLIN;
    pollfd p{socket.fd(), events, 0};
    if (::poll(&p, 1, 10000) <= 0) break;  // nothing for 10 s: the server kept it open
    // Reading is checked before writing. When both are ready, the server's early answer (a 413
    // mid-body) is kept first, and a hang-up or error is found through recv.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const auto n = ::recv(socket.fd(), buf, sizeof buf, 0);
      if (n > 0) {
        out.answer.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        // Zero is an orderly close. Any error other than would-block, such as a reset after the
        // server shut the connection, counts as closed too.
        out.closed = true;
      }
    } else if (p.revents & POLLOUT) {
      const auto n =
          ::send(socket.fd(), piece.data() + offset, piece.size() - offset, MSG_NOSIGNAL);
      // MSG_NOSIGNAL turns a write to a connection the server has shut into EPIPE instead of a
      // signal. That error ends the loop, and whatever answer was already read stays in
      // out.answer.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) out.closed = true;
      if (n > 0) {
        out.sent += n;
        offset = (offset + static_cast<size_t>(n)) % piece.size();
      }
    }
  }
  return out;
}

// Each test gets a fresh server process over its own temporary directory. It serves a web folder
// holding a small index page and a 64 MiB file, and SetUp ends with one request, so memory
// baselines are taken after the first answer.
class Connections : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(web());
    std::ofstream(web() / "index.html") << "<!doctype html><title>Dayfold</title>";
    // Sparse: 64 MiB on disk without writing them.
    std::ofstream(web() / "big.bin").close();
    fs::resize_file(web() / "big.bin", static_cast<std::uintmax_t>(64 * kMiB));
    server_ = std::make_unique<ServerProcess>(dir_.path() / "data", "", dir_.path() / "server.log",
                                              std::vector<std::string>{"--web", web().string()});
    // Warm up, so that the baseline holds what every server holds once it has answered.
    ASSERT_EQ(get("/").status, 200);
  }
  fs::path web() const { return dir_.path() / "web"; }
  int port() const { return server_->port(); }
  // VmRSS is the resident size now and VmHWM its peak since start, both in KiB. Taking rss before
  // and peak after bounds how far the server grew at any moment in between.
  std::int64_t rss_kib() const { return status_kib(server_->pid(), "VmRSS"); }
  std::int64_t peak_kib() const { return status_kib(server_->pid(), "VmHWM"); }

  // A plain GET with a 2 s limit for the whole answer.
  Reply get(const std::string& path) const {
    httplib::Client c("127.0.0.1", port());
    c.set_connection_timeout(2, 0);
    c.set_read_timeout(2, 0);
    c.set_write_timeout(2, 0);
    Reply reply;
    // A refused or timed-out request leaves status 0 in the Reply, which the callers' EXPECT_EQ(…,
    // 200) then reports.
    if (auto res = c.Get(path.c_str())) {
      reply.status = res->status;
      reply.text = res->body;
    }
    return reply;
  }

  // Registers a fixed address, then polls the server's mail folder up to 500 times, 20 ms apart
  // (about 10 s), for a message to it. It reads the code from that message and verifies it for a
  // bearer token.
  std::string sign_up() const {
    auto c = server_->client();
    const std::string email = "limits@example.com";
    post_json(c, "/api/register",
              Json{{"name", "L"}, {"email", email}, {"password", "correct horse"}}.dump());
    std::optional<std::string> code;
    for (int i = 0; i < 500 && !code; ++i) {
      for (const auto& [to, text] : read_mail_folder(dir_.path() / "data" / "mail")) {
        if (to == email) code = code_in(text);
      }
      if (!code) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!code) throw std::runtime_error("no code was mailed");
    const auto verified = post_json(
        c, "/api/verify", Json{{"email", email}, {"code", *code}, {"device", "t"}}.dump());
    return verified.body["token"].get<std::string>();
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

// For three seconds, two hundred connections each send one byte of a head per second. Between
// rounds a normal GET must still get 200 within get's 2 s limit, so no half-sent head may block
// the others.
TEST_F(Connections, TwoHundredClientsSendingTheirHeadsByteByByteHoldUpNobody) {
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: yes\r\n\r\n";
  std::vector<std::unique_ptr<Socket>> slow;
  for (int i = 0; i < 200; ++i) slow.push_back(std::make_unique<Socket>(port()));
  for (size_t byte = 0; byte < 3; ++byte) {
    for (const auto& s : slow) ASSERT_TRUE(s->send_all(head.substr(byte, 1)));
    const auto reply = get("/");
    EXPECT_EQ(reply.status, 200) << "a normal request while 200 heads trickle in (second "
                                 << byte << ")";
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // The slow sockets close mid-head; the server must keep serving afterwards.
  slow.clear();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/").status, 200) << "after the slow clients left";
}

TEST_F(Connections, BodiesOverTheLimitAre413AndTheConnectionEndsBeforeSixteenMiB) {
  const std::string token = sign_up();
  // Each chunk has size line "10000", which is 0x10000 = 65536 bytes of data. No final zero chunk
  // is sent, so the chunked body never ends unless the server stops it.
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  const std::string filler(0x10000, 'x');
  struct Case {
    const char* path;
    bool with_token;
    bool chunked;
  };
  const Case cases[] = {
      {"/api/register", false, true},
      {"/api/register", false, false},
      {"/api/sync", true, true},
      {"/api/sync", true, false},
  };
  for (const auto& c : cases) {
    std::string head = std::string("POST ") + c.path +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (c.with_token) head += "Authorization: Bearer " + token + "\r\n";
    // 1073741824 is a declared 1 GiB, of which 64 KiB pieces are then sent.
    head += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 1073741824\r\n\r\n";
    // Up to 64 MiB is offered, but the server must answer 413 and close before 16 MiB has gone.
    // The bound therefore tests the server, not the client giving up.
    const auto out = send_until_closed(port(), head, c.chunked ? chunk : filler, 64 * kMiB);
    const std::string what = std::string(c.path) + (c.chunked ? " chunked" : " declared 1 GiB");
    EXPECT_EQ(out.status(), 413) << what << ": " << out.answer.substr(0, 200);
    EXPECT_NE(out.answer.find(R"({"error":"The request is too large."})"), std::string::npos)
        << what;
    EXPECT_TRUE(out.closed) << what;
    EXPECT_LT(out.sent, 16 * kMiB) << what;
    std::printf("figure: %s: %d after %.1f MiB sent\n", what.c_str(), out.status(),
                static_cast<double>(out.sent) / kMiB);
  }
  EXPECT_EQ(get("/").status, 200) << "the server goes on serving";
}

TEST_F(Connections, NinetySixMiBOfHeaderLinesEndTheConnectionEarlyAndCostNoMemory) {
  const std::int64_t before = rss_kib();
  // Each line is 7 + 1000 + 2 = 1009 bytes, and the loop stops at 65 lines (65585 bytes, just over
  // 64 KiB). The head never gets its blank line, so it grows until the server cuts it off.
  const std::string line = "X-Pad: " + std::string(1000, 'a') + "\r\n";
  std::string lines;
  while (lines.size() < 64 * 1024) lines += line;
  const auto out =
      send_until_closed(port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", lines, 96 * kMiB);
  EXPECT_EQ(out.status(), 431) << out.answer.substr(0, 200);
  EXPECT_TRUE(out.closed);
  EXPECT_LT(out.sent, 16 * kMiB);
  // The peak may exceed the baseline by less than 32 MiB, far below the up to 96 MiB of headers
  // offered.
  EXPECT_LT(peak_kib() - before, 32 * 1024) << "KiB the server grew by";
  std::printf("figure: header lines: %d after %.1f MiB sent, server grew %.1f MiB\n",
              out.status(), static_cast<double>(out.sent) / kMiB,
              static_cast<double>(peak_kib() - before) / 1024);
  EXPECT_EQ(get("/").status, 200);
}

TEST_F(Connections, EightParallelDownloadsOfA64MiBFileStreamFromDisk) {
  const std::int64_t before = rss_kib();
  std::atomic<int> whole{0};
  std::vector<std::thread> downloads;
  // The content receiver counts bytes without keeping them, so only the server's memory is
  // measured. Eight copies of the file would be 512 MiB, against a 128 MiB growth bound.
  for (int i = 0; i < 8; ++i) {
    downloads.emplace_back([&] {
      httplib::Client c("127.0.0.1", port());
      c.set_read_timeout(60, 0);
      std::int64_t received = 0;
      auto res = c.Get("/big.bin", [&](const char*, size_t n) {
        received += static_cast<std::int64_t>(n);
        return true;
      });
      if (res && res->status == 200 && received == 64 * kMiB) ++whole;
    });
  }
  for (auto& t : downloads) t.join();
  EXPECT_EQ(whole, 8);
  EXPECT_LT(peak_kib() - before, 128 * 1024) << "KiB the server grew by";
  std::printf("figure: 8 downloads of 64 MiB: server grew %.1f MiB\n",
              static_cast<double>(peak_kib() - before) / 1024);
}

TEST_F(Connections, BurstsOfTwoHundredConnectionsAreAllAnswered) {
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (int burst = 0; burst < 3; ++burst) {
    std::vector<std::unique_ptr<Socket>> sockets;
    // All 200 sockets are opened before any of them sends, so the server meets 200 connections at
    // once. Each is then served in turn: written once writable, read until Connection: close ends
    // it.
    for (int i = 0; i < 200; ++i) sockets.push_back(std::make_unique<Socket>(port(), false));
    int answered = 0;
    for (const auto& s : sockets) {
      ASSERT_TRUE(s->connected());
      pollfd p{s->fd(), POLLOUT, 0};
      // A socket not writable within 10 s, or whose send fails, is skipped and counts as
      // unanswered.
      if (::poll(&p, 1, 10000) != 1 || !s->send_all(request)) continue;
      std::string answer;
      for (;;) {
        pollfd r{s->fd(), POLLIN, 0};
        if (::poll(&r, 1, 10000) != 1) break;
        char buf[4096];
        const auto n = ::recv(s->fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
      }
      answered += answer.starts_with("HTTP/1.1 200");
    }
    EXPECT_EQ(answered, 200) << "burst " << burst;
  }
}

// The body memory is set small here: 4 MiB, most of which one unfinished sync holds.
TEST_F(Connections, PastTheBodyMemoryALargeBodyIs503BeforeItIsReadAndSmallCallsStillPass) {
  // The fixture's server is stopped first, then restarted on the same data directory with
  // --body-memory 4.
  server_.reset();
  server_ = std::make_unique<ServerProcess>(
      dir_.path() / "data", "", dir_.path() / "server.log",
      std::vector<std::string>{"--web", web().string(), "--body-memory", "4"});
  const std::string token = sign_up();
  const auto wait = std::chrono::seconds(10);

  // 3.7 MiB declared, 1 MiB of it sent: the body memory has less than 64 KiB and two slices
  // of room left.
  const std::string held_body = sync_body_of(60, 63 * 1024, "held-");
  // 368 * kMiB / 100 and 380 * kMiB / 100 are 3.68 MiB and 3.80 MiB, the range the held body must
  // fall in.
  ASSERT_GT(held_body.size(), static_cast<size_t>(368 * kMiB / 100));
  ASSERT_LT(held_body.size(), static_cast<size_t>(380 * kMiB / 100));
  Socket held(port());
  ASSERT_TRUE(held.send_all(post_head("/api/sync", held_body.size(), token) +
                            held_body.substr(0, static_cast<size_t>(kMiB))));
  // No answer within 300 ms means the server accepted the head and is still waiting for the rest
  // of the body.
  EXPECT_FALSE(held.answer(std::chrono::milliseconds(300))) << "the held body is being read";

  // A declared 1 MiB: refused at once, its body unsent.
  Socket large(port());
  // The head alone declares 1 MiB, more than is left, so the 503 must come back without any body
  // being sent.
  ASSERT_TRUE(large.send_all(post_head("/api/sync", static_cast<std::uint64_t>(kMiB), token)));
  const auto refused = large.answer(wait);
  ASSERT_TRUE(refused) << "a large body past the body memory is answered before it is sent";
  EXPECT_EQ(refused->status, 503) << refused->body;
  EXPECT_FALSE(refused->header("Retry-After").empty()) << refused->head;

  // A chunked body counts as it grows: refused once it passes what is left.
  const std::string head = "POST /api/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                           "application/json\r\nAuthorization: Bearer " +
                           token + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  // Sending stops at 8 MiB at most; 65536-byte chunks mean the refusal must come within about 32
  // chunks to beat 2 MiB.
  const auto grown = send_until_closed(port(), head, chunk, 8 * kMiB);
  EXPECT_EQ(grown.status(), 503) << grown.answer.substr(0, 300);
  EXPECT_NE(grown.answer.find("Retry-After: 1"), std::string::npos) << grown.answer;
  EXPECT_LT(grown.sent, 2 * kMiB) << "refused as it grew, not once whole";

  // A small call is never refused for the body memory, even one whose body comes after its
  // head.
  const std::string small_body = sync_body_of(1, 60 * 1024, "small-");
  ASSERT_LT(small_body.size(), 64u * 1024);
  Socket small(port());
  ASSERT_TRUE(small.send_all(post_head("/api/sync", small_body.size(), token)));
  // The pause makes the server read this head before its body has arrived.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(small.send_all(small_body));
  const auto small_answer = small.answer(wait);
  ASSERT_TRUE(small_answer);
  EXPECT_EQ(small_answer->status, 200) << small_answer->body;
  EXPECT_EQ(get("/").status, 200);

  // The held body, once whole, is answered; its memory goes back.
  ASSERT_TRUE(held.send_all(std::string_view(held_body).substr(static_cast<size_t>(kMiB))));
  const auto held_answer = held.answer(wait);
  ASSERT_TRUE(held_answer);
  EXPECT_EQ(held_answer->status, 200) << held_answer->body;
  Socket again(port());
  // About the size of the large call refused above; its 200 now shows the held body's memory was
  // given back.
  const std::string large_body = sync_body_of(16, 63 * 1024, "again-");
  ASSERT_TRUE(again.send_all(post_head("/api/sync", large_body.size(), token) + large_body));
  const auto again_answer = again.answer(wait);
  ASSERT_TRUE(again_answer);
  EXPECT_EQ(again_answer->status, 200) << again_answer->body;
}

TEST_F(Connections, EveryTransferCodingButChunkedAloneIs501OnEveryRoute) {
  const std::string token = sign_up();
  const std::string sync_body = R"({"cursor":0,"changes":[]})";
  // 0x19 is 25, the length of sync_body, followed by the terminating zero chunk.
  const std::string chunked_sync = "19\r\n" + sync_body + "\r\n0\r\n\r\n";
  struct Case {
    const char* request_line;
    bool with_token;
    const char* transfer_encoding;  // one or more whole header lines
    int status;
  };
  // Only "chunked" alone passes. A list, another coding, or two Transfer-Encoding lines give 501,
  // even on GET and OPTIONS. The row without a token also expects 501, so that check comes before
  // authorization.
  const Case cases[] = {
      {"POST /api/sync", true, "Transfer-Encoding: chunked\r\n", 200},
      {"POST /api/sync", true, "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"POST /api/sync", true, "Transfer-Encoding: gzip\r\n", 501},
      {"POST /api/sync", true, "Transfer-Encoding: chunked, gzip\r\n", 501},
      {"POST /api/sync", true, "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"POST /api/sync", false, "Transfer-Encoding: identity\r\n", 501},
      {"POST /api/login", false, "Transfer-Encoding: deflate, chunked\r\n", 501},
      {"GET /", false, "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"OPTIONS /api/sync", false, "Transfer-Encoding: gzip, chunked\r\n", 501},
  };
  for (const auto& c : cases) {
    std::string request = std::string(c.request_line) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "Content-Type: application/json\r\n" +
                          c.transfer_encoding;
    if (c.with_token) request += "Authorization: Bearer " + token + "\r\n";
    request += "\r\n" + chunked_sync;
    // max_bytes equals the request's size, so after the request nothing more is written and the
    // loop only reads.
    const auto out =
        send_until_closed(port(), request, " ", static_cast<std::int64_t>(request.size()));
    const std::string what = std::string(c.request_line) + " with " + c.transfer_encoding;
    EXPECT_EQ(out.status(), c.status) << what << out.answer.substr(0, 300);
    EXPECT_TRUE(out.closed) << what;
    if (c.status == 501) {
      EXPECT_NE(out.answer.find(R"({"error":"The request's transfer coding is not supported."})"),
                std::string::npos)
          << what;
    }
  }
  EXPECT_EQ(get("/").status, 200) << "the server goes on serving";
}

TEST_F(Connections, ALoggedPathStaysOneLineAndWritesNoTerminalEscapes) {
  // The path decodes to "/x<LF>127.0.0.1 GET /forged 200 0<ESC>[2J": a forged line after a
  // real one, and an escape that clears the screen of whoever reads the log in a terminal.
  const std::string target = "/x%0a127.0.0.1%20GET%20/forged%20200%200%1b%5b2J";
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto out = send_until_closed(port(), request, " ", 0);
  EXPECT_EQ(out.status(), 404) << out.answer.substr(0, 200);
  // The log must show the line feed as \n and the escape as \x1b, with the 404 status, all on one
  // line.
  const std::string logged = "127.0.0.1 GET /x\\n127.0.0.1 GET /forged 200 0\\x1b[2J 404 ";
  std::string log;
  // The log is reread up to 250 times, 20 ms apart (about 5 s), since the server may write the
  // line after answering.
  for (int i = 0; i < 250 && log.find(logged) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(dir_.path() / "server.log", std::ios::binary);
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(log.find(logged), std::string::npos) << log;
  EXPECT_EQ(log.find("\n127.0.0.1 GET /forged"), std::string::npos) << log;
  // No raw ESC byte may reach the log file at all.
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

}  // namespace
}  // namespace dayfold::testing
