// The bounded pool under the server's calls: a full queue refuses at once, one lane's jobs
// run within its bound while other lanes pass them, a job whose deadline passed while it
// waited is told so instead of working, and a closed pool tells its waiting jobs at once;
// the store's deadline is the job's. Every wait here has a bound, so that a refused job
// fails its test instead of holding it up.
#include "http/work_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace dayfold {
namespace {

using namespace std::chrono_literals;

// The longest any wait of these tests lasts; passing it fails the test.
constexpr auto kBound = 20s;

// A gate that jobs wait at until the test opens it (or kBound passes).
class Gate {
 public:
  void wait() { opened_.wait_for(kBound); }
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
    return changed_.wait_for(lock, kBound, [&] { return ran_.size() >= n; });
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

// The value `future` gets, or nothing when it gets none within kBound.
template <class T>
std::optional<T> within_bound(std::future<T> future) {
  if (future.wait_for(kBound) != std::future_status::ready) return std::nullopt;
  return future.get();
}

using testing::eventually;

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
  // The one thread is taken: two more fit in the queue, the fourth does not.
  ASSERT_TRUE(eventually([&] { return pool.stats().running == 1; }));
  ASSERT_TRUE(pool.submit(job("second")));
  ASSERT_TRUE(pool.submit(job("third")));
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
      Flow{"", "client-a"}));
  ASSERT_TRUE(pool.submit([&](bool) { log.add("client-a 2"); }, Flow{"", "client-a"}));
  EXPECT_FALSE(pool.submit([&](bool) { log.add("client-a 3"); }, Flow{"", "client-a"}))
      << "past the lane's wait";
  ASSERT_TRUE(pool.submit([&](bool) { log.add("client-b 1"); }, Flow{"", "client-b"}));
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_EQ(log.ran(), std::vector<std::string>{"client-b 1"})
      << "another lane runs while the first lane's job holds its place";
  EXPECT_EQ(pool.stats().waiting_in_lanes, 1u);
  gate.open();
  ASSERT_TRUE(log.wait_for(3));
  EXPECT_EQ(log.ran(), (std::vector<std::string>{"client-b 1", "client-a 1", "client-a 2"}));
  ASSERT_TRUE(pool.submit([&](bool) { log.add("client-a 4"); }, Flow{"", "client-a"}))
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
    const auto turn = pool.take_turn(Flow{"", "account 7"}, nullptr);
    first.set_value(turn);
    gate.wait();
    log.add("first");
  }));
  ASSERT_EQ(within_bound(first.get_future()), WorkPool::Turn::now);
  ASSERT_TRUE(pool.submit([&](bool) {
    second.set_value(pool.take_turn(Flow{"", "account 7"}, [&](bool in_time) {
      EXPECT_TRUE(in_time);
      log.add("second");
    }));
  }));
  EXPECT_EQ(within_bound(second.get_future()), WorkPool::Turn::later);
  ASSERT_TRUE(pool.submit([&](bool) {
    third.set_value(pool.take_turn(Flow{"", "account 7"}, nullptr));
  }));
  EXPECT_EQ(within_bound(third.get_future()), WorkPool::Turn::refused);
  gate.open();
  ASSERT_TRUE(log.wait_for(2));
  EXPECT_EQ(log.ran(), (std::vector<std::string>{"first", "second"}));
}

// A token check's job goes on in its account's lane once the check is done: its client's next
// job runs while it goes on, and its end gives back the account's turn, not the client's.
TEST(WorkPool, AJobThatGoesOnInItsAccountsLaneLetsItsClientsNextJobRun) {
  Gate gate_a, gate_b;
  Log log;
  WorkPool pool("test", PoolLimits{3, 8, 1, 1, 60s});
  std::promise<WorkPool::Turn> moved;
  ASSERT_TRUE(pool.submit(
      [&](bool) {
        moved.set_value(pool.take_turn(Flow{"client", "account 7"}, nullptr));
        gate_a.wait();
        log.add("a");
      },
      Flow{"client", ""}));
  ASSERT_EQ(within_bound(moved.get_future()), WorkPool::Turn::now);
  ASSERT_TRUE(pool.submit(
      [&](bool) {
        log.add("b started");
        gate_b.wait();
        log.add("b");
      },
      Flow{"client", ""}));
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_EQ(log.ran(), std::vector<std::string>{"b started"}) << "b ran while a went on";
  ASSERT_TRUE(pool.submit([&](bool) { log.add("c"); }, Flow{"client", ""})) << "c waits for b";
  gate_a.open();
  ASSERT_TRUE(log.wait_for(2));
  ASSERT_TRUE(eventually([&] { return pool.stats().running == 1; }));
  EXPECT_EQ(pool.stats().waiting_in_lanes, 1u) << "a's end gave back no turn of b's";
  EXPECT_EQ(log.ran(), (std::vector<std::string>{"b started", "a"}));
  gate_b.open();
  ASSERT_TRUE(log.wait_for(4));
  EXPECT_EQ(log.ran(), (std::vector<std::string>{"b started", "a", "b", "c"}));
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
  const auto deadline = within_bound(seen.get_future());
  ASSERT_TRUE(deadline.has_value()) << "the job ran";
  ASSERT_TRUE(deadline->has_value()) << "the store's waits end at the job's deadline";
  EXPECT_GE(**deadline, before + 3600s);
  EXPECT_FALSE(current_deadline().has_value()) << "only the pool's threads have one";
}

// A stopping server closes its pools: what waits in the queue or in a lane is told at once
// that it is out of time (to answer busy), the running job goes on, and nothing new is taken.
TEST(WorkPool, AClosedPoolTellsItsWaitingJobsAtOnceAndLetsTheRunningOneFinish) {
  Gate gate;
  Log log;
  WorkPool pool("test", PoolLimits{1, 4, 1, 1, 3600s});
  const auto job = [&](std::string name) {
    return [&, name](bool in_time) { log.add(name + (in_time ? " ran" : " told late")); };
  };
  std::promise<WorkPool::Turn> turn;
  ASSERT_TRUE(pool.submit(
      [&](bool) {
        gate.wait();
        // A job that learns its lane as it runs finds no turn in a closed pool.
        turn.set_value(pool.take_turn(Flow{"", "lane c"}, nullptr));
        log.add("running ran");
      },
      Flow{"", "lane a"}));
  ASSERT_TRUE(eventually([&] { return pool.stats().running == 1; }));
  ASSERT_TRUE(pool.submit(job("aside"), Flow{"", "lane a"}));
  ASSERT_TRUE(pool.submit(job("queued"), Flow{"", "lane b"}));
  ASSERT_EQ(pool.stats().waiting_in_lanes, 1u);
  pool.close();
  EXPECT_EQ(log.ran(), (std::vector<std::string>{"queued told late", "aside told late"}))
      << "told before close() returns";
  EXPECT_FALSE(pool.submit(job("new"))) << "a closed pool takes nothing";
  gate.open();
  EXPECT_EQ(within_bound(turn.get_future()), WorkPool::Turn::refused);
  ASSERT_TRUE(log.wait_for(3));
  EXPECT_EQ(log.ran().back(), "running ran");
  EXPECT_EQ(pool.stats().waiting_in_lanes, 0u);
}

}  // namespace
}  // namespace dayfold
