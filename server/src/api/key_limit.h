// At most N calls at once per key (an account, say), without waiting: a call past the bound is
// refused and the caller answers "try again later". A Slot holds one place until it is dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace dayfold {

class KeyLimit {
 public:
  explicit KeyLimit(size_t per_key) : per_key_(per_key) {}
  KeyLimit(const KeyLimit&) = delete;
  KeyLimit& operator=(const KeyLimit&) = delete;

  class Slot {
   public:
    Slot(KeyLimit& limit, std::string key) : limit_(&limit), key_(std::move(key)) {}
    Slot(Slot&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)), key_(std::move(other.key_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (limit_) limit_->leave(key_);
    }

   private:
    KeyLimit* limit_;
    std::string key_;
  };

  // A place for `key`, or nothing when `per_key` calls of it hold one already.
  std::optional<Slot> try_enter(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& count = counts_[key];
    if (count >= per_key_) return std::nullopt;
    ++count;
    return std::optional<Slot>(std::in_place, *this, key);
  }

 private:
  void leave(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(key);
    if (found != counts_.end() && --found->second == 0) counts_.erase(found);
  }

  const size_t per_key_;
  std::mutex mutex_;
  std::unordered_map<std::string, size_t> counts_;
};

}  // namespace dayfold
