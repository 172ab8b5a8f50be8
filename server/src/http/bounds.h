// What clients can make the server hold while their calls are read: a call's place in its lane
// (a client's or an account's), taken once its head is accepted and kept until its answer is
// sent, so that one lane never has more bodies in memory than it has places; and one budget of
// memory for all the bodies being read, past which a large body is refused before it is read.
// And the connections themselves: at most so many at once in all and from one client address.
// All are counters behind RAII handles, so no error or close path can leak a place or bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

namespace dayfold {

// Places of the calls of each lane: at most `per_lane` held at once in one lane.
class LanePlaces {
 public:
  explicit LanePlaces(size_t per_lane) : per_lane_(per_lane) {}
  LanePlaces(const LanePlaces&) = delete;
  LanePlaces& operator=(const LanePlaces&) = delete;

  // A held place; given back when destroyed. The LanePlaces must outlive it.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

   private:
    friend class LanePlaces;
    Place(LanePlaces* owner, std::string lane) : owner_(owner), lane_(std::move(lane)) {}
    LanePlaces* owner_ = nullptr;
    std::string lane_;
  };

  // A place in `lane`, or nothing when the lane's places are all held.
  std::optional<Place> take(const std::string& lane);
  size_t held(const std::string& lane) const;

 private:
  void give_back(const std::string& lane);

  const size_t per_lane_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, size_t> held_;
};

// The memory all bodies being read may take together.
class BodyMemory {
 public:
  // A body up to this size is never refused: it costs little more than its connection does.
  static constexpr std::uint64_t kSmallBody = 64 * 1024;

  explicit BodyMemory(std::uint64_t bytes) : limit_(bytes) {}
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;

  // One body's share; given back when released or destroyed. The BodyMemory must outlive it.
  class Share {
   public:
    Share() = default;
    explicit Share(BodyMemory& memory) : memory_(&memory) {}
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }

    // Grows the share to `bytes` in all (a smaller figure leaves it as it is). False, and
    // nothing taken, when that would pass the budget and `refusable` is set.
    bool grow_to(std::uint64_t bytes, bool refusable);
    void release();
    std::uint64_t bytes() const { return bytes_; }

   private:
    BodyMemory* memory_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  std::uint64_t in_use() const { return used_.load(); }
  std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// The connections held at once: at most `total` in all and `per_client` from one client (its
// places counted as a lane's are).
class ConnectionPlaces {
 public:
  ConnectionPlaces(size_t total, size_t per_client) : total_(total), of_client_(per_client) {}
  ConnectionPlaces(const ConnectionPlaces&) = delete;
  ConnectionPlaces& operator=(const ConnectionPlaces&) = delete;

  // One connection's place; given back when destroyed. The ConnectionPlaces must outlive it.
  class Place {
   private:
    friend class ConnectionPlaces;
    struct GiveBack {
      void operator()(ConnectionPlaces* owner) const { --owner->held_; }
    };
    Place(ConnectionPlaces* owner, std::optional<LanePlaces::Place> of_client)
        : in_total_(owner), of_client_(std::move(of_client)) {}
    std::unique_ptr<ConnectionPlaces, GiveBack> in_total_;
    std::optional<LanePlaces::Place> of_client_;  // none for a peer not capped
  };

  // Why a connection got no place.
  enum class Full { client, server };

  // A place for a connection of `client`, counted against its cap unless `capped` is false (a
  // trusted proxy's); past the total only when `past_total` (an idle one is making room for
  // it). Otherwise which limit was reached.
  std::variant<Place, Full> take(const std::string& client, bool capped, bool past_total = false);
  size_t held() const { return held_.load(); }
  size_t held(const std::string& client) const { return of_client_.held(client); }

 private:
  const size_t total_;
  LanePlaces of_client_;
  std::atomic<size_t> held_{0};
};

}  // namespace dayfold
