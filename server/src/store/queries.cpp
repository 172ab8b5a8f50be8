// The API's queries on the Connection interface; bound parameters only.
#include "store/queries.h"

namespace dayfold::queries {
namespace {

AccountRow account_from(Row& row) {
  AccountRow a;
  a.id = row.integer(0);
  a.email = row.take_text(1);
  a.name = row.take_text(2);
  a.password_hash = row.take_text(3);
  a.verified = row.integer(4) != 0;
  return a;
}

RecordRow record_from(Row& row) {
  RecordRow r;
  r.store = row.take_text(0);
  r.id = row.take_text(1);
  r.updated_at = row.take_text(2);
  r.deleted = row.integer(3) != 0;
  r.data = row.take_text(4);
  r.seq = row.integer(5);
  r.origin = row.integer(6);
  return r;
}

// Runs `head` + " = ?" + `tail` with `params` and each of `keys` in turn, or, where the
// connection takes lists, `head` + " = ANY(?::TYPE[])" + `tail` once with all of them (one
// index probe per key either way); gives the rows of every run.
Rows for_keys(Connection& c, const std::string& head, std::vector<Value> params,
              const std::vector<Value>& keys, std::string_view type, std::string_view tail = "") {
  Rows out;
  if (keys.empty()) return out;
  if (c.takes_lists()) {
    params.emplace_back(keys);
    return c.query(head + " = ANY(?::" + std::string(type) + "[])" + std::string(tail), params);
  }
  const std::string one = head + " = ?" + std::string(tail);
  params.emplace_back(nullptr);
  for (const auto& key : keys) {
    params.back() = key;
    for (auto& row : c.query(one, params)) out.push_back(std::move(row));
  }
  return out;
}

// The first column of each row as integers to bind.
std::vector<Value> integers_of(const Rows& rows) {
  std::vector<Value> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.emplace_back(row.integer(0));
  return out;
}

// The first column of each row as texts to bind, viewed in `rows` (which must outlive them).
std::vector<Value> texts_of(const Rows& rows) {
  std::vector<Value> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.emplace_back(std::string_view(row.text(0)));
  return out;
}

// Removes at most `limit` rows of `table` where `condition` (with `params`) holds, the first
// in `order`, and gives how many went. The batch is looked up first, through the index of
// `order`, with rows a call holds locked left out (never waited for), then removed by `key`
// (of SQL type `type`) with the condition checked again: one statement doing both could be
// planned as a join over the whole table.
std::int64_t remove_batch(Connection& c, const std::string& table, const std::string& key,
                          std::string_view type, const std::string& condition,
                          std::vector<Value> params, const std::string& order, std::int64_t limit) {
  std::vector<Value> find = params;
  find.emplace_back(limit);
  const auto batch =
      c.query("SELECT " + key + " FROM " + table + " WHERE " + condition + " ORDER BY " + order +
                  " LIMIT ?" + std::string(c.lock_clause(RowLock::update_skipping_locked)),
              find);
  const auto keys = type == "text" ? texts_of(batch) : integers_of(batch);
  return static_cast<std::int64_t>(
      for_keys(c, "DELETE FROM " + table + " WHERE " + condition + " AND " + key, std::move(params),
               keys, type, " RETURNING 1")
          .size());
}

constexpr const char* kAccountColumns =
    "SELECT id, email, name, password_hash, verified FROM accounts";
constexpr const char* kRecordColumns =
    "SELECT store, id, updated_at, deleted, data, seq, origin FROM records";

}  // namespace

std::optional<AccountRow> account_by_email(Connection& c, const std::string& email,
                                           std::optional<RowLock> lock) {
  std::string sql = std::string(kAccountColumns) + " WHERE email = ?";
  if (lock) sql += c.lock_clause(*lock);
  auto rows = c.query(sql, {email});
  if (rows.empty()) return std::nullopt;
  return account_from(rows.front());
}

std::optional<AccountRow> account_by_id(Connection& c, std::int64_t id) {
  auto rows = c.query(std::string(kAccountColumns) + " WHERE id = ?", {id});
  if (rows.empty()) return std::nullopt;
  return account_from(rows.front());
}

std::int64_t insert_account(Connection& c, const std::string& email, const std::string& name,
                            const std::string& password_hash, std::int64_t now) {
  const auto rows = c.query(
      "INSERT INTO accounts (email, name, password_hash, verified, last_seq, created_at)"
      " VALUES (?, ?, ?, 0, 0, ?) RETURNING id",
      {email, name, password_hash, now});
  return rows.at(0).integer(0);
}

void update_unverified_account(Connection& c, std::int64_t id, const std::string& name,
                               const std::string& password_hash) {
  c.exec("UPDATE accounts SET name = ?, password_hash = ? WHERE id = ? AND verified = 0",
         {name, password_hash, id});
}

void confirm_account(Connection& c, std::int64_t id, const std::string& name,
                     const std::string& password_hash) {
  c.exec("UPDATE accounts SET name = ?, password_hash = ?, verified = 1 WHERE id = ?",
         {name, password_hash, id});
  c.exec("DELETE FROM registrations WHERE account_id = ?", {id});
}

void delete_account(Connection& c, std::int64_t id) {
  // Explicit deletes, so that the outcome does not hang on foreign-key settings.
  c.exec("DELETE FROM records WHERE account_id = ?", {id});
  c.exec("DELETE FROM sessions WHERE account_id = ?", {id});
  c.exec("DELETE FROM device_keys WHERE account_id = ?", {id});
  c.exec("DELETE FROM codes WHERE account_id = ?", {id});
  c.exec("DELETE FROM registrations WHERE account_id = ?", {id});
  c.exec("DELETE FROM accounts WHERE id = ?", {id});
}

std::int64_t delete_unconfirmed_accounts(Connection& c, std::int64_t before, std::int64_t now,
                                         std::int64_t limit) {
  // Such accounts never had a session, so they hold no records; codes and registrations go.
  // The oldest first, through their index; the last code's expiry is looked up per account
  // (an index probe each), never joined: a join would read every registration for a batch.
  // One with a reset code still good stays: using it confirms the account.
  const std::string stale =
      "verified = 0 AND created_at < ? AND COALESCE(("
      "SELECT MAX(r.expires_at) FROM registrations r WHERE r.account_id = a.id), 0) < ? AND "
      "NOT EXISTS (SELECT 1 FROM codes k WHERE k.account_id = a.id AND k.expires_at > ?)";
  const auto candidates = integers_of(
      c.query("SELECT id FROM accounts a WHERE " + stale + " ORDER BY created_at LIMIT ?" +
                  std::string(c.lock_clause(RowLock::update_skipping_locked)),
              {before, before, now, limit}));
  // Asked again now that they are locked: a call that registered one of them again (or asked
  // for a reset code) between the look-up and the lock has committed by now, and it stays.
  // The condition is read out, not filtered on, so that the key is all the planner can look
  // rows up by: given it as a filter too, and without fresh statistics, it may read the whole
  // index of unconfirmed accounts for every batch.
  std::vector<Value> ids;
  for (const auto& row :
       for_keys(c, "SELECT id, CASE WHEN " + stale + " THEN 1 ELSE 0 END FROM accounts a WHERE id",
                {before, before, now}, candidates, "bigint")) {
    if (row.integer(1) == 1) ids.emplace_back(row.integer(0));
  }
  for_keys(c, "DELETE FROM codes WHERE account_id", {}, ids, "bigint");
  for_keys(c, "DELETE FROM registrations WHERE account_id", {}, ids, "bigint");
  for_keys(c, "DELETE FROM accounts WHERE id", {}, ids, "bigint");
  return static_cast<std::int64_t>(ids.size());
}

std::optional<std::int64_t> lock_account(Connection& c, std::int64_t id, RowLock lock) {
  const auto rows = c.query(
      "SELECT last_seq FROM accounts WHERE id = ?" + std::string(c.lock_clause(lock)), {id});
  if (rows.empty()) return std::nullopt;
  return rows.front().integer(0);
}

void set_last_seq(Connection& c, std::int64_t id, std::int64_t seq) {
  c.exec("UPDATE accounts SET last_seq = ? WHERE id = ?", {seq, id});
}

std::int64_t insert_session(Connection& c, std::int64_t account_id, const std::string& token_hash,
                            const std::string& device, std::int64_t now) {
  const auto rows = c.query(
      "INSERT INTO sessions (account_id, token_hash, device, created_at, last_used_at)"
      " VALUES (?, ?, ?, ?, ?) RETURNING id",
      {account_id, token_hash, device, now, now});
  return rows.at(0).integer(0);
}

std::optional<SessionRow> session_by_token_hash(Connection& c, const std::string& token_hash) {
  const auto rows = c.query(
      "SELECT id, account_id, last_used_at FROM sessions WHERE token_hash = ?", {token_hash});
  if (rows.empty()) return std::nullopt;
  return SessionRow{rows[0].integer(0), rows[0].integer(1), rows[0].integer(2)};
}

void touch_session(Connection& c, std::int64_t id, std::int64_t now) {
  c.exec("UPDATE sessions SET last_used_at = ? WHERE id = ?", {now, id});
}

void delete_session(Connection& c, std::int64_t id) {
  c.exec("DELETE FROM sessions WHERE id = ?", {id});
}

void delete_sessions_of(Connection& c, std::int64_t account_id) {
  c.exec("DELETE FROM sessions WHERE account_id = ?", {account_id});
}

std::int64_t delete_idle_sessions(Connection& c, std::int64_t used_before, std::int64_t limit) {
  return remove_batch(c, "sessions", "id", "bigint", "last_used_at < ?", {used_before},
                      "last_used_at", limit);
}

bool session_exists(Connection& c, std::int64_t id, std::int64_t account_id) {
  return !c.query("SELECT 1 FROM sessions WHERE id = ? AND account_id = ?", {id, account_id})
              .empty();
}

std::optional<std::int64_t> device_key_id(Connection& c, std::int64_t account_id,
                                          const std::string& key_hash) {
  const auto rows = c.query("SELECT id FROM device_keys WHERE key_hash = ? AND account_id = ?",
                            {key_hash, account_id});
  if (rows.empty()) return std::nullopt;
  return rows.front().integer(0);
}

void insert_device_key(Connection& c, std::int64_t account_id, const std::string& key_hash,
                       std::int64_t now, int keep) {
  c.exec(
      "INSERT INTO device_keys (account_id, key_hash, created_at, last_used_at)"
      " VALUES (?, ?, ?, ?)",
      {account_id, key_hash, now, now});
  c.exec(
      "DELETE FROM device_keys WHERE account_id = ? AND id NOT IN (SELECT id FROM device_keys"
      " WHERE account_id = ? ORDER BY last_used_at DESC, id DESC LIMIT ?)",
      {account_id, account_id, keep});
}

void touch_device_key(Connection& c, std::int64_t id, std::int64_t now) {
  c.exec("UPDATE device_keys SET last_used_at = ? WHERE id = ?", {now, id});
}

void delete_device_keys_of(Connection& c, std::int64_t account_id) {
  c.exec("DELETE FROM device_keys WHERE account_id = ?", {account_id});
}

std::optional<CodeRow> code_for(Connection& c, std::int64_t account_id,
                                const std::string& purpose) {
  auto rows =
      c.query("SELECT code_hash, expires_at, tries FROM codes WHERE account_id = ? AND purpose = ?",
              {account_id, purpose});
  if (rows.empty()) return std::nullopt;
  return CodeRow{rows[0].take_text(0), rows[0].integer(1), static_cast<int>(rows[0].integer(2))};
}

void put_code(Connection& c, std::int64_t account_id, const std::string& purpose,
              const std::string& code_hash, std::int64_t expires_at) {
  c.exec(
      "INSERT INTO codes (account_id, purpose, code_hash, expires_at, tries) VALUES (?, ?, ?, ?, 0)"
      " ON CONFLICT (account_id, purpose) DO UPDATE SET"
      " code_hash = excluded.code_hash, expires_at = excluded.expires_at, tries = 0",
      {account_id, purpose, code_hash, expires_at});
}

void set_code_tries(Connection& c, std::int64_t account_id, const std::string& purpose, int tries) {
  c.exec("UPDATE codes SET tries = ? WHERE account_id = ? AND purpose = ?",
         {tries, account_id, purpose});
}

void delete_code(Connection& c, std::int64_t account_id, const std::string& purpose) {
  c.exec("DELETE FROM codes WHERE account_id = ? AND purpose = ?", {account_id, purpose});
}

std::int64_t delete_expired_codes(Connection& c, std::int64_t now, std::int64_t limit) {
  // By account: another expired code of the same account goes with it.
  return remove_batch(c, "codes", "account_id", "bigint", "expires_at <= ?", {now}, "expires_at",
                      limit);
}

std::vector<RegistrationRow> registrations_of(Connection& c, std::int64_t account_id) {
  auto rows = c.query(
      "SELECT id, name, password_hash, code_hash, expires_at, tries FROM registrations"
      " WHERE account_id = ? ORDER BY id",
      {account_id});
  std::vector<RegistrationRow> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    out.push_back(RegistrationRow{row.integer(0), row.take_text(1), row.take_text(2),
                                  row.take_text(3), row.integer(4),
                                  static_cast<int>(row.integer(5))});
  }
  return out;
}

void add_registration(Connection& c, std::int64_t account_id, const NewRegistration& registration,
                      const std::string& code_hash, std::int64_t expires_at) {
  c.exec(
      "INSERT INTO registrations (account_id, name, password_hash, code_hash, expires_at, tries)"
      " VALUES (?, ?, ?, ?, ?, 0)",
      {account_id, registration.name, registration.password_hash, code_hash, expires_at});
}

void renew_registration_code(Connection& c, std::int64_t id, const std::string& code_hash,
                             std::int64_t expires_at) {
  c.exec("UPDATE registrations SET code_hash = ?, expires_at = ?, tries = 0 WHERE id = ?",
         {code_hash, expires_at, id});
}

void count_registration_tries(Connection& c, std::int64_t account_id) {
  c.exec("UPDATE registrations SET tries = tries + 1 WHERE account_id = ?", {account_id});
}

std::optional<ThrottleRow> throttle(Connection& c, const std::string& key) {
  // Make sure the row exists before locking it: FOR UPDATE locks only rows that are there, so
  // simultaneous first attempts of one key would each read "no failures" and all get through.
  c.exec(
      "INSERT INTO throttles (key, failures, last_failure, blocked_until) VALUES (?, 0, 0, 0)"
      " ON CONFLICT (key) DO NOTHING",
      {key});
  const auto rows =
      c.query("SELECT failures, last_failure, blocked_until FROM throttles WHERE key = ?" +
                  std::string(c.lock_clause(RowLock::update)),
              {key});
  if (rows.empty()) return std::nullopt;
  return ThrottleRow{static_cast<int>(rows[0].integer(0)), rows[0].integer(1), rows[0].integer(2)};
}

std::optional<ThrottleRow> peek_throttle(Connection& c, const std::string& key) {
  const auto rows =
      c.query("SELECT failures, last_failure, blocked_until FROM throttles WHERE key = ?", {key});
  if (rows.empty()) return std::nullopt;
  return ThrottleRow{static_cast<int>(rows[0].integer(0)), rows[0].integer(1), rows[0].integer(2)};
}

void put_throttle(Connection& c, const std::string& key, const ThrottleRow& row) {
  c.exec(
      "INSERT INTO throttles (key, failures, last_failure, blocked_until) VALUES (?, ?, ?, ?)"
      " ON CONFLICT (key) DO UPDATE SET failures = excluded.failures,"
      " last_failure = excluded.last_failure, blocked_until = excluded.blocked_until",
      {key, row.failures, row.last_failure, row.blocked_until});
}

void delete_throttle(Connection& c, const std::string& key) {
  c.exec("DELETE FROM throttles WHERE key = ?", {key});
}

std::int64_t prune_throttles(Connection& c, std::int64_t before, std::int64_t now,
                             std::int64_t limit) {
  return remove_batch(c, "throttles", "key", "text", "last_failure < ? AND blocked_until < ?",
                      {before, now}, "last_failure", limit);
}

std::vector<RecordRow> records_by_keys(Connection& c, std::int64_t account_id,
                                       const std::vector<RecordKey>& keys) {
  std::vector<RecordRow> out;
  if (keys.empty()) return out;
  if (c.takes_lists()) {
    std::vector<Value> stores, ids;
    stores.reserve(keys.size());
    ids.reserve(keys.size());
    for (const auto& key : keys) {
      stores.emplace_back(key.store);
      ids.emplace_back(key.id);
    }
    // One look-up in the primary key per listed key. The LIMIT keeps the planner from turning
    // this into a join that reads all of the account's records, whose cost grows with the book.
    auto rows = c.query(
        "SELECT r.store, r.id, r.updated_at, r.deleted, r.data, r.seq, r.origin"
        " FROM unnest(?::text[], ?::text[]) AS k (store, id), LATERAL ("
        "SELECT * FROM records WHERE account_id = ? AND store = k.store AND id = k.id LIMIT 1) r",
        {stores, ids, account_id});
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(record_from(row));
    return out;
  }
  const std::string sql =
      std::string(kRecordColumns) + " WHERE account_id = ? AND store = ? AND id = ?";
  for (const auto& key : keys) {
    for (auto& row : c.query(sql, {account_id, key.store, key.id})) out.push_back(record_from(row));
  }
  return out;
}

void put_records(Connection& c, std::int64_t account_id, const std::vector<RecordRow>& rows) {
  if (rows.empty()) return;
  constexpr const char* kOnConflict =
      " ON CONFLICT (account_id, store, id) DO UPDATE SET seq = excluded.seq,"
      " updated_at = excluded.updated_at, deleted = excluded.deleted,"
      " data = excluded.data, origin = excluded.origin";
  const auto data_of = [](const RecordRow& r) {
    return r.deleted ? Value(nullptr) : Value(r.data);
  };
  if (c.takes_lists()) {
    // One column per list: the whole batch is one statement and one round trip.
    std::vector<Value> stores, ids, seqs, times, deleted, data, origins;
    for (auto* column : {&stores, &ids, &seqs, &times, &deleted, &data, &origins})
      column->reserve(rows.size());
    for (const auto& r : rows) {
      stores.emplace_back(r.store);
      ids.emplace_back(r.id);
      seqs.emplace_back(r.seq);
      times.emplace_back(r.updated_at);
      deleted.emplace_back(r.deleted);
      data.push_back(data_of(r));
      origins.emplace_back(r.origin);
    }
    c.exec(std::string("INSERT INTO records (account_id, store, id, seq, updated_at, deleted, data,"
                       " origin) SELECT ?::bigint, k.* FROM unnest(?::text[], ?::text[],"
                       " ?::bigint[], ?::text[], ?::integer[], ?::text[], ?::bigint[])"
                       " AS k (store, id, seq, updated_at, deleted, data, origin)") +
               kOnConflict,
           {account_id, stores, ids, seqs, times, deleted, data, origins});
    return;
  }
  const std::string sql =
      std::string(
          "INSERT INTO records (account_id, store, id, seq, updated_at, deleted, data,"
          " origin) VALUES (?, ?, ?, ?, ?, ?, ?, ?)") +
      kOnConflict;
  for (const auto& r : rows)
    c.exec(sql, {account_id, r.store, r.id, r.seq, r.updated_at, r.deleted, data_of(r), r.origin});
}

std::vector<RecordSize> record_sizes_after(Connection& c, std::int64_t account_id,
                                           std::int64_t after, std::int64_t exclude_origin,
                                           std::int64_t limit) {
  const auto rows = c.query(
      "SELECT seq, COALESCE(LENGTH(data), 0) + LENGTH(id) FROM records"
      " WHERE account_id = ? AND seq > ? AND origin <> ? ORDER BY seq LIMIT ?",
      {account_id, after, exclude_origin, limit});
  std::vector<RecordSize> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back({row.integer(0), row.integer(1)});
  return out;
}

std::vector<RecordRow> records_between(Connection& c, std::int64_t account_id, std::int64_t after,
                                       std::int64_t upto, std::int64_t exclude_origin) {
  auto rows = c.query(std::string(kRecordColumns) +
                          " WHERE account_id = ? AND seq > ? AND seq <= ? AND origin <> ?"
                          " ORDER BY seq",
                      {account_id, after, upto, exclude_origin});
  std::vector<RecordRow> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(record_from(row));
  return out;
}

}  // namespace dayfold::queries
