/*
 * Lists benchmark binaries and attaches to each a closure that compiles it later. Package
 * discovery runs at once, through the toolchain on the given client's machine, while a build may
 * run on another client. Each closure therefore asks its own client for the work directory instead
 * of reusing the one found here. The order is fixed: the suite, then the benchmarks repository,
 * then the given packages.
 */
#include "internal/buildzu/benchmarks.h"

#include <memory>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "dashboard/builders.h"
#include "repos/repos.h"
#include "runtime/status.h"

namespace buildzu {

namespace {

constexpr char kSuiteBinary[] = "test/bench/zu1/zu1.test";
constexpr char kSuiteDir[] = "test/bench/zu1";

std::string benchProject() { return repos::Project(repos::Role::kBenchmarks); }

std::string benchImportPath() {
  const repos::Repo* r = repos::FindByGerritProject(benchProject());
  return r ? r->ImportPath : "";
}

using Result = std::pair<absl::Status, absl::Status>;

// Keeps the pair in the order remote error, then error. Build closures that fail before running a
// command put their status in the second place.
Result exec(const rt::Context& ctx, taskling::Client& tc, const std::string& cmd, std::vector<std::string> args,
            std::vector<std::string> env, rt::Writer* w, const std::string& dir = "") {
  taskling::ExecOpts o;
  o.Output = w;
  o.Args = std::move(args);
  o.ExtraEnv = std::move(env);
  o.Dir = dir;
  return tc.Exec(ctx, cmd, o);
}

}  // namespace

// An item without arguments, such as one from the benchmarks repository, gets a name that ends in
// a blank.
std::string BenchmarkItem::Name() const { return absl::StrCat(binary, " ", absl::StrJoin(args, " ")); }

absl::StatusOr<std::vector<BenchmarkItem>> EnumerateBenchmarks(ZuBuilder& zb, const rt::Context& ctx,
                                                               taskling::Client& tc, const std::string& benchRev,
                                                               const std::vector<std::string>& pkgs) {
  auto wd = tc.WorkDir(ctx);
  if (!wd.ok()) return rt::Prefix("buildBench, WorkDir", wd.status());
  auto conf = zb.Conf;
  spanlog::Logger* sl = zb.Logger;
  const std::string work = *wd;
  const std::string benchPath = benchImportPath();
  // The sources must be on the machine before the listing of main packages below can find them.
  if (!benchRev.empty()) {
    RT_RETURN_IF_ERROR(FetchSubrepo(ctx, *sl, tc, benchProject(), benchRev, benchPath));
  }
  std::vector<BenchmarkItem> items;
  // Shared by the three suite items, which all run the same binary. In a given toolchain directory
  // the first build compiles it, and later ones find it in the listing and return success without
  // running anything.
  auto suiteBuild = [ctx, conf, work](taskling::Client& c, const std::string& d, rt::Writer* w) -> Result {
    auto cwd = c.WorkDir(ctx);
    if (!cwd.ok()) return {absl::OkStatus(), cwd.status()};
    bool have = false;
    auto err = c.ListDir(ctx, d + "/" + kSuiteDir, {}, [&](const taskling::DirEntry& e) {
      std::string n = e.Name();
      if (n == "zu1.test" || n == "zu1.test.exe") have = true;
    });
    if (!err.ok()) return {absl::OkStatus(), err};
    if (have) return {};
    return exec(ctx, c, d + "/bin/zu", {"test", "-c"}, {"ZUROOT=" + conf->FilePathJoin({*cwd, d})}, w,
                d + "/" + kSuiteDir);
  };
  // Splits the suite by the first character after "Benchmark" into groups that don't overlap:
  // BenchmarkFmt falls to the first pattern, BenchmarkGzip to the last.
  for (const char* pat : {"^Benchmark[BF]", "^Benchmark[HR]", "^Benchmark[^BFHR]"}) {
    items.push_back({.binary = kSuiteBinary,
                     .args = {"-test.bench", pat, "-test.benchmem"},
                     .preamble = "pkg: test/bench/zu1\n",
                     .build = suiteBuild});
  }
  const std::string zuroot = conf->FilePathJoin({work, zb.Zuroot});
  const std::string zupath = conf->FilePathJoin({work, "zupath"});
  // Runs the toolchain's command and splits its output at white space. Packages for which the
  // template prints nothing leave at most blank lines, which SkipEmpty drops. It captures by
  // reference, so it must not outlive this call, unlike the build closures.
  auto list = [&](std::vector<std::string> args, std::vector<std::string> env, const rt::Context& lctx,
                  std::vector<std::string>* out) -> absl::Status {
    rt::StringWriter buf;
    auto [remote, err] = exec(lctx, tc, zb.Zuroot + "/bin/zu", std::move(args), std::move(env), &buf);
    if (!remote.ok()) return remote;
    if (!err.ok()) return err;
    for (auto f : absl::StrSplit(buf.str(), absl::ByAnyChar(" \t\r\n"), absl::SkipEmpty())) out->emplace_back(f);
    return absl::OkStatus();
  };
  if (!benchRev.empty()) {
    std::vector<std::string> mains;
    RT_RETURN_IF_ERROR(list({"list", "-f", "{{if eq .Name \"main\"}}{{.ImportPath}}{{end}}", benchPath + "/..."},
                            {"ZUROOT=" + zuroot, "ZUPATH=" + zupath}, ctx, &mains));
    for (const auto& pkg : mains) {
      // Takes the text after the last slash; without a slash, npos + 1 wraps to 0 and the whole
      // path is kept.
      std::string last = pkg.substr(pkg.find_last_of('/') + 1);
      BenchmarkItem it{.binary = "bench-" + last + ".exe"};
      std::string bin = it.binary;
      // The item outlives this loop, so values are copied in. The logger is held as a bare pointer
      // and must still exist when the build runs.
      it.build = [ctx, conf, sl, benchRev, benchPath, pkg, bin](taskling::Client& c, const std::string& d,
                                                                rt::Writer* w) -> Result {
        auto cwd = c.WorkDir(ctx);
        if (!cwd.ok()) return {absl::OkStatus(), cwd.status()};
        // The building machine may lack the repository even though it was fetched for the listing.
        // A failed directory listing is taken as absence and leads to a fetch.
        if (!c.ListDir(ctx, "zupath/src/" + benchPath, {}, [](const taskling::DirEntry&) {}).ok()) {
          if (auto s = FetchSubrepo(ctx, *sl, c, benchProject(), benchRev, benchPath); !s.ok()) {
            return {absl::OkStatus(), s};
          }
        }
        return exec(ctx, c, d + "/bin/zu", {"build", "-o", conf->FilePathJoin({*cwd, d, bin}), pkg},
                    {"ZUROOT=" + conf->FilePathJoin({*cwd, d}), "ZUPATH=" + conf->FilePathJoin({*cwd, "zupath"})},
                    w);
      };
      items.push_back(std::move(it));
    }
  }
  if (!pkgs.empty()) {
    std::vector<std::string> withTests;
    // Prints only packages that have test files of either kind, since the others give no test
    // binary to run.
    std::vector<std::string> args{"list", "-e", "-f", "{{if or (len .TestZuFiles) (len .XTestZuFiles)}}{{.ImportPath}}{{end}}"};
    args.insert(args.end(), pkgs.begin(), pkgs.end());
    RT_RETURN_IF_ERROR(list(args, {"ZUROOT=" + zuroot}, rt::Background(), &withTests));
    for (const auto& pkg : withTests) {
      if (pkg == "runtime") continue;
      // The whole path goes into the file name, so packages with the same last element stay apart:
      // "encoding/json" becomes "bench-encoding-json.exe". The pattern "^$" matches no test name,
      // which leaves only the benchmarks to run.
      BenchmarkItem it{.binary = "bench-" + absl::StrReplaceAll(pkg, {{"/", "-"}}) + ".exe",
                       .args = {"-test.bench", ".", "-test.benchmem", "-test.run", "^$", "-test.benchtime", "100ms"},
                       .dir = absl::StrJoin({zb.Zuroot, std::string("src"), pkg}, "/")};
      std::string bin = it.binary;
      it.build = [ctx, conf, pkg, bin](taskling::Client& c, const std::string& d, rt::Writer* w) -> Result {
        auto cwd = c.WorkDir(ctx);
        if (!cwd.ok()) return {absl::OkStatus(), cwd.status()};
        return exec(ctx, c, d + "/bin/zu", {"test", "-c", "-o", conf->FilePathJoin({*cwd, d, bin}), pkg},
                    {"ZUROOT=" + conf->FilePathJoin({*cwd, d})}, w);
      };
      items.push_back(std::move(it));
    }
  }
  return items;
}

}  // namespace buildzu
