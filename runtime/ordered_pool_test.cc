#include "runtime/ordered_pool.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "runtime/testing_blocked.h"

namespace rt {
namespace {

struct Item {
  int n = 0;
  int result = 0;
  size_t worker = 0;
};

// Later items are worked on while an earlier one is still running, and
// still come back in submission order, each worked on once (by a worker
// or, for an item no worker took up in time, by the owner).
TEST(OrderedPool, ParallelWorkComesBackInOrder) {
  constexpr int kItems = 200;
  Event first_may_finish;
  std::atomic<int> finished{0};
  std::vector<std::atomic<int>> runs(kItems);
  OrderedPool<Item> pool(4, [&](Item& it, size_t worker) {
    runs[it.n]++;
    if (it.n == 0) first_may_finish.WaitFor(absl::Seconds(30));
    it.result = it.n * it.n;
    it.worker = worker;
    if (++finished == kItems - 1) first_may_finish.Fire();
  });
  for (int i = 0; i < kItems; i++) pool.Submit(Item{i});
  EXPECT_EQ(pool.Pending(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; i++) {
    Item it = pool.Next();
    ASSERT_EQ(it.n, i);
    EXPECT_EQ(it.result, i * i);
    EXPECT_LE(it.worker, 4u);
  }
  EXPECT_EQ(pool.Pending(), 0u);
  EXPECT_EQ(pool.Workers(), 4u);
  // Item 0 could only finish because the others ran meanwhile.
  EXPECT_TRUE(first_may_finish.Fired());
  for (int i = 0; i < kItems; i++) EXPECT_EQ(runs[i].load(), 1) << i;
}

// Without worker tasks (none can be started), Submit does the work itself.
TEST(OrderedPool, WorksInlineWithoutTasks) {
  constexpr size_t kImpossible = size_t{1} << 52;
  OrderedPool<Item> pool(3, [](Item& it, size_t worker) { it.result = it.n + 1, it.worker = worker; }, kImpossible);
  pool.Submit(Item{1});
  pool.Submit(Item{2});
  EXPECT_EQ(pool.Workers(), 0u);
  EXPECT_EQ(pool.Next().result, 2);
  EXPECT_EQ(pool.Next().result, 3);
}

// TryNext gives nothing while a worker is on the oldest item, so the owner
// can do other things meanwhile; then the items in order, each worked on
// once.
TEST(OrderedPool, TryNextDoesNotWaitForAWorker) {
  Event started, release, first_done;
  std::atomic<int> runs{0};
  OrderedPool<Item> pool(1, [&](Item& it, size_t worker) {
    runs++;
    if (it.n == 0) {
      started.Fire();
      release.WaitFor(absl::Seconds(30));
      first_done.Fire();
    }
    it.result = it.n + 10;
    it.worker = worker;
  });
  pool.Submit(Item{0});
  ASSERT_TRUE(started.WaitFor(absl::Seconds(30)));
  pool.Submit(Item{1});
  // The oldest item is the worker's: the owner does not wait for it.
  for (int i = 0; i < 1000; i++) EXPECT_FALSE(pool.TryNext().has_value());
  release.Fire();
  ASSERT_TRUE(first_done.WaitFor(absl::Seconds(30)));
  for (int want = 0; want < 2;) {
    std::optional<Item> it = pool.TryNext();
    if (!it.has_value()) continue;  // item 1 is being worked on
    EXPECT_EQ(it->n, want);
    EXPECT_EQ(it->result, want + 10);
    want++;
  }
  EXPECT_EQ(pool.Pending(), 0u);
  EXPECT_EQ(runs.load(), 2);
}

// Without worker tasks, TryNext hands back what Submit did at once.
TEST(OrderedPool, TryNextWithoutTasks) {
  constexpr size_t kImpossible = size_t{1} << 52;
  OrderedPool<Item> pool(2, [](Item& it, size_t) { it.result = it.n * 3; }, kImpossible);
  pool.Submit(Item{4});
  std::optional<Item> it = pool.TryNext();
  ASSERT_TRUE(it.has_value());
  EXPECT_EQ(it->result, 12);
}

// Dropping a pool with items left: the one being worked on is finished,
// the ones no worker took never run.
TEST(OrderedPool, DestructionDropsWhatIsLeft) {
  Event started, release;
  std::atomic<int> ran{0};
  testutil::BlockProbe dropping;
  TaskGroup g;
  {
    OrderedPool<Item> pool(1, [&](Item&, size_t) {
      if (ran++ == 0) {
        started.Fire();
        release.WaitFor(absl::Seconds(30));
      }
    });
    for (int i = 0; i < 10; i++) pool.Submit(Item{i});
    ASSERT_TRUE(started.WaitFor(absl::Seconds(30)));
    ASSERT_TRUE(g.Spawn([&] {
                   dropping.WaitBlocked();
                   release.Fire();
                 }).ok());
    dropping.Arrive();
  }
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace rt
