#include "runtime/clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/sync.h"

namespace rt {
namespace {

// Callbacks run as Advance passes their times, in time order, each seeing
// its own time; those beyond the step stay pending; removed ones never run.
TEST(FakeClockTest, AdvanceRunsDueCallbacksInOrder) {
  FakeClock clock;
  const absl::Time t0 = clock.Now();
  std::vector<std::pair<int, absl::Duration>> ran;  // only the test thread runs them
  auto at = [&](int n, absl::Duration d) {
    return clock.ScheduleAt(t0 + d, [&, n] { ran.push_back({n, clock.Now() - t0}); });
  };
  at(3, absl::Seconds(3));
  at(1, absl::Seconds(1));
  uint64_t gone = at(2, absl::Seconds(2));
  at(9, absl::Seconds(9));
  EXPECT_EQ(clock.Pending(), 4u);
  EXPECT_TRUE(clock.Unschedule(gone));
  EXPECT_FALSE(clock.Unschedule(gone));

  clock.Advance(absl::Seconds(5));
  EXPECT_EQ(clock.Now(), t0 + absl::Seconds(5));
  std::vector<std::pair<int, absl::Duration>> want = {{1, absl::Seconds(1)}, {3, absl::Seconds(3)}};
  EXPECT_EQ(ran, want);
  EXPECT_EQ(clock.Pending(), 1u);

  // A callback that schedules another within the same step sees it run too.
  ran.clear();
  clock.ScheduleAt(clock.Now() + absl::Seconds(1), [&] {
    clock.ScheduleAt(clock.Now() + absl::Seconds(1), [&] { ran.push_back({7, clock.Now() - t0}); });
  });
  clock.Advance(absl::Seconds(10));
  want = {{7, absl::Seconds(7)}, {9, absl::Seconds(9)}};
  EXPECT_EQ(ran, want);
  EXPECT_EQ(clock.Pending(), 0u);
  clock.AdvanceTo(t0);  // never backwards
  EXPECT_EQ(clock.Now(), t0 + absl::Seconds(15));
}

// A callback whose time has come runs without Advance, and not on the
// scheduling thread (which may hold a lock the callback takes).
TEST(FakeClockTest, DueCallbackRunsElsewhere) {
  FakeClock clock;
  std::mutex mu;
  Event ran;
  {
    std::lock_guard<std::mutex> l(mu);
    // Inline on this thread, the callback would wait for mu forever. It
    // lets go of mu before it fires, and fires a copy of the event, so that
    // nothing of this frame is touched once the test returns.
    clock.ScheduleAt(clock.Now(), [&mu, ran] {
      { std::lock_guard<std::mutex> l2(mu); }
      ran.Fire();
    });
  }
  EXPECT_TRUE(ran.WaitFor(absl::Seconds(10)));
}

TEST(FakeClockTest, WaitForPendingSeesTimersArmedElsewhere) {
  FakeClock clock;
  EXPECT_FALSE(clock.WaitForPending(1, absl::Milliseconds(1)));
  std::thread t([&] {
    for (int i = 0; i < 2; i++) clock.ScheduleAt(clock.Now() + absl::Minutes(1), [] {});
  });
  EXPECT_TRUE(clock.WaitForPending(2));
  t.join();
  EXPECT_FALSE(clock.WaitForPendingWithin(1, absl::Seconds(59), absl::Milliseconds(1)));
  EXPECT_TRUE(clock.WaitForPendingWithin(2, absl::Seconds(60)));
  clock.Advance(absl::Minutes(1));
  EXPECT_EQ(clock.Pending(), 0u);
}

// Deadlines on a fake clock pass only when it moves; a child on the same
// clock keeps the earlier deadline, a child on another clock keeps its own
// but still ends with its parent.
TEST(FakeClockTest, ContextDeadlines) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), absl::Seconds(20), clock);
  EXPECT_EQ(ctx.Remaining(), absl::Seconds(20));
  auto [later, cancel_later] = WithTimeout(ctx, absl::Hours(1), clock);
  EXPECT_EQ(later.Deadline(), ctx.Deadline());
  auto [real, cancel_real] = WithTimeout(ctx, absl::Hours(1));
  EXPECT_GT(*real.Deadline(), absl::Now() + absl::Minutes(59));

  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(absl::Seconds(19));
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.Remaining(), absl::Seconds(1));
  clock.Advance(absl::Seconds(1));
  EXPECT_TRUE(rt::IsDeadlineExceeded(ctx.Err()));
  EXPECT_TRUE(rt::IsDeadlineExceeded(later.Err()));
  EXPECT_TRUE(rt::IsDeadlineExceeded(real.Err()));
  cancel();
  cancel_later();
  cancel_real();

  auto [past, cancel_past] = WithDeadline(Background(), clock.Now(), clock);
  EXPECT_TRUE(rt::IsDeadlineExceeded(past.Err()));
  cancel_past();
}

TEST(FakeClockTest, SleepForEndsWithTheClockOrTheContext) {
  FakeClock clock;
  absl::Status slept = absl::UnknownError("not yet");
  std::thread t([&] { slept = SleepFor(Background(), absl::Seconds(5), clock); });
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(absl::Seconds(4));
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(absl::Seconds(1));
  t.join();
  EXPECT_TRUE(slept.ok()) << slept;

  auto [ctx, cancel] = WithCancel(Background());
  std::thread u([&, ctx = ctx] { slept = SleepFor(ctx, absl::Seconds(5), clock); });
  ASSERT_TRUE(clock.WaitForPending(1));
  cancel();
  u.join();
  EXPECT_TRUE(rt::IsCanceled(slept)) << slept;
  EXPECT_EQ(clock.Pending(), 0u) << "the sleep's callback stays behind";
}

TEST(FakeClockTest, SelectAfter) {
  FakeClock clock;
  Chan<int> ch(1);
  std::atomic<int> got{-2};
  std::thread t([&] {
    got = Select().Recv(ch, [](std::optional<int>) {}).After(absl::Seconds(3), [] {}, clock).Wait();
  });
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(absl::Seconds(2));
  EXPECT_EQ(got.load(), -2);
  clock.Advance(absl::Seconds(1));
  t.join();
  EXPECT_EQ(got.load(), 1);

  // A Select that ends by another case leaves no callback behind.
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_EQ(Select().Recv(ch, [](std::optional<int>) {}).After(absl::Seconds(3), [] {}, clock).Wait(), 0);
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace rt
