/*
 * Checks on the real clock how contexts end: by their cancel function, by a deadline or through a
 * parent. The tests build small trees with WithCancel and WithTimeout, end one member, then read
 * Done and Err on the others to see how far the end travelled and with which reason. Later tests
 * end a context while another thread or task waits on it, and use a weak pointer to see that a
 * dropped child is freed.
 */
#include "runtime/context.h"

#include <atomic>
#include <thread>

#include "gtest/gtest.h"
#include "runtime/task.h"
#include "runtime/testing_blocked.h"

namespace rt {
namespace {

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_EQ(ctx.Remaining(), absl::InfiniteDuration());
  EXPECT_FALSE(ctx.WaitFor(absl::Milliseconds(5)));
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The one-hour deadline gives the grandchild a timer of its own, so the canceled status below
  // shows the parent's reason passed down through child, not a timeout.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, absl::Hours(1));
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_sibling();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());

  int callbacks = 0;
  // A plain int suffices because the callback is expected to have run by the time cancel_parent
  // returns.
  Registration r = grandchild.OnDone([&] { callbacks++; });
  cancel_parent();
  for (const Context* c : {&parent, &child, &grandchild}) {
    EXPECT_TRUE(c->Done());
    EXPECT_TRUE(rt::IsCanceled(c->Err()));
    EXPECT_EQ(c->Err().message(), "context canceled");
  }
  EXPECT_EQ(callbacks, 1);
  cancel_child();
  cancel_parent();  // idempotent
  EXPECT_EQ(callbacks, 1);
  cancel_grandchild();
}

TEST(ContextTest, DeadlineEndsContextAndChildren) {
  auto [ctx, cancel] = WithTimeout(Background(), absl::Milliseconds(30));
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The child asked for no deadline: it copies the parent's value but schedules no timer, and ends
  // through its callback on ctx.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_GT(ctx.Remaining(), absl::ZeroDuration());
  EXPECT_TRUE(child.WaitFor(absl::Seconds(5)));
  EXPECT_TRUE(rt::IsDeadlineExceeded(ctx.Err()));
  EXPECT_TRUE(rt::IsDeadlineExceeded(child.Err()));
  EXPECT_EQ(child.Err().message(), "context deadline exceeded");
  cancel();  // after the deadline the reason stays
  EXPECT_TRUE(rt::IsDeadlineExceeded(ctx.Err()));
  cancel_child();
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = WithTimeout(Background(), absl::Milliseconds(20));
  auto [child, c2] = WithTimeout(parent, absl::Hours(1));
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // A deadline already reached makes NewChild end the context itself, without scheduling a timer.
  auto [past, c3] = WithDeadline(Background(), absl::Now() - absl::Seconds(1));
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(rt::IsDeadlineExceeded(past.Err()));
  child.Wait();
  EXPECT_TRUE(rt::IsDeadlineExceeded(child.Err()));
  c1(); c2(); c3();
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  // The ended parent runs the new child's callback at once, so the child is canceled before the
  // timer step, which is then skipped.
  auto [child, cancel_child] = WithTimeout(parent, absl::Hours(1));
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(rt::IsCanceled(child.Err()));
  cancel_child();
}

TEST(ContextTest, SleepFor) {
  EXPECT_TRUE(SleepFor(Background(), absl::Milliseconds(1)).ok());
  auto [ctx, cancel] = WithCancel(Background());
  testutil::BlockProbe sleeping;
  std::thread t([&sleeping, cancel = cancel] {
    EXPECT_TRUE(sleeping.WaitBlocked());
    cancel();
  });
  absl::Time start = absl::Now();
  sleeping.Arrive();
  absl::Status s = SleepFor(ctx, absl::Seconds(30));
  EXPECT_TRUE(rt::IsCanceled(s)) << s;
  EXPECT_LT(absl::Now() - start, absl::Seconds(10));
  t.join();
}

// Children made and dropped under a long-lived parent must not accumulate
// registrations on it, and cancelling races with the parent ending.
TEST(ContextTest, ConcurrentCancelAndParentEnd) {
  for (int round = 0; round < 100; round++) {
    auto [parent, cancel_parent] = WithCancel(Background());
    TaskGroup g;
    std::atomic<int> done{0};
    for (int i = 0; i < 8; i++) {
      EXPECT_TRUE(g.Spawn([&, i, p = parent] {
        auto [c, cancel] = WithCancel(p);
        Registration r = c.OnDone([&] { done++; });
        // The four even tasks end their own child; the odd ones rely on the parent's end, which
        // may come before or after their child is made.
        if (i % 2 == 0) cancel();
        c.Wait();
        cancel();
      }).ok());
    }
    cancel_parent();
    g.Wait();
    EXPECT_EQ(done.load(), 8);
  }
}

TEST(ContextTest, DroppedChildrenAreFreed) {
  auto [parent, cancel] = WithCancel(Background());
  std::weak_ptr<internal::ContextState> weak;
  {
    auto [child, cancel_child] = WithTimeout(parent, absl::Hours(1));
    weak = child.state();
  }
  // Both handles, child and cancel_child, are gone; the parent's callback and the one-hour timer
  // held weak references, so nothing keeps the state alive.
  EXPECT_TRUE(weak.expired());
  cancel();
}

}  // namespace
}  // namespace rt
