// The time by which the current call must end, kept per thread: the work pools set it for each
// job they run, and every wait in the store (a free connection, the writer's lock, an answer
// from the database) ends there at the latest. Outside a job there is none.
#pragma once

#include <chrono>
#include <optional>

namespace dayfold {

using Deadline = std::chrono::steady_clock::time_point;

namespace detail {
inline thread_local std::optional<Deadline> current_deadline;
}

inline std::optional<Deadline> current_deadline() {
  return detail::current_deadline;
}

// The earlier of the current deadline and `limit` from now.
inline Deadline deadline_within(std::chrono::milliseconds limit) {
  const Deadline own = std::chrono::steady_clock::now() + limit;
  const auto current = current_deadline();
  return current && *current < own ? *current : own;
}

// Milliseconds left until `deadline`, never below zero.
inline long long ms_until(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left.count() : 0;
}

// Sets the thread's deadline for the scope's life.
class DeadlineScope {
 public:
  explicit DeadlineScope(Deadline deadline) : previous_(detail::current_deadline) {
    detail::current_deadline = deadline;
  }
  ~DeadlineScope() { detail::current_deadline = previous_; }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  std::optional<Deadline> previous_;
};

}  // namespace dayfold
