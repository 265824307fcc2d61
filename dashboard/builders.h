// Builders: the named build-and-test configurations of the toolchain, the
// table `Builders()` of the 99 built-in rows, and every per-builder policy
// (environment, scripts, which repositories and branches a builder builds
// after commits land and as a trybot, dist tests, helpers, time limits).
//
// The table is built on first use of any table of this package (see
// tables.h), after the host table; a row that fails a check of AddBuilder
// stops the program with that check's message. Afterwards the table and its
// records are read-only and any number of threads may use them at once.
#ifndef ZU_DASHBOARD_BUILDERS_H_
#define ZU_DASHBOARD_BUILDERS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/time/time.h"
#include "dashboard/hosts.h"
#include "types/majorminor.h"

namespace dashboard {

// Repository policy: (repo, branch, zuBranch) -> whether it is built. repo is
// a review-server project name, branch the branch of the commit or change,
// zuBranch the branch of the main toolchain repository it is built with.
using RepoPolicy = std::function<bool(const std::string& repo, const std::string& branch,
                                      const std::string& zuBranch)>;
// Dist-test policy: (run, distTest, isNormalTry) -> whether the test runs,
// given the default answer run.
using DistTestPolicy =
    std::function<bool(bool run, const std::string& distTest, bool isNormalTry)>;

// How the toolchain for a builder may be built on another machine.
struct CrossCompileConfig {
  // Host type of the machine that builds the toolchain (not checked).
  std::string CompileHostType;
  // C cross-compiler for the target ("CC_FOR_TARGET=" + this).
  std::string CCForTarget;
  // ARM architecture version ("ZUARM=" + this).
  std::string ZUARM;
  // Cross-compile every build; when false only trybot builds and staging.
  bool AlwaysCrossCompile = false;
};

// One builder. Fields whose names begin with a lower-case letter are internal
// to this package; other packages read them through the operations below.
// Rows name only what they need; every other field keeps its default.
struct BuildConfig {
  // Builder name and table key: OS, "-", processor, optionally "-" variant.
  std::string Name{};
  // Key in Hosts() of the host type whose machines run the builder.
  std::string HostType{};
  // Number of a known issue affecting this builder; 0 means none.
  int64_t KnownIssue = 0;
  // Free text for the notes column of the coordinator's builders page.
  std::string Notes{};
  // Trybot policy; absent: never a trybot by policy.
  RepoPolicy tryBot{};
  // Never runs post-submit builds.
  bool tryOnly = false;
  // Tests are compiled but not run.
  bool CompileOnly = false;
  // The network is unreliable (Env adds "ZU_BUILDER_FLAKY_NET=1").
  bool FlakyNet = false;
  // The builder's own repository rule; absent: defaultBuildsRepoPolicy.
  RepoPolicy buildsRepo{};
  // Oldest release branch built; the zero value means no minimum.
  types::MajorMinor MinimumZuVersion{};
  // Builds neither start from nor store a snapshot.
  bool SkipSnapshot = false;
  // Also runs benchmarks during trybot builds of the main repository.
  bool RunBench = false;
  // A build ends after the make script.
  bool StopAfterMake = false;
  // The tests need the module proxy.
  bool needsZuProxy = false;
  // Package patterns installed with the race detector after make. Absent
  // and empty differ: absent means the default of ZuInstallRacePackages.
  std::optional<std::vector<std::string>> InstallRacePackages{};
  // Commits of the main repository that must be ancestors of the revision.
  std::vector<std::string> ZuDeps{};
  // How the toolchain may be built elsewhere; absent for most builders.
  std::shared_ptr<const dashboard::CrossCompileConfig> CrossCompileConfig{};
  // Final say on whether one dist test runs; absent: no adjustment.
  DistTestPolicy distTestAdjust{};
  // Extra machines sharing the dist tests (post-submit, trybot; a trybot
  // count of 0 means numTestHelpers applies).
  int numTestHelpers = 0;
  int numTryTestHelpers = 0;
  // The builder's own KEY=value environment entries.
  std::vector<std::string> env{};
  // Arguments of the all-tests and make scripts.
  std::vector<std::string> allScriptArgs{};
  // Test override of the host configuration (no built-in row sets it).
  std::shared_ptr<const dashboard::HostConfig> testHostConf{};

  // --- Identity and host ---
  // The text before the first dash of Name.
  std::string ZUOS() const;
  // The text after the first dash up to the next dash or the end; the whole
  // name when it holds no dash.
  std::string ZUARCH() const;
  // testHostConf when set, else Hosts()[HostType]. A host type that is not
  // in the table stops the program with "missing taskling config for taskling %q".
  const dashboard::HostConfig& HostConfig() const;
  bool IsReverse() const;
  bool IsContainer() const;
  bool IsVM() const;
  bool IsRace() const;      // Name ends "-race"
  bool IsLongTest() const;  // Name ends "-longtest"
  bool OutboundNetworkAllowed() const;
  bool IsTryOnly() const { return tryOnly; }
  bool NeedsZuProxy() const { return needsZuProxy; }
  // The elements joined with "\" for ZUOS "windows", else with "/".
  std::string FilePathJoin(const std::vector<std::string>& elems) const;

  // --- Environment ---
  // "ZU_BUILDER_NAME=<name>", the flaky-network and long-test entries, the
  // host type's env, then the builder's own env (not de-duplicated).
  std::vector<std::string> Env() const;
  // Module settings for building and testing repo (often empty).
  std::vector<std::string> ModulesEnv(const std::string& repo) const;
  // The host type's bootstrap template with its first "$BUCKET" replaced by
  // env.TasklingBucket; "" for an empty template.
  std::string ZuBootstrapURL(const buildenv::Environment& env) const;

  // --- Scripts (relative to the toolchain tree's root) ---
  // The build-and-test script. An empty Name stops the program with
  // "bogus BuildConfig".
  std::string AllScript() const;
  std::vector<std::string> AllScriptArgs() const;
  std::string MakeScript() const;
  std::vector<std::string> MakeScriptArgs() const;
  // AllScript is one of the six standard all-tests scripts.
  bool SplitMakeRun() const;
  // "c:\zu" for a windows builder, else "/usr/local/zu".
  std::string ZurootFinal() const;
  // Packages to install with the race detector after make.
  std::vector<std::string> ZuInstallRacePackages() const;

  // --- Repository and branch gates ---
  // false for a try-only builder; else the common repository gate.
  bool BuildsRepoPostSubmit(const std::string& repo, const std::string& branch,
                            const std::string& zuBranch) const;
  // false without a trybot policy or when it rejects; else the common gate.
  bool BuildsRepoTryBot(const std::string& repo, const std::string& branch,
                        const std::string& zuBranch) const;

  // --- Tests, helpers and time limits ---
  bool ShouldRunDistTest(const std::string& distTest, bool isNormalTry) const;
  // Whether a sub-repository package is tested in ZUPATH mode (the same
  // answer for every builder).
  bool ShouldTestPackageInZUPATHMode(const std::string& importPath) const;
  int NumTestHelpers(bool isTry) const;
  // 20 minutes times the time-out scale; the list is not consulted.
  absl::Duration DistTestsExecTimeout(const std::vector<std::string>& distTests) const;

  // --- Owner ---
  // The host type's Owner, "zu-dev" when empty, the project's mail domain
  // removed.
  std::string ShortOwner() const;
  std::string OwnerGithub() const;

  // --- Slowbots (trysets.cc) ---
  // Whether a slowbot term names this builder, by full name or alias.
  bool MatchesSlowBotTerm(const std::string& term) const;

  // Package-internal parts of the policies, exposed for this package's tests.
  bool buildsRepoAtAll(const std::string& repo, const std::string& branch,
                       std::string zuBranch) const;
  int timeoutScale() const;
};

using BuilderMap = absl::flat_hash_map<std::string, std::shared_ptr<const BuildConfig>>;

// The built-in builder table, built on first use. A lookup of an unknown name
// finds nothing. The coordinator may replace the whole table at its start-up
// (staging); nothing else changes it.
BuilderMap& Builders();

// Checks c against the tables and stores a copy of it in builders. Returns
// the first failure with the message that stops the start-up:
//   "empty name", "missing HostType for builder %q", "dup name <name>",
//   "undefined HostType %q for builder %q",
//   "config %q's SkipSnapshot is not compatible with sharded test helpers",
//   "build config %q host type inconsistent (must be Reverse, Image, or VM)"
absl::Status AddBuilder(BuilderMap& builders, const HostMap& hosts, BuildConfig c);

// Registers the 99 built-in rows through AddBuilder, in table order; stops at
// the first failure.
absl::Status AddBuiltinBuilders(BuilderMap& builders, const HostMap& hosts);

}  // namespace dashboard

#endif  // ZU_DASHBOARD_BUILDERS_H_
