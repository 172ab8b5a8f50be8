// The short memory of refused clients: it answers only while both the client's wait and its
// own few seconds last, forgets on request, and stays bounded, dropping the memories that end
// soonest.
#include "api/refusal_memo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dayfold {
namespace {

TEST(RefusalMemo, RemembersAWaitOnlyWhileTheWaitAndTheMemoryLast) {
  constexpr std::int64_t t0 = 1'000'000;
  RefusalMemo memo;
  EXPECT_FALSE(memo.wait_ms("10.0.0.1", t0));
  memo.remember("10.0.0.1", t0 + 60'000, t0);
  EXPECT_EQ(memo.wait_ms("10.0.0.1", t0 + 1'000), 59'000);
  EXPECT_FALSE(memo.wait_ms("10.0.0.2", t0 + 1'000)) << "another client";
  EXPECT_FALSE(memo.wait_ms("10.0.0.1", t0 + RefusalMemo::kMemoMs))
      << "the database is asked again after a few seconds";

  memo.remember("10.0.0.1", t0 + 2'000, t0);
  EXPECT_FALSE(memo.wait_ms("10.0.0.1", t0 + 2'000)) << "the wait is over";

  memo.remember("10.0.0.1", t0 + 60'000, t0);
  memo.forget("10.0.0.1");
  EXPECT_FALSE(memo.wait_ms("10.0.0.1", t0 + 1)) << "a confirmed code lifts it";
}

TEST(RefusalMemo, HoldsABoundedNumberOfClients) {
  RefusalMemo memo;
  for (size_t i = 0; i <= RefusalMemo::kMaxClients; ++i)
    memo.remember("c" + std::to_string(i), 10'000, 0);
  size_t remembered = 0;
  for (size_t i = 0; i <= RefusalMemo::kMaxClients; ++i)
    remembered += memo.wait_ms("c" + std::to_string(i), 1).has_value();
  EXPECT_LE(remembered, RefusalMemo::kMaxClients);
  EXPECT_TRUE(memo.wait_ms("c" + std::to_string(RefusalMemo::kMaxClients), 1))
      << "the newest is kept";
}

TEST(RefusalMemo, WhenFullItDropsEndedMemoriesFirstThenTheOneThatEndsSoonest) {
  constexpr std::int64_t t0 = 1'000'000;
  constexpr std::int64_t kLong = t0 + 60'000;
  constexpr size_t kFull = RefusalMemo::kMaxClients;
  const auto name = [](size_t i) { return "c" + std::to_string(i); };
  // Fills the memory: "c0" … "c<kFull - 2>" remembered at t0, in that order, with long waits,
  // then `last` remembered at `last_at` until `last_until`.
  const auto fill = [&](RefusalMemo& memo, const std::string& last, std::int64_t last_at,
                        std::int64_t last_until) {
    for (size_t i = 0; i + 1 < kFull; ++i) memo.remember(name(i), kLong, t0);
    memo.remember(last, last_until, last_at);
  };
  struct Case {
    const char* what;
    std::int64_t last_at;
    std::int64_t last_until;
    std::int64_t now;  // when "new" is remembered
    std::vector<std::string> dropped;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"all alike: the one remembered first goes",
       t0,
       kLong,
       t0 + 5,
       {"c0"},
       {"c1", name(kFull - 2), "last", "new"}},
      {"a short wait ends its memory soonest, though remembered last",
       t0 + 5,
       t0 + 500,
       t0 + 10,
       {"last"},
       {"c0", "c1", name(kFull - 2), "new"}},
      {"an ended memory goes, and no other",
       t0 + 5,
       t0 + 500,
       t0 + 600,
       {"last"},
       {"c0", "c1", name(kFull - 2), "new"}},
  };
  for (const auto& c : cases) {
    RefusalMemo memo;
    fill(memo, "last", c.last_at, c.last_until);
    memo.remember("new", kLong, c.now);
    // Asked at the moment "new" was remembered, before any memory ends by itself.
    for (const auto& client : c.dropped)
      EXPECT_FALSE(memo.wait_ms(client, c.now)) << c.what << ": " << client << " is kept";
    for (const auto& client : c.kept)
      EXPECT_TRUE(memo.wait_ms(client, c.now)) << c.what << ": " << client << " was dropped";
  }

  // Remembering a client that is already remembered drops nobody.
  RefusalMemo memo;
  fill(memo, "last", t0, kLong);
  memo.remember("c0", kLong, t0 + 1);
  for (size_t i = 0; i + 1 < kFull; ++i)
    ASSERT_TRUE(memo.wait_ms(name(i), t0 + 1)) << name(i) << " was dropped";
  EXPECT_TRUE(memo.wait_ms("last", t0 + 1));
}

}  // namespace
}  // namespace dayfold
