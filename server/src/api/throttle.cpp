// Growing waits per key; rows are pruned now and then by the attempts themselves.
#include "api/throttle.h"

#include <algorithm>
#include <atomic>

#include "api/errors.h"
#include "store/queries.h"

namespace dayfold {
namespace {

std::int64_t wait_after(int failures, const ThrottlePolicy& policy) {
  if (failures < policy.free_attempts) return 0;
  const int doublings = std::min(failures - policy.free_attempts, 20);
  return std::min(policy.first_wait_ms << doublings, policy.max_wait_ms);
}

void maybe_prune(Connection& c, std::int64_t now) {
  static std::atomic<unsigned> writes{0};
  if (++writes % 500 == 0) queries::prune_throttles(c, now - kPerAccount.forget_after_ms, now);
}

}  // namespace

int retry_after_seconds(std::int64_t wait_ms) {
  return static_cast<int>(std::max<std::int64_t>(1, (wait_ms + 999) / 1000));
}

std::string try_again_in(std::int64_t wait_ms) {
  const int seconds = retry_after_seconds(wait_ms);
  if (seconds < 120)
    return "Try again in " + std::to_string(seconds) + (seconds == 1 ? " second." : " seconds.");
  return "Try again in " + std::to_string((seconds + 59) / 60) + " minutes.";
}

void count_attempt(Connection& c, const std::vector<ThrottleKey>& keys, std::int64_t now) {
  std::vector<ThrottleRow> rows;
  std::int64_t wait = 0;
  for (const auto& [key, policy] : keys) {
    auto row = queries::throttle(c, key).value_or(ThrottleRow{});
    if (row.last_failure < now - policy.forget_after_ms && row.blocked_until <= now)
      row = ThrottleRow{};
    wait = std::max(wait, row.blocked_until - now);
    rows.push_back(row);
  }
  if (wait > 0)
    throw ApiError(429, "Too many attempts. " + try_again_in(wait), retry_after_seconds(wait));
  for (size_t i = 0; i < keys.size(); ++i) {
    auto& row = rows[i];
    row.failures += 1;
    row.last_failure = now;
    const auto next_wait = wait_after(row.failures, keys[i].second);
    row.blocked_until = next_wait ? now + next_wait : 0;
    queries::put_throttle(c, keys[i].first, row);
  }
  maybe_prune(c, now);
}

void forget_attempts(Connection& c, const std::string& key) {
  queries::delete_throttle(c, key);
}

void give_back_attempt(Connection& c, const ThrottleKey& key) {
  auto row = queries::throttle(c, key.first);
  if (!row) return;
  row->failures = std::max(0, row->failures - 1);
  if (row->failures < key.second.free_attempts) row->blocked_until = 0;
  queries::put_throttle(c, key.first, *row);
}

bool mail_allowed(Connection& c, const std::string& key, std::int64_t now, std::int64_t& wait_ms) {
  const auto row = queries::throttle(c, key);
  if (row && row->blocked_until > now) {
    wait_ms = row->blocked_until - now;
    return false;
  }
  queries::put_throttle(c, key, ThrottleRow{1, now, now + kMailIntervalMs});
  wait_ms = 0;
  return true;
}

}  // namespace dayfold
