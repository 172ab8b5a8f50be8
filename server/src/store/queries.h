// Every query the API makes, written once for both back ends on the Connection interface.
// Times are milliseconds since the Unix epoch; hashes are lower-case hex text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.h"

namespace dayfold {

struct AccountRow {
  std::int64_t id = 0;
  std::string email;
  std::string name;
  std::string password_hash;
  bool verified = false;
};

struct SessionRow {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::int64_t last_used_at = 0;
};

struct CodeRow {
  std::string code_hash;
  std::int64_t expires_at = 0;
  int tries = 0;
};

struct ThrottleRow {
  int failures = 0;
  std::int64_t last_failure = 0;
  std::int64_t blocked_until = 0;
};

// One registration of an address not yet confirmed, with the code mailed for it.
struct RegistrationRow {
  std::int64_t id = 0;
  std::string name;
  std::string password_hash;
  std::string code_hash;
  std::int64_t expires_at = 0;
  int tries = 0;
};

// One record of one account as the server keeps it: the newest copy, or a tombstone.
struct RecordRow {
  std::string store;
  std::string id;
  std::string updated_at;
  bool deleted = false;
  std::string data;  // the record's JSON text exactly as received; empty for a tombstone
  std::int64_t seq = 0;
  std::int64_t origin = 0;  // the session that sent this copy
};

namespace queries {

// Accounts. Emails are stored normalised (trimmed, lower case) by the caller.
std::optional<AccountRow> account_by_email(Connection& c, const std::string& email,
                                           std::optional<RowLock> lock = std::nullopt);
std::optional<AccountRow> account_by_id(Connection& c, std::int64_t id);
std::int64_t insert_account(Connection& c, const std::string& email, const std::string& name,
                            const std::string& password_hash, std::int64_t now);
void update_unverified_account(Connection& c, std::int64_t id, const std::string& name,
                               const std::string& password_hash);
// Marks the account confirmed with this name and password, and drops its registrations.
void confirm_account(Connection& c, std::int64_t id, const std::string& name,
                     const std::string& password_hash);
// Removes the account with its sessions, device keys, codes, registrations and records.
void delete_account(Connection& c, std::int64_t id);
// Removes at most `limit` accounts never confirmed that were created, and whose last
// registration code expired, before `before`, and that have no code good at `now`, with their
// codes and registrations; gives how many went. Accounts a call holds locked are left for a
// later batch, never waited for.
std::int64_t delete_unconfirmed_accounts(Connection& c, std::int64_t before, std::int64_t now,
                                         std::int64_t limit);
// Locks the account's row for the rest of the transaction (share: readers; update: writers)
// and gives its last sequence number; nothing when the account no longer exists.
std::optional<std::int64_t> lock_account(Connection& c, std::int64_t id, RowLock lock);
void set_last_seq(Connection& c, std::int64_t id, std::int64_t seq);

// Sessions, found by the hash of their token.
std::int64_t insert_session(Connection& c, std::int64_t account_id, const std::string& token_hash,
                            const std::string& device, std::int64_t now);
std::optional<SessionRow> session_by_token_hash(Connection& c, const std::string& token_hash);
void touch_session(Connection& c, std::int64_t id, std::int64_t now);
void delete_session(Connection& c, std::int64_t id);
void delete_sessions_of(Connection& c, std::int64_t account_id);
// Removes at most `limit` sessions last used before `used_before`; gives how many went.
std::int64_t delete_idle_sessions(Connection& c, std::int64_t used_before, std::int64_t limit);
// Whether session `id` of account `account_id` still exists (numbers are never reused).
bool session_exists(Connection& c, std::int64_t id, std::int64_t account_id);

// Device keys of an account, found by the hash of the key (sessions come and go; a key
// stays until a password reset or the account's deletion).
std::optional<std::int64_t> device_key_id(Connection& c, std::int64_t account_id,
                                          const std::string& key_hash);
// Stores a new key, then keeps only the account's `keep` keys used last.
void insert_device_key(Connection& c, std::int64_t account_id, const std::string& key_hash,
                       std::int64_t now, int keep);
void touch_device_key(Connection& c, std::int64_t id, std::int64_t now);
void delete_device_keys_of(Connection& c, std::int64_t account_id);

// One live code per account and purpose ("verify" or "reset").
std::optional<CodeRow> code_for(Connection& c, std::int64_t account_id, const std::string& purpose);
void put_code(Connection& c, std::int64_t account_id, const std::string& purpose,
              const std::string& code_hash, std::int64_t expires_at);
void set_code_tries(Connection& c, std::int64_t account_id, const std::string& purpose, int tries);
void delete_code(Connection& c, std::int64_t account_id, const std::string& purpose);
// Removes at most `limit` codes expired by `now`; gives how many went.
std::int64_t delete_expired_codes(Connection& c, std::int64_t now, std::int64_t limit);

// Registrations of an unconfirmed account, oldest first; each confirms its own name and
// password with its own code.
struct NewRegistration {
  std::string name;
  std::string password_hash;
};
std::vector<RegistrationRow> registrations_of(Connection& c, std::int64_t account_id);
void add_registration(Connection& c, std::int64_t account_id, const NewRegistration& registration,
                      const std::string& code_hash, std::int64_t expires_at);
void renew_registration_code(Connection& c, std::int64_t id, const std::string& code_hash,
                             std::int64_t expires_at);
// Counts a wrong code against every registration of the account.
void count_registration_tries(Connection& c, std::int64_t account_id);

// Throttle counters by key (e.g. "login:" + email). throttle() makes sure the row exists
// (failures 0) and locks it for the rest of the transaction; peek_throttle() only reads it.
std::optional<ThrottleRow> throttle(Connection& c, const std::string& key);
std::optional<ThrottleRow> peek_throttle(Connection& c, const std::string& key);
void put_throttle(Connection& c, const std::string& key, const ThrottleRow& row);
void delete_throttle(Connection& c, const std::string& key);
// Drops at most `limit` counters whose last failure is older than `before` and whose wait
// has ended by `now`; gives how many went.
std::int64_t prune_throttles(Connection& c, std::int64_t before, std::int64_t now,
                             std::int64_t limit);

// Which record: its store and id, viewed.
struct RecordKey {
  std::string_view store;
  std::string_view id;
};

// Records. The answer holds those of `keys` that exist, in no order (a key named twice may
// come twice). One statement for all keys where the connection takes lists, else one per key.
std::vector<RecordRow> records_by_keys(Connection& c, std::int64_t account_id,
                                       const std::vector<RecordKey>& keys);
// Inserts or replaces each record (by account, store and id); no key may be there twice.
void put_records(Connection& c, std::int64_t account_id, const std::vector<RecordRow>& rows);
// The number and size (bytes of data and id) of each record with seq above `after` that
// `exclude_origin` did not send, oldest first, at most `limit`: what an answer would carry,
// without reading the records into memory.
struct RecordSize {
  std::int64_t seq = 0;
  std::int64_t bytes = 0;
};
std::vector<RecordSize> record_sizes_after(Connection& c, std::int64_t account_id,
                                           std::int64_t after, std::int64_t exclude_origin,
                                           std::int64_t limit);
// Records with seq above `after` and at most `upto` that `exclude_origin` did not send,
// oldest first.
std::vector<RecordRow> records_between(Connection& c, std::int64_t account_id, std::int64_t after,
                                       std::int64_t upto, std::int64_t exclude_origin);

}  // namespace queries
}  // namespace dayfold
