// Growing waits per key; old rows are dropped by the upkeep (api/upkeep.h).
#include "api/throttle.h"

#include <algorithm>

#include "api/client_address.h"
#include "api/errors.h"
#include "store/queries.h"

namespace dayfold {
namespace {

std::int64_t wait_after(int failures, const ThrottlePolicy& policy) {
  if (failures < policy.free_attempts) return 0;
  const int doublings = std::min(failures - policy.free_attempts, 20);
  return std::min(policy.first_wait_ms << doublings, policy.max_wait_ms);
}

}  // namespace

GuessKeys login_keys(const std::string& email, const std::string& client) {
  return {{"login:" + email, kPerAccount},
          ThrottleKey{"login-ip:" + throttle_client_key(client), kPerClient}};
}

GuessKeys device_login_keys(std::int64_t device_key_id) {
  return {{"login-key:" + std::to_string(device_key_id), kPerAccount}, std::nullopt};
}

GuessKeys deletion_keys(std::int64_t session_id, const std::string& client) {
  return {{"delete:" + std::to_string(session_id), kPerAccount},
          ThrottleKey{"login-ip:" + throttle_client_key(client), kPerClient}};
}

GuessKeys code_keys(const std::string& email, const std::string& client) {
  const std::string from = throttle_client_key(client);
  return {{"code-from:" + from + " " + email, kPerAccount},
          ThrottleKey{"code-ip:" + from, kPerClient}};
}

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
}

void count_attempt(Connection& c, const GuessKeys& keys, std::int64_t now) {
  std::vector<ThrottleKey> all{keys.own};
  if (keys.client) all.push_back(*keys.client);
  count_attempt(c, all, now);
}

void forgive(Connection& c, const GuessKeys& keys) {
  queries::delete_throttle(c, keys.own.first);
  if (!keys.client) return;
  auto row = queries::throttle(c, keys.client->first);
  if (!row) return;
  row->failures = std::max(0, row->failures - 1);
  if (row->failures < keys.client->second.free_attempts) row->blocked_until = 0;
  queries::put_throttle(c, keys.client->first, *row);
}

namespace {
ThrottleKey mail_client_key(const std::string& client) {
  return {"mail-ip:" + throttle_client_key(client), kMailPerClient};
}
}  // namespace

void give_back_mail(Connection& c, const std::string& client) {
  const ThrottleKey key = mail_client_key(client);
  auto row = queries::throttle(c, key.first);
  if (!row || row->failures == 0) return;
  row->failures -= 1;
  if (row->failures < key.second.free_attempts) row->blocked_until = 0;
  queries::put_throttle(c, key.first, *row);
}

std::int64_t mail_wait_ms(Connection& c, const std::string& client, std::int64_t now) {
  // Read only: a counter made here would hold failures 0 and no time, which the upkeep takes
  // for one untouched for a day, and a round that holds it would keep the sign-up that made
  // it waiting until the round's batch ends. Who counts locks the row then.
  const auto row = queries::peek_throttle(c, mail_client_key(client).first);
  return row && row->blocked_until > now ? row->blocked_until - now : 0;
}

ApiError too_many_codes(std::int64_t wait_ms) {
  return ApiError(429, "Too many codes were asked for from your network. " + try_again_in(wait_ms),
                  retry_after_seconds(wait_ms));
}

bool mail_allowed(Connection& c, const std::string& client, const std::string& email,
                  const std::string& purpose, std::int64_t now, std::int64_t& wait_ms) {
  const std::string address_key = "mail:" + purpose + ":" + email;
  const ThrottleKey client_key = mail_client_key(client);
  // A client that asked for too many codes is told so before anything is looked up.
  if (const auto wait = mail_wait_ms(c, client, now)) throw too_many_codes(wait);
  // The client's ask counts whether or not a code goes out: repeating one address is limited
  // like asking for many, and the answer does not show that the address had a code lately.
  count_attempt(c, std::vector<ThrottleKey>{client_key}, now);
  const auto row = queries::throttle(c, address_key);
  if (row && row->blocked_until > now) {
    wait_ms = row->blocked_until - now;
    return false;
  }
  queries::put_throttle(c, address_key, ThrottleRow{1, now, now + kMailIntervalMs});
  wait_ms = 0;
  return true;
}

std::int64_t prune_throttles(Connection& c, std::int64_t now, std::int64_t limit) {
  return queries::prune_throttles(c, now - kPerAccount.forget_after_ms, now, limit);
}

}  // namespace dayfold
