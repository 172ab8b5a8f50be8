// The mail queue's worker thread.
#include "mail/mailer.h"

#include <stdexcept>

#include "log_line.h"

namespace dayfold {

// worker_ is declared last in the class, so it is built last: the thread starts run() only once
// the mailer, clock, queue and mutex it uses already exist.
MailQueue::MailQueue(std::unique_ptr<Mailer> mailer, const Clock& clock, size_t capacity)
    : mailer_(std::move(mailer)), clock_(clock), capacity_(capacity), worker_([this] { run(); }) {}

MailQueue::~MailQueue() {
  {
    std::lock_guard lock(mutex_);
    // Setting stopping_ under the mutex means the worker cannot check its wait condition, miss the
    // change and then sleep through the notify.
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

bool MailQueue::send(Mail mail) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(Queued{std::move(mail), clock_.now_ms()});
  }
  changed_.notify_all();
  return true;
}

size_t MailQueue::waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void MailQueue::flush() {
  std::unique_lock lock(mutex_);
  // busy_ is counted as well as the queue, so flush() does not return while the message last taken
  // off the queue is still being delivered.
  changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void MailQueue::run() {
  for (;;) {
    Mail mail;
    std::int64_t queued_at = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The worker returns only when the queue is empty, so on stop it still delivers every
      // message left in the queue before ending.
      if (queue_.empty()) return;
      mail = std::move(queue_.front().mail);
      queued_at = queue_.front().queued_at;
      queue_.pop_front();
      busy_ = true;
    }
    try {
      // A valid_for_ms of 0 means the message never expires. If it was queued at 1000 with 900000
      // allowed, and its turn comes at 901000, it is dropped. It goes through the same catch and
      // is logged as not sent.
      if (mail.valid_for_ms && clock_.now_ms() - queued_at >= mail.valid_for_ms)
        throw std::runtime_error("its code expired while it waited");
      const std::string note = mailer_->deliver(mail);
      log_line("mail: " + note);
    } catch (const std::exception& e) {
      log_line(std::string("mail: could not be sent: ") + e.what());
    }
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    // notify_all also wakes flush() callers, which wait for busy_ to clear.
    changed_.notify_all();
  }
}

}  // namespace dayfold
