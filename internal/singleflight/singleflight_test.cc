/*
 * Checks that callers of one key share a single run and its error, while another key runs
 * independently. Two events hold the first function open until the other callers are known to be
 * waiting, so the test does not depend on timing.
 */
#include "internal/singleflight/singleflight.h"

#include <atomic>
#include <thread>

#include "gtest/gtest.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace {

TEST(SingleflightTest, ConcurrentCallersShareOneCall) {
  singleflight::Group<int> g;
  std::atomic<int> calls{0}, shared{0};
  rt::Event entered, release;
  constexpr int kDups = 7;
  rt::TaskGroup tasks;
  ASSERT_TRUE(tasks.Spawn([&] {
    auto r = g.Do("k", [&]() -> absl::StatusOr<int> {
      calls++;
      entered.Fire();
      release.Wait();
      return absl::UnavailableError("down");
    });
    EXPECT_EQ(r.val.status().message(), "down");
    EXPECT_TRUE(r.shared);
  }).ok());
  // From here the call for "k" is in flight, so the tasks spawned below join it.
  entered.Wait();
  for (int i = 0; i < kDups; i++) {
    ASSERT_TRUE(tasks.Spawn([&] {
      // Would count a second call and return 0 if it ran; the checks show it does not.
      auto r = g.Do("k", [&]() -> absl::StatusOr<int> { calls++; return 0; });
      EXPECT_EQ(r.val.status().message(), "down");
      if (r.shared) shared++;
    }).ok());
  }
  while (g.Waiting("k") < kDups) std::this_thread::yield();
  // Another key runs on its own meanwhile.
  auto other = g.Do("other", []() -> absl::StatusOr<int> { return 5; });
  EXPECT_EQ(*other.val, 5);
  EXPECT_FALSE(other.shared);
  // Fired only after all seven callers wait; earlier, a late one could start its own call.
  release.Fire();
  tasks.Wait();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(shared.load(), kDups);
  EXPECT_EQ(g.Waiting("k"), 0);
  // Results are not kept: the error above is not returned again.
  auto again = g.Do("k", [&]() -> absl::StatusOr<int> { return 7; });
  EXPECT_EQ(*again.val, 7);
  EXPECT_FALSE(again.shared);
}

}  // namespace
