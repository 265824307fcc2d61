#include "runtime/memtrim.h"

#include <atomic>

#include "gtest/gtest.h"

namespace rt {
namespace {

struct Trimmer {
  FakeClock clock;
  std::atomic<int> trimmed{0};
  TrimAfterDrop trim{{.clock = &clock, .delay = absl::Seconds(10), .min_drop = 3, .trim = [this] { ++trimmed; }}};
};

TEST(TrimAfterDropTest, AFallOfMinDropTrimsAfterTheDelay) {
  Trimmer t;
  t.trim.Add(5);
  t.trim.Add(-1);
  t.trim.Add(-1);
  EXPECT_EQ(t.clock.Pending(), 0u) << "a fall of 2 is below min_drop";
  t.trim.Add(-1);
  ASSERT_EQ(t.clock.Pending(), 1u);
  t.clock.Advance(absl::Seconds(9));
  EXPECT_EQ(t.trimmed, 0);
  t.clock.Advance(absl::Seconds(1));
  EXPECT_EQ(t.trimmed, 1);
  EXPECT_EQ(t.trim.Trims(), 1);
  EXPECT_EQ(t.clock.Pending(), 0u);
}

TEST(TrimAfterDropTest, OneTrimAtATimeAndTheHighestStartsAgain) {
  Trimmer t;
  t.trim.Add(100);
  t.trim.Add(-10);
  t.trim.Add(-50);  // falls on while the trim waits: still one
  EXPECT_EQ(t.clock.Pending(), 1u);
  t.clock.Advance(absl::Seconds(10));
  EXPECT_EQ(t.trimmed, 1);
  // Counted from 40 now: a fall of 2 from there is no reason to trim again,
  // nor a rise; a fall of 3 below the new highest (45) is.
  t.trim.Add(-2);
  t.trim.Add(7);
  t.trim.Add(-2);
  EXPECT_EQ(t.clock.Pending(), 0u);
  t.trim.Add(-1);
  EXPECT_EQ(t.clock.Pending(), 1u);
  t.clock.Advance(absl::Seconds(10));
  EXPECT_EQ(t.trimmed, 2);
  // Steady churn below min_drop never trims.
  for (int i = 0; i < 100; ++i) {
    t.trim.Add(2);
    t.trim.Add(-2);
  }
  t.clock.Advance(absl::Minutes(5));
  EXPECT_EQ(t.trimmed, 2);
}

TEST(TrimAfterDropTest, DestroyedBeforeTheTrimCancelsIt) {
  FakeClock clock;
  std::atomic<int> trimmed{0};
  {
    TrimAfterDrop trim({.clock = &clock, .delay = absl::Seconds(10), .min_drop = 1, .trim = [&] { ++trimmed; }});
    trim.Add(1);
    trim.Add(-1);
    ASSERT_EQ(clock.Pending(), 1u);
  }
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(absl::Minutes(1));
  EXPECT_EQ(trimmed, 0);
}

TEST(TrimAfterDropTest, TheDefaultTrimRuns) {
  FakeClock clock;
  TrimAfterDrop trim({.clock = &clock, .delay = absl::Seconds(1), .min_drop = 1});
  trim.Add(1);
  trim.Add(-1);
  clock.Advance(absl::Seconds(1));
  EXPECT_EQ(trim.Trims(), 1);
}

}  // namespace
}  // namespace rt
