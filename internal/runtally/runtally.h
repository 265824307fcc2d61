// A copy of the coordinator's Build and Span records in the analytics
// warehouse (dataset "builds", tables "Builds" and "Spans"), and the
// per-builder median durations of the distribution tests read back from it.
//
//   if (auto s = runtally::SyncBuilds(ctx, env); !s.ok()) log(s);
//   auto stats = runtally::QueryTestStats(ctx, env);
//   absl::Duration d = stats->Duration("linux-amd64", "api");
//
// Each call makes and closes its own clients; the *With forms take them
// from the caller (tests, tools).
#ifndef ZU_INTERNAL_RUNTALLY_RUNTALLY_H_
#define ZU_INTERNAL_RUNTALLY_RUNTALLY_H_

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "buildenv/buildenv.h"
#include "platform/docdb/docdb.h"
#include "platform/warehouse/warehouse.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace runtally {

// Enables the chatty log lines; the runtally tool sets it.
extern std::atomic<bool> Verbose;

// Rows per warehouse insert.
inline constexpr int kBatchSize = 1000;
// One SyncBuilds run copies builds ending within this span after the
// newest one already copied (empty spans are stepped over).
inline constexpr absl::Duration kBuildsWindow = absl::Hours(24 * 90);
// Each sync reads again the records that ended this long before the newest
// copied one, so that a record stored late (after a later-ending one was
// copied) is still copied; rows are put under their document key as
// insert id, so one already there is not added twice.
inline constexpr absl::Duration kLateWriteMargin = absl::Minutes(30);
// QueryTestStats reads at most this many rows.
inline constexpr int kMaxStatsRows = 50000;

absl::Status SyncBuilds(const rt::Context& ctx, buildenv::Environment* env);
absl::Status SyncSpans(const rt::Context& ctx, buildenv::Environment* env);

// clock (null: the real one) bounds the stepping over empty windows.
absl::Status SyncBuildsWith(const rt::Context& ctx, platform::warehouse::Client& wh, platform::docdb::Client& db,
                            rt::Clock* clock = nullptr);
absl::Status SyncSpansWith(const rt::Context& ctx, platform::warehouse::Client& wh, platform::docdb::Client& db);

struct BuilderTestStats {
  std::string Builder;
  std::map<std::string, int64_t> Runs;                  // successful runs counted, by test
  std::map<std::string, absl::Duration> MedianDuration;  // by test

  // Test names of Runs, sorted.
  std::vector<std::string> Tests() const;
};

struct TestStats {
  absl::Time AsOf;
  std::map<std::string, runtally::BuilderTestStats> BuilderTestStats;

  // Builder names with an entry, sorted.
  std::vector<std::string> Builders() const;
};

// The median of test on builder; 3 s when ts is null, the builder has no
// entry or the test no median.
absl::Duration Duration(const TestStats* ts, const std::string& builder, const std::string& test);

absl::StatusOr<TestStats> QueryTestStats(const rt::Context& ctx, buildenv::Environment* env);
absl::StatusOr<TestStats> QueryTestStatsWith(const rt::Context& ctx, platform::warehouse::Client& wh,
                                             rt::Clock* clock = nullptr);

// The query QueryTestStats runs.
extern const char kTestStatsQuery[];

}  // namespace runtally

#endif  // ZU_INTERNAL_RUNTALLY_RUNTALLY_H_
