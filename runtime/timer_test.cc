#include "runtime/timer.h"

#include <atomic>
#include <thread>

#include "gtest/gtest.h"

namespace rt {
namespace {

TEST(TickerTest, TicksAndStops) {
  absl::Time start = absl::Now();
  Ticker t(absl::Milliseconds(5));
  for (int i = 0; i < 3; i++) ASSERT_TRUE(t.Wait(Background()));
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(15));
  t.Stop();
  t.Stop();
  std::optional<absl::Time> v;
  t.C().TryRecv(&v);  // at most one tick sent before Stop
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(t.C().TryRecv(&v)) << "tick after Stop";
}

// Ticks a slow receiver misses are dropped, not queued: after the one
// waiting tick, the next is a fresh one.
TEST(TickerTest, SlowReceiverMissesTicks) {
  Ticker t(absl::Milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  absl::Time woke = absl::Now();
  std::optional<absl::Time> old = t.C().Recv();
  std::optional<absl::Time> fresh = t.C().Recv();
  ASSERT_TRUE(old && fresh);
  EXPECT_LT(*old, woke - absl::Milliseconds(20));
  EXPECT_GE(*fresh, woke);
}

TEST(TickerTest, WaitEndsWithContextAndResetRestarts) {
  Ticker t(absl::Hours(1));
  auto [ctx, cancel] = WithTimeout(Background(), absl::Milliseconds(10));
  EXPECT_FALSE(t.Wait(ctx));
  cancel();
  t.Stop();
  t.Reset(absl::Milliseconds(5));
  EXPECT_TRUE(t.Wait(Background()));
}

TEST(TimerTest, FiresOnceUnlessStopped) {
  std::atomic<int> fired{0};
  Timer t(absl::Milliseconds(5), [&] { fired++; });
  for (int i = 0; i < 200 && fired.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(t.Stop());  // already fired

  std::atomic<int> never{0};
  Timer s(absl::Milliseconds(20), [&] { never++; });
  EXPECT_TRUE(s.Stop());
  EXPECT_FALSE(s.Stop());
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(never.load(), 0);

  // Reset re-arms, and only the new firing happens.
  EXPECT_FALSE(s.Reset(absl::Milliseconds(5)));
  EXPECT_TRUE(s.Reset(absl::Milliseconds(5)));
  for (int i = 0; i < 200 && never.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(never.load(), 1);
}

}  // namespace
}  // namespace rt
