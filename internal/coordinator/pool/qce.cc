/*
 * Connects a coordinator to the cloud and fills the shared state its pools read. InitQCE stores
 * its arguments, chooses the environment, asks the metadata server about the machine, opens the
 * clients, tests whether trybots can run and last starts the background tasks. The order matters,
 * because later steps read what earlier ones stored: checkTryBuildDeps needs the mode, the
 * environment and the storage client. Failures are handled in three ways: some are returned, some
 * end the process and some are only logged, with dev mode the more tolerant. ReadQCSFile
 * afterwards works from the same state.
 */
#include "internal/coordinator/pool/qce.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "buildenv/buildenv.h"
#include "gerrit/auth.h"
#include "gerrit/client.h"
#include "internal/secret/secret.h"
#include "platform/docdb/docdb.h"
#include "platform/metadata/metadata.h"
#include "platform/monitoring/monitoring.h"
#include "platform/objstore/objstore.h"
#include "platform/vmservice/vmservice.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "settings/settings.h"

namespace pool {

namespace {

settings::Setting kScopeBase("pool.oauth_scope_base", "https://auth.cloud.example",
                             "scheme and host of the cloud's OAuth scope URLs (followed by /auth/...)");
// The results dashboard's store where it is not the coordinator's own file.
settings::Setting kResultsDocDBPath("pool.results_docdb_path", "",
                                    "SQLite file of the document database the results dashboard writes, read for "
                                    "\"/dashboard\" (empty: the file of \"docdb.path\")");
settings::Setting kReviewServer("pool.review_server_url", "https://review.zu.example",
                                "base URL of the project's review server, where trybot results are posted");
settings::Setting kReviewBotUser("pool.review_bot_user", "zubot",
                                 "user name of the review bot account that posts trybot results");

// The secret holding the review bot's password.
constexpr char kBotPasswordSecret[] = "lwulh-bwqhzckm";

// Goes by the mode given to InitQCE, not by the environment, so it is meaningful only once qceMode
// is set.
bool devMode(const SharedState& sh) { return sh.qceMode == "dev"; }

settings::Duration kSyncPeriod("pool.runtally_sync_period", absl::Minutes(5),
                               "time between two copies of the build and span records into the warehouse",
                               absl::Milliseconds(1));

// Never returns. A failed copy is only logged and is tried again at the next tick. Both sync hooks
// must be set, which InitQCE checks before it starts this loop.
void syncRuntallyLoop(buildenv::Environment* env, QCEHooks h) {
  // The period is read once here, so a later change of the setting does not affect a running loop.
  rt::Ticker t(kSyncPeriod.Get());
  while (true) {
    // Both copies share one ten-minute limit: if the builds take nine minutes, the spans have one
    // left. Each round gets a new context, so a round that timed out does not spoil the next.
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Minutes(10));
    if (auto s = h.syncBuilds(ctx, env); !s.ok()) rt::log::Printf("runtally: SyncBuilds: %s", std::string(s.message()));
    if (auto s = h.syncSpans(ctx, env); !s.ok()) rt::log::Printf("runtally: SyncSpans: %s", std::string(s.message()));
    cancel();
    // Waiting at the end of the round makes the first copy run at once instead of one period after
    // start-up.
    t.Wait(rt::Background());
  }
}

// Runs until the disks exist, the work is skipped or ctx ends. It reports through basePinErr: an
// empty text means finished or nothing to do, any other text is the latest error, and a cell never
// written means the first attempt is still running.
void createBasepinDisks(SharedState& sh, const rt::Context& ctx, QCEHooks h) {
  // The first reason that applies wins, and null means go ahead. Environments are compared by
  // pointer, so buildEnv must be the very object that Production() or Staging() returns.
  const char* skip = !platform::metadata::OnCloud() ? "not on the cloud"
                     : sh.buildEnv != buildenv::Production() && sh.buildEnv != buildenv::Staging()
                         ? "not in production or staging"
                         : nullptr;
  if (skip != nullptr) {
    // Nothing to wait for: the status check must not show it as running.
    rt::log::Printf("basepin: not creating basepin disks: %s", skip);
    if (sh.basePinErr) sh.basePinErr->Store("");
    return;
  }
  while (true) {
    absl::Time start = absl::Now();
    rt::log::Print("basepin: creating basepin disks...");
    absl::Status err = h.makeBasepinDisks(ctx, sh.buildEnv);
    // Cut to tenths of a second to keep the log short: 12.37 s is shown as 12.3s.
    absl::Duration took = absl::Trunc(absl::Now() - start, absl::Milliseconds(100));
    if (err.ok()) {
      if (sh.basePinErr) sh.basePinErr->Store("");
      rt::log::Printf("basepin: created basepin disks after %s", rt::FormatDuration(took));
      return;
    }
    if (sh.basePinErr) sh.basePinErr->Store(std::string(err.message()));
    rt::log::Printf("basepin: error creating basepin disks, after %s: %s", rt::FormatDuration(took),
                    std::string(err.message()));
    // An error from the sleep means that ctx has ended. InitQCE passes a background context, so
    // there the retries go on until one succeeds.
    if (!rt::SleepFor(ctx, absl::Minutes(5)).ok()) return;
  }
}

// The part of a metadata answer after its last "/".
std::string LastElem(const std::string& s) {
  // Turns a path such as "projects/1/zones/zone-a" into "zone-a". Text without a slash comes back
  // whole, and text ending in a slash gives an empty string.
  size_t i = s.rfind('/');
  return i == std::string::npos ? s : s.substr(i + 1);
}

}  // namespace

// The two parts are joined as they are, so path must begin with a slash and the setting must not
// end with one.
std::string ScopeURL(const std::string& path) { return kScopeBase.Get() + path; }
std::string ReviewServerURL() { return kReviewServer.Get(); }

// The match is exact, so a broader scope does not count here; callers that accept one ask for it
// separately. A failed metadata query is logged and counts as not having the scope.
bool HasScope(const std::string& scope) {
  if (!platform::metadata::OnCloud()) return true;
  auto scopes = platform::metadata::Scopes("default");
  if (!scopes.ok()) {
    rt::log::Printf("failed to query metadata default scopes: %s", std::string(scopes.status().message()));
    return false;
  }
  for (const auto& s : *scopes) {
    if (s == scope) return true;
  }
  return false;
}

// The cloud-platform scope covers compute too, so either is enough. The second metadata query is
// made only when the first scope is not found.
bool hasComputeScope() { return HasScope(ScopeURL("/auth/compute")) || HasScope(ScopeURL("/auth/cloud-platform")); }

bool hasStorageScope() {
  return HasScope(ScopeURL("/auth/devstorage.read_write")) || HasScope(ScopeURL("/auth/devstorage.full_control")) ||
         HasScope(ScopeURL("/auth/cloud-platform"));
}

// The checks that need no request to the store come first, and the first failure is returned as
// the reason. sh.buildEnv must already be set, since it names the log bucket. Once past those
// checks, each call writes the test object again.
absl::Status checkTryBuildDeps(SharedState& sh, const rt::Context& ctx, secret::Client* secretClient) {
  if (!hasStorageScope()) return absl::FailedPreconditionError("coordinator's QCE instance lacks the storage service scope");
  if (devMode(sh)) return absl::FailedPreconditionError("running in dev mode");
  if (!sh.storageClient) return absl::FailedPreconditionError("no object-store client");
  const std::string& bucket = sh.buildEnv->LogBucket;
  auto w = sh.storageClient->NewWriter(ctx, bucket, "hello.txt");
  absl::Status err = w.status();
  if (err.ok()) {
    err = (*w)->Write(absl::StrCat("Hello, world! Coordinator start-up at ",
                                   absl::FormatTime(absl::RFC3339_full, absl::Now(), absl::UTCTimeZone()), "\n"));
    // Close runs even after a failed Write, and its error counts too, because an object store may
    // report a failed upload only at that point. If both fail, the Write error is kept as the
    // earlier cause.
    absl::Status cerr = (*w)->Close();
    if (err.ok()) err = cerr;
  }
  if (!err.ok()) {
    return absl::UnavailableError(absl::StrCat("test write of a QCS object to bucket ", rt::Quote(bucket),
                                               " failed: ", err.message()));
  }
  // Staging gets a client without credentials, so it needs no password and a null secretClient is
  // acceptable there.
  if (sh.inStaging) {
    sh.gerritClient = gerrit::NewClient(kReviewServer.Get(), gerrit::NoAuth());
    return absl::OkStatus();
  }
  if (secretClient == nullptr) {
    return absl::FailedPreconditionError("no secret-store client to read the review bot's password");
  }
  // The limit of 10 seconds keeps a slow secret store from holding up start-up, as InitQCE waits
  // for this check.
  auto [sctx, cancel] = rt::WithTimeout(ctx, absl::Seconds(10));
  auto pw = secretClient->Retrieve(sctx, kBotPasswordSecret);
  cancel();
  if (!pw.ok()) {
    return absl::Status(pw.status().code(), absl::StrCat("failed to get project metadata '", kBotPasswordSecret,
                                                         "': ", pw.status().message()));
  }
  // Stored secrets often end in a newline, which would otherwise become part of the password and
  // make the login fail.
  std::string password(absl::StripAsciiWhitespace(*pw));
  sh.gerritClient = gerrit::NewClient(kReviewServer.Get(), gerrit::BasicAuth(kReviewBotUser.Get(), password));
  return absl::OkStatus();
}

// In dev mode the answer comes from testFiles alone, so no storage client is needed. Otherwise the
// whole object is read into memory, without a deadline, and store errors go to the caller
// unchanged.
absl::StatusOr<std::string> ReadQCSFile(const SharedState& sh, const std::string& name) {
  if (devMode(sh)) {
    auto it = sh.testFiles.find(name);
    if (it == sh.testFiles.end()) return absl::NotFoundError(absl::StrCat("open ", name, ": file does not exist"));
    return it->second;
  }
  if (!sh.storageClient) return absl::FailedPreconditionError("no object-store client to read " + name);
  auto r = sh.storageClient->NewReader(rt::Background(), sh.buildEnv->TasklingBucket, name);
  if (!r.ok()) return r.status();
  auto data = rt::ReadAll(**r);
  (*r)->Close().IgnoreError();
  return data;
}

// Must finish before any task that reads these fields starts, as they are written without a lock.
// After an error return the fields set up to that point keep their values and the later ones, such
// as the cloud clients, are still null.
absl::Status InitQCE(SharedState& sh, const QCEHooks& h, secret::Client* secretClient, absl::Duration deleteTimeout,
                     std::map<std::string, std::string> testFiles, std::shared_ptr<TextCell> basePinErr,
                     std::function<bool(const std::string&)> isQCERemoteTaskling, const std::string& envName,
                     const std::string& mode) {
  namespace md = platform::metadata;
  // 1. The arguments.
  sh.qceMode = mode;
  sh.deleteTimeout = deleteTimeout;
  sh.testFiles = std::move(testFiles);
  sh.basePinErr = std::move(basePinErr);
  sh.isQCERemoteTaskling = std::move(isQCERemoteTaskling);
  const bool dev = mode == "dev";
  const bool onCloud = md::OnCloud();

  // 2-3. The environment.
  std::string lookup = envName;
  // A given name wins over everything else. Without one, dev mode looks up "dev" and a cloud
  // machine its own project ID; off the cloud and outside dev mode the lookup stays empty.
  if (lookup.empty()) {
    if (dev) {
      lookup = "dev";
    } else if (onCloud) {
      auto p = md::ProjectID();
      if (!p.ok()) rt::log::Fatalf("metadata.ProjectID: %s", std::string(p.status().message()));
      lookup = *p;
    }
  }
  sh.buildEnv = buildenv::ByProjectID(lookup);
  sh.inStaging = sh.buildEnv == buildenv::Staging();
  buildenv::Environment* env = sh.buildEnv;

  // 4. What the metadata server says about this machine.
  if (onCloud) {
    auto zone = md::Zone();
    if (!zone.ok()) return absl::UnavailableError(absl::StrCat("failed to get current QCE zone: ", zone.status().message()));
    if (zone->empty()) return absl::UnavailableError("failed to get current QCE zone: <nil>");
    auto ip = md::InternalIP();
    sh.qkeNodeIP = ip.ok() ? *ip : "";
    if (!ip.ok()) return absl::UnavailableError(absl::StrCat("failed to get current instance IP: ", ip.status().message()));
    // env points to the same record as sh.buildEnv, so the zone and address stored here are seen
    // by everyone who reads the environment.
    env->ControlZone = LastElem(*zone);
    // An address already configured is kept; the machine's external one is asked for only to fill
    // the gap.
    if (env->StaticIP.empty()) {
      auto ext = md::ExternalIP();
      env->StaticIP = ext.ok() ? *ext : "";
      if (!ext.ok()) return absl::UnavailableError(absl::StrCat("ExternalIP: ", ext.status().message()));
    }
    // Tested before any client is opened, so a machine without the scope leaves without creating
    // them or starting background work.
    if (!hasComputeScope()) {
      return absl::PermissionDeniedError(
          "coordinator is not running with access to read and write Compute resources. VM support disabled");
    }
  }

  // 5.
  rt::log::Printf("Loaded configuration %s for project %s:\n%s", rt::Quote(lookup), rt::Quote(env->ProjectName),
                  buildenv::ToJSON(*env));

  // 6-8. The cloud clients.
  rt::Context bg = rt::Background();
  // Dev mode leaves the storage and metrics clients null, so code that uses them has to allow for
  // that.
  if (!dev) {
    auto st = platform::objstore::NewClient(bg);
    if (!st.ok()) rt::log::Fatalf("storage.NewClient: %s", std::string(st.status().message()));
    sh.storageClient = *st;
    auto mc = platform::monitoring::NewMetricClient(bg);
    if (!mc.ok()) rt::log::Fatalf("monapi.NewMetricClient: %s", std::string(mc.status().message()));
    sh.metricsClient = std::move(*mc);
  }
  // Each project is paired with the address of the field its client goes into, so one body serves
  // both. A non-empty results path replaces only the dashboard's store; the environment's own
  // project always goes through NewClient.
  for (auto [project, slot] : {std::pair{env->ProjectName, &sh.dsClient}, std::pair{env->ZuProjectName, &sh.zuDSClient}}) {
    const std::string resultsPath = kResultsDocDBPath.Get();
    auto c = slot == &sh.zuDSClient && !resultsPath.empty() ? platform::docdb::OpenLocal(resultsPath, project)
                                                            : platform::docdb::NewClient(bg, project);
    if (!c.ok()) {
      // Outside dev mode a missing database ends the process. In dev mode the field stays null and
      // the loop goes on to the other project.
      if (!dev) rt::log::Fatalf("Error creating ledgerwell client for %s: %s", rt::Quote(project), std::string(c.status().message()));
      rt::log::Printf("Error creating ledgerwell client for %s: %s", rt::Quote(project), std::string(c.status().message()));
      continue;
    }
    *slot = std::move(*c);
  }
  if (!dev) {
    auto er = platform::monitoring::NewErrorReporter(bg, env->ProjectName);
    // Error reporting is optional: on failure errorsClient stays null and start-up continues.
    if (!er.ok()) {
      rt::log::Printf("Error creating errors client: %s", std::string(er.status().message()));
    } else {
      sh.errorsClient = std::move(*er);
    }
  }

  // 9-10. Credentials and the VM service.
  auto creds = env->Credentials(bg);
  if (!creds.ok()) {
    // Lacking credentials is normal in dev mode, so set-up ends here as a success, without a VM
    // service, the trybot check or any background task.
    if (dev) return absl::OkStatus();
    rt::log::Fatalf("failed to get a token source: %s", std::string(creds.status().message()));
  }
  sh.qcpCreds = std::make_shared<buildenv::CloudCredentials>(*creds);
  sh.oAuthHTTPClient = std::make_shared<rt::http::Client>();
  sh.computeService = std::make_shared<platform::vmservice::LocalVMService>();

  // 11. Trybots.
  sh.errTryDeps = checkTryBuildDeps(sh, bg, secretClient);
  // A failed check does not fail InitQCE: VMs remain usable, and the reason stays in errTryDeps
  // for later readers.
  if (!sh.errTryDeps.ok()) {
    rt::log::Printf("TryBot builders disabled due to error: %s", std::string(sh.errTryDeps.message()));
  } else {
    rt::log::Print("TryBot builders enabled.");
  }

  // 12-14. Background work of other packages.
  if (!dev && h.syncBuilds && h.syncSpans) {
    // The task outlives this call, so it takes its own copy of the hooks instead of a reference to
    // the caller's.
    if (auto s = rt::Spawn([env, h] { syncRuntallyLoop(env, h); }); !s.ok()) {
      rt::log::Printf("runtally: cannot start: %s", std::string(s.message()));
    }
  }
  if (h.pollQuota) rt::Spawn(h.pollQuota).IgnoreError();
  // The hooks are copied but sh is held by reference, so the shared state must outlive this task,
  // which may keep retrying for a long time.
  if (h.makeBasepinDisks) rt::Spawn([&sh, h] { createBasepinDisks(sh, rt::Background(), h); }).IgnoreError();
  return absl::OkStatus();
}

}  // namespace pool
