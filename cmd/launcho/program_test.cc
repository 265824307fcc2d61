// launcho as a program against the stand-ins (testing_world.h), with a
// release tool that writes its archives at once: the bad inputs that stop
// a run before it changes anything, a release blocker, and a release's two
// runs (a dry run first, then prepare, the change merged, release, and a
// second release run that finds everything done).
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "cmd/launcho/launcho.h"
#include "cmd/launcho/testing_world.h"
#include "gtest/gtest.h"
#include "platform/objstore/objstore.h"
#include "runtime/digest.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_output.h"
#include "runtime/testing_program.h"
#include "settings/settings.h"

namespace {

using launchotest::World;

// The tests share one World, started once, so release tool runs, GitHub writes, staged objects and
// pushed commits pile up from test to test. Exact counts and the checks for an empty bucket rely
// on the order in which the tests are written: the bucket must still be empty until the real
// release of zu1.15.2, and zu1.16.2 must have no builds until the security test. A new test should
// take versions and home names that no other test uses.
class LaunchoProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new World;
    // The release script has the ctl path written into it before the directory exists; Start makes
    // the directory before anything can run the script.
    absl::Status s = world_->Start(launchotest::FakeRelease(world_->Path("ctl")));
    if (!s.ok()) {
      // The failure is kept as text instead of asserted here, so that SetUp can fail each test
      // with it. The text joins the status message and what corpexd wrote to its standard error.
      startErr_ = new std::string(std::string(s.message()) + "\n" + world_->corpexd.proc->err.Text());
    }
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  // A failed assertion in SetUp keeps the test body from running, so no test touches a
  // half-started world.
  void SetUp() override { ASSERT_EQ(startErr_, nullptr) << *startErr_; }

  // One entry for each start of the release tool, holding its arguments joined by spaces. A file
  // that does not exist yet counts as no runs.
  static std::vector<std::string> Runs() {
    std::string r = rt::ReadFile(world_->Path("ctl/runs")).value_or("");
    return absl::StrSplit(r, '\n', absl::SkipEmpty());
  }
  static int RunsOf(const std::string& version) {
    int n = 0;
    // The space after the version keeps zu1.15.2 from also counting a run of zu1.15.20. Each match
    // adds 1, as a bool turned into an int.
    for (const auto& r : Runs()) n += absl::StrContains(r, "-version " + version + " ");
    return n;
  }
  // Names of the objects in the staging bucket that start with prefix; an empty prefix takes in
  // the whole bucket. A store that cannot be opened or listed gives an empty vector, just like a
  // bucket with nothing in it.
  static std::vector<std::string> Staged(const std::string& prefix) {
    auto c = platform::objstore::OpenLocal(world_->Path("store"));
    std::vector<std::string> v;
    if (!c.ok()) return v;
    auto l = (*c)->List(rt::Background(), launcho::stagingBucket(), {.prefix = prefix, .delimiter = ""});
    if (l.ok()) {
      for (const auto& a : *l) v.push_back(a.name);
    }
    return v;
  }
  static std::vector<std::string> Writes() { return world_->github->Writes(); }

  static World* world_;
  // Null means the world started; SetUp tests for exactly that.
  static std::string* startErr_;
};
World* LaunchoProgram::world_ = nullptr;
std::string* LaunchoProgram::startErr_ = nullptr;

TEST_F(LaunchoProgram, BadInputStopsBeforeAnythingChanges) {
  const std::string loose = world_->Home("loose");
  // Home writes the token with mode 0600 and only when the directory is missing, so the looser
  // mode set here stays for the run below.
  std::filesystem::permissions(loose + "/.github-issue-token", std::filesystem::perms(0644));
  const std::string nolorrin = world_->Home("nolorrin");
  ASSERT_TRUE(rt::RemoveAll(nolorrin + "/.config/lorrin").ok());
  // A store whose staging bucket cannot hold objects.
  ASSERT_TRUE(rt::MkdirAll(world_->Path("badstore")).ok());
  // A plain file takes the bucket's place, so no object can be created beneath it. Unlike
  // permission bits, this also holds when the test runs as root.
  ASSERT_TRUE(rt::WriteFile(world_->Path("badstore/") + launcho::stagingBucket(), "x").ok());
  struct Case {
    std::string name, home;
    // args follow the program name; extra holds NAME=value entries that replace the same names in
    // the run's environment, so "HOME=" leaves HOME empty.
    std::vector<std::string> args, extra;
    // In the table, 2 goes with a command line that is rejected with the usage text or a complaint
    // about the name or mode, and 1 with a check that fails later, such as a missing milestone,
    // token or tool.
    int code;
    std::string want;
  };
  // Most cases can share this home because none may leave anything in it; a work directory left by
  // one case would also fail the cases after it.
  const std::string home = world_->Home("bad");
  const std::string usage = "usage: launcho -mode {prepare|release} [-security] [-dry-run]";
  const std::vector<Case> cases = {
      {"no mode", home, {"zu1.15.2"}, {}, 2, usage},
      {"unknown mode", home, {"-mode", "publish", "zu1.15.2"}, {}, 2, usage},
      {"two versions", home, {"-mode", "prepare", "zu1.15.2", "zu1.15.3"}, {}, 2, usage},
      {"a bad flag", home, {"-mode", "prepare", "-fast", "zu1.15.2"}, {}, 2, usage},
      {"help", home, {"-help"}, {}, 2, usage},
      {"a version reaching out of the work directory", home, {"-mode", "prepare", "zu1.15beta1/../../../x"}, {}, 2,
       "release name must not contain \"/\" or \"..\": \"zu1.15beta1/../../../x\""},
      {"a version holding ..", home, {"-mode", "release", "zu1.15rc1..x"}, {}, 2, "must not contain"},
      {"a beta with -security", home, {"-mode", "prepare", "-security", "zu1.15beta1"}, {}, 2,
       "error: only minor releases are supported in security mode"},
      {"upper case", home, {"-mode", "prepare", "Zu1.15.2"}, {}, 1, "cannot find release Zu1.15.2"},
      {"no next milestone", home, {"-mode", "prepare", "zu1.14.9"}, {}, 1,
       "error looking for release zu1.14.9: no next milestone found with title \"Zu1.14.10\""},
      {"a GitHub token of mode 0644", loose, {"-mode", "prepare", "zu1.15.2"}, {}, 1,
       "reading token: $HOME/.github-issue-token mode is 0644, want 0600"},
      {"no lorrin token", nolorrin, {"-mode", "prepare", "zu1.15.2"}, {}, 1,
       "missing lorrin token - cannot build releases.\n**FIX**: Download https://build.zu.example/key?builder=user-"
       "YOURNAME\nand store in ~/.config/lorrin/user-YOURNAME.token"},
      {"an unwritable bucket", home, {"-mode", "prepare", "zu1.15.2"},
       {settings::EnvName("objstore.dir") + "=" + world_->Path("badstore")}, 1,
       "cannot write to zuorg-release-staging: "},
      {"no HOME", home, {"-mode", "prepare", "zu1.15.2"}, {"HOME="}, 1, "No HOME set in environment."},
      {"no git-revwright", home, {"-mode", "prepare", "zu1.15.2"}, {"PATH=/usr/bin:/bin"}, 1,
       "The code-review tool git-revwright was not found"},
  };
  // The log of writes covers the whole suite, so only the difference from this count says anything
  // about the cases below.
  const size_t writes = Writes().size();
  for (const auto& c : cases) {
    auto r = world_->Launcho(c.home, c.args, "", c.extra);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err << r.out;
    EXPECT_TRUE(absl::StrContains(r.err, c.want)) << c.name << "\n" << r.err;
    EXPECT_FALSE(std::filesystem::exists(c.home + "/zu-launcho-work")) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(world_->Path("x")));
  EXPECT_EQ(Writes().size(), writes);
  EXPECT_TRUE(Staged("").empty());
}

TEST_F(LaunchoProgram, AnOpenReleaseBlockerStopsBeforeTheBuilds) {
  auto r = world_->Launcho(world_->Home("blocker"), {"-mode", "prepare", "zu1.16.1"});
  // A run stopped by a release problem still exits 0; the problem shows only in its output. That
  // is why the text is checked here and not just the code.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(absl::StrContains(r.out, "## PROBLEMS WITH RELEASE\n\n  - open issue #13 is tagged release-blocker\n  - "
                                       "**Found errors during release. Stopping!**\n"))
      << r.out;
  EXPECT_EQ(RunsOf("zu1.16.1"), 0);
  EXPECT_TRUE(absl::StrContains(r.out, "There were problems with the release, see above for details.\n"));
  // The status issue was made in the milestone, and told of the stop.
  bool made = false, told = false;
  // Each entry starts with the method and path, then a space and the body. The space after
  // "issues" picks out the creation of an issue, while "issues/" matches requests on an existing
  // one, such as a comment. Milestone 4 is Zu1.16.1 in kMilestones.
  for (const auto& w : Writes()) {
    made = made || (absl::StartsWith(w, "POST /repos/zuorg/zu/issues ") &&
                    absl::StrContains(w, "all: Zu 1.16.1 release status") && absl::StrContains(w, "\"milestone\":4"));
    told = told || (absl::StartsWith(w, "POST /repos/zuorg/zu/issues/") && absl::StrContains(w, "release-blocker"));
  }
  EXPECT_TRUE(made && told) << absl::StrJoin(Writes(), "\n");
}

TEST_F(LaunchoProgram, DryRunThenPrepareThenReleaseTwice) {
  // The Change-Id is "I" and the 40 hex digits of a SHA-1 over a fixed text that ends in the
  // version. It depends on neither the time nor the commit, so the dry run and the real prepare
  // must both show this same value.
  const std::string changeID = "I" + rt::DigestHex(rt::DigestKind::kSHA1, "cmd/release-version-zu1.15.2");

  // A dry run sends nothing out, but builds.
  const size_t writes0 = Writes().size();
  const std::string dry = world_->Home("dry");
  auto d = world_->Launcho(dry, {"-mode", "prepare", "-dry-run", "zu1.15.2"});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_TRUE(absl::StrContains(d.out, "\n### VERSION commit\n\n")) << d.out;
  EXPECT_TRUE(absl::StrContains(d.out, "Change-Id: " + changeID)) << d.out;
  EXPECT_TRUE(absl::StrContains(d.out, "Release status issue title: \"all: Zu 1.15.2 release status\"")) << d.out;
  // The log belongs to the home directory, so it holds this run's commands alone: the work branch
  // was made, and no "mail" line follows.
  EXPECT_EQ(rt::ReadFile(dry + "/revwright.log").value_or(""), "change relwork\n");
  EXPECT_EQ(Writes().size(), writes0) << absl::StrJoin(Writes(), "\n");
  EXPECT_EQ(RunsOf("zu1.15.2"), 12);
  EXPECT_TRUE(Staged("zu1.15.2/").empty());

  // Prepare: the VERSION change mailed with trybots, a tested build, the summary posted.
  const std::string home = world_->Home("rm");
  auto p = world_->Launcho(home, {"-mode", "prepare", "zu1.15.2"});
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_TRUE(absl::StrContains(p.out, "The release is ready.\n\nPlease review and submit "
                                       "https://zu-review.zu.example/q/" + changeID + "\nand then run the release stage."))
      << p.out;
  EXPECT_FALSE(absl::StrContains(p.out, "PROBLEMS")) << p.out;
  EXPECT_EQ(rt::ReadFile(home + "/revwright.log").value_or(""), "change relwork\nmail -trybot\n");
  auto changes = launchotest::Git(world_->Path("git/zu"), {"for-each-ref", "--format=%(refname) %(objectname)", "refs/changes/"});
  ASSERT_TRUE(changes.ok());
  // The first patch set of the mailed change. The merge, the tag and the archive directory further
  // down are all checked against this commit.
  std::string commit;
  for (absl::string_view l : absl::StrSplit(*changes, '\n', absl::SkipEmpty())) {
    // A line reads like "refs/changes/01/1/1 HASH", so the part before the space ends in the patch
    // set number and the rest is the commit. The last match wins, which is enough while the
    // project has a single change.
    if (absl::EndsWith(l.substr(0, l.find(' ')), "/1")) commit = std::string(l.substr(l.find(' ') + 1));
  }
  ASSERT_FALSE(commit.empty()) << *changes;
  auto msg = launchotest::Git(world_->Path("git/zu"), {"log", "-1", "--format=%B", commit});
  // The message itself ends in one line feed, and git log adds another after it, hence two at the
  // end.
  EXPECT_EQ(msg.value_or(""), "zu1.15.2\n\nChange-Id: " + changeID + "\n\n");
  // VERSION must hold the bare version with no line feed; the next test shows a release refusing a
  // file that has one.
  EXPECT_EQ(launchotest::Git(world_->Path("git/zu"), {"show", commit + ":VERSION"}).value_or(""), "zu1.15.2");
  // The count is cumulative: 12 from the dry run and 12 from this one, whose new home has no
  // finished archives to take over.
  EXPECT_EQ(RunsOf("zu1.15.2"), 24);
  for (const auto& r : Runs()) {
    // Only runs that name the mailed commit are looked at, since the dry run's entries for the
    // same version are in the list too.
    if (!absl::StrContains(r, "-version zu1.15.2 ") || !absl::StrContains(r, commit)) continue;
    EXPECT_FALSE(absl::StrContains(r, "-skip_tests")) << r;
    // rel1 comes from the name of the token file that Home writes, user-rel1.token.
    EXPECT_TRUE(absl::StrContains(r, "-user rel1 ")) << r;
  }
  EXPECT_TRUE(Staged("zu1.15.2/").empty()) << "prepare stages nothing";
  std::string posted;
  for (const auto& w : Writes()) {
    if (absl::StartsWith(w, "POST /repos/zuorg/zu/issues ") && absl::StrContains(w, "Zu 1.15.2")) {
      EXPECT_TRUE(absl::StrContains(w, "\"milestone\":1")) << w;
    }
    if (absl::StrContains(w, "/comments ") && absl::StrContains(w, "Please review and submit")) posted = w;
  }
  EXPECT_FALSE(posted.empty()) << absl::StrJoin(Writes(), "\n");

  // The change is merged on the release branch.
  ASSERT_TRUE(launchotest::Git(world_->Path("git/zu"), {"update-ref", "refs/heads/release-branch.zu1.15", commit}).ok());

  // "yes" is not "y": nothing is tagged.
  auto no = world_->Launcho(home, {"-mode", "release", "zu1.15.2"}, "yes\n");
  EXPECT_EQ(no.code, 0) << no.err;
  EXPECT_TRUE(absl::StrContains(no.out, "About to tag the following commit as zu1.15.2:")) << no.out;
  EXPECT_TRUE(absl::StrContains(no.out, "PANIC: stopped")) << no.out;
  EXPECT_EQ(world_->Head("zu", "refs/tags/zu1.15.2"), "");
  EXPECT_TRUE(Staged("").empty());

  // A dry release shows the tag prompt, then "dry-run": nothing tagged, staged or written.
  const size_t writes1 = Writes().size();
  // No answer is fed to this run: the prompt is printed and answered with "dry-run" by the program
  // itself.
  auto dr = world_->Launcho(home, {"-mode", "release", "-dry-run", "zu1.15.2"});
  EXPECT_EQ(dr.code, 0) << dr.err;
  EXPECT_TRUE(absl::StrContains(dr.out, "\n\nOk? (y/n) dry-run\n")) << dr.out;
  EXPECT_TRUE(absl::StrContains(dr.out, "changing milestone of issue 10 to Zu1.15.3")) << dr.out;
  // An archive that was not uploaded is struck out in the summary; after the real release the same
  // place holds a link.
  EXPECT_TRUE(absl::StrContains(dr.out, "src (~~tar\\.gz~~)")) << "nothing staged: " << dr.out;
  EXPECT_EQ(world_->Head("zu", "refs/tags/zu1.15.2"), "");
  EXPECT_TRUE(Staged("").empty());
  EXPECT_EQ(Writes().size(), writes1);

  // Release: tagged and pushed, staged, issues moved on, milestone closed.
  auto r = world_->Launcho(home, {"-mode", "release", "zu1.15.2"}, "y\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(absl::StrContains(r.out, "PROBLEMS")) << r.out;
  // The ^{commit} suffix follows an annotated tag to the commit it points at; without it the tag
  // object's own hash could come back and never equal commit.
  EXPECT_EQ(world_->Head("zu", "refs/tags/zu1.15.2^{commit}"), commit);
  EXPECT_EQ(RunsOf("zu1.15.2"), 24) << "the prepare run's archives of the same commit are taken over";
  std::vector<std::string> want;
  for (const auto& t : launcho::releaseTargets()) {
    // For windows-amd64 this gives zu1.15.2.windows-amd64.zip and .msi, so four wanted names with
    // their checksums; a target such as src gives one tar.gz and its checksum.
    for (const char* ext : absl::StartsWith(t, "windows-") ? std::vector<const char*>{"zip", "msi"}
                                                           : std::vector<const char*>{"tar.gz"}) {
      const std::string file = absl::StrCat("zu1.15.2.", t, ".", ext);
      want.push_back("zu1.15.2/" + file);
      want.push_back("zu1.15.2/" + file + ".sha256");
      EXPECT_TRUE(absl::StrContains(r.out, absl::StrCat("(https://storage.zu.example/zuorg-release-staging/zu1.15.2/", file, ")")))
          << file;
    }
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Staged("zu1.15.2/"), want);
  auto store = platform::objstore::OpenLocal(world_->Path("store"));
  ASSERT_TRUE(store.ok());
  const std::string src = "zu1.15.2/zu1.15.2.src.tar.gz";
  auto sum = (*store)->NewReader(rt::Background(), launcho::stagingBucket(), src + ".sha256");
  ASSERT_TRUE(sum.ok());
  const std::string sumText = rt::ReadAll(**sum).value_or("");
  // A SHA-256 is 32 bytes, so 64 hex digits: the object holds the digest alone, with no file name
  // or line feed.
  EXPECT_EQ(sumText.size(), 64u);
  // The staged checksum is compared with the local file in the directory named by the commit,
  // which ties the upload to the archive that prepare built.
  EXPECT_EQ(sumText, rt::FileDigestHex(rt::DigestKind::kSHA256,
                                       home + "/zu-launcho-work/zu1.15.2/release/" + commit + "/zu1.15.2.src.tar.gz")
                         .value_or(""));
  EXPECT_TRUE(absl::StrContains(r.out, "\n## Latest build: zu1\\.15\\.2\n\nsrc ([tar\\.gz](")) << r.out;
  EXPECT_TRUE(absl::StrContains(r.out, "windows\\-amd64 ([zip](")) << r.out;
  std::vector<std::string> moved;
  bool closed = false;
  for (const auto& w : Writes()) {
    if (absl::StartsWith(w, "PATCH /repos/zuorg/zu/issues/")) moved.push_back(w);
    closed = closed || absl::StartsWith(w, "PATCH /repos/zuorg/zu/milestones/1 ");
  }
  // Of the fixture issues in milestone 1 only 10 is open; 11 and 14 are closed and stay. Milestone
  // 2 is Zu1.15.3, the next one. Full equality also shows that the status issue prepare made in
  // milestone 1 is not moved.
  EXPECT_EQ(moved, std::vector<std::string>{"PATCH /repos/zuorg/zu/issues/10 {\"milestone\":2}"});
  EXPECT_TRUE(closed) << absl::StrJoin(Writes(), "\n");
  EXPECT_TRUE(absl::StrContains(r.out, "Thanks for riding with launcho today.")) << r.out;

  // Again: the tag is taken as it is; nothing is built or uploaded.
  std::map<std::string, int64_t> gens;
  // Uploading the same bytes again would leave names and contents unchanged, so the generations
  // are noted to tell an untouched object from a rewritten one.
  for (const auto& n : want) gens[n] = (*store)->Attrs(rt::Background(), launcho::stagingBucket(), n)->generation;
  auto again = world_->Launcho(home, {"-mode", "release", "zu1.15.2"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(absl::StrContains(again.out, "Git tag already exists (" + commit + "), resuming release.")) << again.out;
  EXPECT_FALSE(absl::StrContains(again.out, "About to tag")) << again.out;
  EXPECT_EQ(RunsOf("zu1.15.2"), 24);
  for (const auto& n : want) {
    EXPECT_EQ((*store)->Attrs(rt::Background(), launcho::stagingBucket(), n)->generation, gens[n]) << n;
  }
}

TEST_F(LaunchoProgram, ChecksThatStopARunBeforeItsTag) {
  const std::string home = world_->Home("stops");
  // VERSION with a line feed (the release branch's own): no tag, no build.
  const std::string work = world_->Path("stops.work");
  ASSERT_TRUE(launchotest::Git(world_->Path(""), {"clone", "-q", "-b", "release-branch.zu1.16", world_->Path("git/zu"), work}).ok());
  // A single line feed too many is the whole difference from a VERSION that would pass.
  ASSERT_TRUE(rt::WriteFile(work + "/VERSION", "zu1.16.2\n").ok());
  ASSERT_TRUE(launchotest::Git(work, {"add", "-A"}).ok());
  ASSERT_TRUE(launchotest::Git(work, {"commit", "-q", "-m", "VERSION"}).ok());
  ASSERT_TRUE(launchotest::Git(work, {"push", "-q", "origin", "HEAD:release-branch.zu1.16"}).ok());
  for (const bool dry : {true, false}) {
    std::vector<std::string> args = {"-mode", "release", "zu1.16.2"};
    if (dry) args.insert(args.begin(), "-dry-run");
    // "y" is fed even though no prompt is expected: if the check let the run through, the tag
    // would really be made and the checks after the loop would catch it.
    auto r = world_->Launcho(home, args, "y\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(absl::StrContains(r.out, "  - VERSION is \"zu1.16.2\\n\"; want \"zu1.16.2\". Did you run prepare and "
                                         "submit the CL?\n  - **Found errors during release. Stopping!**\n"))
        << r.out;
    EXPECT_FALSE(absl::StrContains(r.out, "About to tag")) << r.out;
    EXPECT_TRUE(absl::StrContains(r.out, "\nsrc not started\n")) << r.out;
  }
  EXPECT_EQ(world_->Head("zu", "refs/tags/zu1.16.2"), "");
  EXPECT_EQ(RunsOf("zu1.16.2"), 0);
  EXPECT_TRUE(Staged("zu1.16.2/").empty());

  // A release branch missing at origin: the failed fetch aborts the run,
  // whose summary still comes (and cannot be posted: no status issue yet).
  auto m = world_->Launcho(home, {"-mode", "prepare", "zu1.17rc1"});
  EXPECT_EQ(m.code, 0) << m.err;
  EXPECT_TRUE(absl::StrContains(m.out, "$ git fetch origin release-branch.zu1.17\n")) << m.out;
  EXPECT_TRUE(absl::StrContains(m.out, "command failed: exit status 128\n")) << m.out;
  EXPECT_TRUE(absl::StrContains(m.out, "\n\nPANIC: command failed\n\n")) << m.out;
  EXPECT_TRUE(absl::StrContains(m.out, "error posting update comment: ")) << m.out;
}

TEST_F(LaunchoProgram, SecurityBranchesAndASecurityRelease) {
  const std::string home = world_->Home("security");
  const std::string priv = world_->Path("git/zu-private");
  // A security branch with a commit the release branch lacks stops a release at once.
  const std::string work = world_->Path("security.work");
  ASSERT_TRUE(launchotest::Git(world_->Path(""), {"clone", "-q", "-b", "release-branch.zu1.16", priv, work}).ok());
  ASSERT_TRUE(rt::WriteFile(work + "/SECURITY", "a fix\n").ok());
  ASSERT_TRUE(launchotest::Git(work, {"add", "-A"}).ok());
  ASSERT_TRUE(launchotest::Git(work, {"commit", "-q", "-m", "security fix"}).ok());
  // The commit goes to a new branch beside the private copy's release branch, so neither that
  // branch nor the public repository's holds it yet.
  ASSERT_TRUE(launchotest::Git(work, {"push", "-q", "origin", "HEAD:release-branch.zu1.16-security"}).ok());
  const std::string fix = world_->Head("zu-private", "refs/heads/release-branch.zu1.16-security");
  auto r = world_->Launcho(home, {"-mode", "prepare", "-dry-run", "zu1.16.2"});
  // This check ends the program with code 1 and no summary, unlike the problems and panics found
  // during a run, which exit 0. A dry run does not skip it.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "release branch does not contain security release HEAD commit \"" + fix +
                                           "\"; aborting"))
      << r.err;
  EXPECT_FALSE(absl::StrContains(r.out, "## Log")) << "no summary";

  // A security release: cut from the internal repository, mailed without
  // trybots, no status issue; the source archive must be the commit's.
  // (A work directory of its own: a version's mirror keeps the origin it was cloned from.)
  const std::string shome = world_->Home("security-release");
  const size_t writes = Writes().size();
  // The line feed answers the request to press enter although no archive was put in place, so the
  // run must panic before any build.
  auto s = world_->Launcho(shome, {"-mode", "prepare", "-security", "zu1.16.2"}, "\n");
  EXPECT_EQ(s.code, 0) << s.err;
  EXPECT_TRUE(absl::StrContains(s.out, "$ git clone " + world_->review->URL() + "/zu-private ")) << s.out;
  EXPECT_EQ(rt::ReadFile(shome + "/revwright.log").value_or(""), "change relwork\nmail\n");
  // The change's patch set (changes are numbered across projects).
  auto refs = launchotest::Git(priv, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/changes/"});
  ASSERT_TRUE(refs.ok());
  std::string commit;
  for (absl::string_view l : absl::StrSplit(*refs, '\n', absl::SkipEmpty())) {
    // Looked up before the next security run mails a second change to this project, which would
    // add another ref ending in /1.
    if (absl::EndsWith(l.substr(0, l.find(' ')), "/1")) commit = std::string(l.substr(l.find(' ') + 1));
  }
  ASSERT_FALSE(commit.empty()) << *refs;
  EXPECT_TRUE(absl::StrContains(s.out, "Please download\n\n\thttps://zu-internal.source.zu.example/zuorg/zu-private/"
                                       "+archive/" + commit + ".tar.gz\n\nto " + shome + "/zu-launcho-work/zu1.16.2/" +
                                       commit + ".tar.gz and press enter.\n"))
      << s.out;
  EXPECT_TRUE(absl::StrContains(s.out, "PANIC: security source archive ")) << s.out;
  EXPECT_FALSE(absl::StrContains(s.out, "Release status issue")) << s.out;
  EXPECT_FALSE(absl::StrContains(s.out, "error posting update comment")) << "a security summary is not posted";
  EXPECT_EQ(Writes().size(), writes);
  EXPECT_EQ(RunsOf("zu1.16.2"), 0);

  // With the commit's archive put in place when asked, the targets are built from it.
  {
    const std::string home2 = world_->Home("security-archive");
    // A pipe is used because the archive's name contains a commit that is known only once the run
    // has printed it; the answer has to be held back until the file is there.
    auto [in, feed] = rt::Pipe();
    rt::Command c({rt::testutil::BinaryPath("launcho"), "-mode", "prepare", "-security", "zu1.16.2"});
    // Its VERSION commit must differ from the run's above, which may have
    // made the same one in the same second (the server would find no new change).
    c.env = world_->Env(home2, {"GIT_AUTHOR_DATE=2021-02-03T04:05:06Z", "GIT_COMMITTER_DATE=2021-02-03T04:05:06Z"});
    c.stdin_reader = in.get();
    rt::testutil::OutputRecorder out;
    c.stdout_writer = &out;
    c.stderr_writer = &out;
    ASSERT_TRUE(c.Start().ok());
    size_t at = 0;
    // On success, at is the position just after the found text, which is where the commit's hash
    // begins.
    ASSERT_TRUE(out.WaitForText("/zuorg/zu-private/+archive/", absl::Seconds(60), 0, &at)) << out.Text();
    ASSERT_TRUE(out.WaitForText(" and press enter.\n", absl::Seconds(10), at)) << out.Text();
    const std::string text = out.Text();
    // The 40 characters are the commit's hex hash, which the prompt follows with ".tar.gz".
    const std::string sha = text.substr(at, 40);
    const std::string archive = home2 + "/zu-launcho-work/zu1.16.2/" + sha + ".tar.gz";
    // The archive must be complete before the line feed is written below, as the run goes on to
    // use it at once.
    ASSERT_TRUE(launchotest::Git(priv, {"archive", "--format=tar.gz", "-o", archive, sha}).ok());
    ASSERT_TRUE(feed->Write("\n").ok());
    // Closing the pipe gives any later read an end of input, so an unexpected second prompt cannot
    // keep Wait hanging.
    ASSERT_TRUE(feed->Close().ok());
    auto st = c.Wait();
    ASSERT_TRUE(st.ok() && st->Success()) << out.Text();
    EXPECT_FALSE(absl::StrContains(out.Text(), "PANIC")) << out.Text();
    EXPECT_FALSE(absl::StrContains(out.Text(), "PROBLEMS")) << out.Text();
    // These are the version's first builds in the suite, because the earlier runs of zu1.16.2 all
    // stopped before building.
    EXPECT_EQ(RunsOf("zu1.16.2"), 12);
    for (const auto& r : Runs()) {
      if (absl::StrContains(r, "-version zu1.16.2 ")) {
        EXPECT_TRUE(absl::StrContains(r, "-tarball " + archive)) << r;
      }
    }
    EXPECT_TRUE(absl::StrContains(out.Text(), "Please review and submit https://zu-internal-review.zu.example/q/I"))
        << out.Text();
  }

  // Once the release branch holds the security branch's head, a release goes on.
  ASSERT_TRUE(launchotest::Git(world_->Path("git/zu"), {"fetch", "-q", priv, "release-branch.zu1.16-security"}).ok());
  // This sets the branch outright. The fix was built on the private copy's branch, so the VERSION
  // commit with the line feed, pushed by the test before, is no longer on it.
  ASSERT_TRUE(launchotest::Git(world_->Path("git/zu"), {"update-ref", "refs/heads/release-branch.zu1.16", fix}).ok());
  auto ok = world_->Launcho(home, {"-mode", "prepare", "-dry-run", "zu1.16.2"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_FALSE(absl::StrContains(ok.out, "security release branch")) << ok.out;
  // 12 from the security build and 12 from this dry run, which builds in its own home.
  EXPECT_EQ(RunsOf("zu1.16.2"), 24);
}

}  // namespace
