// Lane places and connection places under a mutex each; the body budget as one atomic counter.
#include "http/bounds.h"

#include <cassert>
#include <utility>

namespace dayfold {

LanePlaces::Place::Place(Place&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), lane_(std::move(other.lane_)) {}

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
  if (--found->second == 0) held_.erase(found);
}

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
  if (!memory_ || bytes <= bytes_) return true;
  const std::uint64_t more = bytes - bytes_;
  auto& used = memory_->used_;
  std::uint64_t now = used.load();
  do {
    if (refusable && now + more > memory_->limit_) return false;
  } while (!used.compare_exchange_weak(now, now + more));
  bytes_ = bytes;
  return true;
}

void BodyMemory::Share::release() {
  if (memory_ && bytes_) memory_->used_ -= bytes_;
  bytes_ = 0;
}

ConnectionPlaces::Place::Place(Place&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      client_(std::move(other.client_)),
      counted_(other.counted_) {}

ConnectionPlaces::Place& ConnectionPlaces::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->give_back(client_, counted_);
    owner_ = std::exchange(other.owner_, nullptr);
    client_ = std::move(other.client_);
    counted_ = other.counted_;
  }
  return *this;
}

ConnectionPlaces::Place::~Place() {
  if (owner_) owner_->give_back(client_, counted_);
}

std::variant<ConnectionPlaces::Place, ConnectionPlaces::Full> ConnectionPlaces::take(
    const std::string& client, bool capped, bool past_total) {
  std::lock_guard lock(mutex_);
  if (capped) {
    const auto found = of_client_.find(client);
    if (found != of_client_.end() && found->second >= per_client_) return Full::client;
  }
  if (held_ >= total_ && !past_total) return Full::server;
  ++held_;
  if (capped) ++of_client_[client];
  return Place(this, capped ? client : std::string(), capped);
}

size_t ConnectionPlaces::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

size_t ConnectionPlaces::held(const std::string& client) const {
  std::lock_guard lock(mutex_);
  const auto found = of_client_.find(client);
  return found == of_client_.end() ? 0 : found->second;
}

void ConnectionPlaces::give_back(const std::string& client, bool counted) {
  std::lock_guard lock(mutex_);
  assert(held_ > 0 && "a connection place given back that was never taken");
  --held_;
  if (!counted) return;
  const auto found = of_client_.find(client);
  assert(found != of_client_.end() && found->second > 0);
  if (found == of_client_.end()) return;
  if (--found->second == 0) of_client_.erase(found);
}

}  // namespace dayfold
