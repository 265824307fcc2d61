// The rules of single builder rows: which repositories and branches each
// builds, its trybot rule, its dist-test rule and its other fields.
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "dashboard/builders.h"
#include "dashboard/roles.h"
#include "dashboard/tables.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace dashboard {
namespace {

using ::testing::ElementsAre;

// Returns the named built-in row. A misspelt name fails the test and yields a blank config, so a
// table loop still carries on to its remaining cases; their results are reported as well.
const BuildConfig& B(const std::string& name) {
  auto it = Builders().find(name);
  if (it == Builders().end()) {
    ADD_FAILURE() << "no builder " << name;
    static BuildConfig none;
    return none;
  }
  return *it->second;
}

// Short names that keep the tables readable. The four neighbouring releases allow a limit to be
// checked from both sides, as with the darwin rows that accept 1.14 and refuse 1.15.
const char kM[] = "master";
const char k112[] = "release-branch.zu1.12";
const char k113[] = "release-branch.zu1.13";
const char k114[] = "release-branch.zu1.14";
const char k115[] = "release-branch.zu1.15";

// Goes through the whole post-submit gate, so an expected answer combines the row's own rule with
// the general ones: release floor, minimum version, script kind and try-only. A false here does
// not by itself show which of them refused.
TEST(Rows, PostSubmitRepositoryRules) {
  const RepoRoles& r = Roles();
  struct Case {
    const char* builder;
    // branch belongs to the repository being built and zuBranch to the toolchain. For the main
    // repository they are the same, and the freebsd-386-12_0 case leaves zuBranch empty to show
    // that branch stands in for it. For other repositories either one can decide: js-wasm refuses
    // net on master with a 1.14 toolchain, and android-386-emu refuses net on 1.12 with a 1.13
    // toolchain.
    std::string repo, branch, zuBranch;
    // Limits can stack. aix-ppc64 has a minimum of 1.12, so crypto is accepted at 1.12 and refused
    // at 1.11. Its own rule asks more of net, which is refused at 1.12 and accepted at 1.13.
    bool want;
  } cases[] = {
      // R1: only against the 1.12 toolchain; T1 below.
      {"freebsd-amd64-10_3", r.zu, k112, k112, true},
      {"freebsd-amd64-10_3", r.zu, kM, kM, false},
      {"freebsd-amd64-10_3", r.net, kM, k112, true},
      {"freebsd-386-10_4", r.exp, kM, k112, false},
      // R2.
      {"linux-386-387", r.zu, k113, k113, true},
      {"linux-386-387", r.crypto, kM, kM, true},
      {"linux-386-387", r.crypto, k114, k114, false},
      {"linux-386-387", r.net, kM, kM, false},
      // R3: the experimental repository yes, the performance one no.
      {"linux-amd64-noczu", r.exp, kM, kM, true},
      {"linux-amd64-noczu", r.perf, kM, kM, false},
      {"linux-amd64", r.perf, kM, kM, true},
      {"linux-amd64", r.exp, kM, kM, true},
      {"linux-amd64", r.yard, kM, kM, true},
      {"linux-amd64", r.mobile, kM, kM, false},
      {"linux-386", r.exp, kM, kM, false},
      // R4.
      {"linux-amd64-staticlockranking", r.zu, kM, kM, true},
      {"linux-amd64-staticlockranking", r.zu, k115, k115, true},
      {"linux-amd64-staticlockranking", r.zu, k114, k114, false},
      {"linux-amd64-staticlockranking", r.net, kM, kM, false},
      // R5, R6, R7.
      {"linux-amd64-androidemu", r.mobile, kM, kM, true},
      {"linux-amd64-androidemu", r.zu, kM, kM, false},
      {"linux-amd64-longtest", r.yard, kM, kM, true},
      {"linux-amd64-longtest", r.yard, kM, k114, false},
      {"linux-amd64-longtest", r.zu, k114, k114, true},
      {"linux-386-longtest", r.yard, kM, kM, false},
      {"linux-386-longtest", r.net, kM, kM, true},
      // R8.
      {"linux-arm-arm5spacemonkey", r.net, kM, kM, true},
      {"linux-arm-arm5spacemonkey", r.zu, k114, k114, false},
      {"linux-arm-arm5spacemonkey", r.exp, kM, kM, false},
      // R9.
      {"sealbox-386", r.zu, k113, k113, true},
      {"sealbox-amd64p32", r.zu, k113, k113, true},
      {"sealbox-386", r.zu, kM, kM, false},
      {"sealbox-386", r.zu, k114, k114, false},
      {"sealbox-amd64p32", r.zu, "dev.x", "dev.x", false},
      {"sealbox-386", r.net, kM, k113, false},
      // R10.
      {"js-wasm", r.zu, k114, k114, true},
      {"js-wasm", r.net, kM, kM, true},
      {"js-wasm", r.net, kM, k114, false},
      {"js-wasm", r.tools, kM, kM, false},
      {"js-wasm", r.benchmarks, kM, kM, false},
      // R11 and the mips rule.
      {"openbsd-arm-tirav", r.sys, kM, kM, true},
      {"openbsd-arm-tirav", r.crypto, kM, kM, false},
      {"linux-mips-rtrk", r.net, kM, kM, true},
      {"linux-mips-rtrk", r.zu, k114, k114, false},
      // R12.
      {"windows-amd64-longtest", r.mobile, kM, kM, false},
      {"windows-amd64-longtest", r.yard, kM, kM, true},
      {"windows-amd64-longtest", r.zu, k113, k113, true},
      // R13: release branches up to 1.14 only.
      {"darwin-amd64-10_11", r.zu, k114, k114, true},
      {"darwin-386-10_14", r.zu, k114, k114, true},
      {"darwin-amd64-10_11", r.zu, k115, k115, false},
      {"darwin-386-10_14", r.zu, kM, kM, false},
      // R14.
      {"darwin-arm64-corellium", r.zu, kM, kM, true},
      {"android-arm-corellium", r.zu, k114, k114, false},
      {"android-arm64-corellium", r.net, kM, kM, false},
      // R15.
      {"android-386-emu", r.net, k113, k113, true},
      {"android-386-emu", r.net, k112, k113, false},
      {"android-amd64-emu", r.blog, kM, kM, false},
      {"android-amd64-emu", r.mobile, kM, kM, true},
      // R16.
      {"dragonfly-amd64", r.net, kM, k114, true},
      {"dragonfly-amd64", r.net, kM, k113, false},
      {"freebsd-arm64-drelk", r.exp, kM, kM, false},
      // R17.
      {"freebsd-arm-brastel", r.sys, k114, k114, true},
      {"freebsd-arm-brastel", r.crypto, kM, kM, false},
      // R18, with aix's minimum release 1.12.
      {"aix-ppc64", r.net, k113, k113, true},
      {"aix-ppc64", r.net, k112, k112, false},
      {"aix-ppc64", r.crypto, k112, k112, true},
      {"aix-ppc64", r.crypto, "release-branch.zu1.11", "release-branch.zu1.11", false},
      {"aix-ppc64", r.tour, kM, kM, false},
      {"aix-ppc64", r.tools, kM, kM, false},
      {"aix-ppc64", r.website, kM, kM, false},
      {"aix-ppc64", r.zu, "dev.x", "dev.x", true},
      // Minimum releases.
      {"illumos-amd64", r.zu, k112, k112, false},
      {"illumos-amd64", r.zu, k113, k113, true},
      {"freebsd-386-12_0", r.zu, "release-branch.zu1.11", "", true},
      // onlyMasterDefault, onlyZu, disabled.
      {"plan9-arm", r.net, kM, kM, true},
      {"plan9-arm", r.zu, k114, k114, false},
      {"windows-amd64-2008", r.net, kM, kM, false},
      {"darwin-amd64-race", r.zu, k114, k114, true},
      {"freebsd-amd64-qce93", r.zu, kM, kM, false},
      {"linux-amd64-vmx", r.zu, kM, kM, false},
      {"openbsd-amd64-60", r.zu, kM, kM, false},
      {"openbsd-386-60", r.zu, kM, kM, false},
      // Try-only builders never build after commits.
      {"plan9-386", r.net, kM, kM, false},
      {"misc-compile-ppc", r.zu, kM, kM, false},
      {"linux-amd64-localdev", r.zu, kM, kM, false},
      // Default rule and the darwin builders' own.
      {"linux-s390x-ibm", r.net, kM, kM, true},
      {"darwin-amd64-10_14", r.exp, kM, kM, true},
      {"darwin-amd64-10_14", r.yard, kM, kM, false},
      {"darwin-amd64-10_15", r.yard, kM, kM, true},
  };
  // Many cases share a builder, so the failure message prints all the inputs to identify the one
  // that broke.
  for (const auto& c : cases) {
    EXPECT_EQ(B(c.builder).BuildsRepoPostSubmit(c.repo, c.branch, c.zuBranch), c.want)
        << c.builder << " " << c.repo << " " << c.branch << " " << c.zuBranch;
  }
}

// The trybot answer is separate from the post-submit one. plan9-386 is try-only and still answers
// false here for the main repository, so being try-only does not put a builder into the default
// trybot set. For linux-amd64-androidemu the toolchain branch decides: mobile on master runs with
// a master toolchain and not with 1.14.
TEST(Rows, TrybotRules) {
  const RepoRoles& r = Roles();
  struct Case {
    const char* builder;
    std::string repo, branch, zuBranch;
    bool want;
  } cases[] = {
      {"freebsd-amd64-10_3", r.zu, k112, k112, true},
      {"freebsd-amd64-10_3", r.zu, kM, kM, false},
      {"linux-amd64-androidemu", r.mobile, kM, kM, true},
      {"linux-amd64-androidemu", r.mobile, kM, k114, false},
      {"android-amd64-emu", r.time, k113, k113, true},
      {"android-amd64-emu", r.time, k112, k113, false},
      {"android-amd64-emu", r.oauth2, kM, kM, false},
      {"plan9-386", r.zu, kM, kM, false},
      {"linux-arm-nativemake", r.zu, kM, kM, false},
      {"freebsd-amd64-12_0", r.sys, kM, kM, true},
      {"freebsd-amd64-11_2", r.zu, kM, kM, false},
      {"sealbox-amd64p32", r.net, kM, k113, false},
      {"js-wasm", r.zu, kM, kM, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(B(c.builder).BuildsRepoTryBot(c.repo, c.branch, c.zuBranch), c.want)
        << c.builder << " " << c.repo << " " << c.branch << " " << c.zuBranch;
  }
}

// Asks each builder through ShouldRunDistTest, which covers the policy attached to the row and the
// default rule for "api" together. linux-amd64-sid shows the default alone: "api" is skipped on a
// normal trybot run and "reboot" is not.
TEST(Rows, DistTestRules) {
  struct Case {
    const char* builder;
    // A std::string, unlike the builder name, because one js-wasm case is put together at run time
    // from the sub-repository prefix. A const char* taken from that temporary would dangle before
    // the loop reads it.
    std::string test;
    // Expected answers on a normal trybot run and on other runs. js-wasm differs between the two
    // for most of its cases, while linux-arm drops "api" on both. Similar rows can also disagree:
    // "test:0_1" runs on plan9-386 and never on plan9-amd64-9front.
    bool normalTry, post;
  } cases[] = {
      // D1.
      {"linux-arm", "api", false, false},
      {"linux-riscv64-unleashed", "reboot", false, false},
      {"linux-arm", "go_test:fmt", true, true},
      // D2.
      {"linux-arm-arm5spacemonkey", "zu_test:cmd/vendor/github.com/zuorg/pprof/driver", false,
       false},
      {"linux-arm-arm5spacemonkey", "test:2_5", false, false},
      {"linux-arm-arm5spacemonkey", "api", false, false},
      {"linux-arm-arm5spacemonkey", "reboot", true, true},
      // D3: only normal trybot runs skip.
      {"js-wasm", "zu_test:net/internal/socktest", false, true},
      {"js-wasm", "cmd/zu", false, true},
      {"js-wasm", "nolibgcc:crypto/x509", false, true},
      {"js-wasm", "zu_test:vendor/" + Roles().subrepoPrefix + "arch/x86asm", false, true},
      {"js-wasm", "zu_test:fmt", true, true},
      {"js-wasm", "api", false, true},
      // D4.
      {"plan9-386", "api", false, false},
      {"plan9-386", "zu_test:cmd/zu", false, false},
      {"plan9-386", "test:0_1", true, true},
      // D5.
      {"plan9-amd64-9front", "test:0_1", false, false},
      {"plan9-386-0pellam", "reboot", false, false},
      {"plan9-386-0pellam", "zu_test:cmd/zu", false, false},
      {"plan9-386-0pellam", "zu_test:fmt", true, true},
      // Named policies on their rows.
      {"darwin-amd64-10_14", "race", false, true},
      {"darwin-amd64-10_14", "codewalk", false, false},
      {"freebsd-amd64-11_1", "reboot", false, true},
      {"openbsd-amd64-64", "reboot", false, false},
      {"linux-ppc64le-power9osu", "reboot", false, false},
      {"linux-mips64le-rtrk", "api", false, false},
      // No policy: only the default "api" rule.
      {"linux-amd64-sid", "api", false, true},
      {"linux-amd64-sid", "reboot", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(B(c.builder).ShouldRunDistTest(c.test, true), c.normalTry)
        << c.builder << " " << c.test;
    EXPECT_EQ(B(c.builder).ShouldRunDistTest(c.test, false), c.post) << c.builder << " " << c.test;
  }
}

// One pattern per row selects the targets to compile. It has to show up both as the script's
// argument and, word for word, inside the notes, so changing a row's pattern means changing both
// expectations.
TEST(Rows, CompileOnlyBuilders) {
  const BuildConfig& ppc = B("misc-compile-ppc");
  EXPECT_EQ(ppc.HostType, "host-linux-jessie");
  EXPECT_TRUE(ppc.IsTryOnly());
  EXPECT_TRUE(ppc.CompileOnly);
  EXPECT_THAT(ppc.AllScriptArgs(), ElementsAre("^(linux-ppc64|aix-)"));
  EXPECT_EQ(ppc.Notes,
            "Runs buildall.sh to cross-compile & vet std+cmd packages for ^(linux-ppc64|aix-), "
            "but doesn't run any tests.");
  // This is the full Env() result: the builder's name first, then the bootstrap path, then the
  // network setting. No architecture variable is set for a compile-only row.
  EXPECT_THAT(ppc.Env(), ElementsAre("ZU_BUILDER_NAME=misc-compile-ppc", "ZUROOT_BOOTSTRAP=/zu1.4",
                                     "ZU_DISABLE_OUTBOUND_NETWORK=1"));
  // In C++ source "\\b" stands for the two characters \b, a word boundary in regular expressions.
  // The pattern below is closed with $ instead, so it matches exactly its three listed names.
  EXPECT_THAT(B("misc-compile-freebsd").AllScriptArgs(),
              ElementsAre("^freebsd-(386|arm|arm64)\\b"));
  EXPECT_THAT(B("misc-compile-other").AllScriptArgs(),
              ElementsAre("^(linux-s390x|linux-riscv64|dragonfly-amd64)$"));
}

TEST(Rows, FieldsOfARow) {
  const BuildConfig& race = B("linux-amd64-racecompile");
  EXPECT_TRUE(race.SkipSnapshot);
  EXPECT_TRUE(race.StopAfterMake);
  EXPECT_TRUE(race.CompileOnly);
  EXPECT_EQ(race.NumTestHelpers(false), 0);
  EXPECT_EQ(race.Notes, "race-enabled cmd/compile and cmd/link");
  // Giving it a helper would stop the start-up.
  BuildConfig withHelper = race;
  withHelper.Name = "linux-amd64-racecompile2";
  withHelper.numTestHelpers = 1;
  // A fresh map keeps the attempt away from the shared builder table.
  BuilderMap b;
  // AddBuilder reports the conflict as a returned status, which lets the test compare the text
  // without ending the process. One helper is enough to clash with the SkipSnapshot copied from
  // the original row.
  EXPECT_EQ(AddBuilder(b, Hosts(), withHelper).message(),
            "config \"linux-amd64-racecompile2\"'s SkipSnapshot is not compatible with sharded "
            "test helpers");

  // Reads the env field itself, not Env(), so neither ZU_BUILDER_NAME nor the host type's entries
  // appear. The row cross-compiles: ZUOS and ZUARCH name the js/wasm target, while the ZUHOST pair
  // names the linux/amd64 machine it runs on.
  EXPECT_THAT(B("js-wasm").env,
              ElementsAre("ZUOS=js", "ZUARCH=wasm", "ZUHOSTOS=linux", "ZUHOSTARCH=amd64",
                          "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/"
                          "workdir/zu/misc/wasm",
                          "ZU_DISABLE_OUTBOUND_NETWORK=1"));
  // The flags contain a space and must remain a single entry.
  EXPECT_THAT(B("linux-amd64-noopt").env,
              ElementsAre("ZU_DISABLE_OUTBOUND_NETWORK=1", "ZU_GCFLAGS=-N -l"));
  // This row runs on the mips64le host type, as the next check shows, so it has to name its own
  // architecture explicitly for both target and host.
  EXPECT_THAT(B("linux-mipsle-rtrk").env, ElementsAre("ZUARCH=mipsle", "ZUHOSTARCH=mipsle"));
  EXPECT_EQ(B("linux-mipsle-rtrk").HostType, "host-linux-mips64le-rtrk");
  // The extra parentheses are needed because the preprocessor would otherwise split the braces at
  // the comma and pass the macro too many arguments.
  EXPECT_EQ(B("freebsd-amd64-12_0").MinimumZuVersion, (types::MajorMinor{1, 11}));
  EXPECT_EQ(B("aix-ppc64").MinimumZuVersion, (types::MajorMinor{1, 12}));
  EXPECT_TRUE(B("linux-amd64").RunBench);
  EXPECT_EQ(B("linux-386-387").Notes, "ZU386=387");
  // Only the start of the note is fixed here, and the next check looks for a number somewhere in
  // it, so the reference after "see " can change its form without breaking the test.
  EXPECT_TRUE(absl::StartsWith(B("linux-amd64-staticlockranking").Notes,
                               "builder with ZUEXPERIMENT=staticlockranking, see "));
  EXPECT_TRUE(absl::StrContains(B("linux-amd64-staticlockranking").Notes, "37937"));
  EXPECT_TRUE(absl::StrContains(B("linux-amd64-jessie").Notes, "31293"));
  EXPECT_EQ(B("linux-amd64-localdev").Notes, "for localhost development only");
  EXPECT_EQ(B("linux-amd64-sid").Notes, "Debian sid (unstable)");
  EXPECT_EQ(B("linux-arm").Notes, "");
  // The four builders the staging coordinator keeps.
  for (const char* name :
       {"linux-amd64", "linux-amd64-sid", "linux-amd64-clang", "sealbox-amd64p32"}) {
    // Checks presence only. Removing or renaming one of these rows fails here, even one such as
    // linux-amd64-clang whose fields are not checked above.
    EXPECT_TRUE(Builders().contains(name)) << name;
  }
}

}  // namespace
}  // namespace dashboard
