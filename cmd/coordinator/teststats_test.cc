#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "cmd/coordinator/build.h"
#include "gtest/gtest.h"
#include "internal/runtally/runtally.h"
#include "internal/spanlog/testing_recorder.h"
#include "runtime/clock.h"
#include "runtime/testing_clock.h"
#include "runtime/testing_log.h"

namespace coordinator {
namespace {

// Counts the callers that have started asking for the statistics.
class CountingLogger : public spanlog::Logger {
 public:
  std::unique_ptr<spanlog::Span> CreateSpan(const std::string& event, const std::string& text) override {
    if (event == "get_test_stats") {
      absl::MutexLock l(&mu_);
      asked_++;
    }
    return rec_.CreateSpan(event, text);
  }
  bool AwaitAsked(int n) {
    absl::MutexLock l(&mu_);
    auto enough = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return asked_ >= n; };
    return mu_.AwaitWithTimeout(absl::Condition(&enough), absl::Seconds(30));
  }
  spanlog::testing::RecordingLogger rec_;

 private:
  absl::Mutex mu_;
  int asked_ ABSL_GUARDED_BY(mu_) = 0;
};

// The cache's life walked through in one test: a failed load, a load shared
// by concurrent callers, an hour of reuse and the reload after it.
TEST(TestStatsTest, CacheLoadsOnceAnHourAndFallsBackWhenTheLoadFails) {
  rt::FakeClock* clock = rt::testutil::NewLastingFakeClock();
  std::atomic<int> calls{0};
  absl::Status fail = absl::UnavailableError("warehouse down");
  auto gate = std::make_shared<absl::Notification>();
  BuildRunner runner;
  runner.services.queryTestStats = [&](const rt::Context& ctx) -> absl::StatusOr<runtally::TestStats> {
    calls++;
    EXPECT_LE(ctx.Remaining(), absl::Minutes(1));
    if (!fail.ok()) return fail;
    gate->WaitForNotificationWithTimeout(absl::Seconds(30));
    runtally::TestStats ts;
    ts.AsOf = clock->Now();
    ts.BuilderTestStats["stats-builder"].MedianDuration["api"] = absl::Seconds(42);
    return ts;
  };

  {
    rt::testutil::LogCapture log;
    spanlog::testing::RecordingLogger sl;
    EXPECT_EQ(getTestStats(runner, sl, *clock), nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log.Has("getTestStats: reloading from Tallyvast..."));
    EXPECT_TRUE(log.Has("getTestStats: error: warehouse down"));
    EXPECT_EQ(sl.Events(), (std::vector<std::string>{"get_test_stats", "query_test_stats",
                                                     "finish_query_test_stats: warehouse down",
                                                     "finish_get_test_stats: warehouse down"}));
  }

  // A failure is not kept: the next caller loads again, and concurrent
  // callers share that one load.
  fail = absl::OkStatus();
  calls = 0;
  constexpr int kCallers = 4;
  CountingLogger cl;
  std::vector<std::shared_ptr<const runtally::TestStats>> got(kCallers);
  std::vector<std::thread> ts;
  for (int i = 0; i < kCallers; i++) ts.emplace_back([&, i] { got[i] = getTestStats(runner, cl, *clock); });
  ASSERT_TRUE(cl.AwaitAsked(kCallers));
  gate->Notify();
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls, 1);
  ASSERT_NE(got[0], nullptr);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(runtally::Duration(got[0].get(), "stats-builder", "api"), absl::Seconds(42));

  // Fresh for an hour: no load.
  spanlog::testing::RecordingLogger sl;
  clock->Advance(absl::Minutes(59));
  EXPECT_EQ(getTestStats(runner, sl, *clock), got[0]);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sl.Events(), (std::vector<std::string>{"get_test_stats", "finish_get_test_stats"}));

  // Then stale: loaded again, and the new statistics replace the old.
  clock->Advance(absl::Minutes(2));
  auto again = getTestStats(runner, sl, *clock);
  EXPECT_EQ(calls, 2);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, got[0]);
  EXPECT_EQ(again->AsOf, clock->Now());
  EXPECT_EQ(getTestStats(runner, sl, *clock), again);
  EXPECT_EQ(calls, 2);

  // Another coordinator's cache is its own: it loads for itself.
  BuildRunner other;
  other.services.queryTestStats = runner.services.queryTestStats;
  spanlog::testing::RecordingLogger osl;
  EXPECT_NE(getTestStats(other, osl, *clock), nullptr);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace coordinator
