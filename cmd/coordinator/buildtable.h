// The table of running builds, the ring of the 30 builds finished last, and
// the pages served from them: one build's log ("/temporarylogs"), the
// running post-submit builds ("/status/post-submit-active.json"), the
// builder and host tables ("/builders") and the stacks of all tasks
// ("/debug/zuroutines").
//
// Each coordinator owns one StatusTable. Its mu guards the table and the
// ring (and the trybot sets, which their code adds). Lock order: the
// table's mu, then a build's own mu; never the other way. Every operation
// below takes mu for its whole run.
#ifndef ZU_CMD_COORDINATOR_BUILDTABLE_H_
#define ZU_CMD_COORDINATOR_BUILDTABLE_H_

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/synchronization/mutex.h"
#include "cmd/coordinator/buildstate.h"
#include "cmd/coordinator/pages.h"
#include "internal/buildzu/buildzu.h"
#include "runtime/http/http.h"
#include "types/status.h"

namespace coordinator {

// The number of finished builds kept for their log pages.
inline constexpr size_t kMaxStatusDone = 30;
// The number of skipped builds remembered.
inline constexpr size_t kMaxSkipped = 10000;

class StatusTable {
 public:
  StatusTable() = default;
  StatusTable(const StatusTable&) = delete;
  StatusTable& operator=(const StatusTable&) = delete;

  void setStatus(const buildzu::BuilderRev& br, std::shared_ptr<buildStatus> st);
  // Moves a running build to the ring of finished ones (dropping the oldest
  // beyond 30); nothing when br is not running.
  void markDone(const buildzu::BuilderRev& br);
  // The running build of br (whose identity text is st, when st is not
  // empty), else the first such finished one, oldest first; null if none.
  std::shared_ptr<buildStatus> getStatus(const buildzu::BuilderRev& br, const std::string& st);
  bool isBuilding(const buildzu::BuilderRev& br);
  // A build skipped for a required commit its revision lacks (which a
  // revision never gains): discovery does not start it again. The table
  // keeps the last kMaxSkipped of them.
  void markSkipped(const buildzu::BuilderRev& br);
  bool wasSkipped(const buildzu::BuilderRev& br);
  int numCurrentBuilds();
  // Cancels, in a task of its own, the most recently started running
  // post-submit build of hostType; whether there was one.
  bool cancelOnePostSubmitBuildWithHostType(const std::string& hostType);
  // The running post-submit builds that already hold a machine.
  std::vector<types::ActivePostSubmitBuild> activePostSubmitBuilds();
  // The running builds, in no particular order, and a copy of the ring,
  // oldest first; the caller holds mu.
  std::vector<std::shared_ptr<buildStatus>> runningBuildsLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  std::vector<std::shared_ptr<buildStatus>> recentBuildsLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // "/temporarylogs": one build's status header and live log.
  void handleLogs(rt::http::ResponseWriter& w, rt::http::Request& r);
  // "/status/post-submit-active.json".
  void handlePostSubmitActiveJSON(rt::http::ResponseWriter& w, rt::http::Request& r);

  absl::Mutex mu;

 private:
  absl::flat_hash_map<buildzu::BuilderRev, std::shared_ptr<buildStatus>> status_ ABSL_GUARDED_BY(mu);
  std::deque<std::shared_ptr<buildStatus>> statusDone_ ABSL_GUARDED_BY(mu);  // oldest first
  absl::flat_hash_set<buildzu::BuilderRev> skipped_ ABSL_GUARDED_BY(mu);
  std::deque<buildzu::BuilderRev> skippedOrder_ ABSL_GUARDED_BY(mu);  // oldest first
};

// Orders builds by start time, earlier first.
bool byAge(const std::shared_ptr<buildStatus>& a, const std::shared_ptr<buildStatus>& b);

// The build's status URL: its log page at the coordinator's address for
// the environment in force, with the build's log token.
std::string statusURL(const buildStatus& bs);

// Handlers.
void handleBuilders(rt::http::ResponseWriter& w, rt::http::Request& r);
// The stacks of every thread of the process, cut at 1 MiB. Only for
// callers on the machine itself (a loopback peer) or that present the
// builder key of the user "debug" as a Basic password; others get 403.
// masterKey: the coordinator's builder master key.
void handleDebugZuroutines(const std::string& masterKey, rt::http::ResponseWriter& w, rt::http::Request& r);

// The builder and host tables as "/builders?mode=json" writes them.
std::string buildersJSON();
// The status header of the log page, written under the build's own lock.
void writeStatusHeader(rt::http::ResponseWriter& w, buildStatus& bs);
// The stacks of all threads as text, at most max bytes.
std::string allThreadStacks(size_t max);

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_BUILDTABLE_H_
