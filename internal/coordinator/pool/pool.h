// The coordinator's machine pools: the interface every pool implements, the
// loggers through which a pool reports machine creation, and the state the
// pools of one coordinator share (the cloud handles that start-up fills in,
// the pacing of VM-service calls, the names of deleted VMs).
//
// The coordinator picks a pool for a host type and talks to it only through
// Taskling:
//
//   pool::Taskling* p = pools.qce;
//   auto c = p->GetTaskling(ctx, "host-linux-amd64-bookworm", logger);
//   ... use *c ...
//   (*c)->Close();   // hands the machine back; the pool deletes or frees it
//
// Each coordinator owns its three pools (VM pool, container pool, reverse
// pool) and names them in a Pools record; a slot it leaves empty holds a
// pool that refuses every request ("... is not available"). Callers compare
// the pointer they got from the coordinator's pool choice with these slots.
// Nothing in this package is process-wide: two coordinators in one process
// have separate pools and separate shared states.
#ifndef ZU_INTERNAL_COORDINATOR_POOL_POOL_H_
#define ZU_INTERNAL_COORDINATOR_POOL_POOL_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/lru/lru.h"
#include "internal/spanlog/spanlog.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/template/template.h"

namespace buildenv {
struct Environment;
struct CloudCredentials;
}  // namespace buildenv
namespace gerrit {
class Client;
}  // namespace gerrit
namespace platform::objstore {
class Client;
}  // namespace platform::objstore
namespace platform::docdb {
class Client;
}  // namespace platform::docdb
namespace platform::monitoring {
class MetricClient;
class ErrorReporter;
}  // namespace platform::monitoring
namespace platform::vmservice {
class VMService;
}  // namespace platform::vmservice
namespace rt::http {
class Client;
}  // namespace rt::http
namespace taskling {
class Client;
}  // namespace taskling

namespace pool {

// Records that a named event happened now; text ("" for none) is its detail.
class EventTimeLogger {
 public:
  virtual ~EventTimeLogger() = default;
  virtual void LogEventTime(const std::string& event, const std::string& text = "") = 0;
};

// What a pool reports machine creation to: spans and events. A build passes
// itself; the scheduler passes a logger that writes to the process log.
class Logger : public spanlog::Logger, public EventTimeLogger {};

// A span that reports its start (event) and its end ("finish_" + event, with
// "after <duration>" and the error, if any) to el, timed on clock. el must
// outlive the span.
std::unique_ptr<spanlog::Span> NewLoggedSpan(EventTimeLogger* el, const std::string& event,
                                             const std::string& text, rt::Clock& clock = rt::RealClock());

// A source of build machines.
class Taskling {
 public:
  virtual ~Taskling() = default;
  // A ready agent client for a machine of hostType (a key of the host
  // table), or an error. ctx is the request's; the pool reports its phases
  // to logger. The caller owns the machine until it closes the client.
  virtual absl::StatusOr<std::shared_ptr<taskling::Client>> GetTaskling(const rt::Context& ctx,
                                                                        const std::string& hostType,
                                                                        Logger& logger) = 0;
  // One line naming the pool and its capacity.
  virtual std::string String() const = 0;
};

// A pool that refuses every request with "<name> is not available; cannot
// create a <host type> machine".
class UnavailablePool : public Taskling {
 public:
  explicit UnavailablePool(std::string name) : name_(std::move(name)) {}
  absl::StatusOr<std::shared_ptr<taskling::Client>> GetTaskling(const rt::Context& ctx, const std::string& hostType,
                                                                Logger& logger) override;
  std::string String() const override;

 private:
  std::string name_;
};

// The three pools of one coordinator. Made with all three unavailable; the
// owner sets each slot it has an implementation for before the first
// request, and keeps the pools alive as long as the record is used. The
// pointers are never null.
struct Pools {
  Pools();
  Taskling* qce;
  Taskling* kube;
  Taskling* reverse;

 private:
  // The stand-ins of the empty slots.
  std::shared_ptr<UnavailablePool> none_qce_, none_kube_, none_reverse_;
};


// One pool resource (VM or pod) and when the pool started to create it.
struct ResourceTime {
  std::string Name;
  absl::Time Creation;
};
// Orders oldest first.
struct ByCreationTime {
  bool operator()(const ResourceTime& a, const ResourceTime& b) const { return a.Creation < b.Creation; }
};

// The status page's list of a pool's resources (oldest first): all of up
// to six, else the three oldest, "<li>... %d of %d total omitted ...</li>"
// and the three newest, each "<li>name, age</li>" with age(now - creation);
// "" for none.
std::string activeListHTML(const std::vector<ResourceTime>& active, absl::Time now,
                           const std::function<std::string(absl::Duration)>& age);
// The same list as the data of the template "active".
rt::tmpl::Value activeList(const std::vector<ResourceTime>& active, absl::Time now,
                           const std::function<std::string(absl::Duration)>& age);

// Executes name of the pools' status templates (internal/coordinator/pool/
// pages/status.html: "active", "qce", "kubecapacity", "kube", "reverse")
// with data.
absl::StatusOr<std::string> RenderStatusFragment(std::string_view name, const rt::tmpl::Value& data);

// n random lower-case hex digits (machine names use 7).
std::string randHex(int n);

// d rounded for display: to 100 ms above 10 s, to 10 ms above 1 s, else to
// 100 µs (halves up), in the standard duration form ("10.1s", "123.5ms").
std::string friendlyDuration(absl::Duration d);

// Paces calls to the VM service: one caller passes per tick of a ticker of
// the given period; a tick that nobody takes is kept (one at most), so after
// an idle period the first caller passes at once.
class APIGate {
 public:
  explicit APIGate(absl::Duration period, rt::Clock& clock = rt::RealClock());
  APIGate(const APIGate&) = delete;
  APIGate& operator=(const APIGate&) = delete;
  ~APIGate();
  // Blocks until the next tick.
  void Wait();

 private:
  struct State;
  std::unique_ptr<State> s_;
};


// A text cell written by one task and read by others (the base-disk error).
class TextCell {
 public:
  void Store(std::string s);
  // nullopt until the first Store.
  std::optional<std::string> Load() const;

 private:
  mutable absl::Mutex mu_;
  std::optional<std::string> v_ ABSL_GUARDED_BY(mu_);
};

// The state the pools of one coordinator share, written during the
// coordinator's start-up (the master key, InitQCE, kubeErr) before any task
// that reads it starts, and read without a lock afterwards (apart from
// deletedVMs and the gate, which lock themselves). The coordinator owns it;
// its pools and builds hold it by reference.
struct SharedState {
  // clock paces the VM-service calls (qceAPIGate).
  explicit SharedState(rt::Clock& clock = rt::RealClock());
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // Waits for the next tick of the 100 ms gate every VM-service call of the
  // coordinator (the VM creations of the agent client library's too) waits
  // on.
  void qceAPIGate();
  // The gate as a function, for the agent client library's VM creation.
  std::function<void()> gateFunc();

  // A request's override of a machine's lifetime, kept for this
  // coordinator's pools. No caller in the coordinator sets one yet; a pool
  // reads it with TasklingTimeout.
  std::pair<rt::Context, rt::CancelFunc> WithTasklingTimeout(const rt::Context& parent, absl::Duration lifetime);
  // The lifetime stored by WithTasklingTimeout on exactly this context (the
  // runtime's contexts do not lead to their parents), or nullopt.
  std::optional<absl::Duration> TasklingTimeout(const rt::Context& ctx) const;

  buildenv::Environment* buildEnv = nullptr;  // the deployment environment in force
  bool inStaging = false;
  std::string qceMode;                        // the mode given to InitQCE
  absl::Duration deleteTimeout = absl::ZeroDuration();  // default lifetime of a pool VM
  std::map<std::string, std::string> testFiles;         // served by ReadQCSFile in dev mode
  std::shared_ptr<TextCell> basePinErr;
  std::function<bool(const std::string& vm_name)> isQCERemoteTaskling;
  std::string qkeNodeIP;                      // the coordinator machine's internal address
  std::shared_ptr<buildenv::CloudCredentials> qcpCreds;
  // Authorises each request with a token of qcpCreds (AuthorizeRequest).
  std::shared_ptr<rt::http::Client> oAuthHTTPClient;
  std::shared_ptr<platform::vmservice::VMService> computeService;
  std::shared_ptr<platform::objstore::Client> storageClient;
  std::shared_ptr<platform::monitoring::MetricClient> metricsClient;
  std::shared_ptr<platform::monitoring::ErrorReporter> errorsClient;
  std::shared_ptr<platform::docdb::Client> dsClient;    // the environment's own project
  std::shared_ptr<platform::docdb::Client> zuDSClient;  // the results dashboard's store
  std::shared_ptr<gerrit::Client> gerritClient;         // posts trybot messages and votes
  absl::Status errTryDeps;                    // why trybots may not run; OK when they may
  std::string builderMasterKey;               // never logged
  absl::Status kubeErr;                       // why the cluster is unavailable; OK when up
  // Names of up to 100 VMs this coordinator asked the VM service to delete.
  lru::Cache<std::string, bool> deletedVMs{100};

 private:
  std::shared_ptr<APIGate> gate();
  rt::Clock& clock_;
  absl::Mutex gate_mu_;
  std::shared_ptr<APIGate> gate_ ABSL_GUARDED_BY(gate_mu_);  // made on first use
  // The lifetimes stored by WithTasklingTimeout, by the context they were
  // stored on. Entries of ended contexts are dropped as new ones are added.
  mutable absl::Mutex timeouts_mu_;
  std::vector<std::pair<std::weak_ptr<rt::internal::ContextState>, absl::Duration>> timeouts_
      ABSL_GUARDED_BY(timeouts_mu_);
};

}  // namespace pool

#endif  // ZU_INTERNAL_COORDINATOR_POOL_POOL_H_
