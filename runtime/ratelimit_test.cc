#include "runtime/ratelimit.h"

#include "gtest/gtest.h"
#include "runtime/task.h"

namespace rt {
namespace {

TEST(TokenBucketTest, BurstThenOneAnInterval) {
  FakeClock clock;
  TokenBucket b(absl::Milliseconds(100), 3, clock);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(b.TryTake()) << i;  // starts full
  EXPECT_FALSE(b.TryTake());
  clock.Advance(absl::Milliseconds(99));
  EXPECT_FALSE(b.TryTake());
  clock.Advance(absl::Milliseconds(1));
  EXPECT_TRUE(b.TryTake());
  // A long pause fills it to the burst, no more.
  clock.Advance(absl::Seconds(10));
  EXPECT_EQ(b.Tokens(), 3);
  // Part of an interval is kept towards the next token.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(b.TryTake());
  clock.Advance(absl::Milliseconds(150));
  EXPECT_TRUE(b.TryTake());
  clock.Advance(absl::Milliseconds(50));
  EXPECT_TRUE(b.TryTake());
}

TEST(TokenBucketTest, WaitForATokenOrTheContext) {
  FakeClock clock;
  TokenBucket b(absl::Seconds(1), 1, clock);
  ASSERT_TRUE(b.Wait(Background()).ok());
  absl::Status got = absl::UnknownError("not yet");
  {
    TaskGroup g;
    ASSERT_TRUE(g.Spawn([&] { got = b.Wait(Background()); }).ok());
    ASSERT_TRUE(clock.WaitForPending(1));
    clock.Advance(absl::Seconds(1));
    g.Wait();
  }
  EXPECT_TRUE(got.ok()) << got;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(b.Wait(ctx).code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(b.Tokens(), 0);  // a cancelled wait takes nothing
}

}  // namespace
}  // namespace rt
