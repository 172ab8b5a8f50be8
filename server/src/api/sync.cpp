// Sync rules of the server.
//
// The server keeps, per account and record (store, id), one row: the copy with the greatest
// updatedAt (text comparison of the 24-character UTC form), or a tombstone for a deletion.
// Every accepted change gets the account's next sequence number; the cursor is that number.
//
// One request runs in one transaction that first locks the account (PostgreSQL: its row FOR
// UPDATE, or FOR SHARE when the request carries no changes; SQLite: BEGIN IMMEDIATE, or a
// plain read snapshot when nothing is written). Writers of one account therefore commit in
// the order of their numbers, so an answered cursor never passes a change that commits later.
//
// For each incoming change, in order:
//   - no stored row, or a greater updatedAt: accepted; it replaces the row (also a tombstone
//     over a record, or a record over a tombstone) with the next number, marked as sent by
//     this session;
//   - equal updatedAt, same deleted flag and byte-identical record text: a repeat (a retried
//     request whose answer was lost, or the whole-book upload after a new sign-in); nothing
//     is written and nothing is answered for it;
//   - otherwise (older, or equal but different): the stored copy wins and is put in this
//     response, so the device converges even when its cursor is already past that copy. The
//     page applies remote copies on equal updatedAt, so ties settle on the stored copy.
// A request is checked whole before anything is written; a malformed one changes nothing.
//
// Then the answer: the rows numbered above the cursor that this session did not send itself
// (their newest copy was not sent by this sign-in), oldest first, at most 2000, plus the
// stored copies of the losing changes that are not among them. When more rows wait, `more` is
// true and the cursor is the number of the last row sent; otherwise the cursor is the
// account's last number. A cursor above the account's last number (a restored server, or a
// cursor from elsewhere) starts again from 0. Retrying a request is safe: its repeats change
// nothing, and every row it would have received is still above the old cursor.
#include "api/sync.h"

#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "api/errors.h"

namespace dayfold {
namespace {

std::string record_key(const std::string& store, const std::string& id) {
  std::string key;
  key.reserve(store.size() + id.size() + 1);
  key += store;
  key += '\0';
  key += id;
  return key;
}

void append_json_string(std::string& out, const std::string& text) {
  out += nlohmann::json(text).dump();
}

}  // namespace

SyncDecision decide_sync(const std::vector<SyncChange>& incoming, std::vector<RecordRow> stored,
                         std::int64_t last_seq, std::int64_t session_id) {
  // Current copy of each named record: from the store, or accepted earlier in this request.
  std::unordered_map<std::string, RecordRow> current;
  current.reserve(stored.size() + incoming.size());
  for (auto& row : stored) {
    auto key = record_key(row.store, row.id);
    current.emplace(std::move(key), std::move(row));
  }
  std::vector<std::string> accepted_order;  // keys in the order of their final acceptance
  std::unordered_set<std::string> accepted, lost;

  for (const auto& change : incoming) {
    std::string key = record_key(change.store, change.id);
    const auto found = current.find(key);
    if (found == current.end() || change.updated_at > found->second.updated_at) {
      RecordRow row{change.store,
                    change.id,
                    change.updated_at,
                    change.deleted,
                    change.deleted ? std::string() : change.data,
                    0,
                    session_id};
      current.insert_or_assign(key, std::move(row));
      if (!accepted.insert(key).second) {
        std::erase(accepted_order, key);
      }
      lost.erase(key);
      accepted_order.push_back(std::move(key));
      continue;
    }
    const RecordRow& kept = found->second;
    const bool repeat = change.updated_at == kept.updated_at && change.deleted == kept.deleted &&
                        (change.deleted || change.data == kept.data);
    if (!repeat) lost.insert(std::move(key));
  }

  SyncDecision decision;
  decision.last_seq = last_seq;
  decision.accepted.reserve(accepted_order.size());
  for (const auto& key : accepted_order) {
    RecordRow row = current.at(key);
    row.seq = ++decision.last_seq;
    decision.accepted.push_back(std::move(row));
  }
  for (const auto& key : lost) decision.answered.push_back(current.at(key));
  // Oldest first, like the rest of the answer.
  std::sort(decision.answered.begin(), decision.answered.end(),
            [](const RecordRow& a, const RecordRow& b) { return a.seq < b.seq; });
  return decision;
}

std::string sync_response(const std::vector<RecordRow>& changes, std::int64_t cursor, bool more) {
  std::string out;
  size_t size = 64;
  for (const auto& row : changes) size += row.data.size() + row.id.size() + 96;
  out.reserve(size);
  out += "{\"changes\":[";
  bool first = true;
  for (const auto& row : changes) {
    if (!first) out += ',';
    first = false;
    out += "{\"store\":";
    append_json_string(out, row.store);
    out += ",\"id\":";
    append_json_string(out, row.id);
    out += ",\"updatedAt\":";
    append_json_string(out, row.updated_at);
    if (row.deleted) {
      out += ",\"deleted\":true,\"data\":null}";
    } else {
      out += ",\"deleted\":false,\"data\":";
      out += row.data;
      out += '}';
    }
  }
  out += "],\"cursor\":";
  out += std::to_string(cursor);
  out += ",\"more\":";
  out += more ? "true" : "false";
  out += '}';
  return out;
}

std::string SyncApi::sync(const SessionRow& session, std::string_view body) {
  const SyncRequest request = parse_sync_request(body);
  const bool writes = !request.changes.empty();

  auto connection = db_.acquire();
  Transaction tx(*connection, writes ? TxMode::write : TxMode::read);
  const auto last_seq = queries::lock_account(*connection, session.account_id,
                                              writes ? RowLock::update : RowLock::share);
  if (!last_seq) throw unauthorized("Your account no longer exists. Sign in again.");
  const std::int64_t cursor = request.cursor > *last_seq ? 0 : request.cursor;

  SyncDecision decision;
  decision.last_seq = *last_seq;
  if (writes) {
    std::vector<std::pair<std::string, std::string>> keys;
    keys.reserve(request.changes.size());
    for (const auto& change : request.changes) keys.emplace_back(change.store, change.id);
    auto stored = queries::records_by_keys(*connection, session.account_id, keys);
    decision = decide_sync(request.changes, std::move(stored), *last_seq, session.id);
    if (!decision.accepted.empty()) {
      std::vector<const RecordRow*> rows;
      rows.reserve(decision.accepted.size());
      for (const auto& row : decision.accepted) rows.push_back(&row);
      queries::put_records(*connection, session.account_id, rows);
      queries::set_last_seq(*connection, session.account_id, decision.last_seq);
    }
  }

  auto page = queries::records_after(*connection, session.account_id, cursor, session.id,
                                     kSyncPageSize + 1);
  tx.commit();

  const bool more = static_cast<std::int64_t>(page.size()) > kSyncPageSize;
  if (more) page.resize(kSyncPageSize);
  const std::int64_t next_cursor = more ? page.back().seq : decision.last_seq;
  if (!decision.answered.empty()) {
    std::unordered_set<std::string> in_page;
    for (const auto& row : page) in_page.insert(record_key(row.store, row.id));
    for (auto& row : decision.answered) {
      if (!in_page.contains(record_key(row.store, row.id))) page.push_back(std::move(row));
    }
  }
  return sync_response(page, next_cursor, more);
}

}  // namespace dayfold
