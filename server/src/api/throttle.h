// Throttling of password and code guesses and of code mails, kept in the database so that every
// server process sharing it counts the same attempts. Each key (an address or a client) has a
// few free attempts; after them every attempt makes the next one wait, twice as long each time.
// The keys are spelled here and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "store/database.h"

namespace dayfold {

struct ThrottlePolicy {
  int free_attempts;
  std::int64_t first_wait_ms;
  std::int64_t max_wait_ms;
  std::int64_t forget_after_ms;  // counters restart after this long without an attempt
};

// Guesses of passwords and codes: per address (per device key for a login that shows a valid
// one, per client and address for codes), and per client.
inline constexpr ThrottlePolicy kPerAccount{5, 30'000, 3'600'000, 86'400'000};
inline constexpr ThrottlePolicy kPerClient{50, 30'000, 3'600'000, 86'400'000};
// Code mails: one per address and purpose a minute, and 20 per client before it must wait
// (a minute, then longer), forgotten after an hour without one.
inline constexpr std::int64_t kMailIntervalMs = 60'000;
inline constexpr ThrottlePolicy kMailPerClient{20, 60'000, 3'600'000, 3'600'000};

using ThrottleKey = std::pair<std::string, ThrottlePolicy>;

// The counters a guess is counted under: `own` starts again after a success, `client` (when
// there is one) gives back one attempt.
struct GuessKeys {
  ThrottleKey own;
  std::optional<ThrottleKey> client;
};
// A password at login without a valid device key: the address's counter and the client's.
GuessKeys login_keys(const std::string& email, const std::string& client);
// A login that shows the address's device key `device_key_id`: that key's counter alone, so
// that others' guesses at the address never hold up the device the owner signed in on.
GuessKeys device_login_keys(std::int64_t device_key_id);
// The password that confirms an account's deletion: the session's counter and the client's;
// never the address's, which strangers can fill.
GuessKeys deletion_keys(std::int64_t session_id, const std::string& client);
// A code: the client's counter at that address and the client's; never the address's, so
// that a stranger's wrong codes never hold up the owner's (the code itself dies after its
// tries).
GuessKeys code_keys(const std::string& email, const std::string& client);

// Counts one attempt under each key inside the caller's write transaction. When any key
// still waits, counts nothing and throws ApiError 429 saying when to try again.
void count_attempt(Connection& c, const std::vector<ThrottleKey>& keys, std::int64_t now);
void count_attempt(Connection& c, const GuessKeys& keys, std::int64_t now);
// After a success: the account's counter starts again; the client's gives back one attempt.
void forgive(Connection& c, const GuessKeys& keys);

// Whether a code mail for `purpose` may go to `email` now, asked by `client`. Throws ApiError
// 429 when the client has asked for too many codes (nothing is counted then). False, with the
// wait in `wait_ms`, within a minute of the address's last code; true counts the mail for both.
bool mail_allowed(Connection& c, const std::string& client, const std::string& email,
                  const std::string& purpose, std::int64_t now, std::int64_t& wait_ms);

// How long `client` must still wait before it may ask for codes again (0: it may); changes
// nothing. Calls that would mail a code ask this before any costly work (a password hash).
std::int64_t mail_wait_ms(Connection& c, const std::string& client, std::int64_t now);
// The refusal of a client that has asked for too many codes (429 with its wait).
ApiError too_many_codes(std::int64_t wait_ms);

// After a mailed code was confirmed: the client's mail counter gives back the mail it cost, so
// people who sign up and confirm never run into the limit, which is for floods of codes
// nobody enters.
void give_back_mail(Connection& c, const std::string& client);

// Drops at most `limit` counters nobody has touched for a day whose wait has ended; gives
// how many went.
std::int64_t prune_throttles(Connection& c, std::int64_t now, std::int64_t limit);

// "Too many attempts. Try again in 30 seconds." and the like.
std::string try_again_in(std::int64_t wait_ms);
int retry_after_seconds(std::int64_t wait_ms);

}  // namespace dayfold
