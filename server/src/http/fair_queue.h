// The order in which a pool's waiting calls run: fair by client address first, then by lane
// within it (an account's calls, or the client's own calls without a session), by deficit round
// robin (Shreedhar and Varghese, as Linux's fq qdisc serves its flows). Each client with a call
// ready to run is in a ring; each visit of the client in front earns it a quantum, and with
// credit it runs one call and pays a quantum for it; then it goes to the back. What a call cost
// (its time on a thread) is settled when it ends, so a client in debt sits out visits: an
// address of long calls gets fewer turns than one of short ones, and an address with twenty
// accounts gets one address's turns, not twenty. An address may
// use every place that no one else wants; when the waiting places are all taken, a newcomer takes
// one from the client holding most, when that one holds more than its fair share (the places
// split evenly among the clients waiting), and is refused otherwise.
// Pure: no threads, no clock. The pool (http/work_pool.h) holds the calls by ticket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace dayfold {

// Whose call it is: the client address it is shared by, and its lane there ("" for the
// client's own calls, "account 7" for an account's).
struct Flow {
  std::string client;
  std::string lane;
  bool operator==(const Flow&) const = default;
};

// Deficit round robin over keys: the keys that want a turn, in a ring. Each visit earns the key
// in front a quantum (credit never passes one); with credit it gets the turn and pays a quantum
// for it; either way it goes to the back. Pure.
class DeficitRing {
 public:
  explicit DeficitRing(std::int64_t quantum) : quantum_(quantum) {}

  // Puts `key` in the ring (at the back) or takes it out; a key that was there keeps its credit
  // (or debt) until forgotten. A key new to the ring starts with none: its first visit runs it.
  void set_active(const std::string& key, bool active);
  // The key whose turn it is among those `may` lets run now (all when unset), or nothing when
  // there is none.
  std::optional<std::string> next(const std::function<bool(const std::string&)>& may = {});
  // A turn of `key` cost `cost` where next() counted a quantum: the difference is settled. Credit
  // never passes one quantum, debt never 64.
  void settle(const std::string& key, std::int64_t cost);
  // Drops what is known of `key` (it must be out of the ring).
  void forget(const std::string& key);
  bool empty() const { return ring_.empty(); }
  std::optional<std::int64_t> credit(const std::string& key) const;

 private:
  struct Entry {
    std::int64_t credit = 0;
    std::optional<std::list<std::string>::iterator> in_ring;
  };
  const std::int64_t quantum_;
  std::list<std::string> ring_;
  std::unordered_map<std::string, Entry> entries_;
};

struct FairLimits {
  size_t capacity = 16;      // calls waiting, every client together
  size_t per_client = 1;     // calls of one client's accounts running at once (its own calls
                             // are bounded by per_lane alone)
  size_t per_lane = 1;       // calls of one lane running at once
  size_t lane_waiting = 0;   // calls of one named lane (an account's) waiting beyond those it
                             // may run; a client's own lane is bounded by the capacity and its
                             // fair share only
  std::int64_t quantum = 1;  // the cost one turn pays for
};

class FairQueue {
 public:
  using Ticket = std::uint64_t;

  explicit FairQueue(FairLimits limits);

  struct Pushed {
    bool queued = false;
    // The newest waiting call of a client past its fair share, taken out to make room: the
    // caller answers it "busy".
    std::optional<Ticket> pushed_out;
  };
  // Queues `ticket` in `flow`: refused when its lane's wait is full, or when every waiting place
  // is taken and no client holds more than its fair share.
  Pushed push(const Flow& flow, Ticket ticket);

  struct Next {
    Flow flow;
    Ticket ticket;
  };
  // The call whose turn it is, now counted as running; nothing when no call may run now.
  std::optional<Next> pop();

  // A running call of `flow` ended, having cost `cost`.
  void finished(const Flow& flow, std::int64_t cost);

  enum class Move { now, later, refused };
  // A running call of `from` goes on in `to` (it learnt its account as it ran): `now` when `to`
  // has room to run it and nothing waiting there (it counts in `to` from here); else `ticket`
  // (its rest) waits in `to` like a pushed call (`later`), or is refused.
  Move move(const Flow& from, const Flow& to, Ticket ticket, std::optional<Ticket>& pushed_out);

  // Empties the queue: the calls that could run first, then those held back by their lane's
  // or client's running calls. The running calls stay counted until they finish.
  std::vector<Ticket> take_all();

  size_t running() const { return running_; }
  size_t waiting() const { return waiting_; }
  size_t waiting(const std::string& client) const;
  // Waiting calls whose lane and client have room to run them (the rest wait for those).
  size_t ready() const;
  const FairLimits& limits() const { return limits_; }

 private:
  struct Lane {
    size_t running = 0;
    std::deque<std::pair<std::uint64_t, Ticket>> waiting;  // with the order they came in
  };
  struct Client {
    explicit Client(std::int64_t quantum) : ready_lanes(quantum) {}
    std::map<std::string, Lane> lanes;
    DeficitRing ready_lanes;  // lanes with a call waiting and room to run it
    size_t running = 0;
    size_t accounts_running = 0;  // of those, in its accounts' lanes
    size_t waiting = 0;
  };

  Client& client(const std::string& name);
  // A lane with a call waiting and room to run it; a client with such a lane and room.
  bool lane_ready(const Lane& lane) const;
  bool may_run(const Client& owner, const std::string& lane_name, const Lane& lane) const;
  bool client_ready(const Client& owner) const;
  // A call of `lane` starts (or ends) running: every count it is in.
  void count_running(Client& owner, const std::string& lane_name, Lane& lane, bool started);
  // After any change to `flow`: its lane and client join or leave the rings, and are forgotten
  // once they hold nothing.
  void update(const Flow& flow);
  std::optional<Ticket> push_out_for(const std::string& newcomer);
  void check() const;

  const FairLimits limits_;
  std::unordered_map<std::string, Client> clients_;
  DeficitRing ready_clients_;
  size_t running_ = 0;
  size_t waiting_ = 0;
  std::uint64_t order_ = 0;
};

}  // namespace dayfold
