// Where the server's emails go: an SMTP server (libcurl) when one is configured, else .eml
// files in the data folder's mail-drop. Delivery runs on a worker thread of its own, so a
// slow mail server never holds a request, and answers do not reveal whether mail was sent.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "clock.h"
#include "mail/message.h"

namespace dayfold {

// Delivers one message; throws std::runtime_error with a readable sentence on failure.
// Gives a short note for the log (a file path, or "sent by SMTP"), never the message itself.
class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual std::string deliver(const Mail& mail) = 0;
};

// At most this many messages wait. With the per-client limits on code mails a flood cannot
// fill it from one client; when many do, a new code is refused rather than queued behind the
// others past its lifetime (the user asks again a minute later).
inline constexpr size_t kMailQueueCapacity = 100;

// Delivers queued messages one after another on its own thread; the destructor delivers
// what is still queued, then stops. A message whose valid_for_ms has passed since it was
// queued (by `clock`) when its turn comes is dropped.
class MailQueue {
 public:
  explicit MailQueue(std::unique_ptr<Mailer> mailer, const Clock& clock = system_clock(),
                     size_t capacity = kMailQueueCapacity);
  ~MailQueue();
  MailQueue(const MailQueue&) = delete;
  MailQueue& operator=(const MailQueue&) = delete;

  // Queues the message; false (and nothing queued) when `capacity` messages already wait.
  bool send(Mail mail);
  // Waits until every message queued so far has been handled (tests and clean stops).
  void flush();
  // How many messages wait, the one being delivered not counted.
  size_t waiting();

 private:
  void run();

  std::unique_ptr<Mailer> mailer_;
  const Clock& clock_;
  size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  struct Queued {
    Mail mail;
    std::int64_t queued_at;
  };
  std::deque<Queued> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace dayfold
