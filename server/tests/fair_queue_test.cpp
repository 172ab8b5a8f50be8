// The order of a pool's waiting calls, on the pure core: client addresses take turns whatever
// their number of accounts, accounts take turns within an address, costly turns are paid for
// with later ones, an address may fill the queue until another needs a place, and the running
// bounds hold calls back without losing their turn.
#include "http/fair_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace dayfold {
namespace {

FairLimits roomy() {
  FairLimits limits;
  limits.capacity = 1000;
  limits.per_client = 1000;
  limits.per_lane = 1000;
  limits.lane_waiting = 1000;
  limits.quantum = 10;
  return limits;
}

// Pops every call (each ends at once, costing a quantum) and gives their clients in order.
std::vector<std::string> clients_in_order(FairQueue& queue) {
  std::vector<std::string> order;
  while (auto next = queue.pop()) {
    order.push_back(next->flow.client);
    queue.finished(next->flow, queue.limits().quantum);
  }
  return order;
}

TEST(DeficitRing, KeysTakeTurnsAndACostlyTurnIsPaidForWithLaterOnes) {
  DeficitRing ring(10);
  ring.set_active("a", true);
  ring.set_active("b", true);
  std::vector<std::string> turns;
  for (int i = 0; i < 4; ++i) turns.push_back(*ring.next());
  EXPECT_EQ(turns, (std::vector<std::string>{"a", "b", "a", "b"}));
  // a's last turn cost three quanta: it sits out its next two visits.
  ring.settle("a", 30);
  turns.clear();
  for (int i = 0; i < 4; ++i) turns.push_back(*ring.next());
  EXPECT_EQ(turns, (std::vector<std::string>{"b", "b", "a", "b"}));
  // Out of the ring and back, a key keeps its debt; forgotten, it starts afresh.
  ring.settle("a", 50);
  ring.set_active("a", false);
  ring.set_active("a", true);
  EXPECT_LT(*ring.credit("a"), 0);
  ring.set_active("a", false);
  ring.forget("a");
  EXPECT_FALSE(ring.credit("a"));
  ring.set_active("a", true);
  EXPECT_EQ(*ring.credit("a"), 0);
  ring.set_active("b", false);
  EXPECT_EQ(*ring.next(), "a") << "a new key runs at its first visit";
}

TEST(FairQueue, AnAddressWithTwentyAccountsGetsOneAddresssTurns) {
  FairQueue queue(roomy());
  FairQueue::Ticket ticket = 0;
  for (int account = 0; account < 20; ++account) {
    for (int call = 0; call < 3; ++call) {
      ASSERT_TRUE(queue.push(Flow{"crowd", "account " + std::to_string(account)}, ++ticket).queued);
    }
  }
  for (int call = 0; call < 5; ++call) ASSERT_TRUE(queue.push(Flow{"other", ""}, ++ticket).queued);
  const auto order = clients_in_order(queue);
  ASSERT_EQ(order.size(), 65u);
  // The other address's five calls go in the first ten turns: one in every two.
  std::vector<size_t> others;
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == "other") others.push_back(i);
  }
  EXPECT_EQ(others, (std::vector<size_t>{1, 3, 5, 7, 9}));
}

TEST(FairQueue, WithinAnAddressItsAccountsAndItsOwnCallsTakeTurns) {
  FairQueue queue(roomy());
  FairQueue::Ticket ticket = 0;
  for (int call = 0; call < 4; ++call) queue.push(Flow{"a", "account 1"}, ++ticket);
  queue.push(Flow{"a", "account 2"}, ++ticket);
  queue.push(Flow{"a", ""}, ++ticket);
  std::vector<std::string> lanes;
  while (auto next = queue.pop()) {
    lanes.push_back(next->flow.lane);
    queue.finished(next->flow, 10);
  }
  EXPECT_EQ(lanes, (std::vector<std::string>{"account 1", "account 2", "", "account 1", "account 1",
                                             "account 1"}));
}

TEST(FairQueue, AnAddressOfCostlyCallsGetsFewerTurnsThanOneOfCheapOnes) {
  FairQueue queue(roomy());
  FairQueue::Ticket ticket = 0;
  std::map<std::string, int> turns;
  // Both always have calls waiting; the heavy one's cost ten quanta each, the light one's one.
  for (int i = 0; i < 110; ++i) {
    queue.push(Flow{"heavy", ""}, ++ticket);
    queue.push(Flow{"light", ""}, ++ticket);
    const auto next = queue.pop();
    ASSERT_TRUE(next);
    ++turns[next->flow.client];
    queue.finished(next->flow, next->flow.client == "heavy" ? 100 : 10);
  }
  EXPECT_GE(turns["heavy"], 5);
  EXPECT_LE(turns["heavy"], 15) << "about one turn in eleven";
}

TEST(FairQueue, AnAddressFillsTheQueueUntilAnotherNeedsAPlaceBeyondItsFairShare) {
  FairLimits limits = roomy();
  limits.capacity = 4;
  FairQueue queue(limits);
  for (FairQueue::Ticket t = 1; t <= 4; ++t) {
    EXPECT_TRUE(queue.push(Flow{"crowd", ""}, t).queued) << "no one else wants the places";
  }
  EXPECT_FALSE(queue.push(Flow{"crowd", ""}, 5).queued) << "the queue is full";
  struct Case {
    FairQueue::Ticket ticket;
    bool queued;
    std::optional<FairQueue::Ticket> pushed_out;
  };
  const Case cases[] = {
      {6, true, 4},              // the crowd holds 4 of 4: its newest gives way
      {7, true, 3},              // 3 of a fair 2: again
      {8, false, std::nullopt},  // 2 each: the newcomer has its share
  };
  for (const auto& c : cases) {
    const auto pushed = queue.push(Flow{"other", ""}, c.ticket);
    EXPECT_EQ(pushed.queued, c.queued) << "ticket " << c.ticket;
    EXPECT_EQ(pushed.pushed_out, c.pushed_out) << "ticket " << c.ticket;
  }
  EXPECT_EQ(queue.waiting("crowd"), 2u);
  EXPECT_EQ(queue.waiting("other"), 2u);
  EXPECT_EQ(queue.waiting(), 4u);
}

TEST(FairQueue, RunningBoundsHoldCallsBackAndTheirEndLetsThemRun) {
  FairLimits limits = roomy();
  limits.per_client = 2;
  limits.per_lane = 1;
  limits.lane_waiting = 1;
  FairQueue queue(limits);
  EXPECT_TRUE(queue.push(Flow{"a", "account 1"}, 1).queued);
  EXPECT_TRUE(queue.push(Flow{"a", "account 1"}, 2).queued);
  EXPECT_FALSE(queue.push(Flow{"a", "account 1"}, 3).queued)
      << "an account's lane runs one and keeps one waiting";
  EXPECT_TRUE(queue.push(Flow{"a", "account 2"}, 4).queued);
  EXPECT_TRUE(queue.push(Flow{"a", "account 3"}, 5).queued);
  EXPECT_TRUE(queue.push(Flow{"a", ""}, 6).queued);
  EXPECT_TRUE(queue.push(Flow{"a", ""}, 7).queued) << "a client's own lane waits in the queue";
  const auto first = queue.pop();
  const auto second = queue.pop();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->ticket, 1u);
  EXPECT_EQ(second->ticket, 4u);
  const auto own = queue.pop();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->ticket, 6u) << "the client's accounts run two at once; its own calls still run";
  EXPECT_FALSE(queue.pop()) << "and those one at once";
  EXPECT_EQ(queue.ready(), 0u);
  queue.finished(first->flow, 10);
  const auto third = queue.pop();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->ticket, 5u) << "the next account's turn";
  queue.finished(second->flow, 10);
  queue.finished(third->flow, 10);
  queue.finished(own->flow, 10);
  std::vector<FairQueue::Ticket> rest;
  while (auto next = queue.pop()) {
    rest.push_back(next->ticket);
    queue.finished(next->flow, 10);
  }
  EXPECT_EQ(rest, (std::vector<FairQueue::Ticket>{2, 7}));
  EXPECT_EQ(queue.running(), 0u);
  EXPECT_EQ(queue.waiting(), 0u);
}

TEST(FairQueue, ACallThatLearnsItsAccountGoesOnThereNowOrWaitsItsTurn) {
  FairLimits limits = roomy();
  limits.per_lane = 1;
  limits.lane_waiting = 1;
  FairQueue queue(limits);
  queue.push(Flow{"a", ""}, 1);
  queue.push(Flow{"a", ""}, 2);
  queue.push(Flow{"a", ""}, 3);
  const auto check = queue.pop();
  ASSERT_TRUE(check);
  std::optional<FairQueue::Ticket> out;
  EXPECT_EQ(queue.move(check->flow, Flow{"a", "account 7"}, 11, out), FairQueue::Move::now);
  // The client's own lane is free again: its next check runs beside the first call.
  const auto second = queue.pop();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ticket, 2u);
  EXPECT_EQ(queue.move(second->flow, Flow{"a", "account 7"}, 12, out), FairQueue::Move::later);
  queue.finished(second->flow, 10);  // the check's own turn ends; its rest waits
  const auto third = queue.pop();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->ticket, 3u);
  EXPECT_EQ(queue.move(third->flow, Flow{"a", "account 7"}, 13, out), FairQueue::Move::refused);
  queue.finished(third->flow, 10);
  EXPECT_FALSE(queue.pop()) << "the account runs one at once";
  queue.finished(Flow{"a", "account 7"}, 10);
  const auto rest = queue.pop();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->ticket, 12u);
  EXPECT_EQ(rest->flow, (Flow{"a", "account 7"}));
}

TEST(FairQueue, TakingAllGivesTheCallsThatCouldRunFirst) {
  FairLimits limits = roomy();
  limits.per_lane = 1;
  FairQueue queue(limits);
  queue.push(Flow{"a", "x"}, 1);
  queue.push(Flow{"a", "x"}, 2);
  queue.push(Flow{"b", "y"}, 3);
  const auto running = queue.pop();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->ticket, 1u);
  EXPECT_EQ(queue.take_all(), (std::vector<FairQueue::Ticket>{3, 2}));
  EXPECT_EQ(queue.waiting(), 0u);
  EXPECT_EQ(queue.running(), 1u);
  queue.finished(running->flow, 10);
  EXPECT_EQ(queue.running(), 0u);
}

}  // namespace
}  // namespace dayfold
