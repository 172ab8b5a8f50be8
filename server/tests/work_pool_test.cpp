// The bounded pool under the server's calls: a full queue refuses at once, one lane's jobs
// run within its bound while other lanes pass them, and a job whose deadline passed while it
// waited is told so instead of working; the store's deadline is the job's.
#include "http/work_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace dayfold {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it.
class Gate {
 public:
  void wait() { opened_.wait(); }
  void open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

// Records which jobs ran and whether in time, and lets the test wait for a count of them.
class Log {
 public:
  void add(const std::string& what) {
    std::lock_guard lock(mutex_);
    ran_.push_back(what);
    changed_.notify_all();
  }
  // True once `n` jobs have run (the wait is only a guard against a hang).
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return ran_.size() >= n; });
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mutex_);
    return ran_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> ran_;
};

TEST(WorkPool, AFullQueueRefusesAtOnceAndEveryQueuedJobRunsLater) {
  Gate gate;
  Log log;
  WorkPool pool("test", PoolLimits{1, 2, 1, 0, 60s});
  const auto job = [&](std::string name, bool blocks = false) {
    return [&, name, blocks](bool) {
      if (blocks) gate.wait();
      log.add(name);
    };
  };
  ASSERT_TRUE(pool.submit(job("first", true)));
  // The one thread is taken (or about to be): two more fit in the queue, the fourth does not.
  while (pool.stats().running == 0) std::this_thread::yield();
  EXPECT_TRUE(pool.submit(job("second")));
  EXPECT_TRUE(pool.submit(job("third")));
  EXPECT_FALSE(pool.submit(job("refused")));
  EXPECT_EQ(pool.stats().refused, 1u);
  gate.open();
  ASSERT_TRUE(log.wait_for(3));
  EXPECT_EQ(log.ran(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST(WorkPool, ALanesJobsWaitAsideWithinItsBoundWhileOtherLanesPass) {
  Gate gate;
  Log log;
  // Two threads; a lane runs one job at once and keeps one more waiting aside.
  WorkPool pool("test", PoolLimits{2, 8, 1, 1, 60s});
  ASSERT_TRUE(pool.submit(
      [&](bool) {
        gate.wait();
        log.add("client-a 1");
      },
      "client-a"));
  EXPECT_TRUE(pool.submit([&](bool) { log.add("client-a 2"); }, "client-a"));
  EXPECT_FALSE(pool.submit([&](bool) { log.add("client-a 3"); }, "client-a"))
      << "past the lane's wait";
  EXPECT_TRUE(pool.submit([&](bool) { log.add("client-b 1"); }, "client-b"));
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_EQ(log.ran(), std::vector<std::string>{"client-b 1"})
      << "another lane runs while the first lane's job holds its place";
  EXPECT_EQ(pool.stats().waiting_in_lanes, 1u);
  gate.open();
  ASSERT_TRUE(log.wait_for(3));
  EXPECT_EQ(log.ran(), (std::vector<std::string>{"client-b 1", "client-a 1", "client-a 2"}));
  EXPECT_TRUE(pool.submit([&](bool) { log.add("client-a 4"); }, "client-a"))
      << "the lane is free again";
  ASSERT_TRUE(log.wait_for(4));
}

TEST(WorkPool, AJobThatLearnsItsLaneAsItRunsTakesItsTurnThere) {
  Gate gate;
  Log log;
  // One job of a lane at once, one more aside: the first runs now, the second later, the
  // third finds no room.
  WorkPool pool("test", PoolLimits{3, 8, 1, 1, 60s});
  std::promise<WorkPool::Turn> first, second, third;
  ASSERT_TRUE(pool.submit([&](bool) {
    const auto turn = pool.take_turn("account 7", nullptr);
    first.set_value(turn);
    gate.wait();
    log.add("first");
    pool.leave_lane("account 7");
  }));
  ASSERT_EQ(first.get_future().get(), WorkPool::Turn::now);
  ASSERT_TRUE(pool.submit([&](bool) {
    second.set_value(pool.take_turn("account 7", [&](bool in_time) {
      EXPECT_TRUE(in_time);
      log.add("second");
    }));
  }));
  EXPECT_EQ(second.get_future().get(), WorkPool::Turn::later);
  ASSERT_TRUE(pool.submit([&](bool) { third.set_value(pool.take_turn("account 7", nullptr)); }));
  EXPECT_EQ(third.get_future().get(), WorkPool::Turn::refused);
  gate.open();
  ASSERT_TRUE(log.wait_for(2));
  EXPECT_EQ(log.ran(), (std::vector<std::string>{"first", "second"}));
}

TEST(WorkPool, AJobRunsWithItsDeadlineAndOneThatWaitedPastItIsToldSo) {
  Log log;
  WorkPool late("test", PoolLimits{1, 4, 1, 0, 0ms});
  ASSERT_TRUE(late.submit([&](bool in_time) { log.add(in_time ? "in time" : "late"); }));
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_EQ(log.ran(), std::vector<std::string>{"late"});

  WorkPool pool("test", PoolLimits{1, 4, 1, 0, 3600s});
  std::promise<std::optional<Deadline>> seen;
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(pool.submit([&](bool in_time) {
    EXPECT_TRUE(in_time);
    seen.set_value(current_deadline());
  }));
  const auto deadline = seen.get_future().get();
  ASSERT_TRUE(deadline.has_value()) << "the store's waits end at the job's deadline";
  EXPECT_GE(*deadline, before + 3600s);
  EXPECT_FALSE(current_deadline().has_value()) << "only the pool's threads have one";
}

// The rest of a call (its handling after an admission that already ran) keeps the call's
// deadline: a second trip to a pool does not start a fresh one.
TEST(WorkPool, AJobGivenAnEarlierDeadlineKeepsItAndALaterOneNeverExtendsThePoolsLimit) {
  WorkPool pool("test", PoolLimits{1, 4, 1, 0, 3600s});
  const auto deadline_of = [&](std::optional<Deadline> by) {
    std::promise<std::pair<bool, std::optional<Deadline>>> seen;
    EXPECT_TRUE(pool.submit([&](bool in_time) { seen.set_value({in_time, current_deadline()}); }, "", by));
    return seen.get_future().get();
  };
  const auto now = std::chrono::steady_clock::now();
  const auto passed = deadline_of(now - 1ms);
  EXPECT_FALSE(passed.first) << "a call past its deadline answers busy instead of working";

  const auto earlier = deadline_of(now + 60s);
  EXPECT_TRUE(earlier.first);
  EXPECT_EQ(earlier.second, now + 60s);

  const auto later = deadline_of(now + 7200s);
  ASSERT_TRUE(later.second.has_value());
  EXPECT_LE(*later.second, std::chrono::steady_clock::now() + 3600s);
}

}  // namespace
}  // namespace dayfold
