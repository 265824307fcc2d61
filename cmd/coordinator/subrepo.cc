/*
 * Tests a sub-repository on a remote build machine. runSubrepoTests fetches it at the wanted
 * revision and asks the machine's zu tool, through zuMod, whether it is a module. If so, each
 * directory with a zu.mod that passes the filters gets its own test run; if not, the dependencies
 * are fetched at their heads and the listed packages are tested in one run. Functions returning
 * two statuses give the remote command's own failure first and a failure to carry out the work
 * second. The first means something only when the second is OK.
 */
#include "cmd/coordinator/subrepo.h"

#include <cstdlib>
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "buildenv/buildenv.h"
#include "cmd/coordinator/build.h"
#include "dashboard/builders.h"
#include "internal/buildzu/buildzu.h"
#include "internal/coordinator/pool/pool.h"
#include "repos/repos.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "taskling/client.h"

namespace coordinator {

namespace {

// Runs of blanks and line ends count as one separator, so empty output gives an empty list and no
// word is empty.
std::vector<std::string> words(const std::string& s) {
  return absl::StrSplit(s, absl::ByAnyChar(" \t\r\n"), absl::SkipEmpty());
}

// The import path of a repository named in a command's output; "" when
// the registry has none (the caller's error, not a broken invariant).
std::string importPathOf(const std::string& name) {
  const repos::Repo* r = repos::FindByGerritProject(name);
  return r ? r->ImportPath : "";
}

// Runs zu/bin/zu on the machine in dir with the builder's environment and
// the two roots, its output into *out.
std::pair<absl::Status, absl::Status> zuCmd(buildStatus& bs, taskling::Client& c, const std::string& dir,
                                            std::vector<std::string> args, std::vector<std::string> extraEnv,
                                            rt::Writer* out) {
  taskling::ExecOpts o;
  o.Output = out;
  o.Dir = dir;
  o.Args = std::move(args);
  o.ExtraEnv = bs.conf->Env();
  o.ExtraEnv.insert(o.ExtraEnv.end(), extraEnv.begin(), extraEnv.end());
  // The zu tree on the machine comes before the machine's own $PATH, so a zu started by name from
  // within the command is the one from that tree.
  o.Path = std::vector<std::string>{"$WORKDIR/zu/bin", "$PATH"};
  return c.Exec(bs.ctx, "zu/bin/zu", o);
}
}  // namespace

// No errors give OK, and a single one is returned unchanged with its code. Several become one
// Unknown error with the texts joined, as in "a; b", so their codes are lost.
absl::Status multiError(const std::vector<absl::Status>& errs) {
  if (errs.empty()) return absl::OkStatus();
  if (errs.size() == 1) return errs[0];
  std::vector<std::string> t;
  for (const auto& e : errs) t.push_back(rt::ErrorText(e));
  return absl::UnknownError(absl::StrJoin(t, "; "));
}

// Gives the head revision the corpus reports for name. The code tells the failures apart:
// FailedPrecondition when no lookup is wired in, Unavailable when the lookup fails, NotFound when
// it knows no head. A successful result is therefore never empty.
absl::StatusOr<std::string> getRepoHead(const buildStatus& bs, const std::string& name) {
  const auto* repoHead = bs.runner ? &bs.runner->services.repoHead : nullptr;
  if (repoHead == nullptr || !*repoHead) {
    return absl::FailedPreconditionError(absl::StrFormat("looking up ref for %s: no corpus client", rt::Quote(name)));
  }
  auto h = (*repoHead)(name);
  if (!h.ok()) return absl::UnavailableError(absl::StrFormat("looking up ref for %s: %s", rt::Quote(name), rt::ErrorText(h.status())));
  if (h->empty()) return absl::NotFoundError(absl::StrFormat("no master ref found for %s", rt::Quote(name)));
  return h;
}

// True when one path element starts with "." or "_" or is exactly "testdata": "a/_old/b" and
// "a/testdata/b" match, "a/testdata2/b" does not. The whole path is checked, so a directory below
// an ignored one is ignored too.
bool ignoredByZuTool(const std::string& p) {
  for (auto el : absl::StrSplit(p, '/')) {
    if (absl::StartsWith(el, ".") || absl::StartsWith(el, "_") || el == "testdata") return true;
  }
  return false;
}

// The slashes make "vendor" match as a full element: "a/vendor/b" does, "a/myvendor/b" does not. A
// path that merely ends in "/vendor" does not count either.
bool isVendored(const std::string& p) { return absl::StartsWith(p, "vendor/") || absl::StrContains(p, "/vendor/"); }

// Outside production the coordinator's own ZUPROXY setting is passed on. A missing runner, shared
// state or environment counts as not production, so past the check sh is known to be non-null.
std::string moduleProxy(const buildStatus& bs) {
  const pool::SharedState* sh = bs.runner ? bs.runner->shared : nullptr;
  const auto* env = sh ? sh->buildEnv : nullptr;
  if (env == nullptr || !env->IsProd) {
    return rt::Getenv("ZUPROXY");
  }
  return "http://" + sh->qkeNodeIP + ":30157";
}

// Runs "zu env -json ZUMOD" in the repository's directory, which must have been fetched already.
// An empty result is not an error: it means no module, and runSubrepoTests chooses its mode by it.
absl::StatusOr<std::string> zuMod(buildStatus& bs, taskling::Client& c, const std::string& importPath,
                                  const std::string& zuroot, const std::string& zupath) {
  rt::StringWriter out;
  std::vector<std::string> env{"ZUROOT=" + zuroot, "ZUPATH=" + zupath};
  // These settings influence the tool's choice of mode. The test runs get the same ones, so the
  // answer found here holds for them too.
  for (auto& e : bs.conf->ModulesEnv(bs.SubName)) env.push_back(e);
  auto [remote, err] = zuCmd(bs, c, "zupath/src/" + importPath, {"env", "-json", "ZUMOD"}, env, &out);
  if (!err.ok()) return rt::Prefix("exec zu env on taskling", err);
  // Unlike in the functions with two statuses, a failed command is an ordinary error here, with
  // its output in the text.
  if (!remote.ok()) {
    return absl::UnknownError(absl::StrFormat("zu env error: %s\noutput:\n%s", rt::ErrorText(remote), out.str()));
  }
  auto doc = rt::json::Parse(out.str());
  if (!doc.ok()) return doc.status();
  if (!doc->is_object()) return absl::InvalidArgumentError("zu env: output is not a JSON object");
  for (const auto& [k, v] : doc->items()) {
    if (absl::EqualsIgnoreCase(k, "ZUMOD")) return v.is_string() ? v.str() : std::string();
  }
  return std::string();
}

// Works through a list that grows while it is read: each repository's packages are listed, and the
// sub-repositories they depend on are appended. It ends when no unfetched name is left, so cycles
// do no harm.
std::pair<absl::Status, absl::Status> fetchDependenciesToZUPATHWorkspace(buildStatus& bs, taskling::Client& c,
                                                                         const std::string& zuroot,
                                                                         const std::string& zupath) {
  const std::string prefix = repos::SubRepoImportPrefix();
  std::set<std::string> fetched;
  std::vector<std::string> toFetch{bs.SubName};
  for (size_t i = 0; i < toFetch.size(); ++i) {
    // A copy, since the push_back below may move the vector's elements.
    const std::string name = toFetch[i];
    // A name can be queued more than once before its turn comes, for example when two packages of
    // one repository are both dependencies.
    if (fetched.count(name)) continue;
    std::string ip = importPathOf(name);
    if (ip.empty()) {
      return {absl::OkStatus(), absl::NotFoundError(absl::StrFormat("unknown sub-repository %s", rt::Quote(name)))};
    }
    auto head = getRepoHead(bs, name);
    if (!head.ok()) return {absl::OkStatus(), head.status()};
    fetched.insert(name);
    // Entry 0 is the repository under test, which the caller has already fetched at bs.SubRev.
    // Fetching its head here would replace the revision being tested.
    if (i > 0) {
      std::string rev = head->empty() ? "master" : *head;
      if (auto s = buildzu::FetchSubrepo(bs.ctx, bs, c, name, rev, ip); !s.ok()) return {absl::OkStatus(), s};
    }
    rt::StringWriter out;
    auto [remote, err] = zuCmd(bs, c, "zupath/src/" + ip,
                               {"list", "-f", "{{range .Deps}}{{printf \"%v\\n\" .}}{{end}}", ip + "/..."},
                               {"ZUROOT=" + zuroot, "ZUPATH=" + zupath}, &out);
    if (!err.ok()) return {absl::OkStatus(), rt::Prefix("exec zu list on taskling", err)};
    if (!remote.ok()) {
      bs.Write(absl::StrFormat("zu list error: %s\noutput:\n%s", rt::ErrorText(remote), out.str())).IgnoreError();
      return {remote, absl::OkStatus()};
    }
    for (const auto& pkg : words(out.str())) {
      if (!absl::StartsWith(pkg, prefix)) continue;
      // The repository's own packages are no dependencies. The added "/" keeps a repository whose
      // name merely begins the same from being skipped.
      if (pkg == ip || absl::StartsWith(pkg, ip + "/")) continue;
      std::string rest = pkg.substr(prefix.size());
      // The first element after the prefix names the repository: "text/unicode/norm" gives "text".
      // Without a slash, find returns npos and the whole rest is taken.
      std::string dep = rest.substr(0, rest.find('/'));
      if (!fetched.count(dep)) toFetch.push_back(dep);
    }
  }
  return {};
}

std::pair<absl::Status, absl::Status> runSubrepoTests(buildStatus& bs, taskling::Client& c) {
  bs.LogEventTime("fetching_subrepo", bs.SubName);
  auto wd = c.WorkDir(bs.ctx);
  if (!wd.ok()) {
    return {absl::OkStatus(), absl::UnavailableError(absl::StrFormat("error discovering workdir for helper %s: %s",
                                                                     c.IPPort(), rt::ErrorText(wd.status())))};
  }
  // The roots are absolute because they go into environment variables, while the Dir values below
  // stay relative to the work directory.
  const std::string zuroot = bs.conf->FilePathJoin({*wd, "zu"});
  const std::string zupath = bs.conf->FilePathJoin({*wd, "zupath"});
  const std::string ip = importPathOfRepo(bs.SubName);
  if (auto s = buildzu::FetchSubrepo(bs.ctx, bs, c, bs.SubName, bs.SubRev, ip); !s.ok()) return {absl::OkStatus(), s};
  auto mod = zuMod(bs, c, ip, zuroot, zupath);
  if (!mod.ok()) return {absl::OkStatus(), rt::Prefix("failed to determine zu env ZUMOD value", mod.status())};
  // Entry 0 is the repository's root in both modes; the ZUPATH branch replaces its patterns.
  std::vector<zuTestRun> runs{{"zupath/src/" + ip, {ip + "/..."}}};
  if (!mod->empty()) {
    bs.Write(absl::StrFormat("testing in module mode; ZUMOD=%s\n\n", *mod)).IgnoreError();
    auto sp = bs.CreateSpan("listing_subrepo_modules", bs.SubName);
    taskling::ListDirOpts lo;
    lo.Recursive = true;
    auto err = c.ListDir(bs.ctx, "zupath/src/" + ip, lo, [&](const taskling::DirEntry& e) {
      std::string n = e.Name();
      if (n.empty() || absl::EndsWith(n, "/")) return;
      auto slash = n.find_last_of('/');
      std::string base = slash == std::string::npos ? n : n.substr(slash + 1);
      if (base != "zu.mod") return;
      // For "cmd/foo/zu.mod" d is ip + "/cmd/foo". The zu.mod at the top gives ip itself, which is
      // skipped next because entry 0 covers it.
      std::string d = slash == std::string::npos ? ip : ip + "/" + n.substr(0, slash);
      if (d == ip || ignoredByZuTool(d) || isVendored(d)) return;
      runs.push_back({"zupath/src/" + d, {d + "/..."}});
    });
    sp->Done(err).IgnoreError();
    if (!err.ok()) return {absl::OkStatus(), err};
  } else {
    bs.Write("testing in ZUPATH mode\n\n").IgnoreError();
    auto [fremote, ferr] = fetchDependenciesToZUPATHWorkspace(bs, c, zuroot, zupath);
    if (!ferr.ok() || !fremote.ok()) return {fremote, ferr};
    auto sp = bs.CreateSpan("listing_subrepo_packages", bs.SubName);
    rt::StringWriter out;
    auto [remote, err] =
        zuCmd(bs, c, "zupath/src/" + ip, {"list", ip + "/..."}, {"ZUROOT=" + zuroot, "ZUPATH=" + zupath}, &out);
    sp->Done(!err.ok() ? err : remote).IgnoreError();
    if (!err.ok()) return {absl::OkStatus(), rt::Prefix("exec zu list on taskling", err)};
    if (!remote.ok()) {
      bs.Write(absl::StrFormat("zu list error: %s\noutput:\n%s", rt::ErrorText(remote), out.str())).IgnoreError();
      return {remote, absl::OkStatus()};
    }
    const std::string prefix = repos::SubRepoImportPrefix();
    // The "/..." pattern gives way to an explicit package list, since that is what lets single
    // packages be left out.
    runs[0].Patterns.clear();
    for (const auto& p : words(out.str())) {
      if (p == prefix + "tools/tessel" || absl::StartsWith(p, prefix + "tools/tessel/") ||
          p == prefix + "net/http2/h2demo") {
        continue;
      }
      runs[0].Patterns.push_back(p);
    }
  }
  auto sp = bs.CreateSpan("running_subrepo_tests", bs.SubName);
  std::vector<std::string> env{"ZUROOT=" + zuroot, "ZUPATH=" + zupath, "ZUPROXY=" + moduleProxy(bs)};
  for (auto& e : bs.conf->ModulesEnv(bs.SubName)) env.push_back(e);
  std::vector<absl::Status> failures;
  for (const auto& run : runs) {
    std::vector<std::string> args{"test"};
    // Only the end of the builder's name counts: "linux-amd64-race" runs with -short and -race,
    // "linux-amd64-longtest" with neither.
    if (!absl::EndsWith(bs.Name, "-longtest")) args.push_back("-short");
    if (absl::EndsWith(bs.Name, "-race")) args.push_back("-race");
    args.insert(args.end(), run.Patterns.begin(), run.Patterns.end());
    taskling::ExecOpts o;
    o.Output = &bs;
    o.Dir = run.Dir;
    o.Args = args;
    o.ExtraEnv = bs.conf->Env();
    o.ExtraEnv.insert(o.ExtraEnv.end(), env.begin(), env.end());
    o.Path = std::vector<std::string>{"$WORKDIR/zu/bin", "$PATH"};
    o.Debug = true;
    auto [remote, err] = c.Exec(bs.ctx, "zu/bin/zu", o);
    // Failing to run the command ends everything at once and drops the failures collected so far.
    // A failing test, by contrast, is only recorded, so the remaining modules are still tested.
    if (!err.ok()) {
      sp->Done(err).IgnoreError();
      return {absl::OkStatus(), err};
    }
    if (!remote.ok()) failures.push_back(remote);
  }
  // The span records that the runs were carried out, so it ends OK even when tests failed; their
  // failures go into the first status.
  sp->Done(absl::OkStatus()).IgnoreError();
  return {multiError(failures), absl::OkStatus()};
}

}  // namespace coordinator
