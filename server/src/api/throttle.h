// Throttling of password and code guesses, kept in the database so that every server
// process sharing it counts the same attempts. Each key (an address or a client) has a few
// free attempts; after them every attempt makes the next one wait, twice as long each time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/database.h"

namespace dayfold {

struct ThrottlePolicy {
  int free_attempts;
  std::int64_t first_wait_ms;
  std::int64_t max_wait_ms;
  std::int64_t forget_after_ms;  // counters restart after this long without an attempt
};

inline constexpr ThrottlePolicy kPerAccount{5, 30'000, 3'600'000, 86'400'000};
inline constexpr ThrottlePolicy kPerClient{50, 30'000, 3'600'000, 86'400'000};
// One email with a code per address and purpose a minute.
inline constexpr std::int64_t kMailIntervalMs = 60'000;

using ThrottleKey = std::pair<std::string, ThrottlePolicy>;

// Counts one attempt under each key inside the caller's write transaction. When any key
// still waits, counts nothing and throws ApiError 429 saying when to try again.
void count_attempt(Connection& c, const std::vector<ThrottleKey>& keys, std::int64_t now);
// After a success: the account's counter starts again; a client's gives back one attempt.
void forget_attempts(Connection& c, const std::string& key);
void give_back_attempt(Connection& c, const ThrottleKey& key);

// True (and remembered) when a code email may go to `key` now; false within a minute of the
// last one. Gives the wait in `wait_ms` when false.
bool mail_allowed(Connection& c, const std::string& key, std::int64_t now, std::int64_t& wait_ms);

// "Too many attempts. Try again in 30 seconds." and the like.
std::string try_again_in(std::int64_t wait_ms);
int retry_after_seconds(std::int64_t wait_ms);

}  // namespace dayfold
