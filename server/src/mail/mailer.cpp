// The mail queue's worker thread.
#include "mail/mailer.h"

#include <cstdio>

namespace dayfold {

MailQueue::MailQueue(std::unique_ptr<Mailer> mailer)
    : mailer_(std::move(mailer)), worker_([this] { run(); }) {}

MailQueue::~MailQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void MailQueue::send(Mail mail) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(mail));
  }
  changed_.notify_all();
}

void MailQueue::flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void MailQueue::run() {
  for (;;) {
    Mail mail;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      mail = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    try {
      const std::string note = mailer_->deliver(mail);
      std::fprintf(stderr, "mail: %s\n", note.c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "mail: could not be sent: %s\n", e.what());
    }
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    changed_.notify_all();
  }
}

}  // namespace dayfold
