// The upkeep's rounds: one kind of row after another, a batch at a time.
#include "api/upkeep.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "api/account_limits.h"
#include "api/throttle.h"
#include "deadline.h"
#include "log_line.h"
#include "store/queries.h"

namespace dayfold {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After each batch the upkeep rests at least this long. Where a write transaction shuts out
// every other writer (SQLite), it rests a quarter of the batch's time too, so that the writers
// queued behind it go first; where writers lock rows (PostgreSQL), the calls never wait for a
// batch, which locks only rows nobody uses. After a batch that ran out of time it rests a
// quarter of that time on every back end: the database is busy, and the calls go first.
constexpr milliseconds kLeastRest{10};
// A batch that runs out of time is rolled back and the round goes on with one a quarter its
// size; only when batches of the least size run out of time this many times in a row does the
// round give up (and is tried again later).
constexpr int kLateAtLeastSize = 3;
constexpr std::int64_t kShrinkWhenLate = 4;

struct Kind {
  const char* name;
  std::int64_t UpkeepRound::*count;
  std::function<std::int64_t(Connection&, std::int64_t limit)> remove;
};

std::string summary(const UpkeepRound& round, Steady::duration took) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(took).count());
  return std::to_string(round.sessions) + " idle sessions, " + std::to_string(round.addresses) +
         " unconfirmed addresses, " + std::to_string(round.codes) + " expired codes and " +
         std::to_string(round.throttles) + " throttle counters in " +
         std::to_string(round.batches) + " batches" +
         (round.late_batches > 0
              ? " (" + std::to_string(round.late_batches) + " of them ran out of time)"
              : "") +
         ", " + seconds + " s";
}

}  // namespace

Upkeep::Upkeep(Database& db, const Clock& clock, UpkeepLimits limits)
    : db_(db), clock_(clock), limits_(limits) {}

Upkeep::~Upkeep() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void Upkeep::start() {
  std::lock_guard lock(mutex_);
  if (stopping_ || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void Upkeep::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  woken_.notify_all();
}

bool Upkeep::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool Upkeep::rest(milliseconds pause) {
  std::unique_lock lock(mutex_);
  return woken_.wait_for(lock, pause, [this] { return stopping_; });
}

void Upkeep::run() {
  auto wait = limits_.first_round;
  while (!rest(wait)) {
    const auto round = run_round();
    wait = round.failed ? limits_.after_failure : limits_.every;
  }
}

UpkeepRound Upkeep::run_round() {
  UpkeepRound round;
  const auto started = Steady::now();
  // One time for the whole round: what is due can only shrink while it runs.
  const std::int64_t now = clock_.now_ms();
  const Kind kinds[] = {
      {"idle sessions", &UpkeepRound::sessions,
       [now](Connection& c, std::int64_t limit) {
         return queries::delete_idle_sessions(c, now - kSessionIdleLimitMs, limit);
       }},
      {"unconfirmed addresses", &UpkeepRound::addresses,
       [now](Connection& c, std::int64_t limit) {
         return queries::delete_unconfirmed_accounts(c, now - kUnconfirmedLifetimeMs, now, limit);
       }},
      {"expired codes", &UpkeepRound::codes,
       [now](Connection& c, std::int64_t limit) {
         return queries::delete_expired_codes(c, now, limit);
       }},
      {"throttle counters", &UpkeepRound::throttles,
       [now](Connection& c, std::int64_t limit) { return prune_throttles(c, now, limit); }},
  };
  try {
    std::unique_ptr<Connection> c;
    {
      DeadlineScope scope(Steady::now() + limits_.batch_deadline);
      c = db_.open_connection();
      if (!c->try_hold_lock(kUpkeepLock)) {
        round.skipped = true;
        return round;
      }
    }
    // No lock clause: a write transaction shuts out every other writer (SQLite).
    const bool excludes_writers = c->lock_clause(RowLock::update).empty();
    for (const auto& kind : kinds) {
      std::int64_t size = limits_.first_batch;
      int late_at_least_size = 0;
      for (;;) {
        if (stopping()) {
          round.stopped = true;
          break;
        }
        const auto start = Steady::now();
        std::int64_t removed = 0;
        bool late = false;
        ++round.batches;
        try {
          DeadlineScope scope(start + limits_.batch_deadline);
          Transaction tx(*c, TxMode::housekeeping);
          removed = kind.remove(*c, size);
          tx.commit();
        } catch (const StoreFailure& failure) {
          // Busy: the batch's time ran out (or a lock wait, or a deadlock, ended it), and it
          // was rolled back on a connection that is still good. Anything else ends the round.
          if (failure.kind() != StoreError::busy) throw;
          ++round.late_batches;
          late_at_least_size = size == limits_.min_batch ? late_at_least_size + 1 : 0;
          if (late_at_least_size >= kLateAtLeastSize) throw;
          const auto smaller = std::max(size / kShrinkWhenLate, limits_.min_batch);
          log_line("upkeep: a batch of " + std::to_string(size) + " " + kind.name +
                   " ran out of time (" + failure.what() + "); going on with batches of " +
                   std::to_string(smaller));
          late = true;
          size = smaller;
        }
        const auto took = Steady::now() - start;
        if (!late) {
          round.*kind.count += removed;
          if (removed == 0) break;
          late_at_least_size = 0;
          if (took < limits_.batch_target / 2) {
            size = std::min(size * 2, limits_.max_batch);
          } else if (took > limits_.batch_target) {
            size = std::max(size / 2, limits_.min_batch);
          }
        }
        const auto share = excludes_writers || late
                               ? std::chrono::duration_cast<milliseconds>(took / 4)
                               : milliseconds::zero();
        if (rest(std::max(kLeastRest, share))) {
          round.stopped = true;
          break;
        }
      }
      if (round.stopped) break;
    }
  } catch (const StoreFailure& failure) {
    round.failed = true;
    log_line("upkeep: " + to_string(failure.kind()) + " (" + failure.what() + "); removed so far " +
             summary(round, Steady::now() - started) + "; trying again in " +
             std::to_string(limits_.after_failure.count() / 1000) + " s");
    return round;
  }
  if (round.removed() > 0) log_line("upkeep: removed " + summary(round, Steady::now() - started));
  return round;
}

}  // namespace dayfold
