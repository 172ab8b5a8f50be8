// The limits and lifetimes of accounts, side by side: what a password may be, how long a code
// and a sign-in live, when an address never confirmed is forgotten.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dayfold {

inline constexpr size_t kMinPasswordBytes = 8;
inline constexpr size_t kMaxPasswordBytes = 1024;
// A mailed code is good for this long and for this many wrong tries.
inline constexpr std::int64_t kCodeLifetimeMs = 15 * 60 * 1000;
inline constexpr int kCodeTries = 5;
// A sign-in that has not been used for this long ends: its next call is refused with 401.
inline constexpr std::int64_t kSessionIdleLimitMs = 90LL * 24 * 60 * 60 * 1000;
// Device keys kept per account (one per device that signs in); past it the one used least
// lately goes, and that device's logins count against the address again.
inline constexpr int kDeviceKeysPerAccount = 20;
// An address never confirmed is forgotten this long after its last code expired.
inline constexpr std::int64_t kUnconfirmedLifetimeMs = 7LL * 24 * 60 * 60 * 1000;
// How often the upkeep looks for ended sessions, forgotten addresses and dead codes.
inline constexpr std::int64_t kSweepEveryMs = 10 * 60 * 1000;

}  // namespace dayfold
