// detectorbake -zuroot=<dir> -rev=<llvm revision> [-zurev=<rev>]
// [-platforms=<list>]: the race-detector runtime objects rebuilt on leased
// machines (see detectorbake.h).
#include <atomic>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "cmd/detectorbake/detectorbake.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/signal.h"
#include "runtime/status.h"
#include "runtime/stdio.h"
#include "runtime/task.h"

// Checks the platform table and flags, resolves the Zu revision with git, then builds each enabled
// platform in its own task and records it in the README. The tasks share the options, one mutex
// and one error slot: the first failure fills the slot and cancels the context that the other
// builds run under. The exit status is settled after every task has ended.
int main(int argc, char** argv) {
  rt::InitProcess();
  // Before any thread starts: the interrupt is taken by the stop below.
  auto stop = rt::StopOnSignal();
  if (!stop.ok()) rt::log::Fatal(std::string(stop.status().message()));

  std::vector<detectorbake::Platform> table = detectorbake::Platforms();
  {
    std::set<std::string> seen;
    for (const auto& p : table) {
      // Names must be unique because the enabled set is looked up by name below.
      if (!seen.insert(p.Name()).second) rt::log::Fatalf("Duplicate platforms entry for %s.", p.Name());
    }
  }

  std::string zuroot, rev, zurev, platforms;
  rt::FlagSet flags("detectorbake");
  flags.String(&zuroot, "zuroot", "", "path to Zu repository to update (required)");
  flags.String(&rev, "rev", "",
               "llvm-project git revision from https://github.com/llvm/llvm-project (required)");
  flags.String(&zurev, "zurev", "HEAD", "Zu repository revision to use; HEAD is relative to --zuroot");
  flags.String(&platforms, "platforms", "all",
               "comma-separated platforms (such as \"linux/amd64\") to rebuild, or \"all\"");
  flags.Parse(argc, argv);
  // zurev defaults to HEAD, so it is empty only when the flag was given an empty value.
  if (rev.empty() || zuroot.empty() || zurev.empty()) {
    flags.PrintDefaults();
    return 1;
  }
  auto enabled = detectorbake::parsePlatformsFlag(platforms, table);
  if (!enabled.ok()) rt::log::Fatal(std::string(enabled.status().message()));

  std::vector<std::string> revParse = {"git", "rev-parse", zurev};
  rt::Command git(revParse);
  git.dir = zuroot;
  rt::StringWriter out;
  git.stdout_writer = &out;
  git.stderr_writer = rt::Stderr();
  auto st = git.Run();
  // Two failures are told apart: git could not be run, or it ran and exited with a non-zero
  // status.
  absl::Status gitErr = !st.ok() ? st.status() : st->Success() ? absl::OkStatus() : absl::UnknownError(st->String());
  if (!gitErr.ok()) rt::log::Fatalf("%s failed: %s", absl::StrJoin(revParse, " "), gitErr.message());
  // rev-parse ends its output with a newline, which must not get into the revision. live is set
  // when exactly one platform is enabled.
  detectorbake::Options o{.zuroot = zuroot, .rev = rev, .zuRev = std::string(absl::StripAsciiWhitespace(out.str())),
                          .live = enabled->size() == 1, .clock = nullptr};
  rt::log::Printf("using Zu revision: %s", o.zuRev);

  // The group's context ends at the interrupt or at the first failure.
  auto [ctx, cancel] = rt::WithCancel(stop->ctx());
  absl::Mutex mu;
  absl::Status first;
  rt::TaskGroup group;
  for (auto& p : table) {
    if (!enabled->count(p.Name())) continue;
    // pp is copied for each task, while o, mu and first are held by reference and so must outlive
    // the group's Wait.
    absl::Status s = group.Spawn([&, pp = &p, ctx = ctx, cancel = cancel] {
      absl::Status err = pp->Build(ctx, o);
      if (!err.ok()) {
        err = rt::Errorf("%s failed: %s", pp->Name(), err.message());
      } else {
        err = pp->UpdateReadme(o);
      }
      if (!err.ok()) {
        absl::MutexLock l(&mu);
        // Later errors are dropped, as they may merely follow from the cancellation.
        if (first.ok()) first = err;
        cancel();
      }
    });
    if (!s.ok()) {
      absl::MutexLock l(&mu);
      if (first.ok()) first = s;
      cancel();
    }
  }
  // After Wait no task can write first, so it is read without the lock.
  group.Wait();
  cancel();
  if (!first.ok()) rt::log::Fatal(std::string(first.message()));
  return 0;
}
