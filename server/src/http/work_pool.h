// A bounded pool of threads for work that may wait (password hashing, database calls), so that
// the threads serving connections never do. Nothing here waits without end:
//   - a job waits in one queue of bounded length; a full queue refuses it at once;
//   - each job has a deadline (its submission plus the pool's limit); one that is still queued
//     then runs with in_time false, to answer "busy" instead of working;
//   - jobs that name a lane (a client, say) run at most `per_lane` of that lane at once; the
//     lane's further jobs wait aside, up to `lane_waiting` of them, without holding a thread or
//     a place in the queue, and go to the queue's end as the lane's running ones end;
//   - once closed (the server stopping), it takes nothing new, and every job still waiting is
//     told at once that it is out of time, while the running ones end as they will.
// While a job runs, its thread's current_deadline() is the job's deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "deadline.h"

namespace dayfold {

struct PoolLimits {
  size_t threads = 1;
  size_t queue = 16;            // jobs waiting for a thread
  size_t per_lane = 1;          // jobs of one lane running or queued at once
  size_t lane_waiting = 0;      // jobs of one lane waiting aside beyond that
  std::chrono::milliseconds deadline{10'000};
};

class WorkPool {
 public:
  // Called once on a pool thread; in_time is false when the deadline passed before it started.
  // A job still waiting when the pool closes is called on the closing thread, in_time false.
  using Job = std::function<void(bool in_time)>;

  WorkPool(std::string name, PoolLimits limits);
  // Runs the jobs already started to their end; drops the queued ones without running them.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job` (in `lane`, when not empty). False when there is no room: the caller answers
  // "busy" itself. The job's deadline is the pool's limit from now: submit work when it is
  // ready to run (a call once its body is whole).
  bool submit(Job job, const std::string& lane = "");

  // From inside a running job, for work whose lane it learnt as it ran: `now` (run it, then
  // call leave_lane), `later` (`rest` was kept and runs in its turn, with this job's
  // deadline) or `refused` (no room in the lane).
  enum class Turn { now, later, refused };
  Turn take_turn(const std::string& lane, Job rest);
  void leave_lane(const std::string& lane);
  // From inside a running job submitted in a lane: its turn of that lane ends now, so that the
  // lane's next job may go while this one goes on (in another lane it takes, say). Nothing for
  // a job without a lane, nor the second time.
  void leave_own_lane();

  // From now on refuses every submission and turn, and calls each job still queued or waiting
  // in a lane with in_time false, here and now (they answer "busy" without working); jobs
  // already running go on. Safe from any thread, more than once.
  void close();

  struct Stats {
    size_t running = 0;
    size_t queued = 0;
    size_t waiting_in_lanes = 0;
    std::uint64_t done = 0;     // jobs that ran, in time or not
    std::uint64_t refused = 0;  // submissions refused for want of room
  };
  Stats stats() const;
  const PoolLimits& limits() const { return limits_; }

 private:
  struct Item {
    Job job;
    Deadline deadline;
    std::string lane;
  };
  struct Lane {
    size_t active = 0;  // queued or running
    std::deque<Item> waiting;
  };
  void work();
  // Under the mutex: a place in `lane` for `item` (now, aside, or none).
  Turn lane_turn(const std::string& lane, Item& item);
  void finished(const std::string& lane);

  const std::string name_;
  const PoolLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  std::unordered_map<std::string, Lane> lanes_;
  size_t waiting_in_lanes_ = 0;
  size_t running_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t refused_ = 0;
  bool closed_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace dayfold
