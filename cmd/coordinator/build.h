// One build's run: making and starting it, its steps in order (required
// commits, snapshot decision, cross-compiling make, main machine, the tree,
// make and tests, result), the make and snapshot steps, and the sharded
// test step over the main machine and its helpers.
//
//   auto bs = coordinator::newBuild(runner, br, &detail);   // nothing runs yet
//   if (bs.ok()) coordinator::startBuild(*bs);              // registered; runs in its own task
//
// The operations are free functions over the shared buildStatus record so
// that the record's own file stays the status pages' view of it; each build
// reaches its coordinator (the services, the cloud handles, the status
// table, the scheduler) through its BuildRunner.
#ifndef ZU_CMD_COORDINATOR_BUILD_H_
#define ZU_CMD_COORDINATOR_BUILD_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/coordinator/buildstate.h"
#include "cmd/coordinator/discovery.h"
#include "internal/buildzu/builderrev.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "types/records.h"

namespace taskling {
class Client;
}  // namespace taskling
namespace runtally {
struct TestStats;
}  // namespace runtally
namespace spanlog {
class Logger;
}  // namespace spanlog

namespace coordinator {

// commitDetail, what post-submit work discovery knows of a revision, is
// discovery's (discovery.h).

// "build was skipped due to missing deps"
absl::Status errSkipBuildDueToDeps();
bool isSkipBuildDueToDeps(const absl::Status& s);
// "tasklings went away": every test machine of a build was lost.
absl::Status errTasklingsGone();
bool isTasklingsGone(const absl::Status& s);

// BuildServices and BuildRunner, what a build reaches of its coordinator,
// are the build state's (buildstate.h).

// n random lower-case hex digits.
std::string randHex(int n);

// Makes the record of a build run by runner's coordinator (on clock, null:
// the runner's); starts nothing.
absl::StatusOr<std::shared_ptr<buildStatus>> newBuild(BuildRunner& runner, const buildzu::BuilderRev& rev,
                                                      const commitDetail* detail, rt::Clock* clock = nullptr);
// Registers the build in its coordinator's status table and runs it in a
// task of its own (then markDone, then finished when given).
void startBuild(std::shared_ptr<buildStatus> bs, std::function<void()> finished = nullptr);
// The whole run of the build (called by the task of startBuild; tests call
// it directly).
absl::Status runBuild(buildStatus& bs);
// The Build record of the build as it stands: its identity, its
// coordinator's process ID, the trybot marks, the container host
// ("podnix" for a container host type served by the VM pool), and once it
// has ended its end, outcome and log address.
types::BuildRecord buildRecord(const buildStatus& bs);

// Whether commit is an ancestor of the build's revision.
absl::StatusOr<bool> checkDep(buildStatus& bs, const rt::Context& ctx, const std::string& commit);
absl::StatusOr<std::shared_ptr<taskling::Client>> getTaskling(buildStatus& bs);
void reportErr(buildStatus& bs, const absl::Status& err);
std::string NameAndBranch(const buildStatus& bs);
absl::Status repeatedCommunicationError(const buildStatus& bs, const absl::Status& err);

// A public text object for a stored build log, named objName in the
// environment's log bucket: its writer and its address. The object exists
// once the writer's Close returns OK; a failure to open it is the error of
// every Write and of Close. In dev mode the writer is the process's
// standard error (Close does nothing) and the address
// "devmode://build-log/<objName>". Outside dev mode the object-store
// client must be set; without one the process stops.
std::pair<std::unique_ptr<rt::WriteCloser>, std::string> newBuildLogBlob(const BuildRunner& runner,
                                                                        const std::string& objName);
// The import path of a review-server project of the repository registry.
// Callers pass only projects that have one: an unknown project or one
// without an import path stops the process.
std::string importPathOfRepo(const std::string& project);

// Make and snapshots.
bool useSnapshot(buildStatus& bs);
void forceSnapshotUsage(buildStatus& bs);
// {remote error, error}: the toolchain failed / the step could not be done.
std::pair<absl::Status, absl::Status> runAllSharded(buildStatus& bs, taskling::Client& main);
std::pair<absl::Status, absl::Status> runAllLegacy(buildStatus& bs, taskling::Client& main);
absl::Status crossCompileMakeAndSnapshot(buildStatus& bs);
absl::Status doSnapshot(buildStatus& bs, taskling::Client& c);
absl::Status cleanForSnapshot(buildStatus& bs, taskling::Client& c);
absl::Status writeSnapshot(buildStatus& bs, taskling::Client& c);
absl::Status writeZuSourceTo(buildStatus& bs, taskling::Client& c);
absl::Status writeBootstrapToolchain(buildStatus& bs, taskling::Client& c);

// The sharded test step.
std::pair<absl::Status, absl::Status> distTestList(buildStatus& bs, taskling::Client& main,
                                                   std::vector<std::string>* names);
// Package tests ("zu_test:...") in groups of at most 10 s (a longer test
// stands alone), other packages first, then commands.
std::vector<std::vector<std::string>> partitionZuTests(const std::function<absl::Duration(const std::string&)>& dur,
                                                       const std::vector<std::string>& names);
// Splits a test's heading off its output: {banner, rest}.
std::pair<std::string, std::string> parseOutputAndBanner(const std::string& b);
// The output of a run of several tests, split at each line that begins
// with the banner prefix: (banner, rest) of each part by
// parseOutputAndBanner, after the bytes before the first such line (with
// an empty banner) when there are any.
std::vector<std::pair<std::string, std::string>> parseOutputAndBanners(const std::string& b);
// The per-builder test medians, kept in the runner's cache and reloaded
// (one reload at a time, the others wait for it) once older than an hour on
// clock; null when they cannot be loaded. Spans go to sl.
std::shared_ptr<const runtally::TestStats> getTestStats(BuildRunner& runner, spanlog::Logger& sl, rt::Clock& clock);
std::pair<absl::Status, absl::Status> runTests(buildStatus& bs, taskling::Client& main,
                                               std::shared_ptr<ClientQueue> helpers);

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_BUILD_H_
