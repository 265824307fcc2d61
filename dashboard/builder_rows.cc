// The built-in builder rows and the rules that belong to single rows.
#include "absl/strings/match.h"
#include "dashboard/builders.h"
#include "dashboard/policies.h"
#include "dashboard/roles.h"
#include "dashboard/trysets.h"

namespace dashboard {
namespace {

using S = const std::string&;

// Both sides must be exactly "master": the branch of the repository and the branch of the
// toolchain. A release branch on either side gives false.
bool masterMaster(S branch, S zuBranch) { return branch == "master" && zuBranch == "master"; }

// Takes pointers so that the role strings are compared in place and not copied into the list. Each
// pointer must be non-null, since it is dereferenced without a check.
bool isOneOf(S repo, std::initializer_list<const std::string*> repos) {
  for (const std::string* r : repos) {
    if (repo == *r) return true;
  }
  return false;
}

// --- Repository rules ---

bool r1(S repo, S branch, S zuBranch) {
  // The exact 1.12 release branch is required on the toolchain side; the repository's own branch
  // is left to the default policy. Rows with this rule therefore do nothing for master.
  return zuBranch == "release-branch.zu1.12" && defaultBuildsRepoPolicy(repo, branch, zuBranch);
}
// The toolchain repository passes on any branch that buildsRepoAtAll lets through, crypto only
// with master on both sides, and every other repository is refused.
bool r2(S repo, S branch, S zuBranch) {
  const RepoRoles& r = Roles();
  return repo == r.zu || (repo == r.crypto && masterMaster(branch, zuBranch));
}
// A deny list that ignores both branches. Because a row's own rule replaces
// defaultBuildsRepoPolicy, a repository not named here passes even where the default policy would
// refuse it.
bool r3(S repo, S, S) {
  const RepoRoles& r = Roles();
  return !isOneOf(repo, {&r.perf, &r.yard, &r.mobile});
}
// Looks at zuBranch, not at branch, and refuses every repository but the toolchain one.
bool r4(S repo, S, S zuBranch) { return repo == Roles().zu && atLeastZu1(zuBranch, 15); }
bool r5(S repo, S branch, S zuBranch) {
  return repo == Roles().mobile && masterMaster(branch, zuBranch);
}
// Unlike r2, this lets any other repository through as long as both branches are master.
bool r6(S repo, S branch, S zuBranch) {
  return repo == Roles().zu || masterMaster(branch, zuBranch);
}
// The yard check has to come first, because r6 alone would accept yard on master.
bool r7(S repo, S branch, S zuBranch) { return repo != Roles().yard && r6(repo, branch, zuBranch); }
bool r8(S repo, S branch, S zuBranch) { return onlyMasterDefault(repo, branch, zuBranch); }
// Both version conditions must hold: zuBranch fails atLeastZu1 for 14 and does not start with
// "dev.". Since buildsRepoAtAll already refuses release branches below 1.11, the release branches
// left are those from 1.11 up to the limit tested here.
bool r9(S repo, S, S zuBranch) {
  return repo == Roles().zu && !atLeastZu1(zuBranch, 14) && !absl::StartsWith(zuBranch, "dev.");
}
// Three steps in order: the toolchain repository passes on any branch, the listed repositories
// never pass, and the remainder needs master on both sides. A newly added repository falls into
// the last group unless it is put on the list.
bool r10(S repo, S branch, S zuBranch) {
  const RepoRoles& r = Roles();
  if (repo == r.zu) return true;
  if (isOneOf(repo, {&r.exp, &r.perf, &r.tour, &r.yard, &r.debug, &r.talks, &r.tools, &r.mobile,
                     &r.website, &r.benchmarks})) {
    return false;
  }
  return masterMaster(branch, zuBranch);
}
bool r11(S repo, S branch, S zuBranch) { return mipsBuildsRepoPolicy(repo, branch, zuBranch); }
// The same as r6 except that mobile is refused outright, even on master.
bool r12(S repo, S branch, S zuBranch) {
  const RepoRoles& r = Roles();
  if (repo == r.mobile) return false;
  if (repo == r.zu) return true;
  return masterMaster(branch, zuBranch);
}
// Tests branch and ignores zuBranch. This is an upper limit, so the rows using it stop building
// newer toolchain branches while staying in the table.
bool r13(S repo, S branch, S) { return repo == Roles().zu && atMostZu1(branch, 14); }
bool r14(S repo, S branch, S zuBranch) {
  return repo == Roles().zu && masterMaster(branch, zuBranch);
}
// Both branches have to reach 1.13, so a new repository branch paired with an old toolchain is
// refused. The default policy is not consulted for repositories outside the deny list.
bool r15(S repo, S branch, S zuBranch) {
  const RepoRoles& r = Roles();
  if (isOneOf(repo, {&r.blog, &r.tour, &r.yard, &r.talks, &r.review, &r.website})) return false;
  return atLeastZu1(branch, 13) && atLeastZu1(zuBranch, 13);
}
// Adds a lower limit on the toolchain to the default policy; both must agree.
bool r16(S repo, S branch, S zuBranch) {
  return atLeastZu1(zuBranch, 14) && defaultBuildsRepoPolicy(repo, branch, zuBranch);
}
// An allow list without any branch test. The general limits in buildsRepoAtAll, such as the
// refusal of release branches below 1.11, still run before it.
bool r17(S repo, S, S) {
  const RepoRoles& r = Roles();
  return isOneOf(repo, {&r.zu, &r.net, &r.sys});
}
// The net repository is decided first and completely: it needs 1.13 on both sides and skips the
// default policy. Others need 1.12 on both sides and the default policy's consent, so a 1.12 pair
// can pass for them but not for net.
bool r18(S repo, S branch, S zuBranch) {
  const RepoRoles& r = Roles();
  if (repo == r.net) return atLeastZu1(branch, 13) && atLeastZu1(zuBranch, 13);
  if (isOneOf(repo, {&r.tour, &r.tools, &r.website})) return false;
  return atLeastZu1(branch, 12) && atLeastZu1(zuBranch, 12) &&
         defaultBuildsRepoPolicy(repo, branch, zuBranch);
}

// --- Trybot rules ---

bool t1(S, S branch, S) { return branch == "release-branch.zu1.12"; }
// Shares r5 so that the trybot rule and the build rule of the Android emulator row cannot drift
// apart. BuildsRepoTryBot needs both to accept.
bool t2(S repo, S branch, S zuBranch) { return r5(repo, branch, zuBranch); }
// No repository in this list is on r15's deny list and the version tests are the same, so r15 on
// the same row accepts whatever this accepts. Changing one of the two rules means checking the
// other.
bool t3(S repo, S branch, S zuBranch) {
  const RepoRoles& r = Roles();
  return isOneOf(repo, {&r.zu, &r.net, &r.sys, &r.sync, &r.text, &r.time, &r.tools, &r.crypto,
                        &r.mobile}) &&
         atLeastZu1(branch, 13) && atLeastZu1(zuBranch, 13);
}

// --- Dist-test rules ---

// Vendored packages inside the toolchain tree whose tests some builders skip.
const std::string& profilerVendorPath() {
  static const std::string p = "vendor/github.com/zuorg/pprof";
  return p;
}
// Built on the first call and then kept. As a namespace-scope constant it would call Roles()
// during static initialization, where the order between source files is not fixed. The prefix has
// to end with its own separator, because "arch" is appended directly.
const std::string& archVendorPath() {
  static const std::string p = "vendor/" + Roles().subrepoPrefix + "arch";
  return p;
}

bool d1(bool run, S distTest, bool isNormalTry) {
  return mipsDistTestPolicy(run, distTest, isNormalTry);
}
// Drops three groups of tests whether or not this is a trybot run, and otherwise hands back run
// unchanged, so it never turns on a test that was already off.
bool d2(bool run, S distTest, bool) {
  if (absl::StrContains(distTest, profilerVendorPath()) || distTest == "api" ||
      absl::StartsWith(distTest, "test:")) {
    return false;
  }
  return run;
}
// The skips hold only for normal trybot runs; other runs keep the incoming decision.
bool d3(bool run, S distTest, bool isNormalTry) {
  if (!isNormalTry) return run;
  // The pattern needs a slash on both sides: "zu_test:cmd/internal/obj" is skipped, while
  // "zu_test:internal/cpu" has a colon before "internal" and still runs.
  if (absl::StrContains(distTest, "/internal/") || absl::StrContains(distTest, archVendorPath()) ||
      distTest == "cmd/zu" || distTest == "nolibgcc:crypto/x509") {
    return false;
  }
  return run;
}
// Exact matches only, for trybot and other runs alike.
bool d4(bool run, S distTest, bool) {
  if (distTest == "api" || distTest == "zu_test:cmd/zu") return false;
  return run;
}
// Skips what d4 skips and also "reboot" and everything starting with "test:".
bool d5(bool run, S distTest, bool) {
  if (absl::StartsWith(distTest, "test:") || distTest == "reboot" || distTest == "api" ||
      distTest == "zu_test:cmd/zu") {
    return false;
  }
  return run;
}

// Helpers for the rows.
std::vector<std::string> on386() { return {"ZUARCH=386", "ZUHOSTARCH=386"}; }
// A ready-made environment entry. OutboundNetworkAllowed does not read it but goes by the
// "-longtest" name suffix, so the two have to be kept in step by hand; the longtest rows leave
// this entry out.
const char kNoNet[] = "ZU_DISABLE_OUTBOUND_NETWORK=1";

// Links and names used in notes.
const char kStaticLockRankingIssue[] = "zu.example/issue/37937";
const char kJessieReleaseIssue[] = "https://zu.example/issue/31293";
const char kMobileShortPath[] = "x/mobile";
const char kCorelliumOrg[] = "the Zu mobile lab";

// Commits of the main toolchain repository that some builders need.
const char kSSACheckDep[] = "5c0f2cb2b4a3b1d2a3e4f5061728394a5b6c7d8e";
const char kStaticLockRankingDep[] = "1f2e3d4c5b6a79880716253443526170f0e1d2c3";
const char kRaceCompileDep[] = "a9b8c7d6e5f40312233445566778899aabbccdde";

}  // namespace

// Fills builders row by row, checking each host type against the hosts passed in. On failure the
// rows added before the bad one remain in the map, so a caller must look at the status before
// using it. The designated initializers in each row must follow the declaration order of the
// fields in BuildConfig, or the row does not compile.
absl::Status AddBuiltinBuilders(BuilderMap& builders, const HostMap& hosts) {
  const RepoRoles& roles = Roles();
  absl::Status status;
  // Keeps the first error: once status is not OK, later rows are not added and cannot overwrite
  // it.
  auto add = [&](BuildConfig c) {
    if (status.ok()) status = AddBuilder(builders, hosts, std::move(c));
  };
  // Takes a by value, so a temporary such as on386() can be extended and returned. Entries of b
  // come last and duplicates are kept.
  auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // A row with disabledBuilder is still registered, so its name stays taken and its host type must
  // still exist in hosts.
  add({.Name = "freebsd-amd64-qce93", .HostType = "host-freebsd-93-qce",
       .buildsRepo = disabledBuilder});
  // A trybot run has to pass two tests: t1 wants the change's branch to be the 1.12 release
  // branch, and r1, reached through buildsRepoAtAll, wants the same of the toolchain branch.
  add({.Name = "freebsd-amd64-10_3", .HostType = "host-freebsd-10_3", .tryBot = t1,
       .buildsRepo = r1});
  add({.Name = "freebsd-amd64-10_4", .HostType = "host-freebsd-10_4", .buildsRepo = r1});
  add({.Name = "freebsd-amd64-11_1", .HostType = "host-freebsd-11_1", .buildsRepo = r1,
       .distTestAdjust = fasterTrybots, .numTryTestHelpers = 4});
  add({.Name = "freebsd-amd64-11_2", .HostType = "host-freebsd-11_2",
       .tryBot = explicitTrySet({roles.sys}), .distTestAdjust = fasterTrybots,
       .numTryTestHelpers = 4});
  // The minimum of 1.11 equals the general floor in buildsRepoAtAll, so it refuses no further
  // release branch there.
  add({.Name = "freebsd-amd64-12_0", .HostType = "host-freebsd-12_0",
       .tryBot = defaultTrySet({roles.sys}), .MinimumZuVersion = {1, 11},
       .distTestAdjust = fasterTrybots, .numTryTestHelpers = 4});
  add({.Name = "freebsd-386-12_0", .HostType = "host-freebsd-12_0",
       .distTestAdjust = fasterTrybots, .numTryTestHelpers = 4, .env = on386()});
  // There is no race flag in the row. The "-race" suffix alone selects src/race.bash and makes
  // ZuInstallRacePackages return "std".
  add({.Name = "freebsd-amd64-race", .HostType = "host-freebsd-11_1-big"});
  add({.Name = "freebsd-386-10_3", .HostType = "host-freebsd-10_3", .buildsRepo = r1,
       .env = on386()});
  add({.Name = "freebsd-386-10_4", .HostType = "host-freebsd-10_4", .buildsRepo = r1,
       .env = on386()});
  add({.Name = "freebsd-386-11_1", .HostType = "host-freebsd-11_1", .buildsRepo = r1,
       .distTestAdjust = noTestDirAndNoReboot, .env = on386()});
  add({.Name = "freebsd-386-11_2", .HostType = "host-freebsd-11_2",
       .tryBot = explicitTrySet({roles.sys}), .distTestAdjust = noTestDirAndNoReboot,
       .env = on386()});
  // The combined environment is ZUARCH=386, ZUHOSTARCH=386 and then the no-network entry.
  // NumTestHelpers gives 3 for trybot runs and 1 for others.
  add({.Name = "linux-386", .HostType = "host-linux-jessie", .tryBot = defaultTrySet(),
       .distTestAdjust = fasterTrybots, .numTestHelpers = 1, .numTryTestHelpers = 3,
       .env = cat(on386(), {kNoNet})});
  add({.Name = "linux-386-387", .HostType = "host-linux-jessie", .Notes = "ZU386=387",
       .buildsRepo = r2, .env = cat(on386(), {"ZU386=387"})});
  // This exact name is compared in builders.cc: ShouldRunDistTest keeps "api" in normal trybot
  // runs by default only here, and buildsRepoAtAll lets the dev.kestrel branches through for it.
  // Renaming the row changes both.
  add({.Name = "linux-amd64", .HostType = "host-linux-stretch", .tryBot = defaultTrySet(),
       .buildsRepo = defaultPlusExpBuild, .RunBench = true, .numTestHelpers = 1,
       .numTryTestHelpers = 4, .env = {kNoNet}});
  add({.Name = "linux-amd64-vmx", .HostType = "host-linux-stretch-vmx",
       .buildsRepo = disabledBuilder});

  // The compile-only builders: each cross-compiles and vets one group of
  // targets, given to the build-all script as a pattern over "os-arch".
  auto addMiscCompile = [&](const std::string& suffix, const std::string& pattern) {
    add({.Name = "misc-compile" + suffix,
         .HostType = "host-linux-jessie",
         .Notes = "Runs buildall.sh to cross-compile & vet std+cmd packages for " + pattern +
                  ", but doesn't run any tests.",
         .tryBot = defaultTrySet(),
         .tryOnly = true,
         .CompileOnly = true,
         .env = {kNoNet},
         .allScriptArgs = {pattern}});
  };
  // Open at the end, so it takes in both linux-arm and linux-arm64.
  addMiscCompile("-linuxarm", "^linux-arm");
  addMiscCompile("-darwin", "^darwin");
  addMiscCompile("-mips", "^linux-mips");
  // Covers linux-ppc64 and linux-ppc64le through the open end, plus every aix target.
  addMiscCompile("-ppc", "^(linux-ppc64|aix-)");
  addMiscCompile("-solaris", "^(solaris|illumos)");
  addMiscCompile("-plan9", "^plan9-");
  // The word boundary stops "arm" from matching a longer architecture name that merely begins with
  // it; freebsd-arm64 matches through its own alternative. The doubled backslash is C++ escaping
  // for a single one.
  addMiscCompile("-freebsd", "^freebsd-(386|arm|arm64)\\b");
  addMiscCompile("-netbsd", "^netbsd-");
  addMiscCompile("-openbsd", "^openbsd-");
  // Anchored at both ends, so only these three exact targets match. A new target matched by none
  // of the patterns is compiled by none of these rows and has to be added to one.
  addMiscCompile("-other", "^(linux-s390x|linux-riscv64|dragonfly-amd64)$");

  add({.Name = "linux-amd64-noczu", .HostType = "host-linux-jessie", .Notes = "czu disabled",
       .buildsRepo = r3, .env = {"CZU_ENABLED=0", kNoNet, "USER=root"}});
  // "ZU_GCFLAGS=-N -l" must stay a single element: the space belongs to the value and does not
  // separate two entries.
  add({.Name = "linux-amd64-noopt", .HostType = "host-linux-jessie",
       .Notes = "optimizations and inlining disabled", .buildsRepo = onlyZu,
       .env = {kNoNet, "ZU_GCFLAGS=-N -l"}});
  add({.Name = "linux-amd64-ssacheck", .HostType = "host-linux-jessie",
       .Notes = "SSA internal checks enabled", .CompileOnly = true, .buildsRepo = onlyZu,
       .ZuDeps = {kSSACheckDep}, .env = {kNoNet, "ZU_GCFLAGS=-d=ssa/check/on,dclstack"}});
  // The first literal is wrapped in std::string because two plain character arrays cannot be
  // joined with "+".
  add({.Name = "linux-amd64-staticlockranking", .HostType = "host-linux-stretch",
       .Notes = std::string("builder with ZUEXPERIMENT=staticlockranking, see ") +
                kStaticLockRankingIssue,
       .buildsRepo = r4, .ZuDeps = {kStaticLockRankingDep},
       .env = {kNoNet, "ZUEXPERIMENT=staticlockranking"}});
  // The name ends in "-racecompile", not "-race", so IsRace is false and AllScript gives
  // src/all.bash. The explicit package list makes ZuInstallRacePackages return the compiler and
  // linker instead of nothing.
  add({.Name = "linux-amd64-racecompile", .HostType = "host-linux-jessie",
       .Notes = "race-enabled cmd/compile and cmd/link", .CompileOnly = true,
       .SkipSnapshot = true, .StopAfterMake = true,
       .InstallRacePackages = std::vector<std::string>{"cmd/compile", "cmd/link"},
       .ZuDeps = {kRaceCompileDep}, .env = {kNoNet}});
  add({.Name = "linux-amd64-race", .HostType = "host-linux-jessie", .tryBot = defaultTrySet(),
       .buildsRepo = defaultPlusExpBuild, .distTestAdjust = fasterTrybots,
       .numTestHelpers = 1, .numTryTestHelpers = 5, .env = {kNoNet}});
  add({.Name = "linux-386-clang", .HostType = "host-linux-clang",
       .Notes = "Debian jessie + clang 3.9 instead of gcc",
       .env = {"CC=/usr/bin/clang", "ZUHOSTARCH=386"}});
  add({.Name = "linux-amd64-clang", .HostType = "host-linux-clang",
       .Notes = "Debian jessie + clang 3.9 instead of gcc", .env = {"CC=/usr/bin/clang"}});
  add({.Name = "linux-386-sid", .HostType = "host-linux-sid", .Notes = "Debian sid (unstable)",
       .env = {"ZUHOSTARCH=386"}});
  add({.Name = "linux-amd64-sid", .HostType = "host-linux-sid",
       .Notes = "Debian sid (unstable)"});
  add({.Name = "linux-amd64-fedora", .HostType = "host-linux-fedora", .Notes = "Fedora"});
  // The host type is an Android one, but ZUOS=linux in the environment agrees with the name, from
  // which BuildConfig::ZUOS also reads "linux". Both rules come down to mobile with master on both
  // sides.
  add({.Name = "linux-amd64-androidemu", .HostType = "host-android-amd64-emu",
       .Notes = std::string("Runs ZUOS=linux but with the Android emulator attached, for "
                            "running ") +
                kMobileShortPath + " host tests.",
       .tryBot = t2, .buildsRepo = r5,
       .env = {"ZUARCH=amd64", "ZUOS=linux", "CZU_ENABLED=1", kNoNet}});
  add({.Name = "linux-amd64-jessie", .HostType = "host-linux-jessie",
       .Notes = std::string("Debian Jessie. The normal 'linux-amd64' builder is stretch. We use "
                            "Jessie for our release builds due to ") +
                kJessieReleaseIssue,
       .env = {kNoNet}});
  // The "-longtest" suffix does the work: Env adds ZU_TEST_SHORT=0, and OutboundNetworkAllowed
  // becomes true, so ModulesEnv does not switch the proxy off for the toolchain repository. The
  // scale of 5 gives a dist-test timeout of 20 * 5 = 100 minutes.
  add({.Name = "linux-amd64-longtest", .HostType = "host-linux-stretch-morecpu",
       .Notes = "Debian Stretch with zu test -short=false", .buildsRepo = r6,
       .needsZuProxy = true, .env = {"ZU_TEST_TIMEOUT_SCALE=5"}});
  add({.Name = "linux-386-longtest", .HostType = "host-linux-stretch-morecpu",
       .Notes = "Debian Stretch with zu test -short=false; to get 32-bit coverage",
       .buildsRepo = r7, .needsZuProxy = true,
       .env = cat(on386(), {"ZU_TEST_TIMEOUT_SCALE=5"})});
  // Seven helpers serve trybot runs and two the others. Helpers are allowed because SkipSnapshot
  // is not set; AddBuilder refuses the combination.
  add({.Name = "linux-arm", .HostType = "host-linux-arm-armfleet", .FlakyNet = true,
       .CrossCompileConfig = std::make_shared<CrossCompileConfig>(CrossCompileConfig{
           .CompileHostType = "host-linux-armhf-cross",
           .CCForTarget = "arm-linux-gnueabihf-gcc",
           .ZUARM = "7",
           .AlwaysCrossCompile = false}),
       .distTestAdjust = d1, .numTestHelpers = 2, .numTryTestHelpers = 7});
  // tryOnly makes BuildsRepoPostSubmit return false, and with no tryBot rule BuildsRepoTryBot
  // returns false too, so neither check selects this row for any repository.
  add({.Name = "linux-arm-nativemake", .HostType = "host-linux-arm-armfleet",
       .Notes = "runs make.bash on real ARM hardware, but does not run tests", .tryOnly = true,
       .StopAfterMake = true});
  // The ARM level 5 appears twice, in the cross-compile settings and in the environment, and the
  // two must agree. The scale of 4 gives 80 minutes.
  add({.Name = "linux-arm-arm5spacemonkey", .HostType = "host-linux-arm5spacemonkey",
       .buildsRepo = r8,
       .CrossCompileConfig = std::make_shared<CrossCompileConfig>(CrossCompileConfig{
           .CompileHostType = "host-linux-armel-cross",
           .CCForTarget = "arm-linux-gnueabi-gcc",
           .ZUARM = "5",
           .AlwaysCrossCompile = true}),
       .distTestAdjust = d2, .env = {"ZUARM=5", "ZU_TEST_TIMEOUT_SCALE=4"}});
  // ZUOS and ZUHOSTOS differ on purpose: the tools run on linux/amd64 and produce code for
  // sealbox/386. The "sealbox-" prefix selects the sealbox make and test scripts.
  add({.Name = "sealbox-386", .HostType = "host-sealbox", .buildsRepo = r9,
       .numTryTestHelpers = 3,
       .env = {"ZUOS=sealbox", "ZUARCH=386", "ZUHOSTOS=linux", "ZUHOSTARCH=amd64"}});
  add({.Name = "sealbox-amd64p32", .HostType = "host-sealbox",
       .tryBot = explicitTrySet({roles.zu}), .buildsRepo = r9, .numTryTestHelpers = 3,
       .env = {"ZUOS=sealbox", "ZUARCH=amd64p32", "ZUHOSTOS=linux", "ZUHOSTARCH=amd64"}});
  // The adjacent PATH literals join into one entry whose last directory is /workdir/zu/misc/wasm;
  // there must be no comma between them. The row's rule r10 is applied to trybot runs as well,
  // after the try set.
  add({.Name = "js-wasm", .HostType = "host-js-wasm", .tryBot = explicitTrySet({roles.zu}),
       .buildsRepo = r10, .distTestAdjust = d3, .numTryTestHelpers = 5,
       .env = {"ZUOS=js", "ZUARCH=wasm", "ZUHOSTOS=linux", "ZUHOSTARCH=amd64",
               "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/workdir/zu/"
               "misc/wasm",
               kNoNet}});
  add({.Name = "openbsd-amd64-60", .HostType = "host-openbsd-amd64-60",
       .buildsRepo = disabledBuilder, .distTestAdjust = noTestDirAndNoReboot,
       .numTestHelpers = 2, .numTryTestHelpers = 5});
  add({.Name = "openbsd-386-60", .HostType = "host-openbsd-386-60",
       .buildsRepo = disabledBuilder, .distTestAdjust = noTestDirAndNoReboot,
       .env = {"ZU_TEST_TIMEOUT_SCALE=2"}});
  add({.Name = "openbsd-386-62", .HostType = "host-openbsd-386-62",
       .distTestAdjust = noTestDirAndNoReboot, .env = {"ZU_TEST_TIMEOUT_SCALE=2"}});
  add({.Name = "openbsd-amd64-62", .HostType = "host-openbsd-amd64-62",
       .distTestAdjust = noTestDirAndNoReboot, .numTryTestHelpers = 5});
  add({.Name = "openbsd-amd64-64", .HostType = "host-openbsd-amd64-64",
       .tryBot = defaultTrySet(), .MinimumZuVersion = {1, 11},
       .distTestAdjust = noTestDirAndNoReboot, .numTryTestHelpers = 5});
  add({.Name = "openbsd-386-64", .HostType = "host-openbsd-386-64",
       .tryBot = explicitTrySet({roles.sys}), .distTestAdjust = noTestDirAndNoReboot});
  // SkipSnapshot rules out test helpers, so the whole dist test run has to fit in one machine's
  // timeout, here 20 * 5 = 100 minutes.
  add({.Name = "openbsd-arm-tirav", .HostType = "host-openbsd-arm-tiravel", .buildsRepo = r11,
       .SkipSnapshot = true, .distTestAdjust = noTestDirAndNoReboot,
       .env = {"ZU_TEST_TIMEOUT_SCALE=5"}});
  add({.Name = "netbsd-amd64-9_0", .HostType = "host-netbsd-amd64-9_0",
       .tryBot = explicitTrySet({roles.sys}), .distTestAdjust = noTestDirAndNoReboot});
  add({.Name = "netbsd-386-9_0", .HostType = "host-netbsd-386-9_0",
       .distTestAdjust = noTestDirAndNoReboot});
  // The largest scale in the table: 20 * 10 = 200 minutes.
  add({.Name = "netbsd-arm-quillon", .HostType = "host-netbsd-arm-quillon",
       .distTestAdjust = noTestDirAndNoReboot, .env = {"ZU_TEST_TIMEOUT_SCALE=10"}});
  // With tryOnly set and no tryBot rule, both repository checks return false before
  // onlyMasterDefault is reached.
  add({.Name = "plan9-386", .HostType = "host-plan9-386-qce", .tryOnly = true,
       .buildsRepo = onlyMasterDefault, .distTestAdjust = d4, .numTestHelpers = 1});
  add({.Name = "windows-amd64-2008", .HostType = "host-windows-amd64-2008",
       .buildsRepo = onlyZu, .distTestAdjust = noTestDirAndNoReboot,
       .env = {"ZUARCH=amd64", "ZUHOSTARCH=amd64", "ZU_TEST_TIMEOUT_SCALE=2"}});
  // The host type is shared with windows-amd64-2008, and on386() makes this the 32-bit builder.
  // buildsRepoAtAll names this row as one of the two allowed on the dev.kestrel branches, so
  // renaming it would drop it there.
  add({.Name = "windows-386-2008", .HostType = "host-windows-amd64-2008",
       .tryBot = defaultTrySet(), .buildsRepo = defaultPlusExpBuild,
       .distTestAdjust = fasterTrybots, .numTryTestHelpers = 4, .env = on386()});
  add({.Name = "windows-amd64-2012", .HostType = "host-windows-amd64-2012",
       .buildsRepo = onlyZu, .distTestAdjust = noTestDirAndNoReboot,
       .env = {"ZUARCH=amd64", "ZUHOSTARCH=amd64", "ZU_TEST_TIMEOUT_SCALE=2"}});
  add({.Name = "windows-amd64-2016", .HostType = "host-windows-amd64-2016",
       .tryBot = defaultTrySet(), .buildsRepo = defaultPlusExpBuild,
       .distTestAdjust = fasterTrybots, .numTryTestHelpers = 5,
       .env = {"ZUARCH=amd64", "ZUHOSTARCH=amd64", "ZU_TEST_TIMEOUT_SCALE=2"}});
  add({.Name = "windows-amd64-longtest", .HostType = "host-windows-amd64-2016-big",
       .Notes = "Windows Server 2016 with zu test -short=false", .buildsRepo = r12,
       .needsZuProxy = true, .env = {"ZU_TEST_TIMEOUT_SCALE=5"}});
  add({.Name = "windows-amd64-race", .HostType = "host-windows-amd64-2008-big",
       .Notes = "Only runs -race tests (./race.bat)",
       .env = {"ZUARCH=amd64", "ZUHOSTARCH=amd64", "ZU_TEST_TIMEOUT_SCALE=2"}});
  // r13 sets an upper version limit and accepts only the toolchain repository, so this host does
  // not build newer branches or subrepositories.
  add({.Name = "darwin-amd64-10_11", .HostType = "host-darwin-10_11", .buildsRepo = r13,
       .distTestAdjust = macTestPolicy, .numTryTestHelpers = 3});
  add({.Name = "darwin-386-10_14", .HostType = "host-darwin-10_14", .buildsRepo = r13,
       .distTestAdjust = macTestPolicy, .env = on386()});
  add({.Name = "darwin-amd64-10_12", .HostType = "host-darwin-10_12",
       .distTestAdjust = macTestPolicy});
  add({.Name = "darwin-amd64-10_14", .HostType = "host-darwin-10_14",
       .buildsRepo = defaultPlusExp, .distTestAdjust = macTestPolicy});
  add({.Name = "darwin-amd64-10_15", .HostType = "host-darwin-10_15",
       .buildsRepo = defaultPlusExpBuild, .distTestAdjust = macTestPolicy});
  add({.Name = "darwin-amd64-noczu", .HostType = "host-darwin-10_15",
       .distTestAdjust = noTestDirAndNoReboot, .env = {"CZU_ENABLED=0"}});
  add({.Name = "darwin-amd64-race", .HostType = "host-darwin-10_15", .buildsRepo = onlyZu,
       .distTestAdjust = macTestPolicy});
  // The "corellium" part of the name matters: without it, isIOSScriptBuilder would match
  // "darwin-arm" and switch the row to src/iostest.bash with "-restart".
  add({.Name = "darwin-arm64-corellium", .HostType = "host-darwin-arm64-corellium-ios",
       .Notes = std::string("Virtual iPhone SE running on Corellium; owned by ") + kCorelliumOrg,
       .buildsRepo = r14});
  add({.Name = "android-arm64-corellium", .HostType = "host-android-arm64-corellium-android",
       .Notes = std::string("Virtual Android running on Corellium; owned by ") + kCorelliumOrg,
       .buildsRepo = r14});
  // Uses the same host type as the arm64 row above, so ZUARCH=arm is what selects the 32-bit
  // target.
  add({.Name = "android-arm-corellium", .HostType = "host-android-arm64-corellium-android",
       .Notes = std::string("Virtual Android running on Corellium; owned by ") + kCorelliumOrg,
       .buildsRepo = r14, .env = {"CZU_ENABLED=1", "ZUARCH=arm"}});
  add({.Name = "android-386-emu", .HostType = "host-android-amd64-emu",
       .Notes = "Android emulator on QCE", .buildsRepo = r15,
       .env = {"ZUARCH=386", "ZUOS=android", "ZUHOSTARCH=amd64", "ZUHOSTOS=linux",
               "CZU_ENABLED=1"}});
  // The environment separates the target, android/amd64, from the linux/amd64 host that runs the
  // tools. Trybot runs need t3 first and r15 after it.
  add({.Name = "android-amd64-emu", .HostType = "host-android-amd64-emu",
       .Notes = "Android emulator on QCE", .tryBot = t3, .buildsRepo = r15,
       .numTryTestHelpers = 3,
       .env = {"ZUARCH=amd64", "ZUOS=android", "ZUHOSTARCH=amd64", "ZUHOSTOS=linux",
               "CZU_ENABLED=1"}});
  // Refuses release branches below 1.13 on either side. Branches that are not release branches,
  // such as master, are not held to the minimum.
  add({.Name = "illumos-amd64", .HostType = "host-illumos-amd64-fenmark",
       .MinimumZuVersion = {1, 13}});
  add({.Name = "solaris-amd64-oraclerel", .HostType = "host-solaris-oracle-amd64-oraclerel",
       .Notes = "Oracle Solaris release version"});
  add({.Name = "linux-ppc64-taskling", .HostType = "host-linux-ppc64-osu", .FlakyNet = true,
       .distTestAdjust = ppc64DistTestPolicy});
  add({.Name = "linux-ppc64le-taskling", .HostType = "host-linux-ppc64le-osu", .FlakyNet = true,
       .distTestAdjust = ppc64DistTestPolicy});
  add({.Name = "linux-ppc64le-power9osu", .HostType = "host-linux-ppc64le-power9-osu",
       .FlakyNet = true, .distTestAdjust = ppc64DistTestPolicy});
  add({.Name = "linux-arm64-packet", .HostType = "host-linux-arm64-packet", .FlakyNet = true});
  // Sets both architecture variables because one host type can serve two rows:
  // host-linux-mips64-rtrk runs mips64 and mips, and only these entries tell them apart.
  // SkipSnapshot is set, so no helper counts may be added here.
  auto mips = [&](const std::string& name, const std::string& host, const std::string& arch) {
    add({.Name = name, .HostType = host, .FlakyNet = true, .buildsRepo = mipsBuildsRepoPolicy,
         .SkipSnapshot = true, .distTestAdjust = mipsDistTestPolicy,
         .env = {"ZUARCH=" + arch, "ZUHOSTARCH=" + arch}});
  };
  mips("linux-mips64le-rastovi", "host-linux-mipsle-rastovi", "mips64le");
  mips("linux-mips64le-rtrk", "host-linux-mips64le-rtrk", "mips64le");
  mips("linux-mipsle-rtrk", "host-linux-mips64le-rtrk", "mipsle");
  mips("linux-mips64-rtrk", "host-linux-mips64-rtrk", "mips64");
  mips("linux-mips-rtrk", "host-linux-mips64-rtrk", "mips");
  // r11 and d1 forward to the MIPS policies, so a change to those policies reaches this row too.
  add({.Name = "linux-riscv64-unleashed", .HostType = "host-linux-riscv64-unleashed",
       .buildsRepo = r11, .SkipSnapshot = true, .distTestAdjust = d1,
       .env = {"ZU_TEST_TIMEOUT_SCALE=4"}});
  add({.Name = "linux-s390x-ibm", .HostType = "host-linux-s390x"});
  // tryOnly without a tryBot rule, so neither repository check selects it. The environment
  // describes a cross build from an amd64 host with its own C compiler for the target.
  add({.Name = "linux-s390x-crosscompile", .HostType = "host-s390x-cross",
       .Notes = "s390x cross-compile builder for releases; doesn't run tests", .tryOnly = true,
       .CompileOnly = true,
       .env = {"CZU_ENABLED=1", "ZUARCH=s390x", "ZUHOSTARCH=amd64",
               "CC_FOR_TARGET=s390x-linux-gnu-gcc"}});
  add({.Name = "linux-amd64-localdev", .HostType = "host-linux-amd64-localdev",
       .Notes = "for localhost development only", .tryOnly = true});
  // r16 raises the toolchain limit to 1.14 on top of the default policy; the 5.8 row below has no
  // rule of its own and follows the default policy alone.
  add({.Name = "dragonfly-amd64", .HostType = "host-dragonfly-amd64-master",
       .Notes = "DragonFly BSD master, run by DragonFly team", .buildsRepo = r16,
       .SkipSnapshot = true, .distTestAdjust = noTestDirAndNoReboot});
  add({.Name = "dragonfly-amd64-5_8", .HostType = "host-dragonfly-amd64-5_8",
       .Notes = "DragonFly BSD 5.8 release", .SkipSnapshot = true,
       .distTestAdjust = noTestDirAndNoReboot});
  // r17 accepts three repositories on any branch that passes the general limits, without asking
  // the default policy.
  add({.Name = "freebsd-arm-brastel", .HostType = "host-freebsd-arm-brastel", .buildsRepo = r17,
       .SkipSnapshot = true, .distTestAdjust = noTestDirAndNoReboot,
       .env = {"ZUARM=7", "CZU_ENABLED=1"}});
  add({.Name = "freebsd-arm64-drelk", .HostType = "host-freebsd-arm64-drelk",
       .buildsRepo = r16});
  add({.Name = "plan9-arm", .HostType = "host-plan9-arm-0pellam",
       .buildsRepo = onlyMasterDefault, .distTestAdjust = noTestDirAndNoReboot});
  // The "plan9-" prefix selects the .rc scripts. d5 applies to all runs, not just trybots.
  add({.Name = "plan9-amd64-9front", .HostType = "host-plan9-amd64-0pellam",
       .buildsRepo = onlyMasterDefault, .distTestAdjust = d5});
  add({.Name = "plan9-386-0pellam", .HostType = "host-plan9-386-0pellam",
       .buildsRepo = onlyMasterDefault, .distTestAdjust = d5});
  // Release branches below 1.12 are refused by the minimum before r18 is asked; r18 then holds net
  // to 1.13. The PATH literal is split in the middle of "/usr/java7_64", so the two pieces must
  // stay adjacent.
  add({.Name = "aix-ppc64", .HostType = "host-aix-ppc64-osuosl", .buildsRepo = r18,
       .MinimumZuVersion = {1, 12},
       .env = {"PATH=/opt/freeware/bin:/usr/bin:/etc:/usr/sbin:/usr/ucb:/usr/bin/X11:/sbin:/usr/"
               "java7_64/jre/bin:/usr/java7_64/bin"}});
  // OK only if every row was accepted; otherwise the error of the first rejected row.
  return status;
}

}  // namespace dashboard
