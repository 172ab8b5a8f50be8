// The "sync" call: one transaction that applies a device's changes and answers the
// account's changes that the device has not seen. The rules are at the top of sync.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/sync_request.h"
#include "store/database.h"
#include "store/queries.h"

namespace dayfold {

// An answer carries at most this many records, and ends with `more` once its records pass
// this many bytes, so that a new device fetches a large book in pieces a phone can hold.
inline constexpr std::int64_t kSyncPageSize = 2000;
inline constexpr std::int64_t kSyncAnswerBytes = 4 * 1024 * 1024;

// What the rules decide for one request, before anything is written.
struct SyncDecision {
  std::vector<RecordRow> accepted;  // rows to write, with their new seq and origin
  std::vector<RecordRow> answered;  // stored copies that beat an incoming change
  std::int64_t last_seq = 0;        // the account's last number after the accepted rows
};

// The pure core: `stored` holds the current rows of the keys that `incoming` names (a row
// given twice counts once). The accepted rows take their texts from `incoming`.
SyncDecision decide_sync(std::vector<SyncChange> incoming, std::vector<RecordRow> stored,
                         std::int64_t last_seq, std::int64_t session_id);

// How many of the waiting records (their sizes, oldest first) go into one answer: at most
// `max_rows`, and no more after the one that takes the total past `max_bytes` (so at least one
// goes, however large). Each record counts `kRecordOverheadBytes` on top of its size.
inline constexpr std::int64_t kRecordOverheadBytes = 96;
size_t page_length(const std::vector<queries::RecordSize>& waiting, std::int64_t max_rows,
                   std::int64_t max_bytes);

// The response body text: {"changes":[…],"cursor":N,"more":B}, records spliced in as stored.
std::string sync_response(const std::vector<RecordRow>& changes, std::int64_t cursor, bool more);

class SyncApi {
 public:
  explicit SyncApi(Database& db) : db_(db) {}
  // Applies `body` for the session's account and gives the response text. Throws ApiError
  // (400 for a malformed body, 401 when the account is gone) or StoreFailure.
  std::string sync(const SessionRow& session, std::string_view body);

 private:
  Database& db_;
};

}  // namespace dayfold
