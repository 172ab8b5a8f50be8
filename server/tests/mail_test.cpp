// Mail delivery: .eml files in the mail-drop, and SMTP through libcurl to a small SMTP peer on
// loopback that records what it was told.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "mail/mail_drop.h"
#include "mail/smtp.h"
#include "support/test_database.h"
#include "support/test_server.h"

namespace dayfold::testing {
namespace {

// Accepts one SMTP session, answers every command positively (without STARTTLS) and keeps
// the transcript.
class SmtpPeer {
 public:
  // Port 0 from the zeroed address lets the kernel pick a free loopback port, which getsockname
  // reads back into port_ before the serving thread starts, so port() is ready as soon as the
  // constructor returns.
  SmtpPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Joining first means the destructor waits until a client has connected and either sent QUIT or
  // closed its end, since serve blocks in accept and then in read until one of those happens.
  ~SmtpPeer() {
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // Holds every byte the client sent, in arrival order, including the DATA body and its
  // terminating dot line.
  const std::string& transcript() const { return transcript_; }

 private:
  // The whole reply goes out in one write, and the result is discarded on purpose.
  void say(int fd, const std::string& line) { (void)!::write(fd, line.data(), line.size()); }
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    say(fd, "220 peer ready\r\n");
    std::string buffer;
    bool in_data = false;
    char chunk[4096];
    // One read may carry several commands, part of one, or a message body, so each chunk is
    // appended to the buffer and the inner loop takes out every complete piece before reading
    // again.
    for (;;) {
      const auto n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      transcript_.append(chunk, static_cast<size_t>(n));
      for (;;) {
        if (in_data) {
          // A body ends at CRLF, dot, CRLF; erasing end + 5 drops the body with its terminator, so
          // for "Hi\r\n.\r\n" end is 2 and all 7 bytes go.
          const auto end = buffer.find("\r\n.\r\n");
          if (end == std::string::npos) break;
          buffer.erase(0, end + 5);
          in_data = false;
          say(fd, "250 queued\r\n");
          continue;
        }
        // An unfinished command line stays in the buffer until a later read completes it.
        const auto eol = buffer.find("\r\n");
        if (eol == std::string::npos) break;
        const std::string line = buffer.substr(0, eol);
        buffer.erase(0, eol + 2);
        // A multiline reply uses "250-" on every line but the last; only 8BITMIME is offered, so
        // the client is never told about STARTTLS.
        if (line.starts_with("EHLO")) {
          say(fd, "250-peer\r\n250 8BITMIME\r\n");
        } else if (line.starts_with("DATA")) {
          in_data = true;
          say(fd, "354 go on\r\n");
        } else if (line.starts_with("QUIT")) {
          say(fd, "221 bye\r\n");
          ::close(fd);
          return;
        } else {
          say(fd, "250 ok\r\n");
        }
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string transcript_;
};

TEST(Mail, SmtpDeliveryNamesSenderAndRecipientAndCarriesTheCode) {
  init_smtp();
  SmtpPeer peer;
  // The Date header checked below is derived from this fixed clock value, not from the wall clock.
  ManualClock clock(1'714'550'400'000);
  SmtpMailer mailer("smtp://127.0.0.1:" + std::to_string(peer.port()),
                    "Dayfold <codes@dayfold.example>", clock);
  EXPECT_EQ(mailer.deliver(code_mail("asha@example.com", "verify", "012345")), "sent by SMTP");
  const auto& t = peer.transcript();
  EXPECT_NE(t.find("MAIL FROM:<codes@dayfold.example>"), std::string::npos) << t;
  EXPECT_NE(t.find("RCPT TO:<asha@example.com>"), std::string::npos) << t;
  // The leading CRLF makes the match start at the beginning of a header line, not inside some
  // other header.
  EXPECT_NE(t.find("\r\nTo: asha@example.com\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("Date: Wed, 01 May 2024 08:00:00 +0000"), std::string::npos) << t;
  EXPECT_EQ(code_in(t), "012345");
}

TEST(Mail, SmtpFailuresAreReadableErrors) {
  init_smtp();
  ManualClock clock(0);
  // A port nobody listens on: take one and close it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  SmtpMailer mailer("smtp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "a@b.example",
                    clock);
  // A failed connection must surface as std::runtime_error rather than as a returned note.
  EXPECT_THROW(mailer.deliver(code_mail("x@example.com", "reset", "111111")), std::runtime_error);
}

TEST(Mail, TheMailDropWritesWholePrivateEmlFiles) {
  TempDir dir;
  ManualClock clock(1'714'550'400'000);
  MailDrop drop(dir.path() / "mail", "Dayfold <no-reply@localhost>", clock);
  const std::string note = drop.deliver(code_mail("ravi@example.com", "reset", "987654"));
  const auto mails = read_mail_folder(dir.path() / "mail");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].first, "ravi@example.com");
  EXPECT_EQ(code_in(mails[0].second), "987654");
  EXPECT_EQ(note.find("987654"), std::string::npos) << "the log note never holds the code";
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "mail")) {
    ++files;
    struct stat info {};
    ::stat(entry.path().c_str(), &info);
    // Only the permission bits are compared: owner read and write, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
  }
  EXPECT_EQ(files, 1u) << "no temporary file is left";
}

TEST(Mail, TheMailDropKeepsADayOfMail) {
  TempDir dir;
  ManualClock clock(1'714'550'400'000);
  const auto folder = dir.path() / "mail";
  MailDrop drop(folder, "Dayfold <no-reply@localhost>", clock);
  // A temporary file that a crash left behind two days ago.
  char stale[64];
  // The name is a dot, a 13-digit zero-padded millisecond time, a dash, eight zeros and
  // ".eml.tmp"; its time lies two lifetimes back, so the first delivery must remove it.
  std::snprintf(stale, sizeof stale, ".%013lld-00000000.eml.tmp",
                static_cast<long long>(clock.now_ms() - 2 * kMailDropLifetimeMs));
  std::ofstream(folder / stale) << "half";
  // This name does not fit the drop's pattern and must survive every delivery.
  std::ofstream(folder / "notes.txt") << "not the server's";
  const auto names = [&] {
    std::vector<std::string> to;
    for (const auto& [address, text] : read_mail_folder(folder)) to.push_back(address);
    return to;
  };
  drop.deliver(code_mail("first@example.com", "verify", "111111"));
  EXPECT_FALSE(std::filesystem::exists(folder / stale));
  // The first mail is one hour short of a lifetime old here; after the further two hours it is one
  // hour past it, while the second is two hours old, so only the first is gone after the third
  // delivery.
  clock.advance_ms(kMailDropLifetimeMs - 60 * 60'000);
  drop.deliver(code_mail("second@example.com", "verify", "222222"));
  EXPECT_EQ(names(), (std::vector<std::string>{"first@example.com", "second@example.com"}));
  clock.advance_ms(2 * 60 * 60'000);
  drop.deliver(code_mail("third@example.com", "verify", "333333"));
  EXPECT_EQ(names(), (std::vector<std::string>{"second@example.com", "third@example.com"}));
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt")) << "other files stay";
}

// A mailer that holds each delivery until the test lets it go.
class GateMailer final : public Mailer {
 public:
  // delivering_ is set and announced before the wait, so a test blocked in wait_until_delivering
  // learns that a delivery has started while it is still held back.
  std::string deliver(const Mail& mail) override {
    std::unique_lock lock(mutex_);
    delivering_ = true;
    changed_.notify_all();
    // The predicate keeps the wait going through spurious wakeups until open() sets open_.
    changed_.wait(lock, [this] { return open_; });
    delivered_.push_back(mail.to);
    return "delivered";
  }
  void wait_until_delivering() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return delivering_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool delivering_ = false;
  bool open_ = false;
  std::vector<std::string> delivered_;
};

TEST(Mail, TheQueueHoldsAtMostItsCapacityAndDropsACodeThatExpiredWhileItWaited) {
  ManualClock clock(1'714'550'400'000);
  auto gate = std::make_unique<GateMailer>();
  GateMailer& mailer = *gate;
  MailQueue queue(std::move(gate), clock, 3);
  const auto mail = [](const std::string& to, std::int64_t valid_for_ms) {
    Mail m = code_mail(to, "verify", "123456");
    m.valid_for_ms = valid_for_ms;
    return m;
  };
  // The worker picks up this mail at once and blocks in the gate; waiting for that keeps it out of
  // the count, so the next three fill a capacity of 3.
  ASSERT_TRUE(queue.send(mail("busy@example.com", 0)));
  mailer.wait_until_delivering();
  EXPECT_TRUE(queue.send(mail("late@example.com", 15 * 60'000)));
  EXPECT_TRUE(queue.send(mail("a@example.com", 0)));
  EXPECT_TRUE(queue.send(mail("b@example.com", 0)));
  EXPECT_FALSE(queue.send(mail("refused@example.com", 0))) << "three wait already";
  EXPECT_EQ(queue.waiting(), 3u);
  // After 15 minutes the mail valid for exactly 15 minutes has run out and is dropped, while the
  // mails with valid_for_ms 0 are still delivered.
  clock.advance_ms(15 * 60'000);
  mailer.open();
  // delivered() is read only after flush returns.
  queue.flush();
  EXPECT_EQ(mailer.delivered(),
            (std::vector<std::string>{"busy@example.com", "a@example.com", "b@example.com"}));
}

}  // namespace
}  // namespace dayfold::testing
