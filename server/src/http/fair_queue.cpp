// Deficit round robin at two levels: clients in one ring, each client's lanes in a ring of its own.
#include "http/fair_queue.h"

#include <algorithm>
#include <cassert>

namespace dayfold {
namespace {

// Debt is capped so that one very long call is not paid for for ever.
constexpr std::int64_t kMostQuantaOwed = 64;

}  // namespace

// ---- DeficitRing ------------------------------------------------------------------------

void DeficitRing::set_active(const std::string& key, bool active) {
  // Taking a key out keeps its Entry and so its credit or debt. Putting it in creates an entry
  // only for a new key and appends only when it is not already in the ring, so repeating true
  // keeps its place.
  auto found = entries_.find(key);
  if (!active) {
    if (found != entries_.end() && found->second.in_ring) {
      ring_.erase(*found->second.in_ring);
      found->second.in_ring.reset();
    }
    return;
  }
  if (found == entries_.end()) found = entries_.emplace(key, Entry{0, std::nullopt}).first;
  if (!found->second.in_ring) found->second.in_ring = ring_.insert(ring_.end(), key);
}

std::optional<std::string> DeficitRing::next(const std::function<bool(const std::string&)>& may) {
  const auto may_run = [&](const std::string& key) { return !may || may(key); };
  // Without this check the loop below would spin forever when no key may run now.
  if (std::none_of(ring_.begin(), ring_.end(), may_run)) return std::nullopt;
  // Each visit adds a quantum, and debt is bounded: this ends. Keys that may not run now keep
  // their places.
  auto at = ring_.begin();
  // A key with debt of d quanta runs on its (d+1)th visit. With quantum 1, credit -3 becomes -2,
  // -1, 0, then 1, and it runs with 0 left. A new key at 0 runs on its first visit.
  for (;;) {
    if (at == ring_.end()) at = ring_.begin();
    if (may && !may(*at)) {
      ++at;
      continue;
    }
    // The cursor steps on before the splice. If the visited key was last, it reaches end and wraps
    // to the front.
    const auto visited = at++;
    auto& entry = entries_.at(*visited);
    // The key moves to the back whether or not it runs. std::list::splice keeps iterators valid,
    // so the iterator stored in the entry still points at the key.
    ring_.splice(ring_.end(), ring_, visited);
    entry.credit = std::min(entry.credit + quantum_, quantum_);
    if (entry.credit > 0) {
      entry.credit -= quantum_;
      return *visited;
    }
  }
}

void DeficitRing::settle(const std::string& key, std::int64_t cost) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return;
  auto& credit = found->second.credit;
  // next() already charged one quantum, so only cost minus quantum is charged here. With quantum
  // 1, credit 0 and cost 5, credit becomes -4, and the key sits out four visits. Cost 0 restores
  // one quantum, the cap.
  credit = std::clamp(credit - (cost - quantum_), -kMostQuantaOwed * quantum_, quantum_);
}

void DeficitRing::forget(const std::string& key) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return;
  // If the assert is compiled out, the key is still taken out of the ring, so the ring holds no
  // key without an entry.
  assert(!found->second.in_ring && "a key in the ring is not forgotten");
  if (found->second.in_ring) ring_.erase(*found->second.in_ring);
  entries_.erase(found);
}

std::optional<std::int64_t> DeficitRing::credit(const std::string& key) const {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second.credit;
}

// ---- FairQueue --------------------------------------------------------------------------

FairQueue::FairQueue(FairLimits limits) : limits_(limits), ready_clients_(limits.quantum) {
  // With quantum 0, next() could never raise credit above zero and would not return. With a
  // running limit of 0, nothing could ever run.
  assert(limits_.per_client > 0 && limits_.per_lane > 0 && limits_.quantum > 0);
}

FairQueue::Client& FairQueue::client(const std::string& name) {
  // try_emplace builds a Client only for a new name and returns the existing one otherwise.
  return clients_.try_emplace(name, limits_.quantum).first->second;
}

bool FairQueue::lane_ready(const Lane& lane) const {
  return !lane.waiting.empty() && lane.running < limits_.per_lane;
}

bool FairQueue::may_run(const Client& owner, const std::string& lane_name, const Lane& lane) const {
  // The own lane "" is bounded by per_lane alone, while account lanes also share per_client
  // through accounts_running.
  return lane_ready(lane) && (lane_name.empty() || owner.accounts_running < limits_.per_client);
}

bool FairQueue::client_ready(const Client& owner) const {
  for (const auto& [name, lane] : owner.lanes) {
    if (may_run(owner, name, lane)) return true;
  }
  return false;
}

void FairQueue::count_running(Client& owner, const std::string& lane_name, Lane& lane,
                              bool started) {
  if (!started) {
    assert(lane.running > 0 && owner.running > 0 && running_ > 0 &&
           (lane_name.empty() || owner.accounts_running > 0) &&
           "a running place given back was held");
  }
  // All counts move together, so each one equals the sum of the counts under it. accounts_running
  // moves only for named lanes.
  const auto step = [started](size_t& count) { count = started ? count + 1 : count - 1; };
  step(lane.running);
  step(owner.running);
  step(running_);
  if (!lane_name.empty()) step(owner.accounts_running);
}

// Steps go in this order because forget() asserts the key is out of the ring. A lane with nothing
// waiting is not ready, and a client with nothing waiting has no ready lane, so both leave their
// ring before they are forgotten.
void FairQueue::update(const Flow& flow) {
  const auto found_client = clients_.find(flow.client);
  if (found_client == clients_.end()) return;
  auto& owner = found_client->second;
  const auto found_lane = owner.lanes.find(flow.lane);
  if (found_lane != owner.lanes.end()) {
    const auto& lane = found_lane->second;
    owner.ready_lanes.set_active(flow.lane, lane_ready(lane));
    if (lane.running == 0 && lane.waiting.empty()) {
      owner.ready_lanes.forget(flow.lane);
      owner.lanes.erase(found_lane);
    }
  }
  // A client whose accounts run all they may keeps its lanes' places in their ring; it stays
  // in the clients' ring only while one of its lanes may run.
  ready_clients_.set_active(flow.client, client_ready(owner));
  if (owner.running == 0 && owner.waiting == 0) {
    assert(owner.lanes.empty());
    ready_clients_.forget(flow.client);
    clients_.erase(found_client);
  }
}

FairQueue::Pushed FairQueue::push(const Flow& flow, Ticket ticket) {
  Pushed pushed;
  auto& owner = client(flow.client);
  // operator[] may create an empty lane and client() an empty client. If nothing is queued, update
  // erases them again.
  auto& lane = owner.lanes[flow.lane];
  // The own lane "" is never full here. With per_lane 1 and lane_waiting 0, an account lane
  // holding one running call refuses the next call outright, and nobody is pushed out for it.
  const bool lane_full = !flow.lane.empty() && lane.running + lane.waiting.size() >=
                                                   limits_.per_lane + limits_.lane_waiting;
  if (!lane_full && waiting_ >= limits_.capacity) pushed.pushed_out = push_out_for(flow.client);
  if (lane_full || (waiting_ >= limits_.capacity && !pushed.pushed_out)) {
    update(flow);  // forgets what was made for nothing
    return pushed;
  }
  // The rising stamp lets push_out_for find a client's newest call across all its lanes.
  lane.waiting.emplace_back(++order_, ticket);
  ++owner.waiting;
  ++waiting_;
  pushed.queued = true;
  update(flow);
  check();
  return pushed;
}

// The client holding most waiting places gives up its newest call when it holds more than its
// fair share (the capacity split evenly among the clients waiting, the newcomer included) and
// more than the newcomer would then.
std::optional<FairQueue::Ticket> FairQueue::push_out_for(const std::string& newcomer) {
  // The newcomer counts among the clients waiting even with nothing waiting, but is never the
  // victim. For example, with capacity 16, A 14, B 2 and newcomer C 0, three clients wait and the
  // share is 5. A holds more than 5 and more than 1, so A gives up its newest call.
  size_t clients_waiting = 0;
  const Client* fattest = nullptr;
  const std::string* fattest_name = nullptr;
  for (const auto& [name, owner] : clients_) {
    if (owner.waiting > 0 || name == newcomer) ++clients_waiting;
    // Ties go to whichever client the unordered map visits first.
    if (name != newcomer && (!fattest || owner.waiting > fattest->waiting)) {
      fattest = &owner;
      fattest_name = &name;
    }
  }
  const size_t newcomer_waiting = waiting(newcomer);
  const size_t share = limits_.capacity / std::max<size_t>(clients_waiting, 1);
  // The second test stops two clients from trading places. With the fattest at 6 and the newcomer
  // at 5, taking one would just reverse them, so the newcomer is refused.
  if (!fattest || fattest->waiting <= share || fattest->waiting <= newcomer_waiting + 1) {
    return std::nullopt;
  }
  const std::string victim = *fattest_name;
  auto& owner = clients_.at(victim);
  Lane* newest = nullptr;
  const std::string* newest_name = nullptr;
  // Each lane's deque is in arrival order, so comparing the back stamps finds the newest call.
  for (auto& [name, lane] : owner.lanes) {
    if (!lane.waiting.empty() &&
        (!newest || lane.waiting.back().first > newest->waiting.back().first)) {
      newest = &lane;
      newest_name = &name;
    }
  }
  assert(newest);
  const Ticket out = newest->waiting.back().second;
  newest->waiting.pop_back();
  --owner.waiting;
  --waiting_;
  update(Flow{victim, *newest_name});
  return out;
}

std::optional<FairQueue::Next> FairQueue::pop() {
  const auto client_name = ready_clients_.next();
  if (!client_name) return std::nullopt;
  auto& owner = clients_.at(*client_name);
  // The filter repeats may_run's client limit. Ring membership already guarantees that the lane
  // has a call waiting and room.
  const auto lane_name = owner.ready_lanes.next([&](const std::string& name) {
    return name.empty() || owner.accounts_running < limits_.per_client;
  });
  // A client is in the ring only while one of its lanes may run.
  assert(lane_name);
  auto& lane = owner.lanes.at(*lane_name);
  assert(may_run(owner, *lane_name, lane));
  Next next{Flow{*client_name, *lane_name}, lane.waiting.front().second};
  lane.waiting.pop_front();
  count_running(owner, *lane_name, lane, true);
  --owner.waiting;
  --waiting_;
  // The lane may now leave its ring (full or empty), and the client may leave if none of its lanes
  // may run.
  update(next.flow);
  check();
  return next;
}

void FairQueue::finished(const Flow& flow, std::int64_t cost) {
  const auto found_client = clients_.find(flow.client);
  assert(found_client != clients_.end() && "a call ends that was running");
  if (found_client == clients_.end()) return;
  auto& owner = found_client->second;
  const auto found_lane = owner.lanes.find(flow.lane);
  assert(found_lane != owner.lanes.end() && found_lane->second.running > 0 &&
         "a lane gives back a running place it holds");
  // When asserts are compiled out, an unknown flow or a lane with no running call is ignored
  // instead of letting a count wrap below zero.
  if (found_lane == owner.lanes.end() || found_lane->second.running == 0) return;
  count_running(owner, flow.lane, found_lane->second, false);
  // Settled before update, because update forgets a lane or client left with nothing, and its debt
  // with it.
  owner.ready_lanes.settle(flow.lane, cost);
  ready_clients_.settle(flow.client, cost);
  update(flow);
  check();
}

FairQueue::Move FairQueue::move(const Flow& from, const Flow& to, Ticket ticket,
                                std::optional<Ticket>& pushed_out) {
  if (from == to) return Move::now;
  auto& target_client = client(to.client);
  auto& target = target_client.lanes[to.lane];
  const bool same_client = from.client == to.client;
  const bool from_an_account = same_client && !from.lane.empty();
  if (target.waiting.empty() && target.running < limits_.per_lane &&
      (to.lane.empty() || from_an_account || target_client.accounts_running < limits_.per_client)) {
    // Counting in `to` before releasing `from` keeps a shared client's counts above zero, so
    // update inside finished does not erase the client that `target_client` refers to.
    count_running(target_client, to.lane, target, true);
    update(to);
    // A flat quantum settles to zero, since next() charged exactly that.
    finished(from, limits_.quantum);  // settled with what `to` is charged when it ends
    return Move::now;
  }
  // When queued or refused here, `from` remains counted as running.
  auto pushed = push(to, ticket);
  pushed_out = pushed.pushed_out;
  return pushed.queued ? Move::later : Move::refused;
}

std::vector<FairQueue::Ticket> FairQueue::take_all() {
  std::vector<Ticket> ready_now;
  std::vector<Ticket> held;
  std::vector<Flow> touched;
  for (auto& [client_name, owner] : clients_) {
    for (auto& [lane_name, lane] : owner.lanes) {
      // Decided while the running counts still stand, before any waiting list is cleared.
      auto& into = may_run(owner, lane_name, lane) ? ready_now : held;
      for (const auto& [order, ticket] : lane.waiting) into.push_back(ticket);
      owner.waiting -= lane.waiting.size();
      waiting_ -= lane.waiting.size();
      lane.waiting.clear();
      touched.push_back(Flow{client_name, lane_name});
    }
  }
  // Updating inside the loops could erase lanes and clients being iterated, so it waits until the
  // loops are done.
  for (const auto& flow : touched) update(flow);
  ready_now.insert(ready_now.end(), held.begin(), held.end());
  check();
  return ready_now;
}

size_t FairQueue::waiting(const std::string& name) const {
  const auto found = clients_.find(name);
  return found == clients_.end() ? 0 : found->second.waiting;
}

size_t FairQueue::ready() const {
  size_t count = 0;
  for (const auto& [name, owner] : clients_) {
    for (const auto& [lane_name, lane] : owner.lanes) {
      if (may_run(owner, lane_name, lane)) count += lane.waiting.size();
    }
  }
  return count;
}

// The bounds hold, and a client in the ring has a call waiting (cheap: totals only).
void FairQueue::check() const {
  assert(waiting_ <= limits_.capacity);
  assert(ready_clients_.empty() || waiting_ > 0);
}

}  // namespace dayfold
