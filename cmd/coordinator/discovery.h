// Post-submit work discovery: every 15 s the results dashboard's grid is
// read as JSON, and each empty cell the coordinator may fill becomes a
// build, unless that build runs already.
#ifndef ZU_CMD_COORDINATOR_DISCOVERY_H_
#define ZU_CMD_COORDINATOR_DISCOVERY_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "cmd/coordinator/dash.h"
#include "internal/buildzu/builderrev.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/ratelimit.h"
#include "types/status.h"

namespace coordinator {

inline constexpr absl::Duration kFindWorkPeriod = absl::Seconds(15);

// What a build learns of its commit from the grid.
struct commitDetail {
  std::string CommitTime;  // RFC 3339, as the grid gives it
  std::string Branch{};
};

// The identity as log lines show it: "{Name Rev SubName SubRev}".
std::string builderRevText(const buildzu::BuilderRev& br);

// The limits of the "unknown builder" (0.2 a second, bursts of 2) and
// "may not build" (1 a second, bursts of 2) log lines.
inline constexpr absl::Duration kUnknownBuilderLogInterval = absl::Seconds(5);
inline constexpr absl::Duration kMayNotBuildLogInterval = absl::Seconds(1);
inline constexpr int kDiscoveryLogBurst = 2;

// What one pass needs from the rest of the coordinator; the coordinator
// makes its own (its dashboard, its status table, its build runner, its
// reverse pool), tests make theirs.
struct FindWorkConfig {
  DashConfig dash;
  int64_t maxBuilds = 0;  // 0: no limit
  bool staging = false;
  // Makes the build state of an item and starts it (the build's own code);
  // an error is a bad item.
  std::function<absl::Status(const buildzu::BuilderRev&, const commitDetail&)> startBuild;
  // Whether the build of an identity runs now, and how many builds run.
  std::function<bool(const buildzu::BuilderRev&)> isBuilding;
  // Whether the build of an identity was skipped for a required commit its
  // revision lacks: it is not started again.
  std::function<bool(const buildzu::BuilderRev&)> wasSkipped;
  std::function<int()> numCurrentBuilds;
  // Whether the snapshot of the builder at the toolchain revision exists.
  std::function<bool(const rt::Context&, const buildzu::BuilderRev&)> snapshotExists;
  // Whether the reverse pool can build a host type now.
  std::function<bool(const std::string& hostType)> reverseCanBuild;
  // The limits of the rate-limited log lines (see above), on the clock of
  // whoever makes the config (the coordinator's own).
  std::shared_ptr<rt::TokenBucket> unknownBuilderLimiter =
      std::make_shared<rt::TokenBucket>(kUnknownBuilderLogInterval, kDiscoveryLogBurst);
  std::shared_ptr<rt::TokenBucket> mayNotBuildLimiter =
      std::make_shared<rt::TokenBucket>(kMayNotBuildLogInterval, kDiscoveryLogBurst);
};

// One pass over the grid.
absl::Status findWork(const rt::Context& ctx, const FindWorkConfig& c);
// Whether the coordinator may start the build of br now.
bool mayBuildRev(const FindWorkConfig& c, const buildzu::BuilderRev& br);
// Starts the build of br unless it runs already or may not run.
void addWorkDetail(const FindWorkConfig& c, const buildzu::BuilderRev& br, const commitDetail& d);
// A pass with c every 15 s (the setting "coordinator.find_work_period") on
// clock, the first after one period; returns when ctx ends.
void findWorkLoop(const rt::Context& ctx, const FindWorkConfig& c, rt::Clock& clock);

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_DISCOVERY_H_
