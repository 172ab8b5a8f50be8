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

inline constexpr std::int64_t kSyncPageSize = 2000;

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
