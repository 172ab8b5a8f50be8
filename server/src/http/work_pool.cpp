// The bounded pool: one mutex over the fair queue and the jobs it orders by ticket.
#include "http/work_pool.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <exception>

#include "log_line.h"

namespace dayfold {
namespace {

// What one turn is counted as, in microseconds on a thread: a short call's time. A call that
// takes longer costs its client later turns.
constexpr std::int64_t kQuantumMicros = 1000;

// The job this thread runs: its pool, and the flow it counts in.
struct RunningJob {
  const WorkPool* pool = nullptr;
  Flow* flow = nullptr;
};
thread_local RunningJob running_job;

FairLimits fair_limits(const PoolLimits& limits) {
  FairLimits fair;
  fair.capacity = limits.queue;
  // Without a bound of its own, a client may run on every thread.
  fair.per_client = limits.per_client ? limits.per_client : SIZE_MAX;
  // A lane runs one job at least: with none, its jobs would wait for ever.
  fair.per_lane = std::max<size_t>(limits.per_lane, 1);
  fair.lane_waiting = limits.lane_waiting;
  fair.quantum = kQuantumMicros;
  return fair;
}

}  // namespace

WorkPool::WorkPool(std::string name, PoolLimits limits)
    : name_(std::move(name)), limits_(limits), order_(fair_limits(limits)) {
  const size_t threads = limits_.threads ? limits_.threads : 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool WorkPool::queue(const Flow& flow, Item item, std::optional<Item>& out) {
  if (closed_ || stopping_) {
    ++refused_;
    return false;
  }
  const FairQueue::Ticket ticket = ++last_ticket_;
  const auto pushed = order_.push(flow, ticket);
  if (pushed.pushed_out) {
    const auto found = items_.find(*pushed.pushed_out);
    assert(found != items_.end() && "a ticket in the queue has its job");
    out = std::move(found->second);
    items_.erase(found);
    ++refused_;
    ++done_;
  }
  if (!pushed.queued) {
    ++refused_;
    return false;
  }
  items_.emplace(ticket, std::move(item));
  wake_.notify_one();
  return true;
}

void WorkPool::tell_late(Item& item) {
  try {
    item.job(false);
  } catch (...) {
    log_line("error: a job of the " + name_ + " pool failed when told it was out of time");
  }
  item.job = nullptr;
}

bool WorkPool::submit(Job job, const Flow& flow) {
  std::optional<Item> out;
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    queued =
        queue(flow, Item{std::move(job), std::chrono::steady_clock::now() + limits_.deadline}, out);
  }
  if (out) tell_late(*out);
  return queued;
}

WorkPool::Turn WorkPool::take_turn(const Flow& flow, Job rest) {
  // Only a job of this pool, on its own thread, takes a turn here.
  assert(running_job.pool == this && running_job.flow);
  if (running_job.pool != this || !running_job.flow) return Turn::refused;
  const auto deadline = current_deadline();
  Item item{std::move(rest),
            deadline ? *deadline : std::chrono::steady_clock::now() + limits_.deadline};
  std::optional<Item> out;
  Turn turn = Turn::refused;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || stopping_) {
      ++refused_;
      return Turn::refused;
    }
    const FairQueue::Ticket ticket = ++last_ticket_;
    std::optional<FairQueue::Ticket> pushed_out;
    switch (order_.move(*running_job.flow, flow, ticket, pushed_out)) {
      case FairQueue::Move::now:
        *running_job.flow = flow;
        turn = Turn::now;
        break;
      case FairQueue::Move::later:
        items_.emplace(ticket, std::move(item));
        wake_.notify_one();
        turn = Turn::later;
        break;
      case FairQueue::Move::refused:
        ++refused_;
        break;
    }
    if (pushed_out) {
      const auto found = items_.find(*pushed_out);
      assert(found != items_.end());
      out = std::move(found->second);
      items_.erase(found);
      ++refused_;
      ++done_;
    }
  }
  if (out) tell_late(*out);
  return turn;
}

void WorkPool::close() {
  std::vector<Item> waiting;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto ticket : order_.take_all()) {
      const auto found = items_.find(ticket);
      assert(found != items_.end());
      waiting.push_back(std::move(found->second));
      items_.erase(found);
    }
    assert(items_.empty() && "every waiting job was in the queue");
  }
  for (auto& item : waiting) tell_late(item);
  std::lock_guard lock(mutex_);
  done_ += waiting.size();
}

WorkPool::Stats WorkPool::stats() const {
  std::lock_guard lock(mutex_);
  const size_t ready = order_.ready();
  return Stats{order_.running(), ready, order_.waiting() - ready, done_, refused_};
}

void WorkPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::optional<FairQueue::Next> next;
    wake_.wait(lock, [&] {
      if (stopping_) return true;
      next = order_.pop();
      return next.has_value();
    });
    if (stopping_) return;  // what is still queued is dropped with the pool
    const auto found = items_.find(next->ticket);
    assert(found != items_.end() && "a ticket in the queue has its job");
    Item item = std::move(found->second);
    items_.erase(found);
    Flow flow = next->flow;
    // Another job may be ready for another thread (its lane had room beside this one).
    if (order_.ready() > 0) wake_.notify_one();
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    {
      const bool in_time = started < item.deadline;
      DeadlineScope scope(item.deadline);
      running_job = RunningJob{this, &flow};
      try {
        item.job(in_time);
      } catch (const std::exception& e) {
        // Jobs answer their own failures; this is a last guard that keeps the thread.
        log_line("error: a job of the " + name_ + " pool failed (" + e.what() + ")");
      } catch (...) {
        log_line("error: a job of the " + name_ + " pool failed");
      }
      item.job = nullptr;  // its captures end here, outside the lock
      running_job = RunningJob{};
    }
    const auto cost = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
    lock.lock();
    ++done_;
    order_.finished(flow, cost);
    // The end of a running job may let a waiting one of its lane or client run.
    if (order_.ready() > 0) wake_.notify_one();
  }
}

}  // namespace dayfold
