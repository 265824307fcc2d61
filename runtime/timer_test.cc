#include "runtime/timer.h"

#include <atomic>

#include "gtest/gtest.h"
#include "runtime/clock.h"

namespace rt {
namespace {

// On the real clock: ticks come about every period, and Stop ends them.
TEST(TickerTest, TicksAndStops) {
  absl::Time start = absl::Now();
  Ticker t(absl::Milliseconds(5));
  for (int i = 0; i < 3; i++) ASSERT_TRUE(t.Wait(Background()));
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(15));
  t.Stop();
  t.Stop();
  std::optional<absl::Time> v;
  t.C().TryRecv(&v);  // at most one tick sent before Stop
  EXPECT_FALSE(t.C().TryRecv(&v)) << "tick after Stop";
}

TEST(TickerTest, TicksOnTheClockAndNoneAfterStop) {
  FakeClock clock;
  const absl::Time t0 = clock.Now();
  Ticker t(absl::Seconds(10), clock);
  std::optional<absl::Time> v;
  clock.Advance(absl::Seconds(9));
  EXPECT_FALSE(t.C().TryRecv(&v));
  clock.Advance(absl::Seconds(1));
  ASSERT_TRUE(t.C().TryRecv(&v));
  EXPECT_EQ(*v, t0 + absl::Seconds(10));

  t.Stop();
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(absl::Minutes(1));
  EXPECT_FALSE(t.C().TryRecv(&v)) << "tick after Stop";
}

// Ticks a slow receiver misses are dropped, not queued: after the one
// waiting tick, the next is a fresh one.
TEST(TickerTest, SlowReceiverMissesTicks) {
  FakeClock clock;
  const absl::Time t0 = clock.Now();
  Ticker t(absl::Seconds(2), clock);
  clock.Advance(absl::Seconds(40));
  std::optional<absl::Time> old, fresh;
  ASSERT_TRUE(t.C().TryRecv(&old));
  EXPECT_EQ(*old, t0 + absl::Seconds(2));
  EXPECT_FALSE(t.C().TryRecv(&fresh));
  clock.Advance(absl::Seconds(2));
  ASSERT_TRUE(t.C().TryRecv(&fresh));
  EXPECT_EQ(*fresh, t0 + absl::Seconds(42));
}

TEST(TickerTest, WaitEndsWithContextAndResetRestarts) {
  FakeClock clock;
  Ticker t(absl::Hours(1), clock);
  auto [ctx, cancel] = WithTimeout(Background(), absl::Milliseconds(10));
  EXPECT_FALSE(t.Wait(ctx));
  cancel();
  t.Stop();
  t.Reset(absl::Seconds(5));
  t.Reset(absl::Seconds(5));  // a reset of a running ticker keeps one tick pending
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(absl::Seconds(5));
  EXPECT_TRUE(t.Wait(Background()));
}

TEST(TimerTest, FiresOnceUnlessStopped) {
  // On the real clock.
  Event real;
  Timer r(absl::Milliseconds(5), [&] { real.Fire(); });
  EXPECT_TRUE(real.WaitFor(absl::Seconds(30)));
  EXPECT_FALSE(r.Stop());  // already fired

  FakeClock clock;
  std::atomic<int> fired{0};
  Event first;
  Timer t(absl::Seconds(5), [&] { if (++fired == 1) first.Fire(); }, clock);
  clock.Advance(absl::Seconds(4));
  EXPECT_FALSE(first.Fired());
  clock.Advance(absl::Seconds(1));
  EXPECT_TRUE(first.WaitFor(absl::Seconds(30)));
  EXPECT_FALSE(t.Stop());

  std::atomic<int> never{0};
  Event second;
  Timer s(absl::Seconds(20), [&] { never++; second.Fire(); }, clock);
  EXPECT_TRUE(s.Stop());
  EXPECT_FALSE(s.Stop());
  clock.Advance(absl::Seconds(40));
  EXPECT_EQ(clock.Pending(), 0u);

  // Reset re-arms, and only the new firing happens.
  EXPECT_FALSE(s.Reset(absl::Seconds(5)));
  EXPECT_TRUE(s.Reset(absl::Seconds(10)));
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(absl::Seconds(5));
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(absl::Seconds(5));
  EXPECT_TRUE(second.WaitFor(absl::Seconds(30)));
  EXPECT_EQ(never.load(), 1);
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace rt
