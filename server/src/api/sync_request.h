// Reading a "sync" request body: {"cursor": N, "changes": [SyncChange…]}. The whole body is
// checked before anything is written; the first mistake refuses the request with ApiError 400.
// Each record's JSON text is kept byte for byte as received (its field order shows in
// backups), so the body is read with the pull reader of json_reader.h, which gives where each
// "data" value starts and ends without building a tree of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dayfold {

inline constexpr size_t kMaxSyncChanges = 2000;
inline constexpr size_t kMaxIdCharacters = 200;
// Bounds of one record's JSON text. The page's records are flat objects of well under 4 KiB
// (a note is at most 200 characters); these leave room for any later field while keeping a
// hostile record from costing every other device of the account.
inline constexpr size_t kMaxRecordBytes = 64 * 1024;
inline constexpr size_t kMaxRecordDepth = 16;

struct SyncChange {
  std::string store;       // "books", "entries", "categories" or "parties"
  std::string id;          // 1 to 200 characters
  std::string updated_at;  // YYYY-MM-DDTHH:MM:SS.sssZ
  bool deleted = false;
  std::string data;  // the record's JSON object text as received; empty when deleted
};

struct SyncRequest {
  std::int64_t cursor = 0;
  std::vector<SyncChange> changes;
};

SyncRequest parse_sync_request(std::string_view body);

// True for a timestamp in the 24-character form YYYY-MM-DDTHH:MM:SS.sssZ with sane fields.
bool is_timestamp(std::string_view text);

}  // namespace dayfold
