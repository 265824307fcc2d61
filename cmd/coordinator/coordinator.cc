/*
 * Builds the coordinator process and runs it. The constructor wires pools, scheduler, remote
 * machines, trybots and build runner together; Main then fills in what depends on flags and cloud,
 * step by step, starts the listeners and waits for a stop signal. The parts share shared_,
 * status_, runner_ and one clock, and many links are callbacks that read shared_ when called,
 * because the key, environment and clients arrive only in Main. Key, environment and mode must be
 * settled before the work loops copy them. The destructor cancels ctx_, then waits for the loops
 * and the running builds.
 */
#include "cmd/coordinator/coordinator.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <map>
#include <utility>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "autocertcache/autocertcache.h"
#include "buildenv/buildenv.h"
#include "cmd/coordinator/build.h"
#include "cmd/coordinator/clear.h"
#include "cmd/coordinator/health.h"
#include "cmd/coordinator/internal/dashboard/dashboard.h"
#include "cmd/coordinator/metrics_report.h"
#include "cmd/coordinator/modproxy.h"
#include "cmd/coordinator/poolchoice.h"
#include "cmd/coordinator/records.h"
#include "coordinator_instance.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/client.h"
#include "dashboard/builders.h"
#include "dashboard/tables.h"
#include "internal/buildzu/buildzu.h"
#include "internal/coordinator/pool/qce.h"
#include "internal/sourcecache/sourcecache.h"
#include "internal/runtally/runtally.h"
#include "internal/secret/secret.h"
#include "kubernetes/client.h"
#include "platform/acme/manager.h"
#include "platform/builderkey/builderkey.h"
#include "platform/metadata/metadata.h"
#include "runtime/format.h"
#include "runtime/grpc/serve.h"
#include "runtime/hex.h"
#include "runtime/http/server.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "internal/sourcecache/sourcecache.h"
#include "runtime/net/conn.h"
#include "runtime/net/tls.h"
#include "runtime/process.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "settings/settings.h"

#include "cmd/coordinator/version.h"  // ZU_COORDINATOR_VERSION, written by the build

namespace coordinator {

namespace {

settings::Address kHTTPSAddr("coordinator.https_addr", "",
                             "address of the HTTPS listener; empty: \":443\", in dev mode \"localhost:8119\"");
settings::Address kHTTPAddr("coordinator.http_addr", ":80", "address of the port-80 listener (redirects to HTTPS)");
settings::Setting kCorpexURL("coordinator.corpex_url", "https://corpex.zu.example",
                             "public base URL of the corpus server");
settings::Setting kCorpexCAFile("coordinator.corpex_ca_file", "",
                                "PEM file of the authorities the corpus server is verified against; empty: the system's");
settings::Address kReposyncAddr("coordinator.reposync_addr", "",
                                 "host:port of the repository mirror where no cluster names it; empty: none");
settings::Address kSSHAddr("coordinator.ssh_addr", ":2222", "address of the SSH gateway to leased machines");
settings::Setting kSSHKeysURL("coordinator.ssh_keys_url", "https://github.com",
                              "web host whose \"/<handle>.keys\" lists a user's public SSH keys");
settings::Setting kSSHFdpass("coordinator.sshfdpass", "",
                             "the sshfdpass program; empty: the one beside the coordinator's own binary");
settings::Setting kPlan9Password("coordinator.plan9_password", "",
                                 "password of the account \"glenda\" on Plan 9 build machines, shown in the "
                                 "SSH gateway's greeting");
settings::Setting kReviewHost("coordinator.review_host", "zu-review.source.zu.example",
                              "host name of the main review server, as the corpus server names its projects");

constexpr absl::Duration kVMDeleteTimeout = absl::Minutes(45);
constexpr absl::Duration kKeepAlive = absl::Minutes(3);

// Five random bytes make 10 hex digits, of which 9 are kept: an ID is "P" plus 9 digits, or 36
// random bits. It marks this run in the build runner and in the heartbeat record.
std::string NewProcessID() {
  unsigned char b[5];
  if (RAND_bytes(b, sizeof b) != 1) rt::log::Fatal("processID: no random bytes");
  return "P" + rt::HexEncode(b, sizeof b).substr(0, 9);
}

// For tasks the process can't do without: if one can't be started, the process ends. They are not
// part of tasks_, so the destructor doesn't wait for them.
void Go(const char* what, std::function<void()> fn) {
  if (auto s = rt::Spawn(std::move(fn)); !s.ok()) rt::log::Fatalf("%s: cannot start: %s", what, std::string(s.message()));
}


// Step 4: the builder master key, never logged.
std::string loadKey(const Flags& f, secret::Client* sc) {
  // A key file wins in each mode. Without one, only an explicit "dev" gets the development key:
  // the mode is still as typed here, so an empty one takes the secret-store branch below and ends
  // the process off the cloud.
  if (!f.masterkey.empty()) {
    auto b = rt::ReadFile(f.masterkey);
    if (!b.ok()) rt::log::Fatal(std::string(b.status().message()));
    // Trimmed because a newline at the end of the file would otherwise become part of the key and
    // change what is derived from it.
    return std::string(absl::StripAsciiWhitespace(*b));
  }
  if (f.mode != "dev") {
    if (!platform::metadata::OnCloud() || sc == nullptr) rt::log::Fatal("No builder master key provided");
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(10));
    auto v = sc->Retrieve(ctx, "builder-master-key");
    cancel();
    if (!v.ok()) rt::log::Fatalf("No builder master key available: %s", std::string(v.status().message()));
    return std::string(absl::StripAsciiWhitespace(*v));
  }
  return platform::builderkey::DevMasterKey();
}

std::unique_ptr<apipb::CorpexServiceClient> NewCorpexClient() {
  std::string url = kCorpexURL.Get();
  std::string addr(absl::StripPrefix(url, "https://"));
  addr = std::string(addr.substr(0, addr.find('/')));
  if (addr.find(':') == std::string::npos) addr += ":443";
  grpc::SslCredentialsOptions o;
  // With no file set, pem_root_certs stays empty and gRPC falls back to its default roots. A file
  // that is named but can't be read ends the process, so verification never quietly changes to
  // other authorities.
  if (!kCorpexCAFile.Get().empty()) {
    auto pem = rt::ReadFile(kCorpexCAFile.Get());
    if (!pem.ok()) rt::log::Fatal(std::string(pem.status().message()));
    o.pem_root_certs = *pem;
  }
  // A gRPC channel connects lazily, so a corpus server that is down doesn't hold up the start.
  return apipb::NewCorpexServiceClient(grpc::CreateChannel(addr, grpc::SslCredentials(o)));
}

}  // namespace


// What Main makes, in the order of its steps.
struct Coordinator::Process {
  Flags flags;
  std::unique_ptr<secret::Client> secretClient;
  std::unique_ptr<platform::acme::Manager> autocertManager;
  std::unique_ptr<apipb::CorpexServiceClient> corpex;
  std::shared_ptr<rt::http::ServeMux> mux;
  RouteHandlers routes;
  // The RPC services, reached through the HTTPS port (HTTP/2).
  std::unique_ptr<grpc::Service> clearResults;
  // Declared after clearResults so that it is destroyed first: the server holds only a raw pointer
  // to the service.
  std::unique_ptr<grpc::Server> rpc;
};

Coordinator::Coordinator() : Coordinator(Options()) {}

Coordinator::Coordinator(Options o)
    : opts_(o),
      clock_(o.clock ? *o.clock : rt::RealClock()),
      processID_(NewProcessID()),
      version_(ZU_COORDINATOR_VERSION),
      shared_(clock_),
      p_(std::make_unique<Process>()) {
  // The parts get a pointer to clock_, so a clock given in Options drives pools, scheduler, runner
  // and trybots alike.
  pool::QCETaskling::Options qo;
  qo.clock = &clock_;
  qce_ = std::make_unique<pool::QCETaskling>(shared_, qo);
  pool::ReverseTasklingPool::Options ro;
  ro.clock = &clock_;
  ro.shared = &shared_;
  reverse_ = std::make_unique<pool::ReverseTasklingPool>(ro);
  // The caller's container options are kept apart from the clock, which has to be the shared one.
  pool::KubeTasklingPool::Options ko = opts_.kube;
  ko.clock = &clock_;
  kube_ = std::make_unique<pool::KubeTasklingPool>(shared_, ko);
  // A vmPool from Options takes the place of qce_ for builds only; the status page and the
  // clean-up loop still use qce_. pools.kube is left alone here and set by initKube.
  runner_.pools.qce = opts_.vmPool ? opts_.vmPool : qce_.get();
  runner_.pools.reverse = reverse_.get();
  Scheduler::Options so;
  so.clock = &clock_;
  // The pool is looked up on each call, so the scheduler also finds the container pool that
  // initKube adds later.
  so.poolFor = [this](const dashboard::HostConfig& hc) { return poolForConf(runner_.pools, &shared_, &hc); };
  sched_ = std::make_unique<Scheduler>(std::move(so));
  RemoteTasklings::Options rmo;
  rmo.clock = &clock_;
  rmo.sched = sched_.get();
  // A callback, because the key is still empty during construction; Main loads it in step 4.
  rmo.masterKey = [this] { return shared_.builderMasterKey; };
  rmo.reverseStatus = [this] { return reverse_->BuildReverseStatusJSON(); };
  rmo.cancelOnePostSubmitBuild = [this](const std::string& hostType) {
    return status_.cancelOnePostSubmitBuildWithHostType(hostType);
  };
  remote_ = RemoteTasklings::New(std::move(rmo));
  runner_.clock = &clock_;
  runner_.sched = sched_.get();
  runner_.status = &status_;
  runner_.shared = &shared_;
  runner_.processID = processID_;
  // Through these hooks the runner asks the corpus server and posts results without knowing this
  // class. They capture this, so builds must be gone before the object is, which the destructor
  // sees to.
  runner_.services.hasAncestor = [this](const rt::Context& ctx, const std::string& commit,
                                        const std::string& ancestor, bool* has, bool* unknown) {
    return corpexHasAncestor(ctx, commit, ancestor, has, unknown);
  };
  runner_.services.repoHead = [this](const std::string& repo) { return corpexRepoHead(repo); };
  runner_.services.recordResult = [this](const buildzu::BuilderRev& br, bool ok, const std::string& log,
                                         absl::Duration runTime) { return recordResult(br, ok, log, runTime); };
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  // ctx_ bounds the discovery loops and the calls made under it; cancel_ is kept so that the
  // destructor can end them.
  ctx_ = ctx;
  cancel_ = cancel;
  TryBots::Options to;
  to.runner = &runner_;
  to.status = &status_;
  to.clock = &clock_;
  to.findTryWork = [this](const rt::Context& ctx, bool forStaging)
      -> absl::StatusOr<std::unique_ptr<apipb::ZuFindTryWorkResponse>> {
    apipb::CorpexServiceClient* c = corpex();
    // Without a client from Options there is none until step 11 of Main; a pass that runs earlier
    // gets an error status.
    if (c == nullptr) return absl::FailedPreconditionError("no corpus client");
    apipb::ZuFindTryWorkRequest req;
    req.set_for_staging(forStaging);
    return c->ZuFindTryWork(ctx, req);
  };
  // Client, staging flag and dependency error are read when needed, since they are filled in after
  // construction.
  to.gerrit = [this] { return shared_.gerritClient; };
  to.staging = [this] { return shared_.inStaging; };
  to.tryDeps = [this] { return shared_.errTryDeps; };
  try_ = std::make_unique<TryBots>(std::move(to));
}

Coordinator::~Coordinator() {
  // Cancelling first makes the loops leave by themselves; otherwise the wait on tasks_ below would
  // have no end.
  cancel_();
  // The trybot sets' tasks first: their calls end with them, so that a
  // discovery pass waiting on one returns; the watchers would start
  // abandoned builds again.
  try_->Stop();
  // The tasks started through startFindWorkLoop and startFindTryWorkLoop
  // hold the group.
  tasks_.Wait();
  try_->Stop();  // what a last discovery pass started
  // The running builds use the parts: each is abandoned, and its task is
  // waited for until it has left the table.
  std::vector<std::shared_ptr<buildStatus>> running;
  {
    // Copied under the lock and cancelled outside it, so cancelBuild is free to take status_.mu.
    // The shared pointers keep each build alive even if its task leaves the table meanwhile.
    absl::MutexLock l(&status_.mu);
    running = status_.runningBuildsLocked();
  }
  for (const auto& bs : running) bs->cancelBuild();
  absl::MutexLock l(&status_.mu);
  // Await releases the mutex while it waits and tests the condition again as others unlock it, so
  // the build tasks can still remove themselves. There is no time limit: the destructor waits as
  // long as one build stays in the table.
  auto none = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(status_.mu) { return status_.runningBuildsLocked().empty(); };
  status_.mu.Await(absl::Condition(&none));
}

void Coordinator::SetMode(const std::string& mode) { runner_.mode = mode; }

// Made anew on each call, so it carries the key, mode and environment of that moment. Without an
// environment it falls back to production's dashboard, the same choice Main makes for
// ClearResults; the two have to agree, or clearing would go to another dashboard than posting.
DashConfig Coordinator::dashConfig() const {
  DashConfig c;
  const buildenv::Environment* env = shared_.buildEnv;
  c.base = env ? env->DashBase() : buildenv::Production()->DashBase();
  c.masterKey = shared_.builderMasterKey;
  c.dev = runner_.mode == "dev";
  c.client = opts_.dashClient;
  return c;
}

absl::Status Coordinator::recordResult(const buildzu::BuilderRev& br, bool ok, const std::string& log,
                                       absl::Duration runTime) {
  // The qualified name is needed, as the bare one would find this member again. Running under ctx_
  // ties the post to the coordinator's lifetime.
  return coordinator::recordResult(ctx_, dashConfig(), br, ok, log, runTime);
}

// Failure to create the build is returned to the discovery loop, and nothing is started then.
absl::Status Coordinator::startBuild(const buildzu::BuilderRev& br, const commitDetail& detail) {
  auto bs = newBuild(runner_, br, &detail);
  if (!bs.ok()) return bs.status();
  coordinator::startBuild(*bs);
  return absl::OkStatus();
}

// Key, mode, build limit and staging flag are copied once, when the loop starts, so the loop may
// only be started after Main has settled them. The callbacks look at live state instead.
FindWorkConfig Coordinator::findWorkConfig() {
  FindWorkConfig c;
  c.dash = dashConfig();
  const buildenv::Environment* env = shared_.buildEnv;
  c.maxBuilds = env ? env->MaxBuilds : 0;
  c.staging = shared_.inStaging;
  c.startBuild = [this](const buildzu::BuilderRev& br, const commitDetail& d) { return startBuild(br, d); };
  c.reverseCanBuild = [this](const std::string& hostType) { return reverse_->CanBuild(hostType); };
  c.isBuilding = [this](const buildzu::BuilderRev& br) { return status_.isBuilding(br); };
  c.wasSkipped = [this](const buildzu::BuilderRev& br) { return status_.wasSkipped(br); };
  c.numCurrentBuilds = [this] { return status_.numCurrentBuilds(); };
  // With no environment the answer is "no snapshot", given without a lookup.
  c.snapshotExists = [this](const rt::Context& ctx, const buildzu::BuilderRev& br) {
    const buildenv::Environment* env = shared_.buildEnv;
    return env != nullptr && br.SnapshotExists(ctx, *env);
  };
  // Held by shared pointer so that copies of the config draw on the same bucket and keep one
  // common log rate.
  c.unknownBuilderLimiter = std::make_shared<rt::TokenBucket>(kUnknownBuilderLogInterval, kDiscoveryLogBurst, clock_);
  c.mayNotBuildLimiter = std::make_shared<rt::TokenBucket>(kMayNotBuildLogInterval, kDiscoveryLogBurst, clock_);
  return c;
}

void Coordinator::findWorkLoop(const rt::Context& ctx) { coordinator::findWorkLoop(ctx, findWorkConfig(), clock_); }

// Spawned in tasks_ instead of through Go, so that the destructor's Wait covers the loop. Failure
// to start is left to the caller to judge.
absl::Status Coordinator::startFindWorkLoop() {
  return tasks_.Spawn([this] { findWorkLoop(ctx_); });
}

absl::Status Coordinator::startFindTryWorkLoop() {
  return tasks_.Spawn([this] { try_->findTryWorkLoop(ctx_); });
}

// A client from Options wins over the one Main makes. The result can be null, and the callers here
// test for it.
apipb::CorpexServiceClient* Coordinator::corpex() const {
  return opts_.corpex ? opts_.corpex : p_->corpex.get();
}

// *has and *unknown are written only on success; after an error the caller's values are as they
// were, so the status must be looked at first.
absl::Status Coordinator::corpexHasAncestor(const rt::Context& ctx, const std::string& commit,
                                            const std::string& ancestor, bool* has, bool* unknown) {
  apipb::CorpexServiceClient* c = corpex();
  if (c == nullptr) return absl::FailedPreconditionError("no corpus client");
  apipb::HasAncestorRequest req;
  req.set_commit(commit);
  req.set_ancestor(ancestor);
  auto r = c->HasAncestor(ctx, req);
  if (!r.ok()) return r.status();
  *has = (*r)->has_ancestor();
  *unknown = (*r)->unknown_commit();
  return absl::OkStatus();
}

absl::StatusOr<std::string> Coordinator::corpexRepoHead(const std::string& repo) {
  apipb::CorpexServiceClient* c = corpex();
  if (c == nullptr) return absl::FailedPreconditionError("no corpus client");
  apipb::GetRefRequest req;
  req.set_ref("refs/heads/master");
  req.set_gerrit_server(kReviewHost.Get());
  req.set_gerrit_project(repo);
  // Bounded by 5 s and by ctx_, as the hook's signature brings no context of the caller's.
  auto [ctx, cancel] = rt::WithTimeout(ctx_, absl::Seconds(5));
  auto r = c->GetRef(ctx, req);
  cancel();
  if (!r.ok()) return r.status();
  return (*r)->value();
}

absl::Status Coordinator::makeBasepinDisks(const rt::Context& ctx, buildenv::Environment* env) {
  if (env == nullptr) return absl::FailedPreconditionError("no environment");
  // Missing credentials are replaced by empty ones, since qcpCreds is null when cloud set-up ended
  // early.
  buildzu::Client c(env, shared_.qcpCreds ? *shared_.qcpCreds : buildenv::CloudCredentials{}, shared_.computeService,
                    &clock_);
  // One run is bounded: a stuck operation ends it, and the next try comes
  // 5 minutes later.
  auto [rctx, cancel] = rt::WithTimeout(ctx, absl::Minutes(30), clock_);
  absl::Status s = c.MakeBasepinDisks(rctx);
  cancel();
  return s;
}

// Every 5 minutes, the connected reverse machines per host type.
void Coordinator::reportMetrics() {
  // Both come from cloud set-up. Without them this task ends after one log line and isn't started
  // again, while the rest of the process runs on.
  if (!shared_.metricsClient || shared_.buildEnv == nullptr) {
    rt::log::Printf("the metrics reporter: no monitoring client");
    return;
  }
  MetricsReporter m;
  m.client = shared_.metricsClient.get();
  m.projectName = shared_.buildEnv->ProjectName;
  m.hostTypeCount = [this] { return reverse_->HostTypeCount(); };
  m.clock = &clock_;
  coordinator::reportMetrics(ctx_, m);
}

// The choice of sources is made once, when routeHandlers asks for them in step 15. The container
// pool is listed only if initKube succeeded, so this has to run after step 8.
StatusSources Coordinator::statusSources() {
  StatusSources s;
  s.status = &status_;
  s.sched = sched_.get();
  s.qce = qce_.get();
  s.reverse = reverse_.get();
  if (shared_.kubeErr.ok() && kube_->tasklingsKubeClient()) s.kube = kube_.get();
  s.shared = &shared_;
  s.health = &health_;
  s.version = version_;
  s.trySets = [this] { return try_->trySetViewsLocked(); };
  // Captures its own reference to remote_, so the callback doesn't reach it through this.
  s.remoteTasklings = [remote = remote_] { return remote->remoteTasklingStatus(); };
  return s;
}

// Handlers that capture this are valid only while the coordinator lives; those for remote machines
// share ownership of remote_ instead.
RouteHandlers Coordinator::routeHandlers(rt::http::Handler dashboard) {
  RouteHandlers h;
  h.handleStatus = statusHandler(statusSources());
  // The master key is read per request, not when the routes are made.
  h.handleDebugZuroutines = [this](rt::http::ResponseWriter& w, rt::http::Request& r) {
    handleDebugZuroutines(shared_.builderMasterKey, w, r);
  };
  h.handleBuilders = handleBuilders;
  h.handleLogs = [this](rt::http::ResponseWriter& w, rt::http::Request& r) { status_.handleLogs(w, r); };
  h.handleTryStatus = try_->handler(false);
  h.serveTryStatusJSON = try_->handler(true);
  h.handleReverse = [this](rt::http::ResponseWriter& w, rt::http::Request& r) { reverse_->HandleReverse(w, r); };
  h.handleStyleCSS = [this](rt::http::ResponseWriter& w, rt::http::Request& r) { style_.handleStyleCSS(w, r); };
  h.serveReverseStatusJSON = [this](rt::http::ResponseWriter& w, rt::http::Request& r) {
    reverse_->ServeReverseStatusJSON(w, r);
  };
  h.handlePostSubmitActiveJSON = [this](rt::http::ResponseWriter& w, rt::http::Request& r) {
    status_.handlePostSubmitActiveJSON(w, r);
  };
  h.dashboard = std::move(dashboard);
  std::shared_ptr<RemoteTasklings> remote = remote_;
  h.requireTasklingProxyAuth = [remote](rt::http::Handler in) { return remote->requireTasklingProxyAuth(in); };
  h.handleTasklingCreate = [remote](rt::http::ResponseWriter& w, rt::http::Request& r) {
    remote->handleTasklingCreate(w, r);
  };
  h.handleTasklingList = [remote](rt::http::ResponseWriter& w, rt::http::Request& r) {
    remote->handleTasklingList(w, r);
  };
  h.proxyTasklingHTTP = [remote](rt::http::ResponseWriter& w, rt::http::Request& r) {
    remote->proxyTasklingHTTP(w, r);
  };
  h.healthCheckerRoutes = health_.healthCheckerRoutes();
  return h;
}

// Step 16: the port-80 listener.
void Coordinator::listenAndServeHTTP() {
  if (mode() == "dev") return;
  // Off the standard ports (the farm) a redirect names the HTTPS port.
  std::string https = kHTTPSAddr.Get(), host, http_port, https_port;
  if (https.empty()) https = ":443";
  // ":8443" gives the port "8443"; an address that can't be split gives an empty one. host only
  // satisfies the call and is not used.
  if (!rt::net::SplitHostPort(kHTTPAddr.Get(), &host, &http_port).ok()) http_port.clear();
  if (!rt::net::SplitHostPort(https, &host, &https_port).ok()) https_port.clear();
  rt::http::Handler h = [http_port, https_port](rt::http::ResponseWriter& w, rt::http::Request& r) {
    httpToHTTPSRedirect(w, r, http_port, https_port);
  };
  // ACME's HTTP challenge arrives on port 80, so the certificate manager is put in front and gets
  // the redirect as the handler to wrap.
  if (p_->autocertManager) h = p_->autocertManager->HTTPHandler(h);
  auto srv = std::make_shared<rt::http::Server>(h);
  absl::Status s = srv->ListenAndServe(kHTTPAddr.Get());
  // Reaching this line means that the listener failed or ended, which takes the whole process
  // down.
  rt::log::Fatalf("http.ListenAndServe:80: %s", std::string(s.message()));
}

// Step 18: HTTPS.
void Coordinator::listenAndServeTLS() {
  std::string addr = kHTTPSAddr.Get();
  if (addr.empty()) addr = mode() == "dev" ? "localhost:8119" : ":443";
  // The port is bound before a certificate is looked for, so an address already in use ends the
  // process even where HTTPS would be skipped below.
  auto ln = rt::net::Listen("tcp", addr, rt::net::ListenOptions{.keep_alive = kKeepAlive});
  if (!ln.ok()) rt::log::Fatalf("net.Listen(%s): %s", addr, std::string(ln.status().message()));

  std::shared_ptr<const rt::tls::Config> cfg;
  if (p_->autocertManager) {
    cfg = autocertTLSConfig(*p_->autocertManager);
  } else {
    // The fixed pair, under the same names as the testFiles entries Main gives to InitQCE. If it
    // is missing or bad, this function returns: HTTPS and the RPC services behind it stay off,
    // while the process goes on.
    auto cert = pool::ReadQCSFile(shared_, "graner-cert.pem");
    if (!cert.ok()) {
      rt::log::Printf("cannot load TLS cert, skipping https: %s", std::string(cert.status().message()));
      return;
    }
    auto key = pool::ReadQCSFile(shared_, "graner-key.pem");
    if (!key.ok()) {
      rt::log::Printf("cannot load TLS key, skipping https: %s", std::string(key.status().message()));
      return;
    }
    auto pair = rt::tls::LoadX509KeyPair(*cert, *key);
    if (!pair.ok()) {
      rt::log::Printf("bad TLS cert: %s", std::string(pair.status().message()));
      return;
    }
    auto c = std::make_shared<rt::tls::Config>();
    c->certificates = {*pair};
    // HTTP/2 (the RPC services) and HTTP/1.1; see rt::grpcutil::Serve.
    c->next_protos = {"h2", "http/1.1"};
    cfg = c;
  }
  rt::log::Printf("Coordinator serving on: %s", (*ln)->Addr());
  // The router and the gRPC server share this one listener, so mux, routes and rpc must all exist
  // before step 18 starts this task.
  rt::http::Server srv(httpRouter(p_->mux, p_->routes));
  absl::Status s = rt::grpcutil::Serve(ctx_, std::shared_ptr<rt::net::Listener>(std::move(*ln)), srv,
                                       p_->rpc.get(), cfg);
  rt::log::Fatalf("serve https: %s", std::string(s.message()));
}

namespace {

// The sshfdpass program: the setting, else beside our own binary.
std::string FdpassProgram() {
  std::string p = kSSHFdpass.Get();
  if (!p.empty()) return p;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink returns a length and adds no terminator, so the string is built from n.
  // "/opt/bin/coordinator" gives "/opt/bin/sshfdpass"; if the link can't be read, the bare program
  // name is returned.
  if (n <= 0) return "sshfdpass";
  std::string dir(self, static_cast<size_t>(n));
  return dir.substr(0, dir.rfind('/') + 1) + "sshfdpass";
}

}  // namespace

// Gathers the host key, the public key and the listener, then blocks in Serve. An absent host key
// or an address that can't be bound just leaves the gateway off, but once a host key is there,
// failing to get the public key ends the process.
void Coordinator::listenAndServeSSH(secret::Client* secretClient) {
  std::string pem, keyFile;
  if (mode() == "dev") {
    keyFile = rt::Getenv("HOME") + "/keys/id_lorrinssh_rsa";
    auto b = rt::ReadFile(keyFile);
    // No key file is normal on a development machine and only turns the gateway off; a file that
    // exists but can't be read is fatal.
    if (absl::IsNotFound(b.status())) {
      rt::log::Printf("SSH host key file %s doesn't exist; not running SSH server.", keyFile);
      return;
    }
    if (!b.ok()) rt::log::Fatalf("reading the SSH host key: %s", std::string(b.status().message()));
    pem = *b;
  } else {
    if (!shared_.storageClient) {
      rt::log::Printf("QCS storage client not available; not running SSH server.");
      return;
    }
    auto b = pool::ReadQCSFile(shared_, "coordinator-lorrin-ssh.key");
    if (!b.ok()) {
      rt::log::Printf("Failed to read ssh host key: %s; not running SSH server.", std::string(b.status().message()));
      return;
    }
    pem = *b;
    // The gateway needs the key as a path too, so the text read from storage is written to a
    // temporary file.
    auto f = SSHKeyFile::Write(pem);
    rt::log::Printf("ssh: writeSSHPrivateKeyToTempFile = %s, %s", f.ok() ? (*f)->path() : "",
                    f.ok() ? "<nil>" : std::string(f.status().message()));
    if (!f.ok()) {
      rt::log::Printf("error writing ssh private key to temp file: %s; not running SSH server",
                      std::string(f.status().message()));
      return;
    }
    keyFile = (*f)->path();
    // The member keeps the file in place while the gateway runs. The lock pairs with Main, which
    // drops the file from another thread when a stop signal comes.
    absl::MutexLock l(&sshKeyMu_);
    sshKey_ = std::move(*f);
  }
  constexpr char kPublicKeySecret[] = "lorrin-ssh-public-key";
  if (secretClient == nullptr) rt::log::Fatalf("failed to get secret manager %s value", kPublicKeySecret);
  auto [ctx, cancel] = rt::WithTimeout(ctx_, absl::Seconds(10));
  auto pub = secretClient->Retrieve(ctx, kPublicKeySecret);
  cancel();
  if (!pub.ok()) {
    rt::log::Fatalf("failed to get secret manager %s value: %s", kPublicKeySecret, std::string(pub.status().message()));
  }
  SSHGateway::Options o;
  o.clock = &clock_;
  o.remote = remote_.get();
  o.hostKeyPEM = pem;
  o.hostKeyFile = keyFile;
  // Trimmed so that a line end stored with the secret doesn't become part of the key line.
  o.lorrinPublicKey = std::string(absl::StripAsciiWhitespace(*pub));
  o.keysURL = kSSHKeysURL.Get();
  o.fdpassProgram = FdpassProgram();
  o.plan9Password = kPlan9Password.Get();
  auto gw = SSHGateway::New(std::move(o));
  if (!gw.ok()) {
    rt::log::Printf("%s", std::string(gw.status().message()));
    return;
  }
  const std::string addr = kSSHAddr.Get();
  auto ln = rt::net::Listen("tcp", addr);
  if (!ln.ok()) {
    rt::log::Printf("SSH server ended with error: %s", std::string(ln.status().message()));
    return;
  }
  // Moved into the member only once the address is bound, so ssh_ stays empty if a step above gave
  // up.
  ssh_ = std::move(*gw);
  rt::log::Printf("running SSH server on %s", addr);
  absl::Status s = ssh_->Serve(std::move(*ln));
  rt::log::Printf("SSH server ended with error: %s", std::string(s.message()));
}

// The outcome is returned and also kept in shared_.kubeErr for the status page. pools.kube is set
// only on success; a failed cluster costs the container pool, not the process.
absl::Status Coordinator::initKube() {
  pool::KubeTasklingPool::Hooks hooks;
  hooks.monitorReposync = [this](std::shared_ptr<kubernetes::Client> tools) {
    // Where the deployment names the mirror's address, that one is checked
    // (step 10); a second poll of the cluster's pods would overwrite its
    // findings with the cluster's.
    if (!kReposyncAddr.Get().empty()) return;
    // The lambda holds tools by shared pointer, so the cluster client lives as long as the health
    // check that polls it.
    health_.monitorReposync([tools](const rt::Context& ctx) -> absl::StatusOr<std::vector<reposyncPod>> {
      auto pods = tools->GetPods(ctx);
      if (!pods.ok()) return pods.status();
      std::vector<reposyncPod> out;
      for (const auto& p : *pods) {
        // A pod without an "app" label is still listed, with an empty one, so the check sees it
        // too.
        auto app = p.ObjectMeta.Labels.find("app");
        out.push_back({p.ObjectMeta.Name, p.Status.PodIP,
                       app == p.ObjectMeta.Labels.end() ? std::string() : app->second, p.Status.Phase});
      }
      return out;
    });
  };
  hooks.registerReposyncDial = [](std::function<absl::StatusOr<rt::net::ConnPtr>(const rt::Context&)> dial) {
    sourcecache::RegisterReposyncDial(std::move(dial));
  };
  absl::Status err = kube_->InitKube(hooks);
  shared_.kubeErr = err;
  if (!err.ok()) {
    rt::log::Printf("Kube support disabled due to error initializing Kubernetes: %s", std::string(err.message()));
  } else {
    runner_.pools.kube = kube_.get();
  }
  return err;
}

// Blocks until a stop signal. A failure that the coordinator can't work with ends the process
// through Fatal; others are logged and the part concerned is left out. Later steps read what
// earlier ones leave in shared_ and p, so moving a step means checking what it reads.
int Coordinator::Main(const Flags& flags) {
  Process& p = *p_;
  dashboard::InitTables();

  // 1. The command line.
  p.flags = flags;
  const Flags& f = p.flags;
  // A copy of its own, as an empty mode is filled in at step 6. The version default below looks at
  // it before that and so applies only where "dev" was typed.
  std::string mode = f.mode;
  runner_.services.runBench = f.run_bench;

  // 2. Version.
  if (version_.empty() && mode == "dev") version_ = "dev";
  rt::log::Printf("coordinator version %s starting", rt::Quote(version_));

  // 3. Secret-store client, on the cloud only.
  if (platform::metadata::OnCloud()) {
    auto sc = secret::NewClient();
    if (!sc.ok()) rt::log::Fatalf("unable to create secret client %s", std::string(sc.status().message()));
    p.secretClient = std::move(*sc);
  }

  // 4. The builder master key.
  std::string key = loadKey(f, p.secretClient.get());
  // Catches a key file or secret holding only blanks, which trimming turns into an empty string.
  if (key.empty()) rt::log::Fatal("No builder master key available");
  shared_.builderMasterKey = key;

  // 5-6. Cloud set-up; the mode.
  // The development TLS pair: the one development coordinators are
  // verified against (settings of the coordinator instances).
  std::map<std::string, std::string> testFiles = {{"graner-cert.pem", zuinfra::DevCertPEM()},
                                                  {"graner-key.pem", zuinfra::DevKeyPEM()}};
  // The background jobs go in as callbacks, because they live in this class, in qce_ and in
  // runtally.
  pool::QCEHooks hooks{.pollQuota = [this] { qce_->pollQuotaLoop(); },
                       .syncBuilds = runtally::SyncBuilds,
                       .syncSpans = runtally::SyncSpans,
                       .makeBasepinDisks = [this](const rt::Context& ctx, buildenv::Environment* env) {
                         return makeBasepinDisks(ctx, env);
                       }};
  auto basePinErr = std::make_shared<pool::TextCell>();
  // Later steps read buildEnv, qcpCreds and storageClient from shared_, so nothing that needs them
  // may move above this call. An error is not fatal: it is logged as missing VM support and helps
  // to choose the mode.
  absl::Status qceErr = pool::InitQCE(shared_, hooks, p.secretClient.get(), kVMDeleteTimeout, std::move(testFiles),
                                      basePinErr,
                                      [remote = remote_](const std::string& name) {
                                        return remote->isQCERemoteTaskling(name);
                                      },
                                      f.env, mode);
  if (shared_.qcpCreds == nullptr) {
    // InitQCE ended before its background work: no base-disk run comes.
    rt::log::Printf("basepin: not creating basepin disks: no VM service");
    basePinErr->Store("");
  }
  if (!qceErr.ok()) {
    // With no mode given, the outcome of cloud set-up decides: an error means "dev", success means
    // "prod". A mode from the command line is kept either way.
    if (mode.empty()) mode = "dev";
    rt::log::Printf("VM support disabled due to error initializing QCE: %s", std::string(qceErr.message()));
  } else if (mode.empty()) {
    mode = "prod";
  }
  // From here on mode() and dashConfig see the final value; a loop started earlier would have
  // copied the old one.
  SetMode(mode);
  buildenv::Environment* env = shared_.buildEnv;

  // 7. Automatic certificates.
  if (env != nullptr && !env->AutoCertCacheBucket.empty()) {
    // The certificate cache lives in a storage bucket, so an environment that names one can't go
    // on without the client.
    if (!shared_.storageClient) rt::log::Fatal("expected storage client to be non-nil");
    platform::acme::ManagerOptions mo;
    mo.accept_tos = true;
    mo.cache = autocertcache::NewQuarvelCloudStorageCache(shared_.storageClient, env->AutoCertCacheBucket);
    std::string domain = ownDomain();
    // The dot is part of the suffix: for a domain d, "farm.d" passes, while d itself and "xd" are
    // refused. This keeps the manager from asking for certificates for whatever name a client puts
    // into its handshake.
    mo.host_policy = [domain](const rt::Context&, const std::string& host) {
      if (absl::EndsWith(host, "." + domain)) return absl::OkStatus();
      return absl::InvalidArgumentError(absl::StrCat("bogus host ", rt::Quote(host)));
    };
    p.autocertManager = std::make_unique<platform::acme::Manager>(std::move(mo));
  }

  // 8. Container pool.
  absl::Status kubeErr = initKube();

  // 9. Heartbeat; the mode settles.
  Go("heartbeat", [this] {
    RecordWriter rw(shared_.dsClient.get(), &clock_);
    updateInstanceRecord(ctx_, rw, processID_, processStartTime(), &clock_);
  });
  // An empty mode has been filled in by now, so what fails here is a wrong value on the command
  // line.
  if (mode != "dev" && mode != "prod") rt::log::Fatalf("Unknown mode: %s", rt::Quote(mode));
  rt::log::Printf("Running in %s mode", mode);

  // 10. Health checkers.
  health_.addHealthCheckers(ctx_, *reverse_, shared_.basePinErr);

  // The repository mirror, where the deployment names its address (on the
  // cluster the container pool finds it): the source cache asks it first,
  // and its status list is checked.
  if (std::string rs = kReposyncAddr.Get(); !rs.empty()) {
    std::string host, port;
    int portNum = 0;
    // The dialler and the check are set together, and only when the address splits into a host and
    // a numeric port: "mirror:80" gives host "mirror" and portNum 80.
    if (rt::net::SplitHostPort(rs, &host, &port).ok() && absl::SimpleAtoi(port, &portNum)) {
      sourcecache::RegisterReposyncDial([rs](const rt::Context& c) { return rt::net::Dial(c, "tcp", rs); }, &clock_);
      health_.monitorReposync([host, portNum](const rt::Context&) -> absl::StatusOr<std::vector<reposyncPod>> {
        // One fixed entry in the shape of a cluster pod, phase "Running", lets the same health
        // check serve a mirror outside the cluster; the port comes from the setting.
        return std::vector<reposyncPod>{{"reposync", host, "reposync", "Running", portNum}};
      });
    }
  }

  // 11. Corpus client.
  p.corpex = NewCorpexClient();

  // 12. Static files.
  if (auto s = style_.loadStatic(); !s.ok()) {
    // Logged only: the coordinator can build without its page styling.
    rt::log::Printf("Failed to load static resources: %s", std::string(s.message()));
  }

  // 13-14. Dashboard page; ClearResults service.
  rt::http::Handler dashboard = coorddash::dashboardHandler(shared_, p.corpex.get());
  // Clearing goes to the dashboard this coordinator posts its results to.
  p.clearResults = newClearResultsService((env != nullptr ? env : buildenv::Production())->DashBase());
  {
    // No AddListeningPort: this server opens no port of its own and is handed its connections by
    // the HTTPS listener in step 18.
    grpc::ServerBuilder b;
    rt::grpcutil::ApplyServerLimits(b);
    b.RegisterService(p.clearResults.get());
    p.rpc = b.BuildAndStart();
    if (!p.rpc) rt::log::Fatal("cannot start the RPC server");
  }

  // 15. Routes.
  p.routes = routeHandlers(std::move(dashboard));
  p.mux = std::make_shared<rt::http::ServeMux>();
  // Handlers are moved into the mux, while p.routes stays behind because listenAndServeTLS passes
  // it to httpRouter as well.
  for (auto& r : routeTable(p.routes)) p.mux->Handle(r.path, std::move(r.handler));

  // 16. Port 80.
  Go("http listener", [this] { listenAndServeHTTP(); });

  // 17. Background work.
  if (mode == "dev") {
    // A development run starts no discovery, clean-up or metrics tasks; whether it may use VMs is
    // up to the dev_qce flag.
    qce_->SetEnabled(f.dev_qce);
  } else {
    Go("the VM clean-up loop", [this] { qce_->CleanUpOldVMs(); });
    if (kubeErr.ok()) Go("the pod clean-up loop", [this] { kube_->CleanUpOldPodsLoop(ctx_); });
    // Comes before the two discovery loops start, so that they don't begin with the production set
    // of builders.
    if (shared_.inStaging) useStagingBuilders();
    Go("the internal module proxy", [] { listenAndServeInternalModuleProxy(); });
    // These loops report a failed start as a status because they run in tasks_; here it is as
    // fatal as a failure inside Go.
    if (auto s = startFindWorkLoop(); !s.ok()) {
      rt::log::Fatalf("post-submit work discovery: cannot start: %s", std::string(s.message()));
    }
    if (auto s = startFindTryWorkLoop(); !s.ok()) {
      rt::log::Fatalf("trybot work discovery: cannot start: %s", std::string(s.message()));
    }
    Go("the metrics reporter", [this] { reportMetrics(); });
  }

  // 18. The SSH gateway; HTTPS.
  Go("the SSH gateway", [this] { listenAndServeSSH(p_->secretClient.get()); });
  Go("https listener", [this] { listenAndServeTLS(); });

  // 19. Until SIGINT or SIGTERM (main blocks them), which ends the process
  // as it always did once the gateway's key file is removed.
  int sig = rt::WaitStopSignal();
  rt::log::Printf("signal %d: stopping", sig);
  {
    // The raise below ends the process without running destructors, so the temporary key file has
    // to be removed here.
    absl::MutexLock l(&sshKeyMu_);
    sshKey_.reset();
  }
  // A blocked signal would merely stay pending after raise. Once unblocked, its default action
  // ends the process, and the parent sees a death by that signal.
  rt::UnblockStopSignals();
  ::raise(sig);
  // Reached only if the signal didn't end the process; SIGTERM, number 15, then gives 143, as
  // shells report it.
  return 128 + sig;
}

}  // namespace coordinator
