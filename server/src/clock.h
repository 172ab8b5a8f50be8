// The server's notion of now, injectable so that tests can move time (code expiry, throttle
// waits) without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace dayfold {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual std::int64_t now_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
};

// The one system clock, for parts that are given no other.
inline const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

// A clock that stands still until advanced; safe to read from request threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_ms) : now_(start_ms) {}
  std::int64_t now_ms() const override { return now_.load(); }
  void advance_ms(std::int64_t ms) { now_ += ms; }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace dayfold
