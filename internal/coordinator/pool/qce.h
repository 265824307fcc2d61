// The coordinator's cloud set-up (InitQCE) and what it offers afterwards:
// the scope test of the machine's service account and the agent bucket's
// files (ReadQCSFile).
//
// On the platform's local backends the "cloud" is a setting: with
// "metadata.on_cloud" = "true" (and the machine's project, zone, addresses
// and scopes in the other "metadata.*" settings) InitQCE takes the cloud
// path exactly as on a cloud VM; otherwise it takes the off-cloud path.
#ifndef ZU_INTERNAL_COORDINATOR_POOL_QCE_H_
#define ZU_INTERNAL_COORDINATOR_POOL_QCE_H_

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/coordinator/pool/pool.h"
#include "runtime/context.h"

namespace buildenv {
struct Environment;
}  // namespace buildenv
namespace secret {
class Client;
}  // namespace secret

namespace pool {

// The background work InitQCE starts that belongs to other packages; the
// coordinator passes what it has, and InitQCE skips what is unset.
struct QCEHooks {
  // The VM pool's quota poll (runs for ever).
  std::function<void()> pollQuota;
  // Copying Build and Span records into the analytics warehouse.
  std::function<absl::Status(const rt::Context&, buildenv::Environment*)> syncBuilds, syncSpans;
  // Creating the base disks of VM images once (an error is retried after 5
  // minutes); made fresh for every attempt.
  std::function<absl::Status(const rt::Context&, buildenv::Environment*)> makeBasepinDisks{};
};
// The cloud set-up into sh; see the package comment. secretClient may be
// null (off the cloud). hooks: the background work to start. A returned
// error means VM support is unavailable. Some failures end the process, as
// logged.
absl::Status InitQCE(SharedState& sh, const QCEHooks& hooks, secret::Client* secretClient, absl::Duration deleteTimeout,
                     std::map<std::string, std::string> testFiles, std::shared_ptr<TextCell> basePinErr,
                     std::function<bool(const std::string&)> isQCERemoteTaskling, const std::string& envName,
                     const std::string& mode);

// Whether the machine's "default" service account holds scope (always off
// the cloud). Scopes are the setting "pool.oauth_scope_base" followed by
// "/auth/compute", "/auth/cloud-platform", ...
bool HasScope(const std::string& scope);
bool hasComputeScope();
bool hasStorageScope();
// The full scope text for a path such as "/auth/compute".
std::string ScopeURL(const std::string& path);
// The base URL of the project's review server, where trybot results are
// posted (the setting "pool.review_server_url"); its current value.
std::string ReviewServerURL();

// The trybot prerequisite check: storage access, not dev mode, a test write
// to the log bucket, and (outside staging) the review bot's password from
// the secret store. Makes sh.gerritClient on success.
absl::Status checkTryBuildDeps(SharedState& sh, const rt::Context& ctx, secret::Client* secretClient);

// The named object of the environment's agent bucket; in dev mode the test
// file of that name (NotFound "open <name>: file does not exist" when there
// is none).
absl::StatusOr<std::string> ReadQCSFile(const SharedState& sh, const std::string& name);

}  // namespace pool

#endif  // ZU_INTERNAL_COORDINATOR_POOL_QCE_H_
