// benchride runs the toolchain's benchmark suite for stored snapshots of
// several revisions on one machine, ten times over, into a results file.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "buildenv/buildenv.h"
#include "cmd/benchride/benchride.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "taskling/remote.h"

namespace {

// Adds no newline of its own. std::exit does not unwind main, so the destructors of main's locals
// do not run on this path.
[[noreturn]] void fail(const std::string& msg) {
  std::fputs(msg.c_str(), stderr);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  std::string machine, src;
  rt::FlagSet flags("benchride");
  taskling::RegisterFlags(&flags);  // -user, -staging, -localdev
  flags.String(&machine, "taskling", "", "name of taskling to use for benchmarks");
  flags.String(&src, "taskling_src", "", "name of builder to get binaries from (defaults to the same as taskling)");
  flags.SetUsage([&flags] {
    std::fputs("Usage of benchride: benchride [flags] <commits>\n\nFlags:\n", stderr);
    flags.PrintDefaults();
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  if (absl::Status s = flags.ParseArgs(args); !s.ok()) std::exit(1);
  if (machine.empty()) {
    flags.Usage();
    std::exit(1);
  }
  // With "-taskling linux-amd64" alone, the snapshots are linux-amd64's too. When the machine is
  // given as host:port, -taskling_src has to name the builder, or the address itself would be
  // looked up as one.
  if (src.empty()) src = machine;
  // Must follow ParseArgs, because the parsed flags choose the environment.
  buildenv::Environment* env = buildenv::FromFlags();

  std::vector<std::string> revs = flags.Args();
  if (revs.empty()) {
    auto found = benchride::findCommits(env->DashBase(), src);
    if (!found.ok()) fail("Failed finding commits to build: " + std::string(found.status().message()));
    revs = *found;
  }
  rt::log::Printf("Running bench on %s", rt::FormatList(revs));

  auto f = rt::File::OpenFile(benchride::LogName(src, machine, absl::Now()), O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!f.ok()) fail("Creating log failed: " + std::string(f.status().message()));
  // Keeps the first write failure, and later writes return it without touching the file again.
  absl::Status writeErr;
  rt::FuncWriter results([&](std::string_view d) {
    if (writeErr.ok()) writeErr = (*f)->Write(d);
    return writeErr;
  });
  absl::Status s = benchride::runBench(results, machine, src, revs, *env);
  // Checked before s, because runBench returns the same error when a write fails and it would
  // otherwise be reported as a failed benchmark.
  if (!writeErr.ok()) fail("Failed writing log: " + std::string(writeErr.message()));
  if (!s.ok()) fail("Failed running bench: " + std::string(s.message()));
  // Closing can still report a failed write, so success is claimed only after it.
  if (absl::Status c = (*f)->Close(); !c.ok()) fail("Failed writing log: " + std::string(c.message()));
  return 0;
}
