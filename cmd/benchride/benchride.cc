/*
 * Runs a benchmark suite for several toolchain revisions on one machine and appends a record per
 * run to a writer. findCommits picks the revisions from the dashboard, and runBench ties the rest
 * together: namedClient gets the machine, then runOn installs and compiles the revisions and loops
 * over the compiled binaries. Compiling is finished for the whole list before the first benchmark
 * starts, so a revision that cannot be installed or built ends the job with no record written.
 * runBench closes the machine it took whatever runOn returned.
 */
#include "cmd/benchride/benchride.h"

#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "runtime/context.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "taskling/remote.h"
#include "types/status.h"

namespace benchride {

absl::StatusOr<std::vector<std::string>> findCommits(const std::string& dashBase, const std::string& builder) {
  rt::http::Client c;
  RT_ASSIGN_OR_RETURN(auto res, c.Do(rt::http::NewRequest(rt::Background(), "GET", dashBase + "?mode=json")));
  RT_ASSIGN_OR_RETURN(std::string body, res->ReadBody());
  types::BuildStatus bs;
  RT_RETURN_IF_ERROR(rt::json::Unmarshal(body, &bs));
  if (res->status_code != 200) return absl::UnavailableError("unexpected http status " + res->status);
  size_t col = 0;
  // The position of builder in Builders is also the index of its result in each revision's
  // Results, so col is reused below; a col equal to the size means the name was not found.
  for (; col < bs.Builders.size() && bs.Builders[col] != builder; ++col) {
  }
  if (col == bs.Builders.size()) {
    return absl::NotFoundError(absl::StrFormat("builder %s not found", rt::Quote(builder)));
  }
  std::vector<std::string> revs;
  for (const auto& r : bs.Revisions) {
    // A row may hold fewer results than there are builders: with col 1, a row with one result is
    // skipped here, which keeps the index below in range.
    if (r.Repo != "zu" || r.Results.size() <= col) continue;
    if (r.Results[col] == "ok") revs.push_back(r.Revision);
  }
  return revs;
}

absl::StatusOr<std::shared_ptr<taskling::Client>> namedClient(const std::string& name) {
  if (absl::StrContains(name, ":")) return taskling::NewClient(name, taskling::NoKeyPair());
  // A builder type: a machine leased from the coordinator the flags name.
  RT_ASSIGN_OR_RETURN(taskling::CoordinatorClient cc, taskling::NewCoordinatorClientFromFlags());
  return cc.CreateTasklingWithStatus(name, nullptr);
}

std::string Record(const std::string& rev, int iteration, absl::Time end, const std::string& output) {
  return absl::StrCat("commit: ", rev, "\niteration: ", iteration, "\nstart: ",
                      absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", end, absl::UTCTimeZone()), "\n", output, "\n");
}

std::string LogName(const std::string& src, const std::string& machine, absl::Time start) {
  return absl::StrCat("benchride-", src, "-", machine, "-",
                      absl::FormatTime("%Y%m%d%H%M%S", start, absl::LocalTimeZone()), ".log");
}

namespace {

// The error of one command with its output logged: the command's own
// failure after what (as "<what>: <error>"), else a failed request.
absl::Status execResult(const absl::Status& remote, const absl::Status& err, const rt::StringWriter& output,
                        const std::string& what) {
  // remote is the command's own failure and err a failed request to the machine. When both are
  // set, remote is the one logged and returned.
  if (remote.ok() && err.ok()) return absl::OkStatus();
  if (!remote.ok()) {
    rt::log::Printf("%s: %s", what, remote.message());
  } else {
    rt::log::Printf("Exec error: %s", err.message());
  }
  rt::log::Printf("output: %s", output.str());
  return remote.ok() ? err : remote;
}

// The run on one machine; the caller closes it.
absl::Status runOn(taskling::Client& bc, rt::Writer& out, const std::string& srcBuilder,
                   const std::vector<std::string>& revs, const buildenv::Environment& env) {
  rt::Context ctx = rt::Background();
  auto wd = bc.WorkDir(ctx);
  if (!wd.ok()) {
    rt::log::Printf("Getting WorkDir: %s", wd.status().message());
    return wd.status();
  }
  for (const auto& rev : revs) {
    rt::log::Printf("Installing prebuilt rev %s", rev);
    const std::string dir = "zu-" + rev;
    if (auto s = bc.PutTarFromURL(ctx, env.SnapshotURL(srcBuilder, rev), dir); !s.ok()) {
      rt::log::Printf("failed to extract snapshot for %s: %s", rev, s.message());
      return s;
    }
    rt::log::Printf("Building bench binary for rev %s", rev);
    rt::StringWriter output;
    taskling::ExecOpts o;
    o.Output = &output;
    o.Args = {"test", "-c"};
    o.Dir = dir + "/test/bench/zu1";
    // The path must be absolute because the command runs in a directory below the tree: work
    // directory /w and revision abc give ZUROOT=/w/zu-abc.
    o.ExtraEnv = {"ZUROOT=" + *wd + "/" + dir};
    auto [remote, err] = bc.Exec(ctx, dir + "/bin/zu", o);
    RT_RETURN_IF_ERROR(execResult(remote, err, output, "failed to compile bench for " + rev));
  }
  // Iterations are the outer loop, so revisions A and B run as A0 B0 A1 B1. A slow drift in the
  // machine's speed then touches both instead of only the later one. With no revisions the loop
  // just logs its ten starts.
  for (int i = 0; i < 10; i++) {
    rt::log::Printf("Starting bench run %d", i);
    for (const auto& rev : revs) {
      // A fresh buffer for each run keeps a record down to the output of its own command.
      rt::StringWriter output;
      taskling::ExecOpts o;
      o.Output = &output;
      o.Args = {"-test.bench", ".", "-test.benchmem"};
      // This is the binary that "test -c" left in the revision's benchmark directory during the
      // compile loop.
      auto [remote, err] = bc.Exec(ctx, "zu-" + rev + "/test/bench/zu1/zu1.test", o);
      RT_RETURN_IF_ERROR(execResult(remote, err, output, absl::StrCat("failed to run ", i, "-", rev)));
      rt::log::Printf("%d-%s: %s", i, rev, output.str());
      RT_RETURN_IF_ERROR(out.Write(Record(rev, i, absl::Now(), output.str())));
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status runBench(rt::Writer& out, const std::string& machine, const std::string& srcBuilder,
                      const std::vector<std::string>& revs, const buildenv::Environment& env) {
  RT_ASSIGN_OR_RETURN(std::shared_ptr<taskling::Client> bc, namedClient(machine));
  rt::log::Printf("Using taskling %s", bc->RemoteName());
  // The status is held in s rather than returned at once, so that Close comes between the run and
  // the return.
  absl::Status s = runOn(*bc, out, srcBuilder, revs, env);
  // Whoever took the machine lets it go, also after a failure.
  bc->Close().IgnoreError();
  return s;
}

}  // namespace benchride
