// A bounded pool of threads for work that may wait (password hashing, database calls), so that
// the threads serving connections never do. Nothing here waits without end:
//   - a job waits in one fair queue of bounded length (http/fair_queue.h): the clients take
//     turns, and within a client its lanes (its accounts, and its own calls); a full queue
//     refuses a job at once, unless its client holds less than its fair share, when the newest
//     job of the client holding most is refused (told it is out of time) in its stead;
//   - at most `per_client` jobs of one client's accounts and `per_lane` of one lane run at
//     once; an account's lane keeps at most `lane_waiting` more waiting;
//   - each job has a deadline (its submission plus the pool's limit); one that is still queued
//     then runs with in_time false, to answer "busy" instead of working;
//   - once closed (the server stopping), it takes nothing new, and every job still waiting is
//     told at once that it is out of time, while the running ones end as they will.
// While a job runs, its thread's current_deadline() is the job's deadline; its time on the
// thread is what its client's turn cost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "deadline.h"
#include "http/fair_queue.h"

namespace dayfold {

struct PoolLimits {
  size_t threads = 1;
  size_t queue = 16;        // jobs waiting for a thread, every client together
  size_t per_lane = 1;      // jobs of one lane running at once
  size_t lane_waiting = 0;  // jobs of one account's lane waiting beyond those
  std::chrono::milliseconds deadline{10'000};
  size_t per_client = 0;  // jobs of one client's accounts running at once (0: no bound)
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

  // Queues `job` in `flow` (its client and lane). False when there is no room: the caller
  // answers "busy" itself. The job's deadline is the pool's limit from now: submit work when it
  // is ready to run (a call once its body is whole).
  bool submit(Job job, const Flow& flow = {});

  // From inside a running job, for work whose lane it learnt as it ran: `now` (go on: the job
  // counts in `flow` from here to its end), `later` (`rest` was kept and runs in its turn, with
  // this job's deadline) or `refused` (no room there).
  enum class Turn { now, later, refused };
  Turn take_turn(const Flow& flow, Job rest);

  // From now on refuses every submission and turn, and calls each job still queued or waiting
  // in a lane with in_time false, here and now (they answer "busy" without working); jobs
  // already running go on. Safe from any thread, more than once.
  void close();

  struct Stats {
    size_t running = 0;
    size_t queued = 0;            // waiting, their lane and client free to run them
    size_t waiting_in_lanes = 0;  // waiting for a running job of their lane or client
    std::uint64_t done = 0;       // jobs that ran, in time or not
    std::uint64_t refused = 0;    // submissions refused for want of room
  };
  Stats stats() const;
  const PoolLimits& limits() const { return limits_; }

 private:
  struct Item {
    Job job;
    Deadline deadline;
  };
  void work();
  // Under the mutex: queues `item` in `flow`; a job pushed out to make room is moved to `out`.
  bool queue(const Flow& flow, Item item, std::optional<Item>& out);
  // Tells a job that it is out of time (on this thread, outside the mutex).
  void tell_late(Item& item);

  const std::string name_;
  const PoolLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  FairQueue order_;
  std::unordered_map<FairQueue::Ticket, Item> items_;
  FairQueue::Ticket last_ticket_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t refused_ = 0;
  bool closed_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace dayfold
