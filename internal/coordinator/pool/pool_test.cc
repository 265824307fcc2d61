/*
 * Checks the small parts that the pools share: duration rounding, random names, the call gate,
 * stored lifetimes, the sort order and the pool slots. The tests share no state, and the gate runs
 * on a fake clock, so its ticks come only when the test advances the time.
 */
#include "internal/coordinator/pool/pool.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "runtime/clock.h"

namespace pool {
namespace {

// The size of the duration picks the step: 10060 ms is rounded to 100 ms and gives 10.1s, 1006 ms
// to 10 ms and gives 1.01s, and 123.456789 ms to 100 µs and gives 123.5ms.
TEST(FriendlyDuration, RoundsBySize) {
  struct Case {
    absl::Duration d;
    const char* want;
  } cases[] = {
      {absl::Seconds(10), "10s"},
      {absl::Milliseconds(10040), "10s"},
      {absl::Milliseconds(10060), "10.1s"},
      {absl::Milliseconds(10050), "10.1s"},  // halves up
      {absl::Milliseconds(1004), "1s"},
      {absl::Milliseconds(1006), "1.01s"},
      {absl::Seconds(1), "1s"},
      {absl::Microseconds(123456.789), "123.5ms"},
      {absl::ZeroDuration(), "0s"},
      {absl::Seconds(125.04), "2m5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(friendlyDuration(c.d), c.want) << absl::FormatDuration(c.d);
}

TEST(RandHex, LengthAndDigits) {
  EXPECT_EQ(randHex(0), "");
  // Odd lengths matter because a random byte yields two hex digits, so whole bytes do not fit
  // them.
  for (int n : {1, 7, 8, 9}) {
    std::string s = randHex(n);
    EXPECT_EQ(s.size(), static_cast<size_t>(n));
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
  // Sixteen digits hold 64 random bits, so two equal results by chance are practically impossible;
  // with one digit this would fail about once in 16 runs.
  EXPECT_NE(randHex(16), randHex(16));
}

TEST(APIGate, FirstCallerAfterIdlePassesThenOnePerTick) {
  rt::FakeClock clock;
  APIGate gate(absl::Milliseconds(100), clock);
  clock.Advance(absl::Milliseconds(100));  // a tick nobody takes is kept
  clock.Advance(absl::Milliseconds(100));  // ... but only one
  gate.Wait();                             // passes at once
  std::atomic<int> passed{0};
  std::thread t([&] {
    gate.Wait();
    passed++;
  });
  // The first Wait spent the kept tick and the other early tick was dropped, so the 200 ms
  // advanced so far let one caller through and the thread's count is still 0.
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_EQ(passed.load(), 0);
  // This third tick releases the thread. If the gate lost it, join would hang instead of an
  // expectation failing.
  clock.Advance(absl::Milliseconds(100));
  t.join();
  EXPECT_EQ(passed.load(), 1);
}

TEST(TasklingTimeout, OnlyTheContextItWasStoredOnAndOnlyItsCoordinators) {
  // Two states are needed to show that a lifetime is looked up per coordinator: other is asked
  // about the very context that sh knows.
  SharedState sh, other;
  auto [ctx, cancel] = sh.WithTasklingTimeout(rt::Background(), absl::Minutes(90));
  EXPECT_EQ(sh.TasklingTimeout(ctx), absl::Minutes(90));
  EXPECT_FALSE(sh.TasklingTimeout(rt::Background()).has_value());
  EXPECT_FALSE(other.TasklingTimeout(ctx).has_value());
  cancel();
}

TEST(ByCreationTime, OldestFirst) {
  absl::Time t = absl::FromUnixSeconds(100);
  std::vector<ResourceTime> v = {{"c", t + absl::Seconds(2)}, {"a", t}, {"b", t + absl::Seconds(1)}};
  std::sort(v.begin(), v.end(), ByCreationTime());
  EXPECT_EQ(v[0].Name, "a");
  EXPECT_EQ(v[2].Name, "c");
}

TEST(PoolSlots, EmptySlotsRefuseAndCanBeFilled) {
  class Fake : public Taskling {
   public:
    absl::StatusOr<std::shared_ptr<taskling::Client>> GetTaskling(const rt::Context&, const std::string&,
                                                                  Logger&) override {
      // A code other than Unavailable keeps this pool's answer distinct from that of an empty
      // slot.
      return absl::UnimplementedError("fake");
    }
    std::string String() const override { return "fake"; }
  };
  class Quiet : public Logger {
   public:
    void LogEventTime(const std::string&, const std::string&) override {}
    std::unique_ptr<spanlog::Span> CreateSpan(const std::string& e, const std::string& t) override {
      // The span reports back to this logger, so the logger has to outlive every span it creates.
      return NewLoggedSpan(this, e, t);
    }
  } quiet;
  Pools pools;
  for (Taskling* p : {pools.qce, pools.kube, pools.reverse}) {
    auto got = p->GetTaskling(rt::Background(), "host-x", quiet);
    EXPECT_TRUE(absl::IsUnavailable(got.status())) << p->String();
    EXPECT_TRUE(absl::EndsWith(got.status().message(), "is not available; cannot create a host-x machine"));
  }
  EXPECT_EQ(pools.reverse->String(), "reverse pool (not available)");
  Fake f;
  // The slot is a plain pointer that owns nothing, so f must live as long as pools or its copy is
  // used.
  pools.reverse = &f;
  Pools copy = pools;  // a copy names the same pools
  EXPECT_EQ(copy.reverse, &f);
  EXPECT_EQ(copy.qce->String(), "VM pool (not available)");
  // Two coordinators' records are separate.
  Pools other;
  EXPECT_NE(other.reverse, &f);
}

}  // namespace
}  // namespace pool
