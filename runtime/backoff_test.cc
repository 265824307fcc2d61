#include "runtime/backoff.h"

#include <thread>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace rt {
namespace {

TEST(BackoffTest, DelaysDoubleUpToTheCap) {
  const absl::Duration s = absl::Seconds(1), inf = absl::InfiniteDuration();
  struct Case {
    absl::Duration first, max;
    int n;
    absl::Duration want;
  } cases[] = {
      {s, absl::Minutes(5), 0, s},                      // before any failure: the first delay
      {s, absl::Minutes(5), 1, s},
      {s, absl::Minutes(5), 2, 2 * s},
      {s, absl::Minutes(5), 4, 8 * s},
      {s, absl::Minutes(5), 9, 256 * s},
      {s, absl::Minutes(5), 10, absl::Minutes(5)},     // 512 s capped
      {s, absl::Minutes(5), 1 << 30, absl::Minutes(5)},  // a long run neither overflows nor takes long
      {absl::Minutes(9), absl::Minutes(5), 1, absl::Minutes(5)},  // a first above the cap is capped
      {absl::Milliseconds(5), inf, 3, absl::Milliseconds(20)},    // no cap
      {s, inf, 1 << 30, inf},                                     // no cap: saturates, no overflow
      {absl::ZeroDuration(), s, 1 << 30, absl::ZeroDuration()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackoffDelay(c.first, c.max, c.n), c.want)
        << "first " << c.first << " max " << c.max << " n " << c.n;
  }

  Backoff b(s, 4 * s);
  EXPECT_EQ(b.Next(), s);
  EXPECT_EQ(b.Next(), 2 * s);
  EXPECT_EQ(b.Next(), 4 * s);
  EXPECT_EQ(b.Next(), 4 * s);
  EXPECT_EQ(b.count(), 4);
  b.Reset();
  EXPECT_EQ(b.count(), 0);
  EXPECT_EQ(b.Next(), s);
}

// Wait sleeps on the given clock: it returns only once fake time has passed
// the whole delay, and at once with the context's error when that ends.
TEST(BackoffTest, WaitIsOnTheClockAndTheContext) {
  FakeClock clock;
  Backoff b(absl::Seconds(2), absl::Minutes(1), clock);
  b.Next();  // the second wait is 4 s
  absl::Status got = absl::UnknownError("not returned");
  absl::Notification done;
  std::thread t([&] {
    got = b.Wait(Background());
    done.Notify();
  });
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(absl::Seconds(3));
  EXPECT_FALSE(done.HasBeenNotified());  // checked after a step of fake time; nothing real is waited on
  clock.Advance(absl::Seconds(1));
  done.WaitForNotification();
  t.join();
  EXPECT_TRUE(got.ok()) << got;
  EXPECT_EQ(b.count(), 2);

  auto [ctx, cancel] = WithCancel(Background());
  std::thread c([&] { got = b.Wait(ctx); });
  ASSERT_TRUE(clock.WaitForPending(1));
  cancel();
  c.join();
  EXPECT_EQ(got, CanceledError());
  EXPECT_EQ(b.count(), 3);
}

}  // namespace
}  // namespace rt
