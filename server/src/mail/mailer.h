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

// Delivers queued messages one after another on its own thread; the destructor delivers
// what is still queued, then stops.
class MailQueue {
 public:
  explicit MailQueue(std::unique_ptr<Mailer> mailer);
  ~MailQueue();
  MailQueue(const MailQueue&) = delete;
  MailQueue& operator=(const MailQueue&) = delete;

  void send(Mail mail);
  // Waits until every message queued so far has been handled (tests and clean stops).
  void flush();

 private:
  void run();

  std::unique_ptr<Mailer> mailer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Mail> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace dayfold
