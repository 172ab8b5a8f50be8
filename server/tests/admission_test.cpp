// The admission unit: what a client may hold before its calls run. Connections: a client's cap
// and the total, a newcomer past the total only with a place handed on; the idle list, oldest
// first; the places of calls, a client's own and an account's; the body memory, in all and per
// client address, small bodies never refused.
#include "http/admission.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dayfold {
namespace {

TEST(ConnectionPlaces, OneClientHoldsItsCapAndAllTogetherTheTotal) {
  ConnectionPlaces places(4, 2);
  using Place = ConnectionPlaces::Place;
  enum class Full { client, server };
  std::vector<Place> held;
  // As the server admits a connection: the client's share, then a place of the total.
  const auto take = [&](const std::string& client, bool capped) -> std::optional<Full> {
    auto share = places.take_client(client, capped);
    if (!share) return Full::client;
    auto place = places.join(*share);
    if (!place) return Full::server;  // the client's share goes back
    held.push_back(std::move(*place));
    return std::nullopt;
  };
  EXPECT_FALSE(take("a", true));
  EXPECT_FALSE(take("a", true));
  EXPECT_EQ(take("a", true), Full::client) << "past its cap";
  EXPECT_FALSE(take("b", true)) << "another client is not held up";
  EXPECT_FALSE(take("proxy", false));
  EXPECT_EQ(places.held("proxy"), 0u) << "an uncapped peer is not counted per client";
  EXPECT_EQ(take("c", true), Full::server) << "past the total";
  EXPECT_EQ(places.held("c"), 0u) << "the client's share went back with the refusal";
  // Past the total only with the place of one that closed to make room: a's first here.
  auto share = places.take_client("c", true);
  ASSERT_TRUE(share);
  EXPECT_FALSE(places.join(*share)) << "no free place of the total";
  held.push_back(places.join(std::move(*share), std::move(held.front())));
  held.erase(held.begin());  // the moved-from place of a's, which holds nothing now
  EXPECT_EQ(places.held(), 4u) << "the total never passed";
  EXPECT_EQ(places.held("a"), 1u) << "a's share went back with its place";
  EXPECT_EQ(places.held("c"), 1u);
  held.clear();
  EXPECT_EQ(places.held(), 0u);
  EXPECT_EQ(places.held("a"), 0u);
  EXPECT_FALSE(take("a", true)) << "places come back";
}

TEST(IdleList, TheOldestIdleConnectionStillAliveGoesFirstAndOneThatLeftIsNotChosen) {
  IdleList<int> idle;
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  auto c = std::make_shared<int>(3);
  auto gone = std::make_shared<int>(4);
  const auto mark_gone = idle.enter(gone);
  const auto mark_a = idle.enter(a);
  const auto mark_b = idle.enter(b);
  const auto mark_c = idle.enter(c);
  EXPECT_LT(mark_gone, mark_a);
  gone.reset();
  idle.leave(mark_b);  // its first bytes came
  auto first = idle.take_oldest();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, mark_a) << "the ended one is passed over";
  EXPECT_EQ(*first->second, 1);
  auto second = idle.take_oldest();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, mark_c);
  EXPECT_FALSE(idle.take_oldest());
  EXPECT_EQ(idle.size(), 0u);
  EXPECT_GT(idle.enter(a), mark_c) << "a later stay has a later mark";
}

TEST(CallPlaces, AClientsOwnCallsAndEachAccountsHaveTheirOwnBounds) {
  CallPlaces places(3, 2);
  std::vector<LanePlaces::Place> held;
  const auto take = [&](const Flow& flow) {
    auto place = places.take(flow);
    if (place) held.push_back(std::move(*place));
    return place.has_value();
  };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(take(Flow{"10.0.0.1", ""}));
  EXPECT_FALSE(take(Flow{"10.0.0.1", ""})) << "past the client's own places";
  EXPECT_TRUE(take(Flow{"10.0.0.2", ""})) << "another client";
  EXPECT_TRUE(take(Flow{"10.0.0.1", "account 1"})) << "an account of the full client";
  EXPECT_TRUE(take(Flow{"10.0.0.3", "account 1"})) << "the same account from elsewhere";
  EXPECT_FALSE(take(Flow{"10.0.0.4", "account 1"})) << "past the account's places, wherever from";
  held.clear();
  EXPECT_TRUE(take(Flow{"10.0.0.1", ""})) << "places come back";
}

TEST(BodyMemory, OneClientHoldsItsShareAndNoMoreWhileAnotherIsServed) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  BodyMemory memory(100 * MiB, 25 * MiB);
  std::vector<BodyMemory::Share> shares;
  const auto grow = [&](const std::string& client, std::uint64_t bytes, bool refusable = true) {
    BodyMemory::Share share(memory, client);
    if (!share.grow_to(bytes, refusable)) return false;
    shares.push_back(std::move(share));
    return true;
  };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(grow("a", 8 * MiB));
  EXPECT_FALSE(grow("a", 8 * MiB)) << "past the client's share";
  EXPECT_EQ(memory.in_use("a"), 24 * MiB) << "a refusal takes nothing";
  EXPECT_TRUE(grow("a", 64 * 1024, false)) << "a small body is never refused";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(grow("b", 8 * MiB)) << "another client's bodies";
  for (const auto* client : {"c", "d"}) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(grow(client, 8 * MiB));
  }
  EXPECT_FALSE(grow("e", 8 * MiB)) << "past the budget, within the client's share";
  EXPECT_EQ(memory.in_use(), 4 * 24 * MiB + 64 * 1024);
  shares.clear();
  EXPECT_EQ(memory.in_use(), 0u);
  EXPECT_EQ(memory.in_use("a"), 0u);
  // A share grows and is given back once, however it ends.
  BodyMemory::Share share(memory, "a");
  ASSERT_TRUE(share.grow_to(4 * MiB, true));
  ASSERT_TRUE(share.grow_to(2 * MiB, true)) << "a smaller figure leaves it as it is";
  EXPECT_EQ(share.bytes(), 4 * MiB);
  BodyMemory::Share moved = std::move(share);
  share.release();
  EXPECT_EQ(memory.in_use("a"), 4 * MiB);
  moved.release();
  EXPECT_EQ(memory.in_use(), 0u);
}

}  // namespace
}  // namespace dayfold
