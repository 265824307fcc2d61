/*
 * Checks the alias table, term matching, the policy constructors and the resulting trybot lists.
 * Apart from the constructor test, the cases run against the real built-in tables, so a changed
 * builder row or policy can require new expected lists here. Records are reduced to their names
 * and compared with ElementsAreArray, which is sensitive to order, so expected lists must be
 * written in sorted order.
 */
#include "dashboard/trysets.h"

#include <string>
#include <vector>

#include "dashboard/roles.h"
#include "dashboard/tables.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace dashboard {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Keeps the order of the input, so that the tests see the order TryBuildersForProject produced.
std::vector<std::string> names(const std::vector<std::shared_ptr<const BuildConfig>>& bs) {
  std::vector<std::string> out;
  for (const auto& b : bs) out.push_back(b->Name);
  return out;
}

// The builders that a term selects, sorted by name.
std::vector<std::string> selected(const std::string& term) {
  std::vector<std::string> out;
  // The whole table is scanned because a term may match more than one builder. The hash map's
  // order is arbitrary, hence the sort below.
  for (const auto& [name, bc] : Builders()) {
    if (bc->MatchesSlowBotTerm(term)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SlowBots, AliasTable) {
  const auto& aliases = SlowBotAliases();
  // The map drops repeated keys, so an alias entered twice shows up here as a smaller size.
  EXPECT_EQ(aliases.size(), 70u);
  int empty = 0;
  for (const auto& [term, builder] : aliases) {
    if (builder.empty()) {
      ++empty;
      // Entries without a target are counted and not looked up; the others must name an existing
      // builder.
      continue;
    }
    EXPECT_TRUE(Builders().contains(builder)) << term << " -> " << builder;
  }
  EXPECT_EQ(empty, 5);
}

// The cases cover full names, aliases, a term that is both ("plan9-386"), and near misses: "Linux"
// differs only in case, while "linux-amd" and "linux-amd64-long" are mere prefixes of builder
// names.
TEST(SlowBots, TermsSelectBuilders) {
  struct Case {
    std::string term;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"linux", {"linux-amd64"}},
      {"linux-amd64", {"linux-amd64"}},
      {"plan9-386", {"plan9-386", "plan9-386-0pellam"}},
      {"openbsd-arm", {}},
      {"darwin-arm", {}},
      {"sealbox-arm", {}},
      {"Linux", {}},
      {"linux-amd", {}},
      {"linux-amd64-long", {}},
      {"longtest", {"linux-amd64-longtest"}},
      {"mac", {"darwin-amd64-10_14"}},
      {"ios", {"darwin-arm64-corellium"}},
      {"arm64p32", {"sealbox-amd64p32"}},
      {"misc-compile-ppc", {"misc-compile-ppc"}},
      {"linux-amd64-race", {"linux-amd64-race"}},
      {"windows", {"windows-amd64-2016"}},
      {"windows-386", {"windows-386-2008"}},
      {"openbsd-arm-tirav", {"openbsd-arm-tirav"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(selected(c.term), ElementsAreArray(c.want)) << "term " << c.term;
  }
}

// Calls the policies directly, without any builder. The varying branch arguments show that only
// the project counts.
TEST(TrySets, Constructors) {
  const RepoRoles& r = Roles();
  RepoPolicy zuOnly = explicitTrySet({r.zu});
  EXPECT_TRUE(zuOnly(r.zu, "master", "master"));
  EXPECT_TRUE(zuOnly(r.zu, "release-branch.zu1.13", "anything"));
  EXPECT_FALSE(zuOnly(r.net, "master", "master"));
  RepoPolicy sysOnly = explicitTrySet({r.sys});
  EXPECT_TRUE(sysOnly(r.sys, "master", "master"));
  EXPECT_FALSE(sysOnly(r.zu, "master", "master"));
  EXPECT_FALSE(explicitTrySet({})(r.zu, "master", "master"));

  // Both policies must give the same answers, since r.sys is accepted even when it is not listed
  // as an extra.
  for (const RepoPolicy& p : {defaultTrySet(), defaultTrySet({r.sys})}) {
    EXPECT_FALSE(p(r.grpcReview, "master", "master"));
    for (const std::string& repo : {r.zu, r.net, r.sys, r.exp, r.mobile, std::string("other")}) {
      EXPECT_TRUE(p(repo, "master", "master")) << repo;
    }
  }
  // Naming the excluded project as an extra overrides its exclusion.
  EXPECT_TRUE(defaultTrySet({r.grpcReview})(r.grpcReview, "master", "master"));
}

TEST(TrySets, MainRepositoryPerBranch) {
  const std::string zu = Roles().zu;
  const std::vector<std::string> misc = {
      "misc-compile-darwin",  "misc-compile-freebsd", "misc-compile-linuxarm",
      "misc-compile-mips",    "misc-compile-netbsd",  "misc-compile-openbsd",
      "misc-compile-other",   "misc-compile-plan9",   "misc-compile-ppc",
      "misc-compile-solaris"};
  // Puts the ten misc-compile names between the two lists. The result stays sorted only if the
  // names in before sort ahead of "misc-" and those in after sort behind it. For master this gives
  // 6 + 10 + 3 = 19 builders.
  auto with = [&](std::vector<std::string> before, std::vector<std::string> after) {
    before.insert(before.end(), misc.begin(), misc.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  struct Case {
    std::string branch;
    std::vector<std::string> want;
  } cases[] = {
      {"master",
       with({"android-amd64-emu", "freebsd-amd64-12_0", "js-wasm", "linux-386", "linux-amd64",
             "linux-amd64-race"},
            {"openbsd-amd64-64", "windows-386-2008", "windows-amd64-2016"})},
      {"release-branch.zu1.13",
       with({"android-amd64-emu", "freebsd-amd64-12_0", "js-wasm", "linux-386", "linux-amd64",
             "linux-amd64-race"},
            {"openbsd-amd64-64", "sealbox-amd64p32", "windows-386-2008", "windows-amd64-2016"})},
      {"release-branch.zu1.12",
       with({"freebsd-amd64-10_3", "freebsd-amd64-12_0", "js-wasm", "linux-386", "linux-amd64",
             "linux-amd64-race"},
            {"openbsd-amd64-64", "sealbox-amd64p32", "windows-386-2008", "windows-amd64-2016"})},
      {"release-branch.zu1.10", {}},
      // Only two builders build the main repository's special branch.
      {"dev.kestrel", {"linux-amd64", "windows-386-2008"}},
      {"dev.kestrel.sub", {"linux-amd64", "windows-386-2008"}},
  };
  for (const auto& c : cases) {
    // For the main repository the project branch is the toolchain branch too, so the same value is
    // passed twice.
    auto got = names(TryBuildersForProject(zu, c.branch, c.branch));
    EXPECT_THAT(got, ElementsAreArray(c.want)) << c.branch;
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << c.branch;
    // A second call must return the same list, whatever order the hash map is walked in.
    EXPECT_EQ(names(TryBuildersForProject(zu, c.branch, c.branch)), got) << c.branch;
  }
}

TEST(TrySets, OtherProjects) {
  const RepoRoles& r = Roles();
  // The list differs from the main repository's on master: it has no misc-compile or js-wasm
  // builders, but adds the FreeBSD 11_2 pair, netbsd-amd64-9_0 and openbsd-386-64.
  EXPECT_THAT(names(TryBuildersForProject(r.sys, "master", "master")),
              ElementsAreArray({"android-amd64-emu", "freebsd-386-11_2", "freebsd-amd64-11_2",
                                "freebsd-amd64-12_0", "linux-386", "linux-amd64",
                                "linux-amd64-race", "netbsd-amd64-9_0", "openbsd-386-64",
                                "openbsd-amd64-64", "windows-386-2008", "windows-amd64-2016"}));
  EXPECT_THAT(names(TryBuildersForProject(r.mobile, "master", "master")),
              ElementsAreArray({"android-amd64-emu", "linux-amd64-androidemu"}));
  EXPECT_THAT(names(TryBuildersForProject(r.grpcReview, "master", "master")), IsEmpty());
  // A sub-repository on a release branch, tested with that toolchain branch.
  EXPECT_THAT(names(TryBuildersForProject(r.net, "release-branch.zu1.12", "release-branch.zu1.12")),
              ElementsAreArray({"freebsd-amd64-10_3", "freebsd-amd64-12_0", "linux-386",
                                "linux-amd64", "linux-amd64-race", "openbsd-amd64-64",
                                "windows-386-2008", "windows-amd64-2016"}));
}

}  // namespace
}  // namespace dashboard
