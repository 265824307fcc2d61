// benchride's steps: the revisions that passed on a builder (from the
// results dashboard's JSON view), the machine to use, and the benchmark run
// over stored toolchain snapshots on it.
#ifndef ZU_CMD_BENCHRIDE_BENCHRIDE_H_
#define ZU_CMD_BENCHRIDE_BENCHRIDE_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "buildenv/buildenv.h"
#include "runtime/io.h"
#include "taskling/client.h"

namespace benchride {

// The revisions of the main toolchain repository ("zu") whose result for
// builder is "ok", in the order of dashBase + "?mode=json". The body is
// decoded before the status is looked at, so a non-JSON answer fails with
// the decode error; then any status but 200 is "unexpected http status %v",
// and a builder the view does not list is "builder %q not found".
absl::StatusOr<std::vector<std::string>> findCommits(const std::string& dashBase, const std::string& builder);

// The machine named name: host:port (a name with ':') is an agent reached
// directly over plain HTTP; any other name is a builder type whose machine
// is leased from the coordinator.
absl::StatusOr<std::shared_ptr<taskling::Client>> namedClient(const std::string& name);

// Installs the snapshot of srcBuilder at each revision (env's snapshot
// URL) on the machine named machine, compiles the benchmark binary of each,
// then runs all of them ten times, appending one record per run to out
// (commit, iteration, UTC start, the output, a blank line). The machine is
// closed (halted, or its lease ended) on every way out. A failed write to
// out ends the run with that error.
absl::Status runBench(rt::Writer& out, const std::string& machine, const std::string& srcBuilder,
                      const std::vector<std::string>& revs, const buildenv::Environment& env);

// One results record.
std::string Record(const std::string& rev, int iteration, absl::Time end, const std::string& output);

// "benchride-<src>-<machine>-<YYYYMMDDhhmmss in local time>.log".
std::string LogName(const std::string& src, const std::string& machine, absl::Time start);

}  // namespace benchride

#endif  // ZU_CMD_BENCHRIDE_BENCHRIDE_H_
