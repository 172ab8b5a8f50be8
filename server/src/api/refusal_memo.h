// A short memory of clients that the database said must wait, so that a flood of calls that
// will be refused again costs no database call. The database stays the truth: an entry lasts
// at most kMemoMs (a code confirmed on another server process may lift the wait sooner), and
// the memory holds a bounded number of clients. When it is full, the clients whose memory has
// ended go first, then the one whose memory ends soonest: an index by end keeps that a
// logarithmic step, whatever a flood of new addresses does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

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
    if (now >= found->second.ends) {
      erase(found);
      return std::nullopt;
    }
    return found->second.until - now;
  }

  // `client` must wait until `until` (a time already past: it need not wait).
  void remember(const std::string& client, std::int64_t until, std::int64_t now) {
    std::lock_guard lock(mutex_);
    if (const auto found = entries_.find(client); found != entries_.end()) erase(found);
    if (until <= now) return;
    if (entries_.size() >= kMaxClients) {
      while (!by_end_.empty() && by_end_.begin()->first.first <= now) erase_soonest();
      if (entries_.size() >= kMaxClients) erase_soonest();
    }
    // The memory ends with the wait, or after kMemoMs, whichever comes first.
    const Entry entry{until, std::min(until, now + kMemoMs), next_order_++};
    by_end_.emplace(std::pair(entry.ends, entry.order), client);
    entries_.emplace(client, entry);
  }

  void forget(const std::string& client) {
    std::lock_guard lock(mutex_);
    if (const auto found = entries_.find(client); found != entries_.end()) erase(found);
  }

 private:
  struct Entry {
    std::int64_t until;   // end of the client's wait
    std::int64_t ends;    // end of this memory of it
    std::uint64_t order;  // when it was remembered, among equal ends: the earlier goes first
  };
  using Entries = std::unordered_map<std::string, Entry>;

  void erase(Entries::iterator found) {
    by_end_.erase(std::pair(found->second.ends, found->second.order));
    entries_.erase(found);
  }
  void erase_soonest() {
    const auto soonest = by_end_.begin();
    entries_.erase(soonest->second);
    by_end_.erase(soonest);
  }

  std::mutex mutex_;
  Entries entries_;
  // (end of the memory, order) → client: the clients in the order they are to be forgotten.
  std::map<std::pair<std::int64_t, std::uint64_t>, std::string> by_end_;
  std::uint64_t next_order_ = 0;
};

}  // namespace dayfold
