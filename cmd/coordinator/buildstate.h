// buildStatus: the state of one build, shared by its task, the status table
// (while it runs and in the ring of finished builds) and its trybot set.
//
//   auto bs = std::make_shared<buildStatus>(br, conf);   // newBuild fills the rest
//   ... bs->LogEventTime("make_and_test"); bs->Write(output) ...
//   bs->setDone(true);       // or bs->cancelBuild() to abandon it
//
// Fields above mu are set before the build starts and never change after,
// except helpers (once, inside onceInitHelpers) and hasTaskling (atomic).
// mu guards the fields below it; the live log has its own lock. mu is not
// held across a network call; cancelBuild closes the machine after
// releasing it. Lock order: the status lock, then mu.
#ifndef ZU_CMD_COORDINATOR_BUILDSTATE_H_
#define ZU_CMD_COORDINATOR_BUILDSTATE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/buildzu/builderrev.h"
#include "internal/coordinator/pool/pool.h"
#include "livelog/livelog.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/sync.h"
#include "runtime/timer.h"

namespace dashboard {
struct BuildConfig;
}  // namespace dashboard
namespace taskling {
class Client;
}  // namespace taskling
namespace runtally {
struct TestStats;
}  // namespace runtally

namespace coordinator {

struct SchedItem;
class Scheduler;
class StatusTable;
struct trySet;  // a trybot set; defined by the trybot code

// The services a build reaches outside the coordinator, set by the
// coordinator that runs it (tests set their own).
struct BuildServices {
  // Whether ancestor is an ancestor of commit; unknown set when the corpus
  // does not know commit yet.
  std::function<absl::Status(const rt::Context&, const std::string& commit, const std::string& ancestor,
                             bool* hasAncestor, bool* unknown)>
      hasAncestor;
  // The result to the results dashboard; empty: nothing is reported.
  std::function<absl::Status(const buildzu::BuilderRev&, bool ok, const std::string& log, absl::Duration)>
      recordResult;
  // The corpus's answer for the head of a repository's master branch;
  // empty: "no corpus client".
  std::function<absl::StatusOr<std::string>(const std::string& repo)> repoHead;
  // The historical duration of a test on a builder; zero: unknown (the
  // test weighs 3 s).
  std::function<absl::Duration(const std::string& builder, const std::string& test)> testDuration;
  // Reads the test statistics from the warehouse; empty: the environment's
  // warehouse (runtally::QueryTestStats).
  std::function<absl::StatusOr<runtally::TestStats>(const rt::Context&)> queryTestStats;
  // Whether trybot builds of the main repository on builders that run
  // benchmarks list them with their tests.
  bool runBench = false;
  // The pause between rounds of the required-commit check.
  absl::Duration depRetryPause = absl::Seconds(1);
  // The pause of a machine that finds no test to take before it looks again.
  absl::Duration idlePause = absl::Seconds(5);
};

// The per-builder test medians a coordinator keeps for its builds
// (getTestStats, whose file defines it).
struct TestStatsCache {
  TestStatsCache();
  ~TestStatsCache();
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// The coordinator's side of the builds it runs: what each of its builds
// reaches of it. The coordinator owns one and fills it during its start-up,
// before its first build; it outlives every build made with it, and is read
// without a lock afterwards (the status table, the scheduler and the cache
// lock themselves).
struct BuildRunner {
  rt::Clock* clock = nullptr;           // the builds' clock; null: the real one
  Scheduler* sched = nullptr;           // hands out the machines
  StatusTable* status = nullptr;        // the running and recent builds
  pool::SharedState* shared = nullptr;  // the cloud handles; null: none
  pool::Pools pools;                    // the coordinator's three pools
  std::string processID;                // "P" and 9 hex digits
  std::string mode;                     // "dev" or "prod", once resolved
  BuildServices services;
  TestStatsCache testStats;
};

// One entry of a build's event log.
struct eventAndTime {
  absl::Time t;
  std::string evt;
  std::string text;  // "" when none
};

using ClientQueue = rt::Chan<std::shared_ptr<taskling::Client>>;

class buildStatus : public buildzu::BuilderRev,
                    public pool::Logger,
                    public rt::Writer,
                    public std::enable_shared_from_this<buildStatus> {
 public:
  // A running build of br with the builder's row conf; its context derives
  // from the background context. clock null: the real one; sched null: no
  // machine can be had; runner null: no coordinator (no records, no cloud;
  // for the tests of single steps). Always made with std::make_shared (its
  // helper requests and timer hold it).
  buildStatus(buildzu::BuilderRev br, std::shared_ptr<const dashboard::BuildConfig> conf,
              rt::Clock* clock = nullptr, Scheduler* sched = nullptr, BuildRunner* runner = nullptr);
  ~buildStatus() override;
  buildStatus(const buildStatus&) = delete;
  buildStatus& operator=(const buildStatus&) = delete;

  // --- Set before the build starts ---
  std::string buildID;   // "B" and 9 hex digits
  std::string logToken;  // tells this run's log page from other runs'
  std::string zuBranch;  // trybot builds: the toolchain branch
  std::shared_ptr<const dashboard::BuildConfig> conf;
  absl::Time startTime;
  std::shared_ptr<trySet> trySet_;  // none for post-submit builds
  std::string tryProject;           // trybot builds: the review-server project of the set's change
  absl::Time commitTime;
  std::string branch;
  rt::Once onceInitHelpers;
  std::shared_ptr<ClientQueue> helpers;  // set inside onceInitHelpers
  rt::Context ctx;
  rt::CancelFunc cancel;
  std::atomic<int32_t> hasTaskling{0};
  bool hasBenchResults = false;
  // The builder was added to its trybot set by name.
  bool isSlowBot = false;
  rt::Clock& clock;
  Scheduler* scheduler;
  BuildRunner* runner;

  mutable absl::Mutex mu;
  bool canceled ABSL_GUARDED_BY(mu) = false;
  std::shared_ptr<SchedItem> schedItem ABSL_GUARDED_BY(mu);
  std::string logURL ABSL_GUARDED_BY(mu);
  std::shared_ptr<taskling::Client> bc ABSL_GUARDED_BY(mu);
  absl::Time done ABSL_GUARDED_BY(mu);  // InfinitePast while running
  bool succeeded ABSL_GUARDED_BY(mu) = false;
  livelog::Buffer output;
  std::vector<eventAndTime> events ABSL_GUARDED_BY(mu);
  std::optional<bool> useSnapshotMemo ABSL_GUARDED_BY(mu);

  bool HasTaskling() const { return hasTaskling.load() == 1; }
  bool isTry() const { return trySet_ != nullptr; }
  std::string logs() const { return output.String(); }
  // Abandons the build: marks it cancelled, closes its log, cancels its
  // context and closes its machine. Runs once; nothing for a build that
  // has ended (setDone), whose result stands.
  void cancelBuild();
  // Records the end (unless cancelled): outcome, end time, log closed,
  // context cancelled.
  void setDone(bool succeeded);
  bool isRunning() const;
  // Whether the event log holds evt.
  bool hasEvent(const std::string& evt) const;
  // The event log, one event a line ("  <RFC 3339 time> <name> <text>");
  // with lastN > 0 only the last lastN events after a "..." line. A running
  // build ends the list with the time since its last event. The caller
  // holds mu.
  void writeEventsLocked(rt::Writer& w, int lastN = 0) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  // The time since the last event of a running build ("  +1.5s", at least
  // 7 wide); "" when done or without events. The caller holds mu.
  std::string sinceLastEventLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  // The build's line on the status pages: builder, revisions, log link,
  // state and age (HTMLStatusLine); with the machine and the last 3 events
  // (HTMLStatusTruncated) or every event (HTMLStatus). detail: 0, 1, 2.
  std::string HTMLStatusLine() const { return htmlStatus(0); }
  std::string HTMLStatusTruncated() const { return htmlStatus(1); }
  std::string HTMLStatus() const { return htmlStatus(2); }
  std::string htmlStatus(int detail) const;
  // The address of the build's log page: logURL when set, else the live
  // log page of this run. The caller holds mu.
  std::string logsURLLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  // The identity text of this state for status URLs: its log token.
  const std::string& identityText() const { return logToken; }

  // rt::Writer: appends to the live log.
  absl::Status Write(std::string_view data) override;
  // pool::Logger: appends to the event log (at most one text).
  void LogEventTime(const std::string& event, const std::string& text = "") override;
  std::unique_ptr<spanlog::Span> CreateSpan(const std::string& event, const std::string& text = "") override;

  // --- Helper machines ---
  // Expected time of the make step: 4 minutes on linux/arm, 45 s on other
  // linux builders, 60 s elsewhere.
  absl::Duration expectedMakeBashDuration() const;
  // Expected boot time of a machine of the build's pool: on the VM pool 2
  // minutes for "android-" builders and 1 minute otherwise; 0 elsewhere.
  absl::Duration expectedTasklingStartDuration() const;
  // Arms the timer that requests the helper machines so that they are ready
  // when the tests begin (nothing for sub-repository builds, builders
  // without helpers or on a reverse host type).
  void getHelpersReadySoon();
  // Makes the helper requests, at most once per build.
  void onceInitHelpersFunc();

 private:
  std::unique_ptr<rt::Timer> helperTimer_;  // guarded by mu
};

// The pool that serves the build's host type (poolForConf over the build's
// coordinator's pools); null for a build without a coordinator.
pool::Taskling* tasklingPool(const buildStatus& bs);

// Asks the scheduler for n machines like tmpl, delivered as they become
// ready on the returned unbuffered queue, which is closed once every request
// has ended. A machine that nobody takes before ctx ends is closed. Spans
// and events go to logger.
std::shared_ptr<ClientQueue> getTasklings(const rt::Context& ctx, int n, const SchedItem& tmpl,
                                          std::shared_ptr<pool::Logger> logger, Scheduler& s);

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_BUILDSTATE_H_
