// The coordinator: one object that owns its parts (the pools' shared state,
// the VM and reverse pools, the scheduler, the status table, the build
// runner with its services, the result poster, work discovery, the status
// page) and runs the start-up steps. main.cc makes one and calls Main; a
// test makes several in one process, each on its own clock, pools and
// store, and drives their parts without Main.
//
//   coordinator::Coordinator c({.clock = &clock});
//   return c.Main(coordinator::ParseFlags(argc, argv));   // never returns
//
// Start-up (Main), one step after the other:
//    1 the command line (given as Flags)
//    2 version; "coordinator version %q starting"
//    3 secret-store client, on the cloud only
//    4 builder master key
//    5 cloud set-up: pool::InitQCE
//    6 run mode resolved: "dev" when 5 failed, "prod" when it succeeded
//    7 automatic certificates, when the environment names a cache bucket
//    8 container pool: pool::KubeTasklingPool::InitKube (an error disables it)
//    9 heartbeat (the Process record every 30 s); the mode checked
//   10 health checkers
//   11 corpus RPC client
//   12 static files
//   13 build dashboard page
//   14 ClearResults RPC service
//   15 routes (routeTable)
//   16 HTTP listener on port 80
//   17 dev: VM pool on/off; else VM clean-up, pod clean-up (when the
//      container pool is up), staging builder table, module proxy,
//      post-submit work discovery, trybot work discovery, metrics
//   18 SSH gateway (on a task of its own), HTTPS listener
//   19 block for ever
//
// The way from discovery to the result poster stays inside the object:
// findWork's startBuild is the coordinator's, which makes the build on its
// runner; the build asks its scheduler for machines from its pools and
// posts its result through the runner's services, which are the
// coordinator's recordResult.
#ifndef ZU_CMD_COORDINATOR_COORDINATOR_H_
#define ZU_CMD_COORDINATOR_COORDINATOR_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "cmd/coordinator/buildstate.h"
#include "cmd/coordinator/startup.h"
#include "cmd/coordinator/dash.h"
#include "cmd/coordinator/discovery.h"
#include "cmd/coordinator/health.h"
#include "cmd/coordinator/remote.h"
#include "cmd/coordinator/sched.h"
#include "cmd/coordinator/sshgw.h"
#include "cmd/coordinator/buildtable.h"
#include "cmd/coordinator/frontpage.h"
#include "cmd/coordinator/trybot.h"
#include "internal/buildzu/builderrev.h"
#include "internal/coordinator/pool/kubepool.h"
#include "internal/coordinator/pool/pool.h"
#include "internal/coordinator/pool/qcepool.h"
#include "internal/coordinator/pool/reverse.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/client.h"
#include "runtime/task.h"

namespace apipb {
class CorpexServiceClient;
}  // namespace apipb
namespace buildenv {
struct Environment;
}  // namespace buildenv
namespace secret {
class Client;
}  // namespace secret

namespace coordinator {

class Coordinator {
 public:
  struct Options {
    // Every part's clock (scheduler, builds, pools, discovery, heartbeat);
    // null: the real clock. Must outlive the coordinator.
    rt::Clock* clock = nullptr;
    // The pool for VM host types; null: the coordinator's own VM pool over
    // its shared state. Must outlive the coordinator.
    pool::Taskling* vmPool = nullptr;
    // The HTTP client to the results dashboard; null: the process's default.
    rt::http::Client* dashClient = nullptr;
    // The corpus server's client; null: the one Main makes (step 11). Must
    // outlive the coordinator.
    apipb::CorpexServiceClient* corpex = nullptr;
    // The container pool's options (its clock is the coordinator's).
    pool::KubeTasklingPool::Options kube{};
  };

  // Makes the parts; starts nothing. The process ID is drawn here.
  Coordinator();
  explicit Coordinator(Options o);
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;
  // Ends the work discovery started through startFindWorkLoop and
  // startFindTryWorkLoop and the trybot sets' tasks, and waits for them;
  // then abandons the running builds and waits until they have left
  // the status table. (Main never returns: what it starts runs until the
  // process ends.)
  ~Coordinator();

  // Runs the start-up steps with the command line f and blocks for ever;
  // returns only on a start-up failure (then the process exits with status
  // 1 through the logger).
  int Main(const Flags& f);

  // "P" and 9 lower-case hex digits from the cryptographic random source.
  const std::string& processID() const { return processID_; }
  // "dev" or "prod" once the mode is resolved (SetMode or Main's step 6).
  const std::string& mode() const { return runner_.mode; }
  // Sets the resolved mode; before the first build.
  void SetMode(const std::string& mode);
  const std::string& Version() const { return version_; }

  // The parts. The shared state is filled by Main's start-up (tests fill
  // it themselves before the first pass or build).
  rt::Clock& clock() const { return clock_; }
  pool::SharedState& shared() { return shared_; }
  pool::QCETaskling& qcePool() { return *qce_; }
  pool::ReverseTasklingPool& reversePool() { return *reverse_; }
  pool::KubeTasklingPool& kubePool() { return *kube_; }
  // Step 8 of Main: starts the container pool; its error (also stored as
  // the shared state's kubeErr) disables it. On success the pool serves
  // container host types (see poolForConf).
  absl::Status initKube();
  Scheduler& sched() { return *sched_; }
  StatusTable& status() { return status_; }
  BuildRunner& builds() { return runner_; }
  // The trybot sets (their review client is the shared state's
  // gerritClient; they run only while errTryDeps is OK).
  TryBots& tryBots() { return *try_; }
  // The remote-machine leases and their API.
  RemoteTasklings& remote() { return *remote_; }
  // Step 18's SSH gateway: reads its key pair (in dev mode the file
  // "$HOME/keys/id_lorrinssh_rsa", else the agent bucket's object
  // "coordinator-lorrin-ssh.key"; the public half from the secret
  // "lorrin-ssh-public-key"), then serves the setting coordinator.ssh_addr
  // until the listener fails. Returns at once, logged, when there is no key.
  void listenAndServeSSH(secret::Client* secretClient);

  // The results dashboard of the environment in force, with the master key
  // and the mode.
  DashConfig dashConfig() const;
  // Posts one finished post-submit build's result to the dashboard.
  absl::Status recordResult(const buildzu::BuilderRev& br, bool ok, const std::string& log, absl::Duration runTime);
  // Makes the build of br on this coordinator's runner and starts it.
  absl::Status startBuild(const buildzu::BuilderRev& br, const commitDetail& detail);
  // What work discovery needs of this coordinator.
  FindWorkConfig findWorkConfig();
  // Work discovery every period on the coordinator's clock until ctx ends.
  void findWorkLoop(const rt::Context& ctx);
  // Starts findWorkLoop in a task of its own, ended by the destructor.
  absl::Status startFindWorkLoop();
  // Starts trybot work discovery (every second) in a task of its own, ended
  // by the destructor; the task returns at once when errTryDeps is set.
  absl::Status startFindTryWorkLoop();
  // The status page's view of this coordinator.
  StatusSources statusSources();
  // The routes' handlers over this coordinator's parts.
  RouteHandlers routeHandlers(rt::http::Handler dashboard);

  // Whether commit is an ancestor of ancestor, from the corpus server; the
  // head of a repository's master branch, from the corpus server.
  absl::Status corpexHasAncestor(const rt::Context& ctx, const std::string& commit, const std::string& ancestor,
                                 bool* has, bool* unknown);
  absl::StatusOr<std::string> corpexRepoHead(const std::string& repo);

 private:
  struct Process;
  void reportMetrics();
  void listenAndServeHTTP();
  void listenAndServeTLS();
  apipb::CorpexServiceClient* corpex() const;
  // One run of the base disks of VM images in every zone of env, through
  // the shared state's VM service.
  absl::Status makeBasepinDisks(const rt::Context& ctx, buildenv::Environment* env);

  const Options opts_;
  rt::Clock& clock_;
  const std::string processID_;
  std::string version_;
  pool::SharedState shared_;
  std::unique_ptr<pool::QCETaskling> qce_;
  std::unique_ptr<pool::ReverseTasklingPool> reverse_;
  std::unique_ptr<pool::KubeTasklingPool> kube_;
  StatusTable status_;
  std::unique_ptr<Scheduler> sched_;
  BuildRunner runner_;
  StyleSheet style_;
  HealthCheckers health_;
  std::unique_ptr<TryBots> try_;
  std::shared_ptr<RemoteTasklings> remote_;
  std::unique_ptr<SSHGateway> ssh_;  // set by listenAndServeSSH; uses remote_
  absl::Mutex sshKeyMu_;
  // The gateway's key file in prod mode, removed when the process stops.
  std::unique_ptr<SSHKeyFile> sshKey_ ABSL_GUARDED_BY(sshKeyMu_);
  std::unique_ptr<Process> p_;  // what Main makes
  rt::Context ctx_;             // ends with the coordinator
  rt::CancelFunc cancel_;
  rt::TaskGroup tasks_;         // the background loops started through this object
};

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_COORDINATOR_H_
