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
// (their newest copy was not sent by this sign-in), oldest first, at most 2000 and no more
// once their texts pass 4 MiB, plus the stored copies of the losing changes that are not among
// them. When more rows wait, `more` is true and the cursor is the number of the last row sent;
// otherwise the cursor is the account's last number. A cursor above the account's last number (a
// restored server, or a cursor from elsewhere) starts again from 0. Retrying a request is safe: its
// repeats change nothing, and every row it would have received is still above the old cursor.
#include "api/sync.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "api/errors.h"
#include "api/session_check.h"

namespace dayfold {
namespace {

// A record's (store, id), viewed in a row or change that outlives the map it keys.
struct KeyView {
  std::string_view store, id;
  bool operator==(const KeyView&) const = default;
};
struct KeyHash {
  size_t operator()(const KeyView& key) const {
    const size_t h = std::hash<std::string_view>{}(key.id);
    return h ^
           (std::hash<std::string_view>{}(key.store) + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2));
  }
};

void append_json_string(std::string& out, const std::string& text) {
  out += nlohmann::json(text).dump();
}

}  // namespace

SyncDecision decide_sync(std::vector<SyncChange> incoming, std::vector<RecordRow> stored,
                         std::int64_t last_seq, std::int64_t session_id) {
  // One slot per named record: its stored row, and the change of this request that now holds
  // it. `rank` orders the accepted ones by their last acceptance.
  struct Slot {
    RecordRow* stored = nullptr;
    SyncChange* accepted = nullptr;
    size_t rank = 0;
    bool lost = false;
  };
  std::vector<Slot> slots;
  slots.reserve(stored.size() + incoming.size());
  std::unordered_map<KeyView, size_t, KeyHash> index;
  index.reserve(stored.size() + incoming.size());
  for (auto& row : stored) {
    if (index.try_emplace(KeyView{row.store, row.id}, slots.size()).second)
      slots.push_back(Slot{&row});
  }

  size_t rank = 0;
  for (auto& change : incoming) {
    const auto [found, fresh] = index.try_emplace(KeyView{change.store, change.id}, slots.size());
    if (fresh) slots.emplace_back();
    Slot& slot = slots[found->second];
    const std::string* kept_at = slot.accepted ? &slot.accepted->updated_at
                                 : slot.stored ? &slot.stored->updated_at
                                               : nullptr;
    if (!kept_at || change.updated_at > *kept_at) {
      if (change.deleted) change.data.clear();
      slot.accepted = &change;
      slot.rank = ++rank;
      slot.lost = false;
      continue;
    }
    const bool kept_deleted = slot.accepted ? slot.accepted->deleted : slot.stored->deleted;
    const std::string& kept_data = slot.accepted ? slot.accepted->data : slot.stored->data;
    const bool repeat = change.updated_at == *kept_at && change.deleted == kept_deleted &&
                        (change.deleted || change.data == kept_data);
    if (!repeat) slot.lost = true;
  }

  SyncDecision decision;
  // The stored copies of losing changes; a copy accepted earlier in this request has no
  // number yet and comes first.
  for (const auto& slot : slots) {
    if (!slot.lost) continue;
    if (slot.accepted) {
      const SyncChange& c = *slot.accepted;
      decision.answered.push_back(
          RecordRow{c.store, c.id, c.updated_at, c.deleted, c.data, 0, session_id});
    } else {
      decision.answered.push_back(*slot.stored);
    }
  }
  // Oldest first, like the rest of the answer.
  std::stable_sort(decision.answered.begin(), decision.answered.end(),
                   [](const RecordRow& a, const RecordRow& b) { return a.seq < b.seq; });

  std::vector<Slot*> accepted;
  for (auto& slot : slots) {
    if (slot.accepted) accepted.push_back(&slot);
  }
  std::sort(accepted.begin(), accepted.end(),
            [](const Slot* a, const Slot* b) { return a->rank < b->rank; });
  decision.last_seq = last_seq;
  decision.accepted.reserve(accepted.size());
  for (const Slot* slot : accepted) {
    SyncChange& c = *slot->accepted;
    decision.accepted.push_back(RecordRow{std::move(c.store), std::move(c.id),
                                          std::move(c.updated_at), c.deleted, std::move(c.data),
                                          ++decision.last_seq, session_id});
  }
  return decision;
}

size_t page_length(const std::vector<queries::RecordSize>& waiting, std::int64_t max_rows,
                   std::int64_t max_bytes) {
  size_t n = 0;
  std::int64_t bytes = 0;
  while (n < waiting.size() && static_cast<std::int64_t>(n) < max_rows && bytes < max_bytes) {
    bytes += waiting[n].bytes + kRecordOverheadBytes;
    ++n;
  }
  return n;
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
  SyncRequest request = parse_sync_request(body);
  const bool writes = !request.changes.empty();

  auto connection = db_.acquire();
  Transaction tx(*connection, writes ? TxMode::write : TxMode::read);
  // The session this call was admitted with is still there: else nothing is read or written.
  const std::int64_t last_seq =
      confirm_session(*connection, session, writes ? RowLock::update : RowLock::share);
  const std::int64_t cursor = request.cursor > last_seq ? 0 : request.cursor;

  SyncDecision decision;
  decision.last_seq = last_seq;
  if (writes) {
    std::vector<queries::RecordKey> keys;
    keys.reserve(request.changes.size());
    for (const auto& change : request.changes) keys.push_back({change.store, change.id});
    auto stored = queries::records_by_keys(*connection, session.account_id, keys);
    decision = decide_sync(std::move(request.changes), std::move(stored), last_seq, session.id);
    if (!decision.accepted.empty()) {
      queries::put_records(*connection, session.account_id, decision.accepted);
      queries::set_last_seq(*connection, session.account_id, decision.last_seq);
    }
  }

  // Sizes first, so that only the records of this answer are read into memory.
  const auto waiting = queries::record_sizes_after(*connection, session.account_id, cursor,
                                                   session.id, kSyncPageSize + 1);
  const size_t length = page_length(waiting, kSyncPageSize, kSyncAnswerBytes);
  auto page = length == 0 ? std::vector<RecordRow>()
                          : queries::records_between(*connection, session.account_id, cursor,
                                                     waiting[length - 1].seq, session.id);
  tx.commit();

  const bool more = waiting.size() > length;
  const std::int64_t next_cursor = more ? waiting[length - 1].seq : decision.last_seq;
  if (!decision.answered.empty()) {
    page.reserve(page.size() + decision.answered.size());  // the views below stay valid
    std::unordered_set<KeyView, KeyHash> in_page;
    for (const auto& row : page) in_page.insert(KeyView{row.store, row.id});
    for (auto& row : decision.answered) {
      if (!in_page.contains(KeyView{row.store, row.id})) page.push_back(std::move(row));
    }
  }
  return sync_response(page, next_cursor, more);
}

}  // namespace dayfold
