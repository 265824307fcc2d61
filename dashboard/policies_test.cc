// The operations of a builder: identity, environment, scripts, repository
// gates, dist tests, helpers, time limits and owners.
#include "dashboard/policies.h"

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "buildenv/buildenv.h"
#include "dashboard/builders.h"
#include "dashboard/roles.h"
#include "dashboard/site.h"
#include "dashboard/tables.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runtime/log.h"

namespace dashboard {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Looks up a built-in row by name. An unknown name records a test failure and returns a reference
// to a blank static config, so the caller never dereferences end() and the test runs on; the
// checks after that compare against default field values.
const BuildConfig& B(const std::string& name) {
  auto it = Builders().find(name);
  if (it == Builders().end()) {
    ADD_FAILURE() << "no builder " << name;
    static BuildConfig none;
    return none;
  }
  return *it->second;
}

// Minimal reverse host type for configs built inside a test. It is handed over through
// testHostConf, so such a config needs no HostType and no entry in Hosts(). The env list plays the
// part of the host type's environment, separate from the builder's own.
std::shared_ptr<HostConfig> reverseHost(std::vector<std::string> env = {}) {
  return std::make_shared<HostConfig>(
      HostConfig{.HostType = "host-test", .IsReverse = true, .env = std::move(env)});
}
// The VM counterpart of reverseHost: VMImage is set and IsReverse is left alone. Tests that
// compare the two kinds, such as the module proxy cases, depend on that difference.
std::shared_ptr<HostConfig> vmHost(std::vector<std::string> env = {}) {
  return std::make_shared<HostConfig>(HostConfig{.HostType = "host-test",
                                                 .tasklingURLTmpl = "https://h/$BUCKET/t",
                                                 .VMImage = "img",
                                                 .env = std::move(env)});
}

// Collects log lines while alive.
class LogCapture {
 public:
  // The callback holds this, so the object must stay where it is until its destructor runs. Each
  // line arrives as a view and is copied into a string, because the view need not outlive the
  // call.
  LogCapture() {
    rt::log::SetOutput([this](std::string_view l) { lines_.emplace_back(l); });
  }
  // Drops the callback before lines_ goes away; otherwise a later log line would write through a
  // dangling pointer. It clears the output and does not restore an earlier one, so two captures
  // must not overlap.
  ~LogCapture() { rt::log::SetOutput(nullptr); }
  // The reference is good only while the capture is alive, and the vector grows as more lines are
  // logged.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// The first two dash-separated parts of the name are the OS and the architecture, and further
// parts are ignored: "linux-386-387" gives "linux" and "386". The split is purely textual, which
// is why "misc-compile-ppc" gives "misc" and "compile".
TEST(Policies, OSAndArchFromTheName) {
  struct Case {
    const char* name;
    const char* os;
    const char* arch;
  } cases[] = {
      {"linux-amd64", "linux", "amd64"},       {"windows-amd64-longtest", "windows", "amd64"},
      {"linux-386-387", "linux", "386"},       {"js-wasm", "js", "wasm"},
      {"misc-compile-ppc", "misc", "compile"}, {"darwin-arm64-corellium", "darwin", "arm64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(B(c.name).ZUOS(), c.os) << c.name;
    EXPECT_EQ(B(c.name).ZUARCH(), c.arch) << c.name;
  }
  // Walks the whole table, so a misc-compile row added later is covered without an edit here.
  for (const auto& [name, bc] : Builders()) {
    if (absl::StartsWith(name, "misc-compile")) {
      EXPECT_EQ(bc->ZUOS(), "misc");
      EXPECT_EQ(bc->ZUARCH(), "compile");
    }
  }
  // With no dash there is no second part to take, and the whole name comes back as the
  // architecture.
  BuildConfig nodash{.Name = "plain"};
  EXPECT_EQ(nodash.ZUARCH(), "plain");
}

// The separator follows the builder's OS, not the machine the test runs on: a backslash for
// windows, a slash for linux and plan9. An empty list gives an empty string with no separator.
TEST(Policies, FilePathJoin) {
  EXPECT_EQ(B("windows-386-2008").FilePathJoin({"c:", "zu", "bin"}), "c:\\zu\\bin");
  EXPECT_EQ(B("linux-amd64").FilePathJoin({"a", "b"}), "a/b");
  EXPECT_EQ(B("plan9-arm").FilePathJoin({"a/", "b"}), "a//b");  // no cleaning
  EXPECT_EQ(B("linux-amd64").FilePathJoin({}), "");
}

// ElementsAre also checks order. The generated variables come first, then the host type's list,
// then the builder's. Duplicates are kept: ZUROOT_BOOTSTRAP appears as /host and later as /mine,
// so a consumer that lets the last entry win gets the builder's value.
TEST(Policies, EnvOrder) {
  BuildConfig both{.Name = "linux-arm-longtest",
                   .FlakyNet = true,
                   .env = {"A=builder", "ZUROOT_BOOTSTRAP=/mine"},
                   .testHostConf = reverseHost({"ZUROOT_BOOTSTRAP=/host", "B=host"})};
  EXPECT_THAT(both.Env(), ElementsAre("ZU_BUILDER_NAME=linux-arm-longtest",
                                      "ZU_BUILDER_FLAKY_NET=1", "ZU_TEST_SHORT=0",
                                      "ZUROOT_BOOTSTRAP=/host", "B=host", "A=builder",
                                      "ZUROOT_BOOTSTRAP=/mine"));
  EXPECT_THAT(B("linux-386").Env(),
              ElementsAre("ZU_BUILDER_NAME=linux-386", "ZUROOT_BOOTSTRAP=/zu1.4", "ZUARCH=386",
                          "ZUHOSTARCH=386", "ZU_DISABLE_OUTBOUND_NETWORK=1"));
  EXPECT_THAT(B("linux-arm").Env(),
              ElementsAre("ZU_BUILDER_NAME=linux-arm", "ZU_BUILDER_FLAKY_NET=1",
                          "ZUROOT_BOOTSTRAP=/usr/local/zu"));
  // The long test row gets ZU_TEST_SHORT=0 and, unlike linux-386 above, carries no
  // ZU_DISABLE_OUTBOUND_NETWORK entry. Its last entry is the one that yields the factor 5 for this
  // row in the TimeoutScale test.
  EXPECT_THAT(B("linux-amd64-longtest").Env(),
              ElementsAre("ZU_BUILDER_NAME=linux-amd64-longtest", "ZU_TEST_SHORT=0",
                          "ZUROOT_BOOTSTRAP=/zu1.4", "ZU_TEST_TIMEOUT_SCALE=5"));
  // The caller owns the list.
  auto env = B("linux-amd64").Env();
  env.push_back("X=1");
  EXPECT_EQ(B("linux-amd64").Env().size(), env.size() - 1);
}

// For the main repository the proxy is "off", even on a reverse host, unless the builder is a long
// test one, which gets nothing. For other repositories a reverse host adds the proxy, and website,
// perf, yard and oauth2 add ZU111MODULE=on. When both apply, the proxy comes first, and the order
// is checked.
TEST(Policies, ModulesEnv) {
  const RepoRoles& r = Roles();
  const std::string proxy = "ZUPROXY=" + ModuleProxyURL();
  // These two configs differ only in the "-longtest" ending of the name, so that ending alone
  // accounts for their different answers on the main repository.
  BuildConfig rev{.Name = "linux-rev", .testHostConf = reverseHost()};
  BuildConfig revLong{.Name = "linux-rev-longtest", .testHostConf = reverseHost()};
  struct Case {
    const BuildConfig* b;
    std::string repo;
    std::vector<std::string> want;
  } cases[] = {
      {&B("linux-amd64"), r.zu, {"ZUPROXY=off"}},
      {&rev, r.zu, {"ZUPROXY=off"}},
      {&B("linux-amd64-longtest"), r.zu, {}},
      {&revLong, r.zu, {}},
      {&rev, r.website, {proxy, "ZU111MODULE=on"}},
      {&B("linux-amd64"), r.website, {"ZU111MODULE=on"}},
      {&B("linux-amd64"), r.perf, {"ZU111MODULE=on"}},
      {&B("linux-amd64"), r.yard, {"ZU111MODULE=on"}},
      {&B("linux-amd64"), r.oauth2, {"ZU111MODULE=on"}},
      {&rev, r.net, {proxy}},
      {&B("linux-amd64"), r.net, {}},
      {&B("darwin-amd64-10_14"), r.net, {proxy}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(c.b->ModulesEnv(c.repo), ElementsAreArray(c.want)) << c.b->Name << " " << c.repo;
  }
}

// The builder's entries are tried before the host's, and the first one that parses as a positive
// integer wins; with none, the scale is 1. A bad entry is skipped and does not end the search:
// builder "-2" with host "6" gives 6, and builder entries "x" then "7" give 7. Zero, an empty
// value, trailing junk and overflow all count as bad.
TEST(Policies, TimeoutScale) {
  struct Case {
    const char* what;
    std::vector<std::string> builderEnv, hostEnv;
    int want;
  } cases[] = {
      {"none", {}, {}, 1},
      {"builder zero falls to host", {"ZU_TEST_TIMEOUT_SCALE=0"}, {"ZU_TEST_TIMEOUT_SCALE=3"}, 3},
      {"builder wins", {"ZU_TEST_TIMEOUT_SCALE=2"}, {"ZU_TEST_TIMEOUT_SCALE=5"}, 2},
      {"leading plus", {"ZU_TEST_TIMEOUT_SCALE=+4"}, {}, 4},
      {"a word", {"ZU_TEST_TIMEOUT_SCALE=big"}, {}, 1},
      {"negative skipped", {"ZU_TEST_TIMEOUT_SCALE=-2"}, {"ZU_TEST_TIMEOUT_SCALE=6"}, 6},
      {"empty value", {"ZU_TEST_TIMEOUT_SCALE="}, {}, 1},
      {"trailing junk", {"ZU_TEST_TIMEOUT_SCALE=3x"}, {}, 1},
      {"second builder entry", {"ZU_TEST_TIMEOUT_SCALE=x", "ZU_TEST_TIMEOUT_SCALE=7"}, {}, 7},
      {"overflow", {"ZU_TEST_TIMEOUT_SCALE=99999999999999999999"}, {}, 1},
      {"other key", {"ZU_TEST_TIMEOUT_SCALEX=3"}, {}, 1},
  };
  for (const auto& c : cases) {
    BuildConfig b{.Name = "linux-t", .env = c.builderEnv, .testHostConf = vmHost(c.hostEnv)};
    EXPECT_EQ(b.timeoutScale(), c.want) << c.what;
    // The timeout is 20 minutes times the scale, so a scale of 3 gives 60 minutes. The test names
    // passed in make no difference: the rows below pass an empty list and expect the same base.
    EXPECT_EQ(b.DistTestsExecTimeout({"a", "b"}), absl::Minutes(20) * c.want) << c.what;
  }
  // Built-in rows: the builder's own scale, else its host type's.
  struct Row {
    // Full builder names from the table, so these cases cover the scales stored in the rows and
    // host types, not only the parsing. A scale of 10 for netbsd-arm-quillon means 200 minutes.
    const char* name;
    int scale;
  } rows[] = {
      {"linux-amd64", 1},     {"linux-amd64-longtest", 5},      {"plan9-386", 3},
      {"windows-amd64-2016", 2}, {"netbsd-arm-quillon", 10},    {"linux-arm-arm5spacemonkey", 4},
      {"openbsd-386-62", 2},  {"linux-riscv64-unleashed", 4},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(B(r.name).DistTestsExecTimeout({}), absl::Minutes(20) * r.scale) << r.name;
  }
}

// The OS picks the extension: .bat for windows, .rc for plan9, .bash for the others listed. The
// rest of the name picks the script: a race builder gets race, sealbox gets its own pair, and
// misc-compile gets buildall while keeping the ordinary make script. "racecompile" does not count
// as race and stays on all.bash.
TEST(Policies, Scripts) {
  struct Case {
    const char* name;
    const char* all;
    const char* make;
    // Expected SplitMakeRun(). Among these rows it is false just for the misc-compile ones, whose
    // script is buildall.bash; the ios config below is false as well.
    bool split;
    // One list serves for both AllScriptArgs and MakeScriptArgs, so the two must agree for a
    // builder.
    std::vector<std::string> args;
  } cases[] = {
      {"windows-amd64-race", "src/race.bat", "src/make.bat", true, {}},
      {"darwin-amd64-race", "src/race.bash", "src/make.bash", true, {}},
      {"linux-amd64-race", "src/race.bash", "src/make.bash", true, {}},
      {"linux-amd64-racecompile", "src/all.bash", "src/make.bash", true, {}},
      {"windows-386-2008", "src/all.bat", "src/make.bat", true, {}},
      {"plan9-arm", "src/all.rc", "src/make.rc", true, {}},
      {"sealbox-386", "src/sealboxtest.bash", "src/sealboxmake.bash", true, {}},
      {"darwin-arm64-corellium", "src/all.bash", "src/make.bash", true, {}},
      {"misc-compile-plan9", "src/buildall.bash", "src/make.bash", false, {"^plan9-"}},
      {"misc-compile-ppc", "src/buildall.bash", "src/make.bash", false, {"^(linux-ppc64|aix-)"}},
      {"linux-amd64", "src/all.bash", "src/make.bash", true, {}},
  };
  for (const auto& c : cases) {
    const BuildConfig& b = B(c.name);
    EXPECT_EQ(b.AllScript(), c.all) << c.name;
    EXPECT_EQ(b.MakeScript(), c.make) << c.name;
    EXPECT_EQ(b.SplitMakeRun(), c.split) << c.name;
    EXPECT_THAT(b.AllScriptArgs(), ElementsAreArray(c.args)) << c.name;
    EXPECT_THAT(b.MakeScriptArgs(), ElementsAreArray(c.args)) << c.name;
  }
  // For the ios name the fixed "-restart" replaces the configured allScriptArgs in both argument
  // lists. darwin-arm64-corellium above shares the OS and architecture but still gets all.bash, so
  // those two parts alone do not select the ios script.
  BuildConfig ios{.Name = "darwin-arm64-ios", .allScriptArgs = {"ignored"}};
  EXPECT_EQ(ios.AllScript(), "src/iostest.bash");
  EXPECT_THAT(ios.AllScriptArgs(), ElementsAre("-restart"));
  EXPECT_THAT(ios.MakeScriptArgs(), ElementsAre("-restart"));
  EXPECT_FALSE(ios.SplitMakeRun());
  // A config with no name at all still gets the .bash make script, as the fallback when no OS
  // matches.
  BuildConfig empty;
  EXPECT_EQ(empty.MakeScript(), "src/make.bash");
  EXPECT_EQ(B("windows-amd64-2016").ZurootFinal(), "c:\\zu");
  EXPECT_EQ(B("linux-amd64").ZurootFinal(), "/usr/local/zu");
}

TEST(Policies, RacePackages) {
  EXPECT_THAT(B("linux-amd64-race").ZuInstallRacePackages(), ElementsAre("std"));
  EXPECT_THAT(B("linux-amd64-racecompile").ZuInstallRacePackages(),
              ElementsAre("cmd/compile", "cmd/link"));
  EXPECT_THAT(B("linux-amd64").ZuInstallRacePackages(), IsEmpty());
  // A list set explicitly to empty stays empty, even under a race builder's name, and must not be
  // replaced by "std". The field therefore has to keep "not set" and "set to nothing" apart.
  BuildConfig none{.Name = "linux-amd64-race", .InstallRacePackages = std::vector<std::string>{}};
  EXPECT_THAT(none.ZuInstallRacePackages(), IsEmpty());
}

// The checks run in a fixed order: zuBranch, then branch, then repo, and the first gap is the one
// reported. With all three empty the complaint is about zuBranch. For the main repository an empty
// zuBranch is filled from branch first, so with both empty the complaint is about branch instead.
TEST(Policies, MissingArgumentsBuildNothing) {
  const RepoRoles& r = Roles();
  const BuildConfig& b = B("linux-amd64");
  struct Case {
    std::string repo, branch, zuBranch;
    bool want;
    const char* log;  // the complaint, when one is logged
  } cases[] = {
      {r.zu, "master", "", true, nullptr},  // the main repository's own branch is used
      {r.net, "master", "", false, "missing zuBranch"},
      {"", "", "", false, "missing zuBranch"},
      {r.zu, "", "", false, "missing branch"},
      {r.net, "", "master", false, "missing branch"},
      {"", "master", "master", false, "missing repo"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps earlier complaints out of the count. It is destroyed at
    // the end of the pass, before the next one installs its callback.
    LogCapture logs;
    EXPECT_EQ(b.BuildsRepoPostSubmit(c.repo, c.branch, c.zuBranch), c.want)
        << c.repo << "/" << c.branch << "/" << c.zuBranch;
    EXPECT_EQ(b.BuildsRepoTryBot(c.repo, c.branch, c.zuBranch), c.want);
    if (c.log == nullptr) {
      EXPECT_THAT(logs.lines(), IsEmpty());
    } else {
      // Two lines are expected because the post-submit and the trybot gate each log once. This has
      // to be an ASSERT: an EXPECT would carry on and index an empty vector on the next line.
      ASSERT_EQ(logs.lines().size(), 2u) << c.log;
      EXPECT_TRUE(absl::StrContains(logs.lines()[0], c.log)) << logs.lines()[0];
    }
  }
  // Gates that answer before the arguments are looked at.
  LogCapture logs;
  // plan9-386 is try-only, so its post-submit answer is no whatever the arguments are. The same
  // three empty strings made linux-amd64 log a complaint in the loop above, which is what the
  // empty log below rules out.
  EXPECT_FALSE(B("plan9-386").BuildsRepoPostSubmit("", "", ""));
  EXPECT_FALSE(B("linux-amd64-jessie").BuildsRepoTryBot("", "", ""));
  EXPECT_THAT(logs.lines(), IsEmpty());
}

// Release branches below 1.11 are refused for every builder here, whether the old branch is the
// main repository's own or the zuBranch of another repository. A builder's MinimumZuVersion raises
// that floor: min13 refuses a net branch 1.13 when the toolchain is 1.12. "master" has no version
// to compare, so it passes even a minimum of 2.0.
TEST(Policies, ReleaseBranchGates) {
  const RepoRoles& r = Roles();
  BuildConfig plain{.Name = "linux-t", .testHostConf = vmHost()};
  BuildConfig min13{.Name = "linux-t", .MinimumZuVersion = {1, 13}, .testHostConf = vmHost()};
  BuildConfig min2{.Name = "linux-t", .MinimumZuVersion = {2, 0}, .testHostConf = vmHost()};
  // Its policy lets the experimental repository in, which the default refuses. The cases then show
  // that it builds with a master toolchain but not with the 1.14 release toolchain.
  BuildConfig plusExp{.Name = "linux-t", .buildsRepo = defaultPlusExp, .testHostConf = vmHost()};
  struct Case {
    const BuildConfig* b;
    std::string repo, branch, zuBranch;
    bool want;
  } cases[] = {
      {&plain, r.zu, "release-branch.zu1.10", "", false},
      {&plain, r.net, "master", "release-branch.zu1.10", false},
      {&plain, r.zu, "release-branch.zu1.11", "", true},
      {&plain, r.net, "master", "release-branch.zu1.11", true},
      {&min13, r.zu, "release-branch.zu1.12", "", false},
      {&min13, r.zu, "release-branch.zu1.13", "", true},
      {&min13, r.net, "release-branch.zu1.13", "release-branch.zu1.12", false},
      {&min13, r.zu, "master", "", true},
      {&plain, r.zu, "release-branch.zu2.1", "", false},
      {&min2, r.zu, "release-branch.zu1.14", "", false},
      {&min2, r.zu, "master", "", true},
      {&plusExp, r.exp, "master", "release-branch.zu1.14", false},
      {&plusExp, r.exp, "master", "master", true},
      {&plain, r.exp, "master", "master", false},
      {&plain, r.zu, "release-branch.zu1.14.1", "", true},  // not a release branch: unchecked
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.b->BuildsRepoPostSubmit(c.repo, c.branch, c.zuBranch), c.want)
        << c.b->MinimumZuVersion.Major << "." << c.b->MinimumZuVersion.Minor << " " << c.repo
        << " " << c.branch << " " << c.zuBranch;
  }
}

// The special branches are "dev.kestrel" itself and names that continue it after a dot. On those,
// linux-386 refuses the main repository while linux-amd64 and windows-386-2008 accept it.
TEST(Policies, KestrelBranchAndScriptGates) {
  const RepoRoles& r = Roles();
  for (const char* branch : {"dev.kestrel", "dev.kestrel.x", "dev.kestrel.more.dots"}) {
    EXPECT_FALSE(B("linux-386").BuildsRepoPostSubmit(r.zu, branch, branch)) << branch;
    EXPECT_TRUE(B("linux-amd64").BuildsRepoPostSubmit(r.zu, branch, branch)) << branch;
    EXPECT_TRUE(B("windows-386-2008").BuildsRepoPostSubmit(r.zu, branch, branch)) << branch;
    // Only the main repository's own branch is special.
    EXPECT_TRUE(B("linux-386").BuildsRepoPostSubmit(r.net, branch, "master")) << branch;
  }
  // No dot follows "kestrel" here, so this is an ordinary dev branch. A plain prefix test would
  // wrongly catch it and fail this line.
  EXPECT_TRUE(B("linux-386").BuildsRepoPostSubmit(r.zu, "dev.kestrelx", "dev.kestrelx"));
  // Builders whose script is not a standard all-tests script build only the
  // main repository, whatever their own policy says.
  BuildConfig compile{.Name = "misc-compile-x",
                      .buildsRepo = [](const std::string&, const std::string&,
                                       const std::string&) { return true; },
                      .testHostConf = vmHost()};
  // The lambda accepts everything, so this refusal can only come from a gate outside the policy.
  // The misc-compile name alone is enough to trigger it, since no script field is set.
  EXPECT_FALSE(compile.BuildsRepoPostSubmit(r.net, "master", "master"));
  EXPECT_TRUE(compile.BuildsRepoPostSubmit(r.zu, "master", "master"));
  EXPECT_FALSE(B("misc-compile-mips").BuildsRepoTryBot(r.net, "master", "master"));
}

// Calls the policy functions directly, without the gates that BuildsRepoPostSubmit adds. That is
// why the default policy accepts net on branch 1.9 with a toolchain branch "x": the release floor
// is not its job. A policy attached to a row can thus say yes where the builder as a whole says
// no.
TEST(Policies, NamedRepoPolicies) {
  const RepoRoles& r = Roles();
  using Fn = bool (*)(const std::string&, const std::string&, const std::string&);
  struct Case {
    const char* what;
    Fn fn;
    std::string repo, branch, zuBranch;
    bool want;
  } cases[] = {
      {"default", defaultBuildsRepoPolicy, r.net, "release-branch.zu1.9", "x", true},
      {"default", defaultBuildsRepoPolicy, r.exp, "master", "master", false},
      {"default", defaultBuildsRepoPolicy, r.yard, "master", "master", false},
      {"default", defaultBuildsRepoPolicy, r.mobile, "master", "master", false},
      {"plusExp", defaultPlusExp, r.exp, "master", "master", true},
      {"plusExp", defaultPlusExp, r.yard, "master", "master", false},
      {"plusExpBuild", defaultPlusExpBuild, r.yard, "master", "master", true},
      {"plusExpBuild", defaultPlusExpBuild, r.mobile, "master", "master", false},
      {"onlyZu", onlyZu, r.zu, "dev.x", "dev.x", true},
      {"onlyZu", onlyZu, r.net, "master", "master", false},
      {"onlyMasterDefault", onlyMasterDefault, r.net, "master", "master", true},
      {"onlyMasterDefault", onlyMasterDefault, r.net, "master", "release-branch.zu1.14", false},
      {"onlyMasterDefault", onlyMasterDefault, r.exp, "master", "master", false},
      {"disabled", disabledBuilder, r.zu, "master", "master", false},
      {"mips", mipsBuildsRepoPolicy, r.sys, "master", "master", true},
      {"mips", mipsBuildsRepoPolicy, r.sys, "dev.x", "master", false},
      {"mips", mipsBuildsRepoPolicy, r.crypto, "master", "master", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.fn(c.repo, c.branch, c.zuBranch), c.want)
        << c.what << " " << c.repo << " " << c.branch << " " << c.zuBranch;
  }
}

// The two tests are not opposites. At the limit both hold: 1.13 against 13 is at least and at
// most. Both fail for another major version, for "release-branch.zu1.14-security", which is not in
// canonical form, and for an unrelated branch such as "feature". Negating one is therefore no
// substitute for calling the other.
TEST(Policies, BranchTests) {
  struct Case {
    const char* branch;
    int64_t n;
    bool atLeast, atMost;
  } cases[] = {
      {"master", 99, true, false},
      {"dev.anything", 99, true, false},
      {"release-branch.zu1.12", 13, false, true},
      {"release-branch.zu1.13", 13, true, true},
      {"release-branch.zu1.14", 14, true, true},
      {"release-branch.zu1.15", 14, true, false},
      {"release-branch.zu2.1", 1, false, false},
      {"release-branch.zu1.14-security", 1, false, false},
      {"feature", 1, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(atLeastZu1(c.branch, c.n), c.atLeast) << c.branch << " " << c.n;
    EXPECT_EQ(atMostZu1(c.branch, c.n), c.atMost) << c.branch << " " << c.n;
  }
}

TEST(Policies, DistTests) {
  // The default: "api" runs on a normal trybot run only on linux-amd64.
  EXPECT_FALSE(B("linux-386").ShouldRunDistTest("api", true));
  EXPECT_TRUE(B("linux-386").ShouldRunDistTest("api", false));
  EXPECT_TRUE(B("linux-amd64").ShouldRunDistTest("api", true));
  EXPECT_TRUE(B("linux-amd64").ShouldRunDistTest("api", false));

  using Fn = bool (*)(bool, const std::string&, bool);
  // Policies differ in which runs they thin out. fasterTrybots drops "reboot" and "test:" names on
  // normal trybot runs only, while noTestDirAndNoReboot drops them on both kinds. macTestPolicy
  // mixes the two: "race" is dropped on normal trybot runs, "codewalk" on both. The "test:" match
  // is anchored at the start, so "xtest:0" still runs.
  struct Case {
    const char* what;
    Fn fn;
    const char* test;
    bool normalTry, post;  // answer on a normal trybot run, and otherwise
  } cases[] = {
      {"mac", macTestPolicy, "race", false, true},
      {"mac", macTestPolicy, "moved_zuroot", false, true},
      {"mac", macTestPolicy, "runtime:cpu124", false, true},
      {"mac", macTestPolicy, "test:0_5", false, false},
      {"mac", macTestPolicy, "codewalk", false, false},
      {"mac", macTestPolicy, "bench_zu1", false, false},
      {"mac", macTestPolicy, "go_test:fmt", true, true},
      {"faster", fasterTrybots, "reboot", false, true},
      {"faster", fasterTrybots, "test:1_5", false, true},
      {"faster", fasterTrybots, "api", true, true},
      {"noTestDir", noTestDirAndNoReboot, "reboot", false, false},
      {"noTestDir", noTestDirAndNoReboot, "test:0_1", false, false},
      {"noTestDir", noTestDirAndNoReboot, "xtest:0", true, true},
      {"ppc64", ppc64DistTestPolicy, "reboot", false, false},
      {"ppc64", ppc64DistTestPolicy, "api", true, true},
      {"mips", mipsDistTestPolicy, "api", false, false},
      {"mips", mipsDistTestPolicy, "reboot", false, false},
      {"mips", mipsDistTestPolicy, "test:0", true, true},
  };
  for (const auto& c : cases) {
    // The first argument is the decision so far. Passing true here means that a false answer is
    // the policy's own doing.
    EXPECT_EQ(c.fn(true, c.test, true), c.normalTry) << c.what << " " << c.test;
    EXPECT_EQ(c.fn(true, c.test, false), c.post) << c.what << " " << c.test;
    // No policy turns a skipped test back on.
    EXPECT_FALSE(c.fn(false, c.test, true)) << c.what << " " << c.test;
    EXPECT_FALSE(c.fn(false, c.test, false)) << c.what << " " << c.test;
  }
}

// The two helper counts are independent: freebsd-amd64-11_2 has 0 for one argument value and 4 for
// the other, while plan9-386 has 1 for both. A host type without an owner reports "zu-dev" as
// short owner and an empty GitHub name.
TEST(Policies, HelpersOwnersAndZUPATHMode) {
  EXPECT_EQ(B("linux-amd64").NumTestHelpers(false), 1);
  EXPECT_EQ(B("linux-amd64").NumTestHelpers(true), 4);
  EXPECT_EQ(B("plan9-386").NumTestHelpers(false), 1);
  EXPECT_EQ(B("plan9-386").NumTestHelpers(true), 1);
  EXPECT_EQ(B("freebsd-amd64-11_2").NumTestHelpers(false), 0);
  EXPECT_EQ(B("freebsd-amd64-11_2").NumTestHelpers(true), 4);

  EXPECT_EQ(B("linux-amd64").ShortOwner(), "zu-dev");
  EXPECT_EQ(B("linux-amd64").OwnerGithub(), "");
  const std::string domain = MailDomain();
  BuildConfig local{.Name = "linux-o",
                    .testHostConf = std::make_shared<HostConfig>(HostConfig{
                        .IsReverse = true, .Owner = "pat@" + domain, .OwnerGithub = "pat"})};
  EXPECT_EQ(local.ShortOwner(), "pat");
  EXPECT_EQ(local.OwnerGithub(), "pat");
  // An address outside the mail domain is kept whole. Cutting it to "pat" would make it look the
  // same as the local owner above.
  BuildConfig other{.Name = "linux-o",
                    .testHostConf = std::make_shared<HostConfig>(
                        HostConfig{.IsReverse = true, .Owner = "pat@elsewhere.example"})};
  EXPECT_EQ(other.ShortOwner(), "pat@elsewhere.example");
  // This address ends in the domain's text, but the part after "@" is longer. The "@" must be part
  // of the suffix comparison, or "pat@sub" would be cut out of it as a name.
  BuildConfig lookalike{.Name = "linux-o",
                        .testHostConf = std::make_shared<HostConfig>(
                            HostConfig{.IsReverse = true, .Owner = "pat@sub" + domain})};
  EXPECT_EQ(lookalike.ShortOwner(), "pat@sub" + domain);
  EXPECT_EQ(B("linux-riscv64-unleashed").ShortOwner(), "riscv-maintainer");

  const std::string prefix = Roles().subrepoPrefix;
  const BuildConfig& b = B("linux-amd64");
  // tools/tessel is excluded with everything below it, and the match respects path boundaries, so
  // "tools/tesselate" is still tested. net/http2/h2demo is an exact match only: its parent and its
  // "sub" directory are both tested.
  EXPECT_FALSE(b.ShouldTestPackageInZUPATHMode(prefix + "tools/tessel"));
  EXPECT_FALSE(b.ShouldTestPackageInZUPATHMode(prefix + "tools/tessel/internal/lsp"));
  EXPECT_TRUE(b.ShouldTestPackageInZUPATHMode(prefix + "tools/tesselate"));
  EXPECT_FALSE(b.ShouldTestPackageInZUPATHMode(prefix + "net/http2/h2demo"));
  EXPECT_TRUE(b.ShouldTestPackageInZUPATHMode(prefix + "net/http2/h2demo/sub"));
  EXPECT_TRUE(b.ShouldTestPackageInZUPATHMode(prefix + "net/http2"));
}

// The bucket in the URL comes from the build environment, so staging reads from a different one
// than production. The file comes from the host type, not from the builder's name:
// windows-386-2008 fetches the windows-amd64 archive.
TEST(Policies, BootstrapURL) {
  const std::string host = "https://" + ObjectStoreHost();
  EXPECT_EQ(B("freebsd-amd64-12_0").ZuBootstrapURL(*buildenv::Production()),
            host + "/zu-builder-data/zu1.4-freebsd-amd64.tar.gz");
  EXPECT_EQ(B("windows-386-2008").ZuBootstrapURL(*buildenv::Staging()),
            host + "/dev-zu-builder-data/zu1.4-windows-amd64.tar.gz");
  EXPECT_EQ(B("openbsd-amd64-64").ZuBootstrapURL(*buildenv::Production()),
            host + "/zu-builder-data/zubootstrap-openbsd-amd64-zu1_12.tar.gz");
  // Container and reverse host types have no bootstrap template.
  EXPECT_EQ(B("linux-amd64").ZuBootstrapURL(*buildenv::Production()), "");
  EXPECT_EQ(B("darwin-amd64-10_14").ZuBootstrapURL(*buildenv::Production()), "");
  // A template with nothing to substitute comes back unchanged.
  BuildConfig fixed{.Name = "linux-t",
                    .testHostConf = std::make_shared<HostConfig>(HostConfig{
                        .VMImage = "img", .zuBootstrapURLTmpl = "https://h/fixed.tar.gz"})};
  EXPECT_EQ(fixed.ZuBootstrapURL(*buildenv::Production()), "https://h/fixed.tar.gz");
}

TEST(Policies, FlagsAndKinds) {
  EXPECT_TRUE(B("linux-amd64-race").IsRace());
  // "race" inside a longer word does not make a race builder. The Scripts test relies on the same
  // distinction when it expects all.bash for this row.
  EXPECT_FALSE(B("linux-amd64-racecompile").IsRace());
  EXPECT_TRUE(B("windows-amd64-longtest").IsLongTest());
  EXPECT_TRUE(B("windows-amd64-longtest").OutboundNetworkAllowed());
  EXPECT_FALSE(B("linux-amd64").OutboundNetworkAllowed());
  EXPECT_TRUE(B("linux-amd64-longtest").NeedsZuProxy());
  EXPECT_FALSE(B("linux-amd64").NeedsZuProxy());
  EXPECT_TRUE(B("plan9-386").IsTryOnly());
  EXPECT_TRUE(B("linux-amd64").IsContainer());
  EXPECT_TRUE(B("windows-amd64-2016").IsVM());
  EXPECT_TRUE(B("darwin-amd64-10_14").IsReverse());
  // Compares addresses, not contents: HostConfig() must return the very object held in Hosts(),
  // not a copy of it.
  EXPECT_EQ(&B("linux-amd64").HostConfig(), Hosts().at("host-linux-stretch").get());
}

}  // namespace
}  // namespace dashboard
