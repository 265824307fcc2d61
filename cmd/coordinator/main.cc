// The coordinator: finds work, asks the machine pools for machines, runs
// builds on them and reports. See coordinator.h for its start-up.
#include "cmd/coordinator/build.h"
#include "cmd/coordinator/coordinator.h"
#include "cmd/coordinator/dash.h"
#include "cmd/coordinator/discovery.h"
#include "cmd/coordinator/health.h"
#include "cmd/coordinator/internal/dashboard/dashboard.h"
#include "cmd/coordinator/metrics_report.h"
#include "cmd/coordinator/modproxy.h"
#include "cmd/coordinator/statuspage.h"
#include "cmd/coordinator/subrepo.h"
#include "internal/coordinator/pool/qce.h"
#include "internal/coordinator/pool/qcepool.h"
#include "internal/coordinator/pool/reverse.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/client.h"
#include "internal/runtally/runtally.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "settings/settings.h"

namespace {

// Whether the corpus holds ancestor as an ancestor of commit.
absl::Status corpexHasAncestor(const rt::Context& ctx, const std::string& commit, const std::string& ancestor,
                               bool* has, bool* unknown) {
  apipb::CorpexServiceClient* c = coordinator::corpexClient();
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

settings::Setting kReviewHost("coordinator.review_host", "zu-review.source.zu.example",
                              "host name of the main review server, as the corpus server names its projects");

// The head of a repository's master branch, from the corpus server.
absl::StatusOr<std::string> corpexRepoHead(const std::string& repo) {
  apipb::CorpexServiceClient* c = coordinator::corpexClient();
  if (c == nullptr) return absl::FailedPreconditionError("no corpus client");
  apipb::GetRefRequest req;
  req.set_ref("refs/heads/master");
  req.set_gerrit_server(kReviewHost.Get());
  req.set_gerrit_project(repo);
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(5));
  auto r = c->GetRef(ctx, req);
  cancel();
  if (!r.ok()) return r.status();
  return (*r)->value();
}

// Every 5 minutes, the connected reverse machines per host type.
void reportMetrics() {
  const pool::SharedState& sh = pool::Shared();
  if (!sh.metricsClient || sh.buildEnv == nullptr) {
    rt::log::Printf("the metrics reporter: no monitoring client");
    return;
  }
  coordinator::reportMetrics(rt::Background(),
                             {.client = sh.metricsClient.get(),
                              .projectName = sh.buildEnv->ProjectName,
                              .hostTypeCount = [] { return pool::reversePool().HostTypeCount(); }});
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  // Each package that provides a start-up step fills its slots here,
  // before Main: its pool (pool::SetQCEPool, SetKubePool, SetReversePool),
  // its cloud tasks (pool::SetQCEHooks) and its steps and routes
  // (coordinator::wiring()).
  //
  // The VM pool: its slot, its quota poll (started by the cloud set-up), its
  // sweeper and its dev-mode switch.
  pool::InstallQCEPool();
  pool::SetQCEHooks({.pollQuota = [] { pool::qcePool()->pollQuotaLoop(); },
                     .syncBuilds = runtally::SyncBuilds,
                     .syncSpans = runtally::SyncSpans});
  coordinator::wiring().cleanUpOldVMs = pool::CleanUpOldVMs;
  coordinator::wiring().setQCEEnabled = [](bool on) { pool::qcePool()->SetEnabled(on); };
  coordinator::wiring().findWorkLoop = coordinator::findWorkLoop;
  // The reverse pool: its slot, agent registration and its status document
  // ("/revdial" is the core's).
  pool::SetReversePool(&pool::reversePool());
  coordinator::wiring().handleReverse = [](rt::http::ResponseWriter& w, rt::http::Request& r) {
    pool::reversePool().HandleReverse(w, r);
  };
  coordinator::wiring().serveReverseStatusJSON = [](rt::http::ResponseWriter& w, rt::http::Request& r) {
    pool::reversePool().ServeReverseStatusJSON(w, r);
  };
  // Post-submit builds: discovery starts each build it finds, reverse host
  // types only while the reverse pool can take them, and each finished
  // build posts its result to the results dashboard.
  coordinator::findWorkWiring().startBuild = [](const buildzu::BuilderRev& br,
                                                const coordinator::commitDetail& detail) -> absl::Status {
    auto bs = coordinator::newBuild(br, &detail);
    if (!bs.ok()) return bs.status();
    coordinator::startBuild(*bs);
    return absl::OkStatus();
  };
  coordinator::findWorkWiring().reverseCanBuild = [](const std::string& hostType) {
    return pool::reversePool().CanBuild(hostType);
  };
  // A build that needs a commit first asks the corpus whether it has it.
  coordinator::buildServices().hasAncestor = corpexHasAncestor;
  coordinator::repoHeadSource() = corpexRepoHead;
  coordinator::wiring().reportMetrics = reportMetrics;
  coordinator::wiring().listenAndServeInternalModuleProxy = coordinator::listenAndServeInternalModuleProxy;
  coordinator::buildServices().recordResult = [](const buildzu::BuilderRev& br, bool ok, const std::string& log,
                                                 absl::Duration runTime) {
    return coordinator::recordResult(rt::Background(), br, ok, log, runTime);
  };
  // The health checkers with their pages, the status page and its style sheet.
  coordinator::wiring().addHealthCheckers = coordinator::addHealthCheckers;
  coordinator::wiring().healthCheckerRoutes = coordinator::healthCheckerRoutes;
  coordinator::wiring().loadStatic = coordinator::loadStatic;
  coordinator::wiring().handleStatus = coordinator::handleStatus;
  coordinator::wiring().handleStyleCSS = coordinator::handleStyleCSS;
  // "/dashboard" over the results store and the corpus server.
  coordinator::wiring().dashboardHandler = coorddash::dashboardHandler;
  return coordinator::Main(argc, argv);
}
