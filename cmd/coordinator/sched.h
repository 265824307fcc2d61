// The scheduler: every request for a build machine goes through it.
//
//   SchedItem si;
//   si.HostType = "host-linux-amd64-bookworm";
//   si.IsTry = true;
//   auto bc = sched.GetTaskling(ctx, &si);   // blocks until a machine is handed over
//
// It keeps one set of waiting requests per host type, starts one machine
// creation in the host type's pool for every waiting request beyond the
// creations already under way, and hands each machine that becomes ready to
// the best waiting request of its host type (schedLess): remote-machine
// (lorrin) requests, then trybot builds, then post-submit builds; the
// earlier request first among the first two, the newest commit first among
// post-submit builds. A machine that nobody waits for any more is closed.
//
// A creation that fails is not retried at once: the host type backs off
// (1 s, doubling up to 5 minutes, on the scheduler's clock) before its next
// creation, and the waiting requests keep waiting; the failure is logged and
// shown to them through waiterState and state().
#ifndef ZU_CMD_COORDINATOR_SCHED_H_
#define ZU_CMD_COORDINATOR_SCHED_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/buildzu/builderrev.h"
#include "internal/coordinator/pool/pool.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "types/status.h"

namespace dashboard {
struct HostConfig;
}  // namespace dashboard
namespace taskling {
class Client;
}  // namespace taskling

namespace coordinator {

class Scheduler;
struct SchedTasks;

// One machine request. The requester fills the public fields as far as they
// apply; GetTaskling fills the rest.
struct SchedItem : buildzu::BuilderRev {
  std::string HostType;   // a key of the host table
  bool IsLorrin = false;  // a remote-machine lease request
  bool IsTry = false;     // for a build of a trybot set
  bool IsHelper = false;  // a test-helper request; no decision reads it
  std::string Branch;     // carried, not used by the scheduler
  absl::Time CommitTime;  // orders post-submit requests, newest first

  // Set by GetTaskling.
  Scheduler* s = nullptr;
  absl::Time requestTime;
  std::string tryFor;              // unused
  pool::Taskling* pool = nullptr;  // the pool chosen for HostType
  rt::Context ctxDone;             // the requester's context

  // The hand-over meeting point (internal).
  struct Handoff;
  std::shared_ptr<Handoff> wantRes;
};

// Whether a is served before b.
bool schedLess(const SchedItem& a, const SchedItem& b);

struct schedulerWaitingState {
  int Count = 0;
  absl::Duration Newest = absl::ZeroDuration();  // whole seconds
  absl::Duration Oldest = absl::ZeroDuration();
};

struct schedulerHostState {
  std::string HostType;
  absl::Duration LastProgress = absl::ZeroDuration();
  schedulerWaitingState Total{}, Lorrin{}, Try{}, Regular{};
  // The last creation failure of this host type until a creation succeeds;
  // OK otherwise.
  absl::Status LastError{};
};

struct schedulerState {
  std::vector<schedulerHostState> HostTypes;
};

// The pool logger the scheduler passes to every pool call: each event is a
// process-log line "sched.gettaskling: <event>[, <text>]".
class stderrLogger : public pool::Logger {
 public:
  explicit stderrLogger(rt::Clock& clock = rt::RealClock()) : clock_(clock) {}
  void LogEventTime(const std::string& event, const std::string& text = "") override;
  std::unique_ptr<spanlog::Span> CreateSpan(const std::string& event, const std::string& text = "") override;

 private:
  rt::Clock& clock_;
};

class Scheduler {
 public:
  struct Options {
    rt::Clock* clock = nullptr;  // null: the real clock
    // The host type's row; default: the process's host table.
    std::function<const dashboard::HostConfig*(const std::string& hostType)> lookupHost;
    // The pool of a host type's row (the coordinator's poolForConf over
    // its pools); default: a pool that refuses every request.
    std::function<pool::Taskling*(const dashboard::HostConfig&)> poolFor;
    // Starts a task (machine creations, closes); default rt::Spawn.
    std::function<void(std::function<void()>)> spawn;
    // Back-off after a failed creation: first delay, doubling, capped.
    absl::Duration backoffMin = absl::Seconds(1);
    absl::Duration backoffMax = absl::Minutes(5);
  };
  Scheduler();
  explicit Scheduler(Options opts);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler();

  // Files item (which must stay alive until the call returns) and blocks
  // until a machine of item->HostType is handed over or ctx ends (then the
  // request is withdrawn and ctx's error returned). The caller owns and
  // closes the returned client. Error "invalid SchedItem.HostType %q" for a
  // host type not in the table (nothing is filed).
  absl::StatusOr<std::shared_ptr<taskling::Client>> GetTaskling(const rt::Context& ctx, SchedItem* item);

  // The waiting requests per host type, sorted by host type.
  schedulerState state();
  // item's queue position: Ahead is the number of waiting requests of its
  // host type served before it; Message tells of a failing pool.
  types::TasklingWaitStatus waiterState(const SchedItem* item);

  // --- Internal steps, public for the benchmark and the tests ---

  // Files item (filled as GetTaskling fills it) and schedules its host type.
  void addWaiter(SchedItem* item);
  // Withdraws item if it still waits.
  void removeWaiter(SchedItem* item);
  // Takes the best waiting request of hostType out of its set; null if none.
  std::shared_ptr<SchedItem::Handoff> matchWaiter(const std::string& hostType);
  // Hands a finished creation's result to the best waiter.
  void matchTaskling(pool::Taskling* p, const std::string& hostType,
                     absl::StatusOr<std::shared_ptr<taskling::Client>> res);
  // Starts creations for every waiting request beyond those under way.
  void schedule();
  // Number of creations under way for hostType.
  int creating(const std::string& hostType);
  // Waits until exactly n requests of hostType wait: true once they do,
  // false after limit.
  bool awaitWaiting(const std::string& hostType, int n, absl::Duration limit);

 private:
  struct HostQueue;
  struct Waiter;
  void scheduleLocked(const std::string& hostType) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Starts fn as a counted task.
  void Run(std::function<void()> fn);
  void getPoolTaskling(pool::Taskling* p, const std::string& hostType);
  HostQueue& queueLocked(const std::string& hostType) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Options opts_;
  pool::UnavailablePool none_{"machine pool"};
  rt::Clock& clock_;
  stderrLogger logger_;
  absl::Mutex mu_;
  // Everything per host type: waiting set, creations under way, last
  // hand-over, back-off. A host type's entry stays once made.
  absl::flat_hash_map<std::string, std::unique_ptr<HostQueue>> hosts_ ABSL_GUARDED_BY(mu_);
  uint64_t seq_ ABSL_GUARDED_BY(mu_) = 0;
  // The tasks and retry timers that use the scheduler; the destructor waits
  // for them.
  std::shared_ptr<SchedTasks> tasks_;
  // Ends when the scheduler does: the context of the pools' creations.
  rt::Context life_;
  rt::CancelFunc endLife_;
};

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_SCHED_H_
