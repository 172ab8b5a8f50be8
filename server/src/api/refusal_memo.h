// A short memory of clients that the database said must wait, so that a flood of calls that
// will be refused again costs no database call. The database stays the truth: an entry lasts
// at most kMemoMs (a code confirmed on another server process may lift the wait sooner), and
// the memory holds a bounded number of clients.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace dayfold {

class RefusalMemo {
 public:
  static constexpr std::int64_t kMemoMs = 10'000;
  static constexpr size_t kMaxClients = 10'000;

  // The remaining wait of `client` when it was refused lately and still waits.
  std::optional<std::int64_t> wait_ms(const std::string& client, std::int64_t now) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(client);
    if (found == entries_.end()) return std::nullopt;
    const auto& [until, remembered_until] = found->second;
    if (now >= until || now >= remembered_until) {
      entries_.erase(found);
      return std::nullopt;
    }
    return until - now;
  }

  // `client` must wait until `until`.
  void remember(const std::string& client, std::int64_t until, std::int64_t now) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxClients) {
      std::erase_if(entries_, [&](const auto& entry) { return now >= entry.second.second; });
      if (entries_.size() >= kMaxClients) entries_.clear();
    }
    entries_[client] = {until, now + kMemoMs};
  }

  void forget(const std::string& client) {
    std::lock_guard lock(mutex_);
    entries_.erase(client);
  }

 private:
  std::mutex mutex_;
  // client → (end of its wait, end of this memory of it)
  std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> entries_;
};

}  // namespace dayfold
