// The builder table and its registration checks.
#include "dashboard/builders.h"

#include <set>
#include <string>

#include "absl/strings/match.h"
#include "dashboard/tables.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace dashboard {
namespace {

// Walks the whole table once, checks each row on its own, then compares totals of the features
// rows use. The totals are exact, so adding a row or changing a flag in an existing one means
// updating the matching number at the end.
TEST(Builders, TableHoldsTheBuiltinRows) {
  const BuilderMap& b = Builders();
  EXPECT_EQ(b.size(), 99u);
  std::set<std::string> hostTypes;
  int trybot = 0, tryOnly = 0, tryOnlyNoPolicy = 0, compileOnly = 0, skipSnapshot = 0,
      stopAfterMake = 0, proxy = 0, flaky = 0, bench = 0, minimum = 0, helpers = 0, disabled = 0,
      misc = 0, cross = 0, deps = 0;
  for (const auto& [name, bc] : b) {
    EXPECT_EQ(bc->Name, name);
    EXPECT_TRUE(absl::StrContains(name, "-")) << name;
    // A fatal check: HostConfig() stops the program for a host type outside the table, so a bad
    // row is reported here by builder name instead.
    ASSERT_TRUE(Hosts().contains(bc->HostType)) << name;
    hostTypes.insert(bc->HostType);
    if (bc->tryBot) ++trybot;
    if (bc->tryOnly) {
      ++tryOnly;
      // For such a builder both gates answer false: BuildsRepoPostSubmit because it is try-only,
      // BuildsRepoTryBot because it has no policy.
      if (!bc->tryBot) ++tryOnlyNoPolicy;
    }
    if (bc->CompileOnly) ++compileOnly;
    if (bc->SkipSnapshot) ++skipSnapshot;
    if (bc->StopAfterMake) ++stopAfterMake;
    if (bc->needsZuProxy) ++proxy;
    if (bc->FlakyNet) ++flaky;
    if (bc->RunBench) ++bench;
    if (!(bc->MinimumZuVersion == types::MajorMinor{})) ++minimum;
    // A row with both counts set adds one, not two.
    if (bc->numTestHelpers != 0 || bc->numTryTestHelpers != 0) ++helpers;
    if (bc->CrossCompileConfig) ++cross;
    if (!bc->ZuDeps.empty()) {
      ++deps;
      // The size check is fatal because the next two lines index element 0. Together they require
      // a full commit hash of 40 lower-case hex digits; an abbreviated hash fails.
      ASSERT_EQ(bc->ZuDeps.size(), 1u) << name;
      EXPECT_EQ(bc->ZuDeps[0].size(), 40u) << name;
      EXPECT_EQ(bc->ZuDeps[0].find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    }
    if (absl::StartsWith(name, "misc-compile")) ++misc;
    EXPECT_EQ(bc->KnownIssue, 0) << name;
    EXPECT_EQ(bc->testHostConf, nullptr) << name;
    // A builder that never builds anything after commits, whatever it is asked.
    if (bc->buildsRepo && !bc->buildsRepo("zu", "master", "master") &&
        !bc->buildsRepo("zu", "release-branch.zu1.14", "release-branch.zu1.14") &&
        !bc->buildsRepo("zu", "release-branch.zu1.12", "release-branch.zu1.12") &&
        !bc->buildsRepo("mobile", "master", "master")) {
      // Only a builder with its own rule can get here. One without a rule falls back to
      // defaultBuildsRepoPolicy and is not counted, and neither is a builder that is merely
      // try-only.
      ++disabled;
    }
  }
  // Builders may share a host type, so the set counts distinct ones; a host row that no builder
  // names does not show up here.
  EXPECT_EQ(hostTypes.size(), 62u);
  EXPECT_EQ(trybot, 26);
  EXPECT_EQ(tryOnly, 14);
  EXPECT_EQ(tryOnlyNoPolicy, 4);
  EXPECT_EQ(compileOnly, 13);
  EXPECT_EQ(skipSnapshot, 11);
  EXPECT_EQ(stopAfterMake, 2);
  EXPECT_EQ(proxy, 3);
  EXPECT_EQ(flaky, 10);
  EXPECT_EQ(bench, 1);
  EXPECT_EQ(minimum, 4);
  EXPECT_EQ(helpers, 19);
  EXPECT_EQ(disabled, 4);
  EXPECT_EQ(misc, 10);
  EXPECT_EQ(cross, 2);
  EXPECT_EQ(deps, 3);
}

TEST(Builders, UnknownNameFindsNothing) {
  EXPECT_FALSE(Builders().contains("linux-amd64-nosuch"));
  EXPECT_FALSE(Builders().contains("Linux-amd64"));
  EXPECT_TRUE(Builders().contains("linux-amd64"));
}

// Pins both rows that carry cross-compile settings. They differ in AlwaysCrossCompile: linux-arm
// cross-compiles only for trybots and staging, the arm5 builder for every build. AddBuilder does
// not check CompileHostType, so a misspelt host name would have to be caught here.
TEST(Builders, CrossCompileSettings) {
  auto arm = Builders().at("linux-arm")->CrossCompileConfig;
  ASSERT_NE(arm, nullptr);
  EXPECT_EQ(arm->CompileHostType, "host-linux-armhf-cross");
  EXPECT_EQ(arm->CCForTarget, "arm-linux-gnueabihf-gcc");
  EXPECT_EQ(arm->ZUARM, "7");
  EXPECT_FALSE(arm->AlwaysCrossCompile);
  auto arm5 = Builders().at("linux-arm-arm5spacemonkey")->CrossCompileConfig;
  ASSERT_NE(arm5, nullptr);
  EXPECT_EQ(arm5->CompileHostType, "host-linux-armel-cross");
  EXPECT_EQ(arm5->CCForTarget, "arm-linux-gnueabi-gcc");
  EXPECT_EQ(arm5->ZUARM, "5");
  EXPECT_TRUE(arm5->AlwaysCrossCompile);
}

TEST(Builders, BuildingTheTablesIsDeterministic) {
  Tables a, b;
  ASSERT_TRUE(BuildTables(&a).ok());
  ASSERT_TRUE(BuildTables(&b).ok());
  ASSERT_EQ(a.builders.size(), b.builders.size());
  // Looks rows up by name because the iteration order of a flat_hash_map is unspecified. Equal
  // sizes plus every name of a found in b give the same set of names. The policies are
  // std::function values, which cannot be compared, so they are left out.
  for (const auto& [name, bc] : a.builders) {
    const auto& other = *b.builders.at(name);
    EXPECT_EQ(bc->HostType, other.HostType) << name;
    EXPECT_EQ(bc->env, other.env) << name;
    EXPECT_EQ(bc->Notes, other.Notes) << name;
    EXPECT_EQ(bc->allScriptArgs, other.allScriptArgs) << name;
  }
  EXPECT_EQ(a.slowBotAliases, b.slowBotAliases);
  EXPECT_EQ(a.hosts.size(), b.hosts.size());
}

// A small table to register test rows against.
HostMap testHosts() {
  // Each host has exactly one kind, VM or reverse, so a row that uses it without a testHostConf
  // passes the host-kind check.
  HostMap h;
  h["host-vm"] = std::make_shared<HostConfig>(HostConfig{
      .HostType = "host-vm", .tasklingURLTmpl = "https://h/$BUCKET/t", .VMImage = "img"});
  h["host-rev"] =
      std::make_shared<HostConfig>(HostConfig{.HostType = "host-rev", .IsReverse = true});
  return h;
}

// The cases share one table and run in order, and a case that registers stays in it. "linux-x" is
// therefore used by failing cases until it finally registers; later cases need new names or they
// would stop at "dup name". The helper rule looks for counts above zero: with SkipSnapshot, 1 is
// refused but -1 registers.
TEST(AddBuilder, Checks) {
  // These two break the one-kind rule from either side, with no kind set and with both VM and
  // reverse. They are passed as testHostConf, which HostConfig() prefers to the table, while
  // HostType still has to name a known host to get past the earlier check.
  auto noKind = std::make_shared<HostConfig>();
  auto twoKinds = std::make_shared<HostConfig>(HostConfig{.VMImage = "img", .IsReverse = true});
  struct Case {
    const char* what;
    BuildConfig c;
    std::string want;  // "" means it registers
  } cases[] = {
      {"empty name and host type", {}, "empty name"},
      {"empty host type", {.Name = "linux-x"}, "missing HostType for builder \"linux-x\""},
      {"dup name", {.Name = "linux-amd64", .HostType = "host-vm"}, "dup name linux-amd64"},
      {"dup name beats unknown host",
       {.Name = "linux-amd64", .HostType = "host-nosuch"},
       "dup name linux-amd64"},
      {"unknown host type",
       {.Name = "linux-x", .HostType = "host-nosuch"},
       "undefined HostType \"host-nosuch\" for builder \"linux-x\""},
      {"skip snapshot with try helpers",
       {.Name = "linux-x", .HostType = "host-vm", .SkipSnapshot = true, .numTryTestHelpers = 3},
       "config \"linux-x\"'s SkipSnapshot is not compatible with sharded test helpers"},
      {"skip snapshot with helpers",
       {.Name = "linux-x", .HostType = "host-vm", .SkipSnapshot = true, .numTestHelpers = 1},
       "config \"linux-x\"'s SkipSnapshot is not compatible with sharded test helpers"},
      {"skip snapshot without helpers",
       {.Name = "linux-x", .HostType = "host-vm", .SkipSnapshot = true},
       ""},
      {"skip snapshot with negative helpers",
       {.Name = "linux-y", .HostType = "host-vm", .SkipSnapshot = true, .numTestHelpers = -1},
       ""},
      {"test host of no kind",
       {.Name = "linux-z", .HostType = "host-vm", .testHostConf = noKind},
       "build config \"linux-z\" host type inconsistent (must be Reverse, Image, or VM)"},
      {"test host of two kinds",
       {.Name = "linux-z", .HostType = "host-rev", .testHostConf = twoKinds},
       "build config \"linux-z\" host type inconsistent (must be Reverse, Image, or VM)"},
      {"quotes escaped",
       {.Name = "a\"b", .HostType = "host-nosuch"},
       "undefined HostType \"host-nosuch\" for builder \"a\\\"b\""},
  };
  BuilderMap b;
  // Stored directly, without AddBuilder, so this seed needs no host type; only its key matters for
  // the duplicate cases.
  b["linux-amd64"] = std::make_shared<BuildConfig>(BuildConfig{.Name = "linux-amd64"});
  HostMap hosts = testHosts();
  for (auto& c : cases) {
    size_t before = b.size();
    absl::Status s = AddBuilder(b, hosts, c.c);
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.what << ": " << s;
      EXPECT_EQ(b.size(), before + 1) << c.what;
    } else {
      EXPECT_EQ(s.message(), c.want) << c.what;
      // A refused row must leave the table as it was.
      EXPECT_EQ(b.size(), before) << c.what;
    }
  }
}

TEST(AddBuilder, StoresAnIndependentCopy) {
  BuilderMap b;
  HostMap hosts = testHosts();
  BuildConfig c{.Name = "linux-x", .HostType = "host-vm", .env = {"A=1"}};
  ASSERT_TRUE(AddBuilder(b, hosts, c).ok());
  // Both changes come after registration, so they would show in the stored record if it shared
  // anything with c.
  c.env.push_back("B=2");
  c.HostType = "host-rev";
  EXPECT_EQ(b.at("linux-x")->HostType, "host-vm");
  EXPECT_EQ(b.at("linux-x")->env, std::vector<std::string>{"A=1"});
}

TEST(AddBuilder, BuiltinRowsRegisterAgainOnlyOnce) {
  // Registering the built-in rows into a table that already has them stops
  // at the first row, by name.
  BuilderMap b;
  // The host rows come first because AddBuilder looks up each builder's HostType in them.
  HostMap hosts = BuiltinHostRows();
  ASSERT_TRUE(ValidateHosts(hosts).ok());
  ASSERT_TRUE(AddBuiltinBuilders(b, hosts).ok());
  EXPECT_EQ(b.size(), 99u);
  EXPECT_EQ(AddBuiltinBuilders(b, hosts).message(), "dup name freebsd-amd64-qce93");
  // Without the host table the first row names its missing host type.
  BuilderMap empty;
  EXPECT_EQ(AddBuiltinBuilders(empty, HostMap{}).message(),
            "undefined HostType \"host-freebsd-93-qce\" for builder \"freebsd-amd64-qce93\"");
}

TEST(BuildersDeathTest, BuilderWithoutHostStopsTheProgram) {
  // This builder is never registered, so nothing has checked its host type, and the first
  // operation that needs the host configuration ends the process with code 1. EXPECT_EXIT runs
  // each statement in a child process, so the test itself survives.
  BuildConfig c{.Name = "linux-ghost", .HostType = "host-nosuch"};
  EXPECT_EXIT(c.Env(), ::testing::ExitedWithCode(1),
              "missing taskling config for taskling \"linux-ghost\"");
  EXPECT_EXIT(c.IsReverse(), ::testing::ExitedWithCode(1), "missing taskling config");
  // The host type is a real one, so only the empty Name can cause the exit.
  BuildConfig empty{.HostType = "host-linux-jessie"};
  EXPECT_EXIT(empty.AllScript(), ::testing::ExitedWithCode(1), "bogus BuildConfig");
}

}  // namespace
}  // namespace dashboard
