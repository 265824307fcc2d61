/*
 * Tests the built-in table through the public lookups, and the record checks, row shapes and
 * options through small registries made inside each test. The built-in table already exists when a
 * test body starts, so a test cannot alter it by changing a setting in its own process. The death
 * test therefore sets an environment variable and lets a child process build the table anew.
 * Message texts are compared closely because they are what a user sees when a row fails.
 */
#include "repos/repos.h"

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "repos/registry.h"

namespace repos {
namespace {

// The totals follow from the rows of AddBuiltinRows and must be changed with them. The 41 projects
// are 7 rows made by addMirrored, 22 sub-repositories on the dashboard, 7 that are built but not
// shown, the kPkgsite row and 4 rows written field by field.
TEST(BuiltinTableTest, Totals) {
  const RepoMap& by_project = ByGerritProject();
  const RepoMap& by_import = ByImportPath();
  EXPECT_EQ(by_project.size(), 41u);
  EXPECT_EQ(by_import.size(), 33u);

  int dash_desc = 0;
  int mirrored = 0, zuorg = 0, buildable = 0, dash = 0, with_import = 0, with_desc = 0, pkgsite = 0;
  for (const auto& [key, r] : by_project) {
    EXPECT_EQ(key, r->ZuGerritProject);
    // A bool adds 0 or 1, so these sums count the records that have the property.
    mirrored += r->MirrorToGitHub;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    zuorg += r->GitHubRepo().rfind("zuorg/", 0) == 0;
    buildable += r->CoordinatorCanBuild;
    dash += r->ShowOnDashboard();
    with_import += !r->ImportPath.empty();
    with_desc += !r->WebsiteDesc.empty();
    pkgsite += r->UsePkgZusite();
    dash_desc += r->ShowOnDashboard() && !r->WebsiteDesc.empty();
    if (!r->ImportPath.empty()) {
      auto it = by_import.find(r->ImportPath);
      // ASSERT leaves the test here on failure, so the iterator is not dereferenced at the end
      // position below.
      ASSERT_NE(it, by_import.end()) << key;
      // Compares pointers, not contents: two equal copies of a record would fail.
      EXPECT_EQ(it->second, r) << "both indexes share one record for " << key;
    }
    // The add method demands a gitHubRepo when a record is mirrored but accepts one on a record
    // that is not, so this direction has to be checked on the table itself.
    if (!r->MirrorToGitHub) { EXPECT_EQ(r->GitHubRepo(), "") << key; }
  }
  // All 41 except the kRPCReview and "sandbox" rows.
  EXPECT_EQ(mirrored, 39);
  // One fewer than the mirrored rows, because "cloudkit" is mirrored under "zucloudorg/".
  EXPECT_EQ(zuorg, 38);
  // The main repository, "versions" and the 22 + 7 sub-repositories that keep the buildable
  // default.
  EXPECT_EQ(buildable, 31);
  EXPECT_EQ(dash, 22);
  // The 30 rows made by x, plus "versions", "editor-zu" and "cloudkit".
  EXPECT_EQ(with_import, 33);
  // The 16 described rows on the dashboard, plus the kTour and kPkgsite rows, which are described
  // but not shown.
  EXPECT_EQ(with_desc, 18);
  EXPECT_EQ(pkgsite, 1);
  EXPECT_EQ(dash_desc, 16);
  // The loop above found 33 records in this index, and its size is 33, so it holds no record that
  // the project index lacks.
  for (const auto& [key, r] : by_import) EXPECT_EQ(key, r->ImportPath);
}

// Looks closely at one row of each notable kind. Expected names and paths are mostly put together
// from Project, ImportHost and SubRepoImportPrefix, so they follow the settings instead of
// repeating the defaults.
TEST(BuiltinTableTest, Rows) {
  const Repo* zu = FindByGerritProject("zu");
  ASSERT_NE(zu, nullptr);
  EXPECT_TRUE(zu->MirrorToGitHub);
  EXPECT_TRUE(zu->CoordinatorCanBuild);
  EXPECT_FALSE(zu->ShowOnDashboard());
  EXPECT_EQ(zu->ImportPath, "");
  EXPECT_EQ(zu->GitHubRepo(), "zuorg/zu");
  EXPECT_EQ(Project(Role::kMain), "zu");

  // A sub-repository on the dashboard.
  const Repo* net = FindByGerritProject(Project(Role::kNet));
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->ImportPath, SubRepoImportPrefix() + Project(Role::kNet));
  // Both lookups must give the same pointer, since the indexes share one record.
  EXPECT_EQ(FindByImportPath(net->ImportPath), net);
  EXPECT_TRUE(net->ShowOnDashboard());
  EXPECT_EQ(net->WebsiteDesc, "additional networking packages");
  EXPECT_EQ(SubRepoImportPrefix(), ImportHost() + "/x/");

  const Repo* pkg = FindByGerritProject(Project(Role::kPkgsite));
  ASSERT_NE(pkg, nullptr);
  EXPECT_TRUE(pkg->UsePkgZusite());
  EXPECT_TRUE(pkg->MirrorToGitHub);
  EXPECT_FALSE(pkg->CoordinatorCanBuild);
  EXPECT_FALSE(pkg->ShowOnDashboard());
  EXPECT_NE(pkg->WebsiteDesc, "");

  // Made from a project name alone, so the other fields must still have their defaults.
  const Repo* rpc = FindByGerritProject(Project(Role::kRPCReview));
  ASSERT_NE(rpc, nullptr);
  EXPECT_FALSE(rpc->MirrorToGitHub);
  EXPECT_FALSE(rpc->CoordinatorCanBuild);
  EXPECT_EQ(rpc->GitHubRepo(), "");
  EXPECT_EQ(rpc->ImportPath, "");

  // The version wrappers: buildable, under the import host, not a sub-repository.
  const Repo* versions = FindByGerritProject("versions");
  ASSERT_NE(versions, nullptr);
  EXPECT_EQ(versions->ImportPath, ImportHost() + "/versions");
  EXPECT_TRUE(versions->CoordinatorCanBuild);
  EXPECT_FALSE(versions->ShowOnDashboard());

  // Every role names a row of the table.
  for (int r = static_cast<int>(Role::kMain); r <= static_cast<int>(Role::kRPCReview); r++) {
    // The loop relies on the enum values being consecutive, with kMain first and kRPCReview last.
    // A role added after kRPCReview would not be visited until the bound is moved.
    EXPECT_NE(FindByGerritProject(Project(static_cast<Role>(r))), nullptr) << "role " << r;
  }

  EXPECT_EQ(FindByGerritProject("no-such-project"), nullptr);
  // Empty keys are not indexed, so an empty name must not find a record by accident.
  EXPECT_EQ(FindByGerritProject(""), nullptr);
  // "zu" is a project name, and the main repository has no import path; a name from one index must
  // not be found through the other.
  EXPECT_EQ(FindByImportPath("zu"), nullptr);
}

// Gathers the descriptions into a set, so the test does not depend on which project carries which
// text. Rows without a description add the empty string, which matches none of the texts looked
// for.
TEST(BuiltinTableTest, Descriptions) {
  std::set<std::string> descs;
  for (const auto& [key, r] : ByGerritProject()) descs.insert(r->WebsiteDesc);
  for (const char* d : {"additional cryptography packages", "additional imaging packages",
                        "additional networking packages", "additional concurrency primitives",
                        "additional time packages", "packages for making system calls",
                        "packages for working with text",
                        "packages and tools for performance measurement, storage, and analysis",
                        "a tool for working with Gerrit code reviews",
                        "experimental and deprecated packages (handle with care; may change "
                        "without warning)"}) {
    EXPECT_TRUE(descs.count(d)) << d;
  }
}

// Pins two details of the format: an empty value keeps its label, as in "ImportPath: ", and a
// value with a space, "two words", is written without quotes. The designated initialisers must
// follow the declaration order of RepoFields.
TEST(RegistryTest, FormatRepo) {
  auto r = NewRepo({.ZuGerritProject = "p",
                    .ImportPath = "",
                    .MirrorToGitHub = true,
                    .showOnDashboard = false,
                    .CoordinatorCanBuild = true,
                    .gitHubRepo = "zuorg/p",
                    .WebsiteDesc = "two words",
                    .usePkgZusite = false});
  EXPECT_EQ(FormatRepo(*r),
            "&{ZuGerritProject:p ImportPath: MirrorToGitHub:true showOnDashboard:false "
            "CoordinatorCanBuild:true gitHubRepo:zuorg/p WebsiteDesc:two words "
            "usePkgZusite:false}");
}

// Runs each record through add and compares the whole message. Two cases break two rules at once,
// which fixes the order of the checks: a record with nothing but MirrorToGitHub lacks both
// gitHubRepo and a project name, and the missing gitHubRepo is reported.
TEST(RegistryTest, AddChecks) {
  struct Case {
    RepoFields f;
    std::string want;  // "" for accepted
  };
  const Case cases[] = {
      // The gitHubRepo check comes before the project-name check.
      {{.MirrorToGitHub = true},
       "project &{ZuGerritProject: ImportPath: MirrorToGitHub:true showOnDashboard:false "
       "CoordinatorCanBuild:false gitHubRepo: WebsiteDesc: usePkgZusite:false} has "
       "MirrorToGitHub but no gitHubRepo"},
      {{.MirrorToGitHub = true, .gitHubRepo = "o/r"},
       "project &{ZuGerritProject: ImportPath: MirrorToGitHub:true showOnDashboard:false "
       "CoordinatorCanBuild:false gitHubRepo:o/r WebsiteDesc: usePkgZusite:false} has "
       "MirrorToGitHub but no ZuGerritProject"},
      // Not buildable is reported before the missing project name.
      {{.showOnDashboard = true},
       "project &{ZuGerritProject: ImportPath: MirrorToGitHub:false showOnDashboard:true "
       "CoordinatorCanBuild:false gitHubRepo: WebsiteDesc: usePkgZusite:false} is "
       "showOnDashboard but not marked buildable by coordinator"},
      {{.showOnDashboard = true, .CoordinatorCanBuild = true},
       "project &{ZuGerritProject: ImportPath: MirrorToGitHub:false showOnDashboard:true "
       "CoordinatorCanBuild:true gitHubRepo: WebsiteDesc: usePkgZusite:false} is "
       "showOnDashboard but has no Gerrit project"},
      {{.ZuGerritProject = "a", .MirrorToGitHub = true, .showOnDashboard = true,
        .CoordinatorCanBuild = true, .gitHubRepo = "zuorg/a"},
       ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // A new registry for each case, so that a record accepted earlier cannot cause a duplicate or
    // spoil the emptiness checks.
    Registry reg;
    absl::Status s = reg.add(NewRepo(c.f));
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << s;
    } else {
      // An OK status has an empty message, so a record accepted by mistake fails this comparison
      // too.
      EXPECT_EQ(s.message(), c.want);
      EXPECT_TRUE(reg.ByGerritProject().empty());
      // Rows is checked as well as the index, because a rejected record must not be kept by the
      // registry either.
      EXPECT_TRUE(reg.Rows().empty());
    }
  }
}

TEST(RegistryTest, Duplicates) {
  Registry reg;
  ASSERT_TRUE(reg.add(NewRepo({.ZuGerritProject = "a", .ImportPath = "h.example/a"})).ok());

  // The project name is taken but the import path is new, so the first duplicate check must refuse
  // it.
  absl::Status s = reg.add(NewRepo({.ZuGerritProject = "a", .ImportPath = "h.example/other"}));
  EXPECT_EQ(s.message(),
            "duplicate Gerrit project \"a\" in &{ZuGerritProject:a ImportPath:h.example/other "
            "MirrorToGitHub:false showOnDashboard:false CoordinatorCanBuild:false gitHubRepo: "
            "WebsiteDesc: usePkgZusite:false}");
  // The reverse case: "b" is a new name and passes the project check, and the record then fails on
  // its import path. Had the name been entered before the second check, "b" would be left in the
  // index.
  s = reg.add(NewRepo({.ZuGerritProject = "b", .ImportPath = "h.example/a"}));
  EXPECT_EQ(s.message(),
            "duplicate import path \"h.example/a\" in &{ZuGerritProject:b ImportPath:h.example/a "
            "MirrorToGitHub:false showOnDashboard:false CoordinatorCanBuild:false gitHubRepo: "
            "WebsiteDesc: usePkgZusite:false}");
  // Rejected records are entered nowhere, not even under their other key.
  EXPECT_EQ(reg.ByGerritProject().size(), 1u);
  EXPECT_EQ(reg.ByImportPath().size(), 1u);
  EXPECT_FALSE(reg.ByGerritProject().contains("b"));
  EXPECT_FALSE(reg.ByImportPath().contains("h.example/other"));

  // %q escapes the key.
  Registry reg2;
  // The key has three characters: q, a double quote and a newline.
  ASSERT_TRUE(reg2.add(NewRepo({.ZuGerritProject = "q\"\n"})).ok());
  s = reg2.add(NewRepo({.ZuGerritProject = "q\"\n"}));
  // The first 33 characters are the 25 of "duplicate Gerrit project " with its closing space, the
  // 7 of the quoted and escaped key, and one more space. The rest is the formatted record, which
  // is not of interest here.
  EXPECT_EQ(std::string(s.message()).substr(0, 33), "duplicate Gerrit project \"q\\\"\\n\" ");
}

// Builds one registry with both row shapes, options and two bare records, then compares the fields
// and the index sizes.
TEST(RegistryTest, ShapesAndOptions) {
  Registry reg;
  ASSERT_TRUE(reg.x("shown").ok());
  ASSERT_TRUE(reg.x("hidden", {noDash()}).ok());
  ASSERT_TRUE(reg.addMirrored("plain", {noDash()}).ok());
  ASSERT_TRUE(reg.addMirrored("built", {coordinatorCanBuild()}).ok());
  // Two options of each kind show that the last one wins. The path "h.example/one" must not appear
  // in the index, because add runs after all the options.
  ASSERT_TRUE(reg.x("later", {desc("first"), importPath("h.example/one"), desc("second"),
                              importPath("h.example/two")})
                  .ok());
  // The x shape starts out buildable and shown; the row passes add because noBuildAndNoDash clears
  // both flags.
  ASSERT_TRUE(reg.x("off", {usePkgZusite(), noBuildAndNoDash()}).ok());
  ASSERT_TRUE(reg.add(NewRepo({.ImportPath = "h.example/only-path"})).ok());
  // With all fields empty or false no check applies, so the record is accepted and kept in Rows
  // alone.
  ASSERT_TRUE(reg.add(NewRepo({})).ok());

  struct Want {
    std::string name, import_path, github;
    bool mirror, build, dash, pkgsite;
  };
  const std::string pre = SubRepoImportPrefix();
  const Want wants[] = {
      {"shown", pre + "shown", "zuorg/shown", true, true, true, false},
      {"hidden", pre + "hidden", "zuorg/hidden", true, true, false, false},
      {"plain", "", "zuorg/plain", true, false, false, false},
      {"built", "", "zuorg/built", true, true, false, false},
      {"later", "h.example/two", "zuorg/later", true, true, true, false},
      {"off", pre + "off", "zuorg/off", true, false, false, true},
  };
  for (const Want& w : wants) {
    auto it = reg.ByGerritProject().find(w.name);
    ASSERT_NE(it, reg.ByGerritProject().end()) << w.name;
    const Repo* r = it->second;
    EXPECT_EQ(r->ImportPath, w.import_path) << w.name;
    EXPECT_EQ(r->GitHubRepo(), w.github) << w.name;
    EXPECT_EQ(r->MirrorToGitHub, w.mirror) << w.name;
    EXPECT_EQ(r->CoordinatorCanBuild, w.build) << w.name;
    EXPECT_EQ(r->ShowOnDashboard(), w.dash) << w.name;
    EXPECT_EQ(r->UsePkgZusite(), w.pkgsite) << w.name;
  }
  EXPECT_EQ(reg.ByGerritProject().at("later")->WebsiteDesc, "second");
  EXPECT_FALSE(reg.ByImportPath().contains("h.example/one"));

  // A record with only an import path is found through that index alone;
  // one with neither key is in no index.
  EXPECT_TRUE(reg.ByImportPath().contains("h.example/only-path"));
  // Of the 8 records, the last two added have no project name.
  EXPECT_EQ(reg.ByGerritProject().size(), 6u);
  // "shown", "hidden", "later", "off" and the record with nothing but a path; "plain" and "built"
  // have no import path.
  EXPECT_EQ(reg.ByImportPath().size(), 5u);
  EXPECT_EQ(reg.Rows().size(), 8u);
}

// A built-in row that fails its check stops the program before main runs.
// Renaming the system-call repository onto the network repository's name
// makes the table hold a duplicate.
TEST(BuiltinTableDeathTest, BadRowStopsStartup) {
  // The threadsafe style starts the test program again for the child, so static initialisation
  // runs a second time and the table is rebuilt. A plain fork would inherit the finished table,
  // and the statement below would return without exiting.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Must be set before the child starts, since the child inherits the environment and reads the
  // setting while building its table. The table of this process is already built and does not
  // change.
  ASSERT_EQ(setenv("ZU_SETTING_REPOS_PROJECT_SYS", "net", 1), 0);
  // The kNet row is entered first, so the message shows the kSys row: the name "net" with the
  // description about system calls. The braces are escaped because the expected text is a regular
  // expression.
  EXPECT_EXIT(
      { (void)ByGerritProject(); },
      testing::ExitedWithCode(1),
      "duplicate Gerrit project \"net\" in &\\{ZuGerritProject:net ImportPath:zu.example/x/net "
      "MirrorToGitHub:true showOnDashboard:true CoordinatorCanBuild:true gitHubRepo:zuorg/net "
      "WebsiteDesc:packages for making system calls usePkgZusite:false\\}");
  // Removes the override, so that child processes started later do not fail in the same way.
  unsetenv("ZU_SETTING_REPOS_PROJECT_SYS");
}

}  // namespace
}  // namespace repos
