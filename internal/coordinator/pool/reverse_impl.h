// The reverse pool's table and machine record, shared by reverse.cc (the
// registration, hand-out and health checks) and reverse_status.cc (its
// status views). Included only by those files and their tests.
#ifndef ZU_INTERNAL_COORDINATOR_POOL_REVERSE_IMPL_H_
#define ZU_INTERNAL_COORDINATOR_POOL_REVERSE_IMPL_H_

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/coordinator/pool/reverse.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/http/client.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"
#include "taskling/client.h"

namespace pool {

// Machines of a protocol version below this count as old-protocol; at most
// kMaxOldInUse of those are handed out at once.
inline constexpr int kMinCurrentRevdialVersion = 23;
inline constexpr size_t kMaxOldInUse = 10;
// A health check's answer must arrive within this.
inline constexpr absl::Duration kHealthCheckTimeout = absl::Seconds(5);
// A registration's status probe must answer within this.
inline constexpr absl::Duration kRegistrationProbeTimeout = absl::Seconds(5);
// A machine's idle reverse-dialled connection is closed after this (its
// health checks come every 10 to 14 s).
inline constexpr absl::Duration kReverseIdleConnTimeout = absl::Seconds(60);
// A waiting GetTaskling looks at the table again at least this often.
inline constexpr absl::Duration kWaitRepeat = absl::Seconds(10);

struct token {};

// One registered machine. The fields up to dialer are set before the machine
// enters the table and not changed afterwards.
struct reverseTaskling {
  std::string hostname;
  std::string version;
  bool isOldRevDial = false;
  std::shared_ptr<taskling::Client> client;
  rt::net::ConnPtr conn;
  absl::Time regTime;
  std::string hostType;
  // client's HTTP client over the machine's reverse-dialled connections,
  // whose idle one goes when the machine does.
  std::shared_ptr<rt::http::Client> http;
  // The machine's reverse dialer (the status requests pick up their own
  // connections from it).
  std::shared_ptr<revdial::Dialer> dialer;
  // Guarded by the pool's mu.
  bool inUse = false;
  absl::Time inUseTime;
  bool inHealthCheck = false;
  bool inTable = false;
  // The clock's callback of the next health check (0: none); armed while
  // the machine is in the table.
  uint64_t healthCheckID = 0;
  // The machine's text in the status document that never changes, made
  // once before it joins the table (see RenderStatusText).
  std::string statusHead, statusTail;
};

// Sets m's status text from its name, host type and version.
void RenderStatusText(reverseTaskling& m);

// See reverse_status.cc.
struct StatusOrder;

struct ReverseTasklingPool::Impl : std::enable_shared_from_this<ReverseTasklingPool::Impl> {
  explicit Impl(Options o);

  rt::Clock& clock() const { return *opts.clock; }
  const dashboard::HostMap& hosts() const { return opts.hosts ? *opts.hosts : dashboard::Hosts(); }

  void addTaskling(std::shared_ptr<reverseTaskling> m);
  std::shared_ptr<taskling::Client> tryToGrab(const std::string& hostType, int* busy);
  rt::Chan<token>* getWakeChan(const std::string& hostType);
  void noteTasklingAvailable(const std::string& hostType);
  void updateWaiterCounter(const std::string& hostType, int delta);
  absl::StatusOr<std::shared_ptr<taskling::Client>> cleanedTaskling(std::shared_ptr<taskling::Client> c,
                                                                    Logger& logger);
  // Starts a check (or, for a machine at work, counts it healthy and arms
  // the next); healthCheckDone takes its answer and arms the next, or
  // removes the machine.
  void healthCheckTaskling(const std::shared_ptr<reverseTaskling>& m);
  // Starts the checks that wait, as far as max_checking allows.
  void startChecks();
  void healthCheckDone(const std::shared_ptr<reverseTaskling>& m, absl::Status err);
  void finishCheck(const std::shared_ptr<reverseTaskling>& m, absl::Status err);
  // Asks m's "/status" over a connection picked up for it, holding no task
  // while the machine dials back and answers; done runs once, on a task of
  // checks() (or here, when none can take it), with the status or the
  // error (a deadline error once limit has passed on the pool's clock).
  void askStatus(const reverseTaskling& m, absl::Duration limit,
                 std::function<void(absl::StatusOr<taskling::Status>)> done);
  // Schedules m's next check on the clock; when it falls due, a task of
  // checks() starts it (a full queue skips to the period after).
  void armHealthCheck(const std::shared_ptr<reverseTaskling>& m) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void disarmHealthCheck(reverseTaskling& m) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  rt::TaskPool& checks() const { return *opts.checks; }
  // The pause before the next check: 10 s plus 0 to 4 whole seconds.
  absl::Duration nextHealthCheck();
  void recordHealthy(const reverseTaskling& m) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void nukeTaskling(const taskling::Client* c);
  // Sets idleBudget's cap: a twentieth of the machines, within what the
  // descriptors leave beside the machines' control connections.
  void resizeIdleBudget() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  // The machines (registered and registering) the descriptors allow.
  int64_t maxMachines() const;
  // Counts a refused registration of a kind; the text to log when the
  // kind's last note is a minute old or more ("" otherwise).
  std::string noteRefusal(int kind, const std::string& what) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  const Options opts;

  mutable absl::Mutex mu;
  std::vector<std::shared_ptr<reverseTaskling>> tasklings ABSL_GUARDED_BY(mu);
  std::map<std::string, std::unique_ptr<rt::Chan<token>>> wakeChan ABSL_GUARDED_BY(mu);
  std::map<std::string, int> waiters ABSL_GUARDED_BY(mu);
  std::set<const taskling::Client*> oldInUse ABSL_GUARDED_BY(mu);
  std::map<std::string, absl::Time> hostLastGood ABSL_GUARDED_BY(mu);
  // Registrations past their checks whose status probe has not ended.
  int registering ABSL_GUARDED_BY(mu) = 0;
  // Health checks under way, and the machines whose check fell due while
  // max_checking were.
  int checking ABSL_GUARDED_BY(mu) = 0;
  std::deque<std::weak_ptr<reverseTaskling>> checkQueue ABSL_GUARDED_BY(mu);
  // Set when the pool goes: a machine whose probe ends later is closed.
  bool closed ABSL_GUARDED_BY(mu) = false;
  // Refused registrations per kind (0: probes in progress, 1: descriptors)
  // since the kind's last log line, and when that was.
  int refusedSinceNote[2] ABSL_GUARDED_BY(mu) = {0, 0};
  absl::Time lastRefusalNote[2] ABSL_GUARDED_BY(mu) = {absl::InfinitePast(), absl::InfinitePast()};
  // The machines' idle reverse-dialled connections together: one kept per
  // machine saves a dial back and a TLS handshake per health check, as far
  // as descriptors allow.
  const std::shared_ptr<rt::http::IdleBudget> idleBudget = std::make_shared<rt::http::IdleBudget>(0);
  // Counts the table's changes (a machine in or out): the status document
  // keeps its sorted copy of the table's names while this is unchanged.
  uint64_t tableGen ABSL_GUARDED_BY(mu) = 0;
  mutable std::shared_ptr<const StatusOrder> statusOrder ABSL_GUARDED_BY(mu);
};

}  // namespace pool

#endif  // ZU_INTERNAL_COORDINATOR_POOL_REVERSE_IMPL_H_
