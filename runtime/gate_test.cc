#include "runtime/gate.h"

#include <atomic>
#include <optional>
#include <thread>

#include "gtest/gtest.h"
#include "runtime/testing_blocked.h"

namespace rt {
namespace {

TEST(GateTest, PastNATaskWaitsUntilOneLeaves) {
  Gate g(2, absl::InfiniteDuration());
  std::optional<Gate::Pass> a(g.Enter()), b(g.Enter());
  EXPECT_EQ(g.inside(), 2u);
  std::atomic<bool> in{false};
  testutil::BlockProbe p;
  std::thread t([&] {
    p.Arrive();
    Gate::Pass c = g.Enter();
    in = true;
  });
  ASSERT_TRUE(p.WaitBlocked());
  EXPECT_FALSE(in.load());
  a.reset();
  t.join();
  EXPECT_TRUE(in.load());
  EXPECT_EQ(g.inside(), 1u);  // b; the third has left again
  b.reset();
  EXPECT_EQ(g.inside(), 0u);
}

TEST(GateTest, PastItsPatienceATaskGoesThroughAnyway) {
  // A holder that never leaves (a slow peer) holds the others up no longer
  // than the patience.
  for (absl::Duration patience : {absl::ZeroDuration(), absl::Milliseconds(1)}) {
    Gate g(1, patience);
    Gate::Pass stuck = g.Enter();
    {
      Gate::Pass second = g.Enter();
      Gate::Pass moved = std::move(second);  // a moved-from pass gives nothing back
      EXPECT_EQ(g.inside(), 2u);
    }
    EXPECT_EQ(g.inside(), 1u);
  }
}

}  // namespace
}  // namespace rt
