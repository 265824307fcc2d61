// The reverse pool's table and machine record, shared by reverse.cc (the
// registration, hand-out and health checks) and reverse_status.cc (its
// status views). Included only by those files and their tests.
#ifndef ZU_INTERNAL_COORDINATOR_POOL_REVERSE_IMPL_H_
#define ZU_INTERNAL_COORDINATOR_POOL_REVERSE_IMPL_H_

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
#include "runtime/timer.h"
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

// One registered machine. The fields up to http are set before the machine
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
  // Guarded by the pool's mu.
  bool inUse = false;
  absl::Time inUseTime;
  bool inHealthCheck = false;
  bool inTable = false;
  // The next health check; armed while the machine is in the table.
  std::unique_ptr<rt::Timer> healthTimer;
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
  // One check; false ends the machine's checks.
  bool healthCheckTaskling(const std::shared_ptr<reverseTaskling>& m);
  // Runs a check and arms the next one (the machine's health-check loop).
  void healthCheckTasklingLoop(const std::shared_ptr<reverseTaskling>& m);
  // The pause before the next check: 10 s plus 0 to 4 whole seconds.
  absl::Duration nextHealthCheck();
  void recordHealthy(const reverseTaskling& m) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void nukeTaskling(const taskling::Client* c);
  // Sets idleBudget's cap from the descriptors the process may open and the
  // machines it holds (each holds its control connection).
  void resizeIdleBudget() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  const Options opts;

  mutable absl::Mutex mu;
  std::vector<std::shared_ptr<reverseTaskling>> tasklings ABSL_GUARDED_BY(mu);
  std::map<std::string, std::unique_ptr<rt::Chan<token>>> wakeChan ABSL_GUARDED_BY(mu);
  std::map<std::string, int> waiters ABSL_GUARDED_BY(mu);
  std::set<const taskling::Client*> oldInUse ABSL_GUARDED_BY(mu);
  std::map<std::string, absl::Time> hostLastGood ABSL_GUARDED_BY(mu);
  // Registrations past their checks whose status probe has not ended.
  int registering ABSL_GUARDED_BY(mu) = 0;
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
