// What a client may hold of the server before its calls run: a connection (at most so many in
// all, and a share of them per client address); a call's place in its lane, from its accepted
// head to its answer (an account's places bound how many of its bodies are held, a client's
// own places how many of its calls without a session are); and the memory of the bodies being
// read, one budget for all and a share of it per client address, so that one address never
// holds what the others need. And the idle connections, oldest first, one of which makes room
// when every place is held: a newcomer gets past the total only with the place of one that
// really closed. All are counters behind RAII handles, so no error or close path can leak a
// place or bytes; the turns themselves are the fair queue's (http/fair_queue.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "http/fair_queue.h"

namespace dayfold {

// Places of each lane: at most `per_lane` held at once in one lane.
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

// The places of the calls of one pool: a client's own calls (those without a session) hold
// places of their client, sized so that the users behind one address fit; an account's calls
// hold places of their account, which bound how many of its bodies are held at once.
class CallPlaces {
 public:
  CallPlaces(size_t per_client, size_t per_account)
      : of_clients_(per_client), of_accounts_(per_account) {}
  // The place of a call of `flow`: its lane's when it has one, else its client's.
  std::optional<LanePlaces::Place> take(const Flow& flow) {
    return flow.lane.empty() ? of_clients_.take(flow.client) : of_accounts_.take(flow.lane);
  }

 private:
  LanePlaces of_clients_;
  LanePlaces of_accounts_;
};

// The memory all bodies being read may take together, and one client address of it.
class BodyMemory {
 public:
  // A body up to this size is never refused: it costs little more than its connection does.
  static constexpr std::uint64_t kSmallBody = 64 * 1024;

  BodyMemory(std::uint64_t bytes, std::uint64_t per_client)
      : limit_(bytes), per_client_(per_client) {}
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;

  // One body's share, counted for its client; given back when released or destroyed. The
  // BodyMemory must outlive it.
  class Share {
   public:
    Share() = default;
    Share(BodyMemory& memory, std::string client) : memory_(&memory), client_(std::move(client)) {}
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }

    // Grows the share to `bytes` in all (a smaller figure leaves it as it is). False, and
    // nothing taken, when that would pass the budget or the client's part of it and
    // `refusable` is set.
    bool grow_to(std::uint64_t bytes, bool refusable);
    void release();
    std::uint64_t bytes() const { return bytes_; }

   private:
    BodyMemory* memory_ = nullptr;
    std::string client_;
    std::uint64_t bytes_ = 0;
  };

  std::uint64_t in_use() const;
  std::uint64_t in_use(const std::string& client) const;

 private:
  bool take(const std::string& client, std::uint64_t bytes, bool refusable);
  void give_back(const std::string& client, std::uint64_t bytes);

  const std::uint64_t limit_;
  const std::uint64_t per_client_;
  mutable std::mutex mutex_;
  std::uint64_t used_ = 0;
  std::unordered_map<std::string, std::uint64_t> of_client_;
};

// The connections held at once: at most `total` in all and `per_client` from one client.
// A connection's place is its client's share joined with a place of the total; the latter
// passes from a connection that closed to make room to the newcomer it made room for, so the
// total is never exceeded.
class ConnectionPlaces {
 public:
  ConnectionPlaces(size_t total, size_t per_client) : total_(total), of_client_(per_client) {}
  ConnectionPlaces(const ConnectionPlaces&) = delete;
  ConnectionPlaces& operator=(const ConnectionPlaces&) = delete;

  // A client's part of a place (none for a peer not capped).
  using ClientShare = std::optional<LanePlaces::Place>;

  // One connection's place; given back when destroyed. The ConnectionPlaces must outlive it.
  class Place {
   private:
    friend class ConnectionPlaces;
    struct GiveBack {
      void operator()(ConnectionPlaces* owner) const { owner->give_back_one(); }
    };
    Place(ConnectionPlaces* owner, ClientShare of_client)
        : in_total_(owner), of_client_(std::move(of_client)) {}
    std::unique_ptr<ConnectionPlaces, GiveBack> in_total_;
    ClientShare of_client_;
  };

  // The client's share of a place, counted against its cap unless `capped` is false (a trusted
  // proxy's); nothing when the client holds its cap.
  std::optional<ClientShare> take_client(const std::string& client, bool capped);
  // A place of the total for `share`; nothing (and the share kept) when all are held.
  std::optional<Place> join(ClientShare& share);
  // The place of the total that `leaving` (a connection that closed to make room) held, for
  // `share`; the client's part of `leaving` goes back.
  Place join(ClientShare share, Place leaving);

  size_t held() const { return held_.load(); }
  size_t held(const std::string& client) const { return of_client_.held(client); }
  size_t total() const { return total_; }

 private:
  void give_back_one();

  const size_t total_;
  LanePlaces of_client_;
  std::atomic<size_t> held_{0};
};

// The connections waiting for a request with nothing of it received (a new connection, or a
// kept-alive one between requests), oldest first: the ones that go when room is needed. Each
// stay has a mark (from 1), so that a connection chosen for one stay is not shed in a later one.
template <class Connection>
class IdleList {
 public:
  std::uint64_t enter(std::weak_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    const std::uint64_t mark = ++last_mark_;
    idle_.emplace(mark, std::move(connection));
    return mark;
  }
  void leave(std::uint64_t mark) {
    std::lock_guard lock(mutex_);
    idle_.erase(mark);
  }
  // The oldest idle connection still alive, out of the list now, with its mark; nothing when
  // none is idle.
  std::optional<std::pair<std::uint64_t, std::shared_ptr<Connection>>> take_oldest() {
    std::lock_guard lock(mutex_);
    while (!idle_.empty()) {
      const auto oldest = idle_.begin();
      auto connection = oldest->second.lock();
      const std::uint64_t mark = oldest->first;
      idle_.erase(oldest);
      if (connection) return std::make_pair(mark, std::move(connection));
    }
    return std::nullopt;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::weak_ptr<Connection>> idle_;
  std::uint64_t last_mark_ = 0;
};

}  // namespace dayfold
