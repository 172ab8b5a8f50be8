// The short memory of refused clients: it answers only while both the client's wait and its
// own few seconds last, forgets on request, and stays bounded.
#include "api/refusal_memo.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace dayfold
