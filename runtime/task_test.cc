#include "runtime/task.h"

#include <pthread.h>

#include <atomic>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "runtime/sync.h"

namespace rt {
namespace {

// The stack the calling thread was given.
size_t OwnStackSize() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

TEST(Task, StackSizes) {
  struct Case {
    const char* name;
    bool group;
    size_t asked;  // 0: the default
    size_t want;
  };
  for (const Case& c : {Case{"spawn default", false, 0, kTaskStackSize},
                        Case{"spawn larger", false, 4 << 20, 4 << 20},
                        Case{"group default", true, 0, kTaskStackSize},
                        Case{"group larger", true, 2 << 20, 2 << 20}}) {
    std::atomic<size_t> got{0};
    Event done;
    auto fn = [&] {
      got = OwnStackSize();
      done.Fire();
    };
    TaskGroup g;
    absl::Status s;
    if (c.group) {
      s = c.asked ? g.Spawn(fn, c.asked) : g.Spawn(fn);
    } else {
      s = c.asked ? Spawn(fn, c.asked) : Spawn(fn);
    }
    ASSERT_TRUE(s.ok()) << c.name << ": " << s;
    ASSERT_TRUE(done.WaitFor(absl::Seconds(10))) << c.name;
    g.Wait();
    // The C library may hand out a cached stack of up to four times the size.
    EXPECT_GE(got.load(), c.want) << c.name;
    EXPECT_LE(got.load(), 4 * c.want) << c.name;
  }
}

// A thread that cannot be made (its stack cannot be mapped) is an error the
// caller gets back; the function never runs and a group stays usable.
TEST(Task, StartFailureIsAnError) {
  constexpr size_t kImpossible = size_t{1} << 52;
  std::atomic<int> ran{0};
  absl::Status s = Spawn([&] { ran++; }, kImpossible);
  EXPECT_TRUE(absl::IsResourceExhausted(s)) << s;

  TaskGroup g;
  s = g.Spawn([&] { ran++; }, kImpossible);
  EXPECT_TRUE(absl::IsResourceExhausted(s)) << s;
  EXPECT_EQ(g.Running(), 0);
  g.Wait();  // returns: the failed task was never counted
  EXPECT_EQ(ran.load(), 0);

  // The group goes on starting and joining tasks.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(g.Spawn([&] { ran++; }).ok());
  g.Wait();
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace rt

namespace rt {
namespace {

// The pool reuses an idle task, queues past its bound, fails when even the
// queue is full (fn not run), and its idle tasks end.
TEST(TaskPool, ReusesQueuesFailsAndShrinks) {
  TaskPool::Options o;
  o.max_tasks = 1;
  o.max_queued = 1;
  o.idle_exit = absl::Milliseconds(50);
  TaskPool pool(o);
  Event done1;
  ASSERT_TRUE(pool.Run([&] { done1.Fire(); }).ok());
  ASSERT_TRUE(done1.WaitFor(absl::Seconds(10)));
  Event release, queued_ran, blocked;
  ASSERT_TRUE(pool.Run([&] {
    blocked.Fire();
    release.WaitFor(absl::Seconds(10));
  }).ok());
  ASSERT_TRUE(blocked.WaitFor(absl::Seconds(10)));
  EXPECT_EQ(pool.Tasks(), 1);  // the idle task took it
  ASSERT_TRUE(pool.Run([&] { queued_ran.Fire(); }).ok());
  std::atomic<bool> refused_ran{false};
  absl::Status full = pool.Run([&] { refused_ran = true; });
  EXPECT_TRUE(absl::IsResourceExhausted(full)) << full;
  release.Fire();
  ASSERT_TRUE(queued_ran.WaitFor(absl::Seconds(10)));
  EXPECT_TRUE(pool.AwaitTasksAtMost(0, absl::Seconds(10)));
  EXPECT_EQ(pool.Tasks(), 0);
  EXPECT_FALSE(refused_ran);

  // A pool that cannot start a task says so; fn has not run.
  TaskPool::Options big;
  big.stack_size = size_t{1} << 52;
  TaskPool cannot(big);
  EXPECT_TRUE(absl::IsResourceExhausted(cannot.Run([&] { refused_ran = true; })));
  EXPECT_TRUE(absl::IsResourceExhausted(cannot.TryRun([&] { refused_ran = true; })));
  EXPECT_EQ(cannot.Tasks(), 0);
  EXPECT_FALSE(refused_ran);
}

}  // namespace
}  // namespace rt
