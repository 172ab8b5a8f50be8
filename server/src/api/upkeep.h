// The server's housekeeping, on a thread of its own and never inside a call: it removes
// sessions unused for kSessionIdleLimitMs, addresses never confirmed (kUnconfirmedLifetimeMs),
// expired codes and throttle counters nobody has touched for a day. A round runs soon after
// start and then every kSweepEveryMs, one batch at a time: each batch is its own short write
// transaction, sized to take about `batch_target`, with a pause after it in which the calls'
// writers get the database (longer where writers take turns: SQLite); a round goes on until
// nothing is due. A batch that runs out of time is rolled back (nothing of it, its locks
// included, outlasts its deadline) and logged, and the round goes on with smaller ones.
// Processes sharing one PostgreSQL database take turns: a round runs in the process that holds
// the upkeep's lock, the others skip it. Other failures are logged, and the round is tried
// again a minute later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "api/account_limits.h"
#include "clock.h"
#include "store/database.h"

namespace dayfold {

// The lock a process holds while its round runs; any fixed number shared by all processes.
inline constexpr std::int64_t kUpkeepLock = 7461205418;

struct UpkeepLimits {
  std::chrono::milliseconds first_round{5'000};
  std::chrono::milliseconds every{kSweepEveryMs};
  std::chrono::milliseconds after_failure{60'000};
  // A batch aims at this long; its size doubles while it takes less than half of it and
  // halves when it takes longer, between these bounds (rows per batch). One that runs out of
  // time is followed by one a quarter its size.
  std::chrono::milliseconds batch_target{200};
  std::int64_t first_batch = 500;
  std::int64_t min_batch = 50;
  std::int64_t max_batch = 20'000;
  // Every wait of a batch (the writer's lock, connecting, the database's answer) ends here,
  // and on PostgreSQL each of its statements a little before.
  std::chrono::milliseconds batch_deadline{3'000};
};

// What one round did.
struct UpkeepRound {
  std::int64_t sessions = 0;
  std::int64_t addresses = 0;
  std::int64_t codes = 0;
  std::int64_t throttles = 0;
  int batches = 0;
  int late_batches = 0;  // of `batches`: ran out of time, were rolled back and logged
  bool skipped = false;  // another process held the upkeep's lock
  bool failed = false;   // a store failure ended it (logged), or batches of the least size
                         // ran out of time again and again
  bool stopped = false;  // stop() ended it
  std::int64_t removed() const { return sessions + addresses + codes + throttles; }
};

class Upkeep {
 public:
  // `clock` tells what is due; the rounds' timing follows the steady clock.
  Upkeep(Database& db, const Clock& clock, UpkeepLimits limits = {});
  // Stops the thread, waiting for the batch under way (bounded by its deadline).
  ~Upkeep();
  Upkeep(const Upkeep&) = delete;
  Upkeep& operator=(const Upkeep&) = delete;

  // Starts the rounds on a thread of their own; nothing once stop() was called.
  void start();
  // Ends the rounds after the batch under way; returns at once. Safe from any thread.
  void stop();

  // One whole round on the caller's thread, on a connection of its own.
  UpkeepRound run_round();

 private:
  void run();
  bool stopping();
  // Waits `pause`, or less when stop() is called; true when stopping.
  bool rest(std::chrono::milliseconds pause);

  Database& db_;
  const Clock& clock_;
  UpkeepLimits limits_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace dayfold
