// Lane places under a mutex; the body budget and the connections in all as atomic counters.
#include "http/bounds.h"

#include <utility>

namespace dayfold {

LanePlaces::Place::Place(Place&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), lane_(std::move(other.lane_)) {}

// The place this one holds is given back before it takes the other's; the moved-from place is left
// without an owner, so its destructor gives nothing back.
LanePlaces::Place& LanePlaces::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->give_back(lane_);
    owner_ = std::exchange(other.owner_, nullptr);
    lane_ = std::move(other.lane_);
  }
  return *this;
}

LanePlaces::Place::~Place() {
  if (owner_) owner_->give_back(lane_);
}

std::optional<LanePlaces::Place> LanePlaces::take(const std::string& lane) {
  std::lock_guard lock(mutex_);
  // A lane not yet in the map starts at zero here.
  auto& held = held_[lane];
  if (held >= per_lane_) return std::nullopt;
  ++held;
  return Place(this, lane);
}

size_t LanePlaces::held(const std::string& lane) const {
  std::lock_guard lock(mutex_);
  const auto found = held_.find(lane);
  return found == held_.end() ? 0 : found->second;
}

void LanePlaces::give_back(const std::string& lane) {
  std::lock_guard lock(mutex_);
  const auto found = held_.find(lane);
  if (found == held_.end()) return;
  // A lane whose places are all back is erased, so lanes no longer in use do not pile up in the
  // map.
  if (--found->second == 0) held_.erase(found);
}

// The moved-from share keeps its pointer but has zero bytes, so its release gives nothing back.
BodyMemory::Share::Share(Share&& other) noexcept
    : memory_(other.memory_), bytes_(std::exchange(other.bytes_, 0)) {}

BodyMemory::Share& BodyMemory::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    memory_ = other.memory_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyMemory::Share::grow_to(std::uint64_t bytes, bool refusable) {
  // A share without a budget, or one that would not grow, takes nothing.
  if (!memory_ || bytes <= bytes_) return true;
  const std::uint64_t more = bytes - bytes_;
  auto& used = memory_->used_;
  std::uint64_t now = used.load();
  do {
    // When a compare-exchange fails, `now` holds the fresh total and the check is redone. For
    // example, with a limit of 256 MiB and 250 MiB used, growing from 0 to 8 MiB when refusable
    // returns false.
    if (refusable && now + more > memory_->limit_) return false;
  } while (!used.compare_exchange_weak(now, now + more));
  bytes_ = bytes;
  return true;
}

void BodyMemory::Share::release() {
  if (memory_ && bytes_) memory_->used_ -= bytes_;
  bytes_ = 0;
}

std::variant<ConnectionPlaces::Place, ConnectionPlaces::Full> ConnectionPlaces::take(
    const std::string& client, bool capped, bool past_total) {
  std::optional<LanePlaces::Place> of_client;
  if (capped) {
    of_client = of_client_.take(client);
    if (!of_client) return Full::client;
  }
  // The same loop makes the check and the increment one step, so two callers cannot both take the
  // last place.
  size_t now = held_.load();
  do {
    if (now >= total_ && !past_total) return Full::server;  // the client's place goes back
  } while (!held_.compare_exchange_weak(now, now + 1));
  return Place(this, std::move(of_client));
}

}  // namespace dayfold
