// Helpers every program needs to build the toolchain on a build machine:
// the identity of one build and its snapshot object, the make step, the
// VERSION archive of a tree, the copying of a sub-repository's source onto
// a machine, and a client of the cloud VM service.
#ifndef ZU_INTERNAL_BUILDZU_BUILDZU_H_
#define ZU_INTERNAL_BUILDZU_BUILDZU_H_

#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "buildenv/buildenv.h"
#include "dashboard/builders.h"
#include "internal/buildzu/builderrev.h"
#include "internal/spanlog/spanlog.h"
#include "platform/vmservice/vmservice.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "taskling/client.h"

namespace buildzu {

// What one make step needs.
struct ZuBuilder {
  spanlog::Logger* Logger = nullptr;
  BuilderRev Rev;
  std::shared_ptr<const dashboard::BuildConfig> Conf;
  std::string Zuroot = "zu";  // the tree, relative to the agent's work directory

  std::unique_ptr<spanlog::Span> CreateSpan(const std::string& event, const std::string& text = "") {
    return Logger->CreateSpan(event, text);
  }

  // Runs the make script (then the race installs and, on
  // "linux-amd64-racecompile", the concurrent-compile check) on the machine,
  // its output into w. Returns {remote error, error}: the first when a step
  // ran and failed ("make script failed: ...", "zu install -race std
  // failed: ...", "zu build failed: ..."), the second when a step could not
  // run. Both OK is success.
  std::pair<absl::Status, absl::Status> RunMake(const rt::Context& ctx, taskling::Client& tc, rt::Writer* w);
};

// Has the machine unpack the source archive of repo at rev (from the source
// cache) into "zupath/src/<importPath>" below its work directory.
absl::Status FetchSubrepo(const rt::Context& ctx, spanlog::Logger& sl, taskling::Client& tc,
                          const std::string& repo, const std::string& rev, const std::string& importPath);

// A gzip-compressed tar archive holding one file, VERSION (mode 0644),
// with "devel <rev>". Making it takes a task: when none can start, the
// error ("making the VERSION archive: starting a task: ...",
// ResourceExhausted), for the build that needed it to fail with.
absl::StatusOr<std::unique_ptr<rt::Reader>> VersionTgz(const std::string& rev);

// A client of the cloud VM service for one environment.
class Client {
 public:
  // compute: the VM service to use; null: the deployment's (made on first
  // use).
  Client(const buildenv::Environment* env, buildenv::CloudCredentials creds,
         std::shared_ptr<platform::vmservice::VMService> compute = nullptr, rt::Clock* clock = nullptr)
      : Env(env), Creds(std::move(creds)), clock_(clock ? *clock : rt::RealClock()), compute_(std::move(compute)) {}
  const buildenv::Environment* Env;
  buildenv::CloudCredentials Creds;
  // Logs one line per current base disk.
  bool Verbose = false;

  // The VM-service client, made on the first call and kept.
  std::shared_ptr<platform::vmservice::VMService> Compute();

  // Brings every VM zone of the environment to one "basepin" disk per VM
  // image in use (an SSD disk made from the image's current version): keeps
  // the current ones, deletes the stale ones (except in the control zone)
  // and creates the missing ones, one operation at a time. A list that
  // fails or has a further page, a creation that fails, or ctx ending ends
  // the run with its error; a failed deletion is only logged. One run at a
  // time per client.
  absl::Status MakeBasepinDisks(const rt::Context& ctx);
  // Waits, polling every 2 seconds on the client's clock, until the zone
  // operation is done: OK, or its last error; "Failed to get op ..." when
  // it cannot be read; ctx's error when ctx ends first.
  absl::Status AwaitOp(const rt::Context& ctx, const platform::vmservice::Operation& op);

 private:
  rt::Clock& clock_;
  absl::Mutex mu_;
  std::shared_ptr<platform::vmservice::VMService> compute_ ABSL_GUARDED_BY(mu_);
};

// A Client with the environment's cloud credentials (their error is
// returned unchanged).
absl::StatusOr<std::unique_ptr<Client>> NewClient(const rt::Context& ctx, const buildenv::Environment& env);

}  // namespace buildzu

#endif  // ZU_INTERNAL_BUILDZU_BUILDZU_H_
