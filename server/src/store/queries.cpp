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

constexpr const char* kAccountColumns =
    "SELECT id, email, name, password_hash, verified FROM accounts";
constexpr const char* kRecordColumns =
    "SELECT store, id, updated_at, deleted, data, seq, origin FROM records";

// "(?, ?, …), (?, ?, …)" for `rows` rows of `columns` placeholders each.
std::string placeholder_rows(size_t rows, size_t columns) {
  std::string one = "(";
  for (size_t i = 0; i < columns; ++i) one += i ? ", ?" : "?";
  one += ")";
  std::string out;
  for (size_t r = 0; r < rows; ++r) {
    if (r) out += ", ";
    out += one;
  }
  return out;
}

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

void set_password(Connection& c, std::int64_t id, const std::string& password_hash) {
  c.exec("UPDATE accounts SET password_hash = ? WHERE id = ?", {password_hash, id});
}

void mark_verified(Connection& c, std::int64_t id) {
  c.exec("UPDATE accounts SET verified = 1 WHERE id = ?", {id});
}

void delete_account(Connection& c, std::int64_t id) {
  // Explicit deletes, so that the outcome does not hang on foreign-key settings.
  c.exec("DELETE FROM records WHERE account_id = ?", {id});
  c.exec("DELETE FROM sessions WHERE account_id = ?", {id});
  c.exec("DELETE FROM codes WHERE account_id = ?", {id});
  c.exec("DELETE FROM accounts WHERE id = ?", {id});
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

std::optional<ThrottleRow> throttle(Connection& c, const std::string& key) {
  const auto rows =
      c.query("SELECT failures, last_failure, blocked_until FROM throttles WHERE key = ?" +
                  std::string(c.lock_clause(RowLock::update)),
              {key});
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

void prune_throttles(Connection& c, std::int64_t before, std::int64_t now) {
  c.exec("DELETE FROM throttles WHERE last_failure < ? AND blocked_until < ?", {before, now});
}

std::vector<RecordRow> records_by_keys(
    Connection& c, std::int64_t account_id,
    const std::vector<std::pair<std::string, std::string>>& keys) {
  std::vector<RecordRow> out;
  const size_t batch = c.batch_rows();
  for (size_t start = 0; start < keys.size(); start += batch) {
    const size_t n = std::min(batch, keys.size() - start);
    std::vector<Value> params;
    params.reserve(1 + 2 * n);
    std::string sql;
    if (n == 1) {
      sql = std::string(kRecordColumns) + " WHERE account_id = ? AND store = ? AND id = ?";
      params.emplace_back(account_id);
    } else {
      // A join from the list of keys, so that each key is one look-up in the primary key.
      sql = "SELECT r.store, r.id, r.updated_at, r.deleted, r.data, r.seq, r.origin FROM (VALUES " +
            placeholder_rows(n, 2) +
            ") AS k (store, id) JOIN records r ON r.store = k.store AND r.id = k.id AND "
            "r.account_id = ?";
    }
    for (size_t i = start; i < start + n; ++i) {
      params.emplace_back(keys[i].first);
      params.emplace_back(keys[i].second);
    }
    if (n > 1) params.emplace_back(account_id);
    for (auto& row : c.query(sql, params)) out.push_back(record_from(row));
  }
  return out;
}

void put_records(Connection& c, std::int64_t account_id,
                 const std::vector<const RecordRow*>& rows) {
  const size_t batch = c.batch_rows();
  for (size_t start = 0; start < rows.size(); start += batch) {
    const size_t n = std::min(batch, rows.size() - start);
    std::vector<Value> params;
    params.reserve(8 * n);
    for (size_t i = start; i < start + n; ++i) {
      const RecordRow& r = *rows[i];
      params.emplace_back(account_id);
      params.emplace_back(r.store);
      params.emplace_back(r.id);
      params.emplace_back(r.seq);
      params.emplace_back(r.updated_at);
      params.emplace_back(r.deleted);
      if (r.deleted) {
        params.emplace_back(nullptr);
      } else {
        params.emplace_back(r.data);
      }
      params.emplace_back(r.origin);
    }
    c.query(
        "INSERT INTO records (account_id, store, id, seq, updated_at, deleted, data, origin)"
        " VALUES " +
            placeholder_rows(n, 8) +
            " ON CONFLICT (account_id, store, id) DO UPDATE SET seq = excluded.seq,"
            " updated_at = excluded.updated_at, deleted = excluded.deleted,"
            " data = excluded.data, origin = excluded.origin",
        params);
  }
}

std::vector<RecordRow> records_after(Connection& c, std::int64_t account_id, std::int64_t after,
                                     std::int64_t exclude_origin, std::int64_t limit) {
  auto rows = c.query(std::string(kRecordColumns) +
                          " WHERE account_id = ? AND seq > ? AND origin <> ? ORDER BY seq LIMIT ?",
                      {account_id, after, exclude_origin, limit});
  std::vector<RecordRow> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(record_from(row));
  return out;
}

std::int64_t count_records(Connection& c, std::int64_t account_id) {
  return c.query("SELECT COUNT(*) FROM records WHERE account_id = ?", {account_id})
      .at(0)
      .integer(0);
}

}  // namespace dayfold::queries
