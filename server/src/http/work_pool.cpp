// The bounded pool: one mutex over the queue and the lanes.
#include "http/work_pool.h"

#include <algorithm>
#include <cassert>
#include <exception>

#include "log_line.h"

namespace dayfold {
namespace {

// The job this thread runs: its pool, and its lane until it leaves it.
struct RunningJob {
  const WorkPool* pool = nullptr;
  std::string* lane = nullptr;
};
thread_local RunningJob running_job;

// A lane runs one job at least: with none, its jobs would wait aside for ever.
PoolLimits with_a_lane_turn(PoolLimits limits) {
  limits.per_lane = std::max<size_t>(limits.per_lane, 1);
  return limits;
}

}  // namespace

WorkPool::WorkPool(std::string name, PoolLimits limits)
    : name_(std::move(name)), limits_(with_a_lane_turn(limits)) {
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

bool WorkPool::submit(Job job, const std::string& lane) {
  Item item{std::move(job), std::chrono::steady_clock::now() + limits_.deadline, lane};
  std::unique_lock lock(mutex_);
  if (closed_ || stopping_ || queue_.size() >= limits_.queue) {
    ++refused_;
    return false;
  }
  if (!lane.empty()) {
    const Turn turn = lane_turn(lane, item);
    if (turn == Turn::refused) return false;
    if (turn == Turn::later) return true;
  }
  queue_.push_back(std::move(item));
  lock.unlock();
  wake_.notify_one();
  return true;
}

WorkPool::Turn WorkPool::take_turn(const std::string& lane, Job rest) {
  const auto deadline = current_deadline();
  Item item{std::move(rest), deadline ? *deadline : std::chrono::steady_clock::now() + limits_.deadline,
            lane};
  std::lock_guard lock(mutex_);
  return lane_turn(lane, item);
}

void WorkPool::leave_lane(const std::string& lane) {
  std::lock_guard lock(mutex_);
  finished(lane);
}

void WorkPool::leave_own_lane() {
  // Only a job of this pool, on its own thread, has a lane to leave here.
  assert(running_job.pool == this);
  if (running_job.pool != this || !running_job.lane) return;
  std::lock_guard lock(mutex_);
  finished(*running_job.lane);
  running_job.lane->clear();  // left: the job's end leaves nothing more
}

WorkPool::Turn WorkPool::lane_turn(const std::string& lane, Item& item) {
  if (closed_) {
    ++refused_;
    return Turn::refused;
  }
  auto& own = lanes_[lane];
  if (own.active < limits_.per_lane) {
    ++own.active;
    return Turn::now;
  }
  // Aside: room in the lane's wait, and in all lanes' waits together (the queue's length).
  // Here the lane has a job running (per_lane is at least 1), so its entry stays.
  if (own.waiting.size() >= limits_.lane_waiting || waiting_in_lanes_ >= limits_.queue) {
    ++refused_;
    return Turn::refused;
  }
  own.waiting.push_back(std::move(item));
  ++waiting_in_lanes_;
  return Turn::later;
}

// A job of `lane` ended: the lane's next waiting job (if any) takes its place in the queue.
// Called with the mutex held.
void WorkPool::finished(const std::string& lane) {
  if (lane.empty()) return;
  const auto found = lanes_.find(lane);
  if (found == lanes_.end()) return;
  auto& own = found->second;
  if (!own.waiting.empty()) {
    queue_.push_back(std::move(own.waiting.front()));
    own.waiting.pop_front();
    --waiting_in_lanes_;
    wake_.notify_one();
    return;
  }
  if (--own.active == 0) lanes_.erase(found);
}

void WorkPool::close() {
  std::deque<Item> queued;
  std::deque<Item> aside;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queued.swap(queue_);
    for (auto& [lane, own] : lanes_) {
      for (auto& item : own.waiting) aside.push_back(std::move(item));
      own.waiting.clear();
    }
    waiting_in_lanes_ = 0;
  }
  const auto tell_late = [this](Item& item) {
    try {
      item.job(false);
    } catch (...) {
      log_line("error: a job of the " + name_ + " pool failed as the pool closed");
    }
    item.job = nullptr;
  };
  for (auto& item : queued) tell_late(item);
  for (auto& item : aside) tell_late(item);
  std::lock_guard lock(mutex_);
  done_ += queued.size() + aside.size();
  // A queued job held a turn of its lane; one waiting aside held none.
  for (const auto& item : queued) finished(item.lane);
}

WorkPool::Stats WorkPool::stats() const {
  std::lock_guard lock(mutex_);
  return Stats{running_, queue_.size(), waiting_in_lanes_, done_, refused_};
}

void WorkPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    {
      const bool in_time = std::chrono::steady_clock::now() < item.deadline;
      DeadlineScope scope(item.deadline);
      running_job = RunningJob{this, &item.lane};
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
    lock.lock();
    --running_;
    ++done_;
    finished(item.lane);
  }
}

}  // namespace dayfold
