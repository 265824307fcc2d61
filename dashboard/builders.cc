/*
 * Answers questions about one builder row: which scripts and environment it uses, which
 * repositories, branches and tests it takes, and how long tests may run. Much of this is derived
 * from the parts of the row's Name, so renaming a builder can change its behaviour. Host facts
 * come from the global host table through HostConfig, unless a test host is set. Post-submit and
 * trybot questions both end in buildsRepoAtAll, which applies the general limits before the row's
 * own rule. AddBuilder validates a row and stores it, working only on the tables it is given.
 */
#include "dashboard/builders.h"

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "dashboard/policies.h"
#include "dashboard/roles.h"
#include "dashboard/site.h"
#include "dashboard/tables.h"
#include "runtime/format.h"
#include "runtime/log.h"

namespace dashboard {
namespace {

bool hasPrefix(const std::string& s, const char* p) { return absl::StartsWith(s, p); }
bool hasSuffix(const std::string& s, const char* p) { return absl::EndsWith(s, p); }

// Being on this list has two effects: the make and run steps may be split, and repositories other
// than the toolchain may be built. src/buildall.bash and src/iostest.bash are not on it.
bool isStandardAllScript(const std::string& script) {
  for (const char* s : {"src/all.bash", "src/all.bat", "src/all.rc", "src/race.bash",
                        "src/race.bat", "src/sealboxtest.bash"}) {
    if (script == s) return true;
  }
  return false;
}

bool isIOSScriptBuilder(const std::string& name) {
  return hasPrefix(name, "darwin-arm") && !absl::StrContains(name, "corellium");
}

// Reads a decimal integer with an optional sign; false on anything else or
// on overflow.
bool parseInt(const std::string& s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // Rejects an empty string and a lone sign. The output is written only on success.
  if (i == s.size()) return false;
  int64_t n = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    // Checks before multiplying, so n never overflows. With n = 922337203685477580 a last digit of
    // 7 still fits and 8 is refused. The limit is the same for negative numbers, so the smallest
    // int64 value is refused too.
    if (n > (INT64_MAX - (c - '0')) / 10) return false;
    n = n * 10 + (c - '0');
  }
  *out = neg ? -n : n;
  return true;
}

}  // namespace

// "linux-amd64-race" gives "linux"; a name without a dash is returned whole.
std::string BuildConfig::ZUOS() const { return Name.substr(0, Name.find('-')); }

// Takes the second dash-separated part, "amd64" for "linux-amd64-race". Without a dash the whole
// name is returned.
std::string BuildConfig::ZUARCH() const {
  auto dash = Name.find('-');
  if (dash == std::string::npos) return Name;
  std::string rest = Name.substr(dash + 1);
  return rest.substr(0, rest.find('-'));
}

// A test host wins over the table. An unknown host type is fatal here because AddBuilder has
// already refused rows without a valid one.
const dashboard::HostConfig& BuildConfig::HostConfig() const {
  if (testHostConf != nullptr) return *testHostConf;
  const HostMap& hosts = Hosts();
  auto it = hosts.find(HostType);
  if (it == hosts.end() || it->second == nullptr) {
    rt::log::Fatal(absl::StrFormat("missing taskling config for taskling %s", rt::Quote(Name)));
  }
  return *it->second;
}

bool BuildConfig::IsReverse() const { return HostConfig().IsReverse; }
bool BuildConfig::IsContainer() const { return HostConfig().IsContainer(); }
bool BuildConfig::IsVM() const { return HostConfig().IsVM(); }
bool BuildConfig::IsRace() const { return hasSuffix(Name, "-race"); }
bool BuildConfig::IsLongTest() const { return hasSuffix(Name, "-longtest"); }
bool BuildConfig::OutboundNetworkAllowed() const { return IsLongTest(); }

std::string BuildConfig::FilePathJoin(const std::vector<std::string>& elems) const {
  return absl::StrJoin(elems, ZUOS() == "windows" ? "\\" : "/");
}

// Host entries come before the row's own, and duplicates are kept. timeoutScale likewise lets the
// row win, by searching its entries first.
std::vector<std::string> BuildConfig::Env() const {
  const dashboard::HostConfig& h = HostConfig();
  std::vector<std::string> out;
  out.reserve(3 + h.env.size() + env.size());
  out.push_back("ZU_BUILDER_NAME=" + Name);
  if (FlakyNet) out.push_back("ZU_BUILDER_FLAKY_NET=1");
  if (IsLongTest()) out.push_back("ZU_TEST_SHORT=0");
  out.insert(out.end(), h.env.begin(), h.env.end());
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

// At most one ZUPROXY entry is added, since the first two conditions need opposite answers about
// the repository. A non-reverse builder gets none for a subrepository.
std::vector<std::string> BuildConfig::ModulesEnv(const std::string& repo) const {
  const RepoRoles& r = Roles();
  std::vector<std::string> out;
  if (IsReverse() && repo != r.zu) out.push_back("ZUPROXY=" + ModuleProxyURL());
  if (repo == r.zu && !OutboundNetworkAllowed()) out.push_back("ZUPROXY=off");
  if (repo == r.perf || repo == r.yard || repo == r.oauth2 || repo == r.website) {
    out.push_back("ZU111MODULE=on");
  }
  return out;
}

std::string BuildConfig::AllScript() const {
  if (Name.empty()) rt::log::Fatal("bogus BuildConfig");
  // Race has to be tested before the system prefixes, or "windows-amd64-race" would get
  // src/all.bat.
  if (hasSuffix(Name, "-race")) {
    return hasPrefix(Name, "windows-") ? "src/race.bat" : "src/race.bash";
  }
  if (hasPrefix(Name, "windows-")) return "src/all.bat";
  if (hasPrefix(Name, "plan9-")) return "src/all.rc";
  if (hasPrefix(Name, "sealbox-")) return "src/sealboxtest.bash";
  if (isIOSScriptBuilder(Name)) return "src/iostest.bash";
  if (hasPrefix(Name, "misc-compile")) return "src/buildall.bash";
  return "src/all.bash";
}

std::vector<std::string> BuildConfig::AllScriptArgs() const {
  if (isIOSScriptBuilder(Name)) return {"-restart"};
  return allScriptArgs;
}

std::string BuildConfig::MakeScript() const {
  if (hasPrefix(Name, "windows-")) return "src/make.bat";
  if (hasPrefix(Name, "plan9-")) return "src/make.rc";
  if (hasPrefix(Name, "sealbox-")) return "src/sealboxmake.bash";
  return "src/make.bash";
}

std::vector<std::string> BuildConfig::MakeScriptArgs() const { return AllScriptArgs(); }

bool BuildConfig::SplitMakeRun() const { return isStandardAllScript(AllScript()); }

std::string BuildConfig::ZurootFinal() const {
  return hasPrefix(Name, "windows-") ? "c:\\zu" : "/usr/local/zu";
}

// A list set in the row wins even if it is empty; only an unset one falls back to the "-race"
// suffix.
std::vector<std::string> BuildConfig::ZuInstallRacePackages() const {
  if (InstallRacePackages.has_value()) return *InstallRacePackages;
  if (IsRace()) return {"std"};
  return {};
}

bool BuildConfig::BuildsRepoPostSubmit(const std::string& repo, const std::string& branch,
                                       const std::string& zuBranch) const {
  if (tryOnly) return false;
  return buildsRepoAtAll(repo, branch, zuBranch);
}

// Needs the trybot rule and the build rule to agree. A row without a trybot rule never takes
// trybot work.
bool BuildConfig::BuildsRepoTryBot(const std::string& repo, const std::string& branch,
                                   const std::string& zuBranch) const {
  if (!tryBot || !tryBot(repo, branch, zuBranch)) return false;
  return buildsRepoAtAll(repo, branch, zuBranch);
}

// The general limits can only refuse; a pair that passes them is decided by the row's rule or the
// default policy. zuBranch is taken by value because it may be filled in below.
bool BuildConfig::buildsRepoAtAll(const std::string& repo, const std::string& branch,
                                  std::string zuBranch) const {
  const RepoRoles& r = Roles();
  // The arguments come from the results grid and from review-server changes
  // as well as from our own callers, so a missing one is refused, not fatal:
  // one bad remote row must not stop the coordinator.
  if (zuBranch.empty()) {
    if (repo != r.zu) {
      rt::log::Printf("dashboard: builder %s: missing zuBranch (repo %s, branch %s)", Name,
                      rt::Quote(repo), rt::Quote(branch));
      return false;
    }
    // For the toolchain repository both branches are the same thing, so branch stands in. If that
    // is empty too, the next check refuses it.
    zuBranch = branch;
  }
  if (branch.empty()) {
    rt::log::Printf("dashboard: builder %s: missing branch (repo %s)", Name, rt::Quote(repo));
    return false;
  }
  if (repo.empty()) {
    rt::log::Printf("dashboard: builder %s: missing repo (branch %s)", Name, rt::Quote(branch));
    return false;
  }
  // Either side can refuse: branch master with a 1.10 toolchain release branch fails the floor of
  // 1.11. The cast only gives both pointers the same type, which the braced list needs.
  for (const std::string* b : {&branch, const_cast<const std::string*>(&zuBranch)}) {
    int64_t major, minor;
    if (!parseReleaseBranch(*b, &major, &minor)) continue;
    if (major != 1 || minor < 11) return false;
    if (types::MajorMinor{1, minor}.Less(MinimumZuVersion)) return false;
    if (repo == r.exp) return false;
  }
  // The trailing dot in the prefix keeps a name such as "dev.kestrelx" from counting as one of
  // these branches.
  if (repo == r.zu && (branch == "dev.kestrel" || hasPrefix(branch, "dev.kestrel."))) {
    if (Name != "linux-amd64" && Name != "windows-386-2008") return false;
  }
  if (repo != r.zu && !isStandardAllScript(AllScript())) return false;
  // The row's rule replaces the default policy; a rule that wants both must call the default
  // itself.
  if (buildsRepo) return buildsRepo(repo, branch, zuBranch);
  return defaultBuildsRepoPolicy(repo, branch, zuBranch);
}

bool BuildConfig::ShouldRunDistTest(const std::string& distTest, bool isNormalTry) const {
  bool run = true;
  if (isNormalTry && distTest == "api" && Name != "linux-amd64") run = false;
  // The adjuster gets the "api" decision as run and has the last word, so it may also turn a test
  // back on.
  if (distTestAdjust) return distTestAdjust(run, distTest, isNormalTry);
  return run;
}

bool BuildConfig::ShouldTestPackageInZUPATHMode(const std::string& importPath) const {
  const std::string& prefix = Roles().subrepoPrefix;
  const std::string tessel = prefix + "tools/tessel";
  // The added slash limits the match to the package and those below it, so "tools/tesselfoo" is
  // not caught.
  if (importPath == tessel || absl::StartsWith(importPath, tessel + "/")) return false;
  if (importPath == prefix + "net/http2/h2demo") return false;
  return true;
}

// Zero means no separate trybot count: a row with only numTestHelpers = 1 gives 1 for both kinds
// of run.
int BuildConfig::NumTestHelpers(bool isTry) const {
  if (isTry && numTryTestHelpers != 0) return numTryTestHelpers;
  return numTestHelpers;
}

// The first usable value wins, row before host. A value that is malformed, zero, negative or too
// large for an int is passed over and the search goes on; with none left the scale is 1.
int BuildConfig::timeoutScale() const {
  const std::string key = "ZU_TEST_TIMEOUT_SCALE=";
  for (const std::vector<std::string>* list : {&env, &HostConfig().env}) {
    for (const std::string& e : *list) {
      if (!absl::StartsWith(e, key)) continue;
      int64_t n;
      if (parseInt(e.substr(key.size()), &n) && n > 0 && n <= INT32_MAX) {
        return static_cast<int>(n);
      }
    }
  }
  return 1;
}

absl::Duration BuildConfig::DistTestsExecTimeout(const std::vector<std::string>&) const {
  return absl::Minutes(20) * timeoutScale();
}

std::string BuildConfig::ShortOwner() const {
  const std::string& owner = HostConfig().Owner;
  if (owner.empty()) return "zu-dev";
  const std::string suffix = "@" + MailDomain();
  if (absl::EndsWith(owner, suffix)) return owner.substr(0, owner.size() - suffix.size());
  return owner;
}

std::string BuildConfig::OwnerGithub() const { return HostConfig().OwnerGithub; }

// All checks come before the insertion, so a refused row leaves builders unchanged.
absl::Status AddBuilder(BuilderMap& builders, const HostMap& hosts, BuildConfig c) {
  auto rec = std::make_shared<BuildConfig>(std::move(c));
  if (rec->Name.empty()) return absl::InvalidArgumentError("empty name");
  if (rec->HostType.empty()) {
    return absl::InvalidArgumentError(
        absl::StrFormat("missing HostType for builder %s", rt::Quote(rec->Name)));
  }
  if (builders.contains(rec->Name)) {
    return absl::AlreadyExistsError("dup name " + rec->Name);
  }
  auto host = hosts.find(rec->HostType);
  if (host == hosts.end() || host->second == nullptr) {
    return absl::InvalidArgumentError(absl::StrFormat("undefined HostType %s for builder %s",
                                                      rt::Quote(rec->HostType),
                                                      rt::Quote(rec->Name)));
  }
  if (rec->SkipSnapshot && (rec->numTestHelpers > 0 || rec->numTryTestHelpers > 0)) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "config %s's SkipSnapshot is not compatible with sharded test helpers",
        rt::Quote(rec->Name)));
  }
  // The host kinds are counted on the tables being built, not the global
  // ones: this runs while the global tables are made.
  const dashboard::HostConfig& h = rec->testHostConf ? *rec->testHostConf : *host->second;
  // Exactly one kind must hold; a host that is none of the three or more than one is refused.
  int kinds = (h.IsReverse ? 1 : 0) + (h.IsContainer() ? 1 : 0) + (h.IsVM() ? 1 : 0);
  if (kinds != 1) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "build config %s host type inconsistent (must be Reverse, Image, or VM)",
        rt::Quote(rec->Name)));
  }
  // std::move is only a cast here, so rec->Name is still readable as the key; the pointer is
  // emptied when the assignment itself runs.
  builders[rec->Name] = std::move(rec);
  return absl::OkStatus();
}

}  // namespace dashboard
