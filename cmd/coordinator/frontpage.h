// The coordinator's front page "/": counts and uptime, the health checkers,
// the remote-machine leases, the trybot runs, the scheduler's queues, the
// three machine pools, the active, pending and recent builds, disk space,
// open descriptors and live tasks; and its style sheet "/style.css".
//
//   StyleSheet css; css.loadStatic();           // start-up, before the listener opens
//   mux.Handle("/", statusHandler(sources));
//   mux.Handle("/style.css", [&css](auto& w, auto& r) { css.handleStyleCSS(w, r); });
//
// RPC traffic on the same port never reaches "/": rt::grpcutil::Serve hands
// every HTTP/2 connection to the RPC server before the HTTP server parses a
// request, so the HTTP server sees HTTP/1.x only.
#ifndef ZU_CMD_COORDINATOR_FRONTPAGE_H_
#define ZU_CMD_COORDINATOR_FRONTPAGE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/coordinator/health.h"
#include "cmd/coordinator/sched.h"
#include "runtime/http/http.h"

namespace pool {
class KubeTasklingPool;
class QCETaskling;
class ReverseTasklingPool;
struct SharedState;
}  // namespace pool

namespace coordinator {

class buildStatus;
class StatusTable;

// One running trybot set as the page shows it.
struct trySetView {
  std::string project, branch, changeID;  // the change triple
  std::string commit;
  int remain = 0;                   // builds still to finish
  std::vector<std::string> failed;  // builder names
  struct build {
    std::string name;
    bool running = false;
  };
  std::vector<build> builds;
};
// What the page template renders.
struct statusData {
  int Total = 0;          // running builds
  int ActiveBuilds = 0;   // of those, with a machine
  int ActiveReverse = 0;  // of those, on a reverse host type
  int NumFD = 0;
  int NumZuroutine = 1;
  absl::Duration Uptime;
  std::vector<std::shared_ptr<buildStatus>> Active;   // oldest start first
  std::vector<std::shared_ptr<buildStatus>> Pending;  // oldest start first
  std::vector<std::shared_ptr<buildStatus>> Recent;   // newest start first
  std::string TrybotsErr;
  std::vector<trySetView> TrySets;  // the running sets, when the trybots work
  std::string QCEPoolStatus;      // HTML
  std::string KubePoolStatus;     // HTML; empty: the container pool is not part of this coordinator
  std::string ReversePoolStatus;  // HTML
  std::string RemoteTasklings;    // HTML; empty: no lease table
  schedulerState SchedState;
  std::string DiskFree;
  std::string Version;
  std::vector<std::shared_ptr<healthChecker>> HealthCheckers;
};

// What the page shows of one coordinator; every pointer must outlive the
// handlers made from it.
struct StatusSources {
  StatusTable* status = nullptr;                       // required
  Scheduler* sched = nullptr;                          // null: no queues
  const pool::QCETaskling* qce = nullptr;              // null: no VM pool section
  const pool::ReverseTasklingPool* reverse = nullptr;  // null: no reverse pool section
  const pool::KubeTasklingPool* kube = nullptr;        // null: the container pool's zero figures
  const pool::SharedState* shared = nullptr;           // null: trybots enabled
  const HealthCheckers* health = nullptr;              // null: no checkers
  std::string version{};
  // The running trybot sets in their order, read under the status lock;
  // unset: none runs. The trybot code gives it.
  std::function<std::vector<trySetView>()> trySets{};
  // The remote-machine leases' list (HTML); unset: none is kept.
  std::function<std::string()> remoteTasklings{};
};

// The record for one view of the page, from the coordinator's state.
statusData gatherStatus(const StatusSources& src);
// The page for data (the health checks run now).
absl::StatusOr<std::string> renderStatus(const statusData& data);

// "/": 404 "404 page not found" for any other path; else the page.
rt::http::Handler statusHandler(StatusSources src);

// The style sheet of one coordinator.
class StyleSheet {
 public:
  // Reads "style.css" (or "cmd/coordinator/style.css"); before the
  // listener opens.
  absl::Status loadStatic();
  // The style sheet as a static file last modified at the process start.
  void handleStyleCSS(rt::http::ResponseWriter& w, rt::http::Request& r) const;

 private:
  std::string css_;
};

// Entries of dir ("/proc/self/fd": the open descriptors, the one reading
// it included); -1 when it cannot be read.
int fdCount(const std::string& dir = "/proc/self/fd");
// The output of "df -h"; "" when it cannot run.
std::string diskFree();
// The coordinator's rounding of durations for display (the pools' rule).
std::string friendlyDuration(absl::Duration d);

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_FRONTPAGE_H_
