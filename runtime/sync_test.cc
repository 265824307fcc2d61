#include "runtime/sync.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/task.h"
#include "runtime/testing_blocked.h"

namespace rt {
namespace {

TEST(EventTest, FireWakesAllWaitersOnce) {
  Event e;
  std::atomic<int> woke{0};
  TaskGroup g;
  for (int i = 0; i < 8; i++) EXPECT_TRUE(g.Spawn([&] { e.Wait(); woke++; }).ok());
  EXPECT_FALSE(e.WaitFor(absl::Milliseconds(20)));
  EXPECT_EQ(woke.load(), 0);
  EXPECT_TRUE(e.Fire());
  EXPECT_FALSE(e.Fire());
  g.Wait();
  EXPECT_EQ(woke.load(), 8);
  EXPECT_TRUE(e.Fired());
  EXPECT_TRUE(e.WaitFor(absl::ZeroDuration()));
}

TEST(EventTest, CopiesShareState) {
  Event a;
  Event b = a;
  b.Fire();
  EXPECT_TRUE(a.Fired());
}

TEST(EventTest, OnFireRunsOnceAndRegistrationUndoes) {
  Event e;
  int ran = 0, undone = 0;
  Registration keep = e.OnFire([&] { ran++; });
  {
    Registration r = e.OnFire([&] { undone++; });
  }  // undone before the event fires
  e.Fire();
  e.Fire();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(undone, 0);
  // Registering after the event fired runs at once, on this thread.
  int late = 0;
  Registration r2 = e.OnFire([&] { late++; });
  EXPECT_EQ(late, 1);
}

// Resetting a registration while its callback runs on the firing thread
// waits for the callback, so the callback may use state the resetter frees.
TEST(EventTest, ResetWaitsForRunningCallback) {
  for (int round = 0; round < 200; round++) {
    Event e;
    auto counter = std::make_unique<std::atomic<int>>(0);
    std::atomic<bool> started{false};
    Registration r = e.OnFire([&, c = counter.get()] {
      started = true;
      std::this_thread::yield();
      c->fetch_add(1);
    });
    std::thread t([&] { e.Fire(); });
    while (round % 2 == 0 && !started) std::this_thread::yield();
    r.Reset();
    counter.reset();  // must not be touched any more
    t.join();
  }
}

TEST(EventTest, CallbackMayResetItsOwnRegistration) {
  Event e;
  Registration r;
  bool ran = false;
  r = e.OnFire([&] { ran = true; r.Reset(); });
  e.Fire();
  EXPECT_TRUE(ran);
}

TEST(OnceTest, RunsExactlyOnceAndLateCallersWait) {
  Once once;
  std::atomic<int> runs{0};
  std::atomic<int> saw_done{0};
  testutil::BlockProbe arrived[16];
  TaskGroup g;
  for (int i = 0; i < 16; i++) {
    EXPECT_TRUE(g.Spawn([&, i] {
      arrived[i].Arrive();
      once.Do([&] {
        // Every other caller arrives while the set-up runs.
        for (int j = 0; j < 16; j++) {
          if (j != i) { EXPECT_TRUE(arrived[j].WaitBlocked()) << j; }
        }
        runs++;
      });
      // Whoever returns from Do sees the set-up finished.
      if (once.Done() && runs.load() == 1) saw_done++;
    }).ok());
  }
  g.Wait();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(saw_done.load(), 16);
}

TEST(TaskGroupTest, WaitJoinsTasksStartedByTasks) {
  TaskGroup g;
  std::atomic<int> n{0};
  Event release;
  WaitGroup parents;
  parents.Add(4);
  for (int i = 0; i < 4; i++) {
    EXPECT_TRUE(g.Spawn([&] {
      EXPECT_TRUE(g.Spawn([&] {
        release.Wait();
        n++;
      }).ok());
      n++;
      parents.DoneOne();
    }).ok());
  }
  // The children are let go only once the starting tasks have ended and
  // Wait still waits.
  testutil::BlockProbe waiting;
  std::thread releaser([&] {
    parents.Wait();
    EXPECT_TRUE(waiting.WaitBlocked());
    EXPECT_EQ(n.load(), 4);
    release.Fire();
  });
  waiting.Arrive();
  g.Wait();
  EXPECT_EQ(n.load(), 8);
  releaser.join();
  EXPECT_EQ(g.Running(), 0);
}

TEST(TaskGroupTest, ManyShortTasksAreReaped) {
  TaskGroup g;
  std::atomic<int> n{0};
  for (int i = 0; i < 500; i++) EXPECT_TRUE(g.Spawn([&] { n++; }).ok());
  g.Wait();
  EXPECT_EQ(n.load(), 500);
}

TEST(WaitGroupTest, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> n{0};
  wg.Add(5);
  for (int i = 0; i < 5; i++) EXPECT_TRUE(Spawn([&] { n++; wg.DoneOne(); }).ok());
  wg.Wait();
  EXPECT_EQ(n.load(), 5);
}

}  // namespace
}  // namespace rt
