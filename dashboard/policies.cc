/*
 * Holds the rules that decide what a builder runs. One group looks at the repository, its branch
 * and the zu branch and says whether to build at all, taking repository names from Roles(). The
 * other group receives a decision already made for one dist test and can turn it off, but never
 * on.
 */
#include "dashboard/policies.h"

#include "absl/strings/match.h"
#include "corpex/version/version.h"
#include "dashboard/roles.h"

namespace dashboard {
namespace {

bool startsWith(const std::string& s, const char* prefix) { return absl::StartsWith(s, prefix); }

bool isTestDirTest(const std::string& distTest) { return startsWith(distTest, "test:"); }

}  // namespace

// On failure the outputs are left unset, so callers must test the result before reading them.
bool parseReleaseBranch(const std::string& branch, int64_t* major, int64_t* minor) {
  auto r = version::ParseReleaseBranch(branch);
  if (!r.ok) return false;
  *major = r.major;
  *minor = r.minor;
  return true;
}

// A deny list: a repository not named here is built, on whatever branch.
bool defaultBuildsRepoPolicy(const std::string& repo, const std::string&, const std::string&) {
  const RepoRoles& r = Roles();
  return repo != r.exp && repo != r.yard && repo != r.mobile;
}

// Lets exp back in; yard and mobile stay refused.
bool defaultPlusExp(const std::string& repo, const std::string& branch,
                    const std::string& zuBranch) {
  return repo == Roles().exp || defaultBuildsRepoPolicy(repo, branch, zuBranch);
}

bool defaultPlusExpBuild(const std::string& repo, const std::string& branch,
                         const std::string& zuBranch) {
  const RepoRoles& r = Roles();
  return repo == r.exp || repo == r.yard || defaultBuildsRepoPolicy(repo, branch, zuBranch);
}

bool onlyZu(const std::string& repo, const std::string&, const std::string&) {
  return repo == Roles().zu;
}

bool onlyMasterDefault(const std::string& repo, const std::string& branch,
                       const std::string& zuBranch) {
  return branch == "master" && zuBranch == "master" &&
         defaultBuildsRepoPolicy(repo, branch, zuBranch);
}

bool disabledBuilder(const std::string&, const std::string&, const std::string&) { return false; }

// An allow list, unlike the default policy: other repositories are refused even on master.
bool mipsBuildsRepoPolicy(const std::string& repo, const std::string& branch,
                          const std::string& zuBranch) {
  const RepoRoles& r = Roles();
  if (repo != r.zu && repo != r.net && repo != r.sys) return false;
  return branch == "master" && zuBranch == "master";
}

bool atLeastZu1(const std::string& branch, int64_t min) {
  // Development branches count as newer than any release. With min 14, release 1.13 fails, 1.14
  // passes and 2.0 fails.
  if (branch == "master" || startsWith(branch, "dev.")) return true;
  int64_t major, minor;
  // The parse must come first, as && then keeps unset numbers from being read.
  return parseReleaseBranch(branch, &major, &minor) && major == 1 && minor >= min;
}

bool atMostZu1(const std::string& branch, int64_t max) {
  int64_t major, minor;
  return parseReleaseBranch(branch, &major, &minor) && major == 1 && minor <= max;
}

// Skips these tests only in normal try runs; otherwise run is returned unchanged.
bool fasterTrybots(bool run, const std::string& distTest, bool isNormalTry) {
  if (isNormalTry && (isTestDirTest(distTest) || distTest == "reboot")) return false;
  return run;
}

bool noTestDirAndNoReboot(bool run, const std::string& distTest, bool) {
  if (isTestDirTest(distTest) || distTest == "reboot") return false;
  return run;
}

bool ppc64DistTestPolicy(bool run, const std::string& distTest, bool) {
  if (distTest == "reboot") return false;
  return run;
}

bool mipsDistTestPolicy(bool run, const std::string& distTest, bool) {
  if (distTest == "api" || distTest == "reboot") return false;
  return run;
}

bool macTestPolicy(bool run, const std::string& distTest, bool isNormalTry) {
  if (isTestDirTest(distTest)) return false;
  // These names must match exactly and are refused in every run; the next list applies only to
  // normal try runs.
  for (const char* t : {"api", "wiki", "reboot", "codewalk", "bench_zu1", "doc_progs"}) {
    if (distTest == t) return false;
  }
  if (isNormalTry) {
    for (const char* t : {"race", "moved_zuroot", "runtime:cpu124"}) {
      if (distTest == t) return false;
    }
  }
  return run;
}

}  // namespace dashboard
