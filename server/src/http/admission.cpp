// Lane places and the body memory under a mutex each; the connections in all as an atomic count.
#include "http/admission.h"

#include <cassert>
#include <utility>

namespace dayfold {

// ---- LanePlaces -------------------------------------------------------------------------

LanePlaces::Place::Place(Place&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), lane_(std::move(other.lane_)) {}

// The place this object already holds is given back before it takes over `other`'s. The moved-from
// place is left with a null owner, so its destructor gives nothing back a second time.
LanePlaces::Place& LanePlaces::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->give_back(lane_);
    owner_ = std::exchange(other.owner_, nullptr);
    lane_ = std::move(other.lane_);
  }
  return *this;
}

// A moved-from Place has a null owner and gives nothing back.
LanePlaces::Place::~Place() {
  if (owner_) owner_->give_back(lane_);
}

std::optional<LanePlaces::Place> LanePlaces::take(const std::string& lane) {
  std::lock_guard lock(mutex_);
  // The count is checked and raised under the same lock. Two threads therefore cannot both take a
  // lane's last place.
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
  assert(found != held_.end() && found->second > 0 && "a place given back was taken");
  if (found == held_.end()) return;
  // Erasing a lane at zero stops held_ from growing with lanes no longer in use. held() then
  // reports 0 for that lane through its missing-entry branch.
  if (--found->second == 0) held_.erase(found);
}

// ---- BodyMemory -------------------------------------------------------------------------

BodyMemory::Share::Share(Share&& other) noexcept
    : memory_(other.memory_),
      client_(std::move(other.client_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

BodyMemory::Share& BodyMemory::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    memory_ = other.memory_;
    client_ = std::move(other.client_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

// Only the difference is taken. For example, a share of 1000 bytes grown to 4000 asks for 3000. A
// request no larger than the current share succeeds and keeps the share as it is.
bool BodyMemory::Share::grow_to(std::uint64_t bytes, bool refusable) {
  if (!memory_ || bytes <= bytes_) return true;
  if (!memory_->take(client_, bytes - bytes_, refusable)) return false;
  bytes_ = bytes;
  return true;
}

void BodyMemory::Share::release() {
  if (memory_ && bytes_) memory_->give_back(client_, bytes_);
  // Zeroing the count means a second release gives nothing back twice.
  bytes_ = 0;
}

bool BodyMemory::take(const std::string& client, std::uint64_t bytes, bool refusable) {
  std::lock_guard lock(mutex_);
  auto& mine = of_client_[client];
  // A take that is not refusable is always granted, even past limit_ or per_client_. Either limit
  // alone refuses a refusable one, and the erase undoes the zero entry that operator[] just made
  // for a new client.
  if (refusable && (used_ + bytes > limit_ || mine + bytes > per_client_)) {
    if (mine == 0) of_client_.erase(client);
    return false;
  }
  used_ += bytes;
  mine += bytes;
  return true;
}

void BodyMemory::give_back(const std::string& client, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  const auto found = of_client_.find(client);
  assert(found != of_client_.end() && found->second >= bytes && used_ >= bytes &&
         "bytes given back were taken");
  if (found == of_client_.end()) return;
  used_ -= bytes;
  if ((found->second -= bytes) == 0) of_client_.erase(found);
}

std::uint64_t BodyMemory::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::uint64_t BodyMemory::in_use(const std::string& client) const {
  std::lock_guard lock(mutex_);
  const auto found = of_client_.find(client);
  return found == of_client_.end() ? 0 : found->second;
}

// ---- ConnectionPlaces -------------------------------------------------------------------

std::optional<ConnectionPlaces::ClientShare> ConnectionPlaces::take_client(
    const std::string& client, bool capped) {
  // An uncapped client gets an empty share holding no lane place, so its connections count only
  // toward the total.
  if (!capped) return ClientShare{};
  auto place = of_client_.take(client);
  if (!place) return std::nullopt;
  return ClientShare{std::move(place)};
}

std::optional<ConnectionPlaces::Place> ConnectionPlaces::join(ClientShare& share) {
  size_t now = held_.load();
  // On failure, compare_exchange_weak reloads `now`, so the total check runs again on the fresh
  // count. held_ never goes past total_, and spurious failures just loop.
  do {
    if (now >= total_) return std::nullopt;
  } while (!held_.compare_exchange_weak(now, now + 1));
  return Place(this, std::move(share));
}

ConnectionPlaces::Place ConnectionPlaces::join(ClientShare share, Place leaving) {
  assert(leaving.in_total_.get() == this && "a place of this server's total is handed on");
  // The old client's lane place is given back before the new share moves in. The place in the
  // server's total passes on unchanged, so held_ is not touched.
  leaving.of_client_.reset();
  leaving.of_client_ = std::move(share);
  return leaving;
}

void ConnectionPlaces::give_back_one() {
  // fetch_sub returns the count before the decrement, which is why the assertion checks `before`
  // against 0 and total_.
  [[maybe_unused]] const size_t before = held_.fetch_sub(1);
  assert(before > 0 && before <= total_ && "a connection's place given back was taken");
}

}  // namespace dayfold
