// creditsync run in a checkout of the fixture toolchain repository: the
// project's other repositories come from local remotes through the
// fixture's `zu get -d` and real git, one-word names are looked up on the
// GitHub stand-in, and the contributors file is extended and sorted.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "cmd/creditsync/creditsync.h"
#include "gtest/gtest.h"
#include "platform/github/standin.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_git.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "testdata/toolchain/fixture.h"

namespace creditsync {
namespace {

namespace gh = platform::github;
using rt::testutil::Git;

std::string Line(const std::string& s) { return std::string(absl::StripTrailingAsciiWhitespace(s)); }

// The last line is the sort marker, so the tests expect these lines to stay unchanged above the
// list.
const std::string kHead =
    "# The people who have contributed code to the project's repositories.\n"
    "\n"
    "# Please keep the list sorted.\n";

// Commits a file as author ("Name <addr>") in the work tree; its hash.
std::string CommitAs(const std::string& work, const std::string& author, const std::string& file) {
  std::string name = author.substr(0, author.find(" <"));
  std::string email = author.substr(author.find('<') + 1);
  // Removes the closing ">", which the substring still includes.
  email.pop_back();
  // The content is the author, so a second author writing the same file name still changes it and
  // git has something to commit.
  EXPECT_TRUE(rt::WriteFile(work + "/" + file, author + "\n").ok());
  Git(work, {"add", "-A"});
  // The identity is passed for this one command and overrides the "t" user of the gitconfig, so
  // %an and %ae show the wanted author.
  Git(work, {"-c", "user.name=" + name, "-c", "user.email=" + email, "commit", "-q", "-m", "add " + file});
  return Line(Git(work, {"rev-parse", "HEAD"}));
}

// Each test gets a fresh temporary directory holding the upstream, the checkout, the remotes, the
// workspace and the GitHub cache. Runs within one test share them, which is what the second runs
// rely on.
class CreditsyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string p = t_.path();
    // The toolchain: an upstream with its contributors file, and a checkout.
    ASSERT_TRUE(toolchainfixture::MakeRepo(p + "/upstream").ok());
    // The list is unsorted and lacks a final line feed, so a run has to repair both. Ann's address
    // is in mixed case with a dot, unlike the one she commits with in net.
    ASSERT_TRUE(toolchainfixture::Commit(p + "/upstream", "CONTRIBUTORS",
                                         kHead + "Zoe Zed <zoe@zu.example>\nAnn Author <Ann.Author@ZU.example>\n"
                                                 "Fixture Maker <fixture@zu.example>")
                    .ok());
    CommitAs(p + "/upstream", "Review Bot <noreply-review@zu.example>", "bot");  // skipped
    hashes_["devx"] = CommitAs(p + "/upstream", "devx <dev@old-laptop.local>", "dev");  // corrected
    // The checkout is cloned from a bare copy, so its origin/master holds the two commits above
    // and git fetch has a remote to ask.
    Git(p, {"clone", "-q", "--bare", "upstream", "upstream.git"});
    Git(p, {"clone", "-q", "upstream.git", "checkout"});
    // The fixture's zu command.
    std::filesystem::create_directories(p + "/zuroot/bin");
    std::filesystem::copy_file(p + "/upstream/src/cmd/zu/zu.sh", p + "/zuroot/bin/zu");
    std::filesystem::permissions(p + "/zuroot/bin/zu", std::filesystem::perms::owner_all);

    // The other 28 repositories, at https://PATH through git's insteadOf.
    std::map<std::string, std::vector<std::string>> authors = {
        {"net", {"Ann Author <ann@zu.example>", "Two Words <tw@x>"}},
        {"tools", {"gopher <gopher@x>"}},
        {"crypto", {"loginlike <ll@x>"}},
        {"text", {"weird <w@x>"}},
        {"sys", {"nolink <nl@x>"}},
        {"time", {"Two Words <tw@x>", "Zoe Zed <zoe-other@x>"}},
    };
    // Every repository gets a commit by Zoe, who is already listed, so those without an entry in
    // authors add nobody.
    for (const std::string& entry : Builtin().repos) {
      if (entry == "zu") continue;
      const std::string work = p + "/w/" + entry;
      std::filesystem::create_directories(work);
      Git(work, {"init", "-q", "-b", "master"});
      const std::string last = entry.substr(entry.rfind('/') + 1);
      // Half of them hold a root package; the others are "no Zu files".
      CommitAs(work, "Zoe Zed <zoe@zu.example>", entry.size() % 2 ? "doc.zu" : "README");
      // Indexing the map gives an empty list for a repository without authors of its own, so the
      // loop does nothing there.
      for (const std::string& a : authors[last]) {
        // An author in two repositories keeps the later hash: "Two Words" commits in net and then
        // in time. The tests use hashes only of names that occur once.
        hashes_[a.substr(0, a.find(" <"))] = CommitAs(work, a, "f" + std::to_string(hashes_.size()));
      }
      std::filesystem::create_directories(p + "/remotes/" + entry);
      // git accepts an existing target directory as long as it is empty, so creating it beforehand
      // does no harm.
      Git(p, {"clone", "-q", "--bare", work, p + "/remotes/" + entry});
    }
    ASSERT_TRUE(rt::WriteFile(p + "/gitconfig", absl::StrCat("[url \"file://", p, "/remotes/\"]\n\tinsteadOf = https://\n"
                                                               "[user]\n\tname = t\n\temail = t@t.example\n"))
                    .ok());

    gh::Fixture f;
    // Three outcomes of a lookup: a proper name, no name at all, and a name with brackets and a
    // line end that must be refused.
    f.users = {{11, "gopher", "Go Pher"}, {77, "loginlike"}, {88, "weird", "Bad <Name>\nEvil <e@x>"}};
    auto repo = [&](const std::string& name, std::vector<gh::Commit> commits) {
      gh::Repo r{.owner = "zuorg", .name = name, .issues = {}, .labels = {}, .milestones = {}};
      r.commits = std::move(commits);
      f.repos.push_back(r);
    };
    // Only the commits of the four one-word names are known here. People whose git name already
    // has a space are never looked up, so they need no entry.
    repo("tools", {{.sha = hashes_["gopher"], .login = "gopher"}});
    repo("crypto", {{.sha = hashes_["loginlike"], .login = "loginlike"}});
    repo("text", {{.sha = hashes_["weird"], .login = "weird"}});
    // A commit without a login stands for one that GitHub links to no account.
    repo("sys", {{.sha = hashes_["nolink"]}});
    gh::StandIn::Options o;
    o.fixture = f;
    auto s = gh::StandIn::Start(o);
    ASSERT_TRUE(s.ok()) << s.status();
    github_ = std::move(*s);
  }

  // Runs inside the checkout, since the program takes "." for the "zu" repository. HOME lies in
  // the temporary directory, so no token of the real user is read, and the cache directory is the
  // same for every run of a test.
  rt::testutil::RunResult Run() {
    const std::string p = t_.path();
    return rt::testutil::RunProgram(
        {rt::testutil::BinaryPath("creditsync")},
        {"PATH=" + p + "/zuroot/bin:/usr/bin:/bin", "HOME=" + p + "/home", "XDG_CACHE_HOME=" + p + "/cache",
         "ZUPATH=" + p + "/ws", "GIT_CONFIG_GLOBAL=" + p + "/gitconfig", "GIT_CONFIG_NOSYSTEM=1",
         settings::EnvName("creditsync.github_api") + "=" + github_->URL()},
        "", p + "/checkout");
  }
  std::string Contributors() { return rt::ReadFile(t_.path() + "/checkout/CONTRIBUTORS").value_or("<missing>"); }
  // git abbreviates to 7 digits in repositories this small, so this equals the %h in the reports.
  std::string Short(const std::string& who) { return hashes_[who].substr(0, 7); }

  rt::testutil::TempDir t_;
  std::map<std::string, std::string> hashes_;  // by author name
  std::unique_ptr<gh::StandIn> github_;
};

TEST_F(CreditsyncE2E, HarvestsLooksUpAddsAndSorts) {
  // Ann's net address and Zoe's time address are new, but both names are listed, so neither gets a
  // second line.
  const std::string sorted = kHead +
                             "Ann Author <Ann.Author@ZU.example>\n"
                             "Dev Eloper <dev@zu.example>\n"
                             "Fixture Maker <fixture@zu.example>\n"
                             "GitHub User @loginlike (77) <ll@x>\n"
                             "Go Pher <gopher@x>\n"
                             "Two Words <tw@x>\n"
                             "Zoe Zed <zoe@zu.example>\n";
  auto r = Run();
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string web = "https://github.com/zuorg/";
  // The program sorts its report, which is why "Added" precedes "Used", and "User" precedes
  // "name": capitals come before small letters.
  EXPECT_EQ(r.out,
            "Actions taken (relative to CONTRIBUTORS at origin/master):\n"
            "Added Dev Eloper <dev@zu.example>\n"
            "Added GitHub User @loginlike (77) <ll@x>\n"
            "Added Go Pher <gopher@x>\n"
            "Added Two Words <tw@x>\n"
            "Used GitHub User @loginlike (77) form for loginlike <ll@x> " + web + "crypto/commit/" + Short("loginlike") + " [crypto]\n"
            "Used GitHub name \"Go Pher\" for gopher <gopher@x> " + web + "tools/commit/" + Short("gopher") + " [tools]\n");
  EXPECT_EQ(Contributors(), sorted);
  EXPECT_TRUE(absl::StrContains(r.err, "Processing repo: zu\n")) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "zu get -d zu.example/x/net ...\n")) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "no Zu files in")) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "Done processing all repos.\n\n")) << r.err;
  // The warnings: an unlinked commit, and a name that would break the file.
  EXPECT_TRUE(absl::StrContains(
      r.err, "\nExiting with warnings:\nFound invalid-looking name \"Bad <Name>\\nEvil <e@x>\" for GitHub user @weird, skipping weird <w@x> " +
                 web + "text/commit/" + Short("weird") + " [text]\n"
                 "There is no GitHub user associated with nolink <nl@x> " + web + "sys/commit/" + Short("nolink") + " [sys], skipping\n"))
      << r.err.substr(r.err.find("Done processing"));
  // The length of "zu.example/x/net" is 16, an even number, so it holds only a README. Its clone
  // must exist although zu get reported no Zu files.
  EXPECT_TRUE(std::filesystem::exists(t_.path() + "/ws/src/zu.example/x/net/.git"));

  // A second run starts again from the upstream file: the same actions and
  // the same file, and GitHub is asked only about the commit it could not
  // link.
  const int asked = github_->Requests();
  auto again = Run();
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, r.out);
  EXPECT_EQ(Contributors(), sorted);
  // The first run asks twice for each of gopher, loginlike and weird, for the commit and for the
  // user, and once for nolink. The first three are answered from the cache now; a missing link is
  // not cached and is asked for again.
  EXPECT_EQ(github_->Requests(), asked + 1);
  EXPECT_FALSE(absl::StrContains(again.err, "zu get -d")) << "the workspace holds them now";
}

TEST_F(CreditsyncE2E, ErrorsWinOverWarningsAndFailuresStop) {
  // A commit GitHub does not know: an error, status 1, no warnings shown,
  // and the file still sorted.
  auto r = [&] {
    // The replacement knows the sys repository but none of its commits, so all four lookups fail.
    // The cache is still empty, as this is the first run of the test.
    github_.reset();
    gh::StandIn::Options o;
    o.fixture.repos.push_back(gh::Repo{.owner = "zuorg", .name = "sys", .issues = {}, .labels = {}, .milestones = {}});
    auto s = gh::StandIn::Start(o);
    EXPECT_TRUE(s.ok());
    github_ = std::move(*s);
    return Run();
  }();
  EXPECT_EQ(r.code, 1) << r.err;
  // gopher's error leads because the errors are sorted, although crypto, sys and text are
  // harvested before tools.
  EXPECT_TRUE(absl::StrContains(r.err, "\nExiting with errors:\nError fetching GitHub name for gopher <gopher@x> ")) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "/repos/zuorg/tools/commits/" + Short("gopher") + ": 404 Not Found\n")) << r.err;
  EXPECT_FALSE(absl::StrContains(r.err, "warnings")) << r.err;
  // Dev Eloper needs no lookup, so the failures do not keep that line out of the file.
  EXPECT_TRUE(absl::StartsWith(Contributors(), kHead + "Ann Author <Ann.Author@ZU.example>\nDev Eloper <dev@zu.example>\n"))
      << Contributors();

  // A repository whose fetch fails stops the run.
  std::filesystem::remove_all(t_.path() + "/remotes/zu.example/x/time");
  // The workspace has held the clone since the run above, so zu get is not called and git fetch is
  // the first to miss the remote.
  auto failed = Run();
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(absl::StrContains(failed.err, "Error updating repo \"zu.example/x/time\": exit status ")) << failed.err;

  // Usage.
  auto bad = rt::testutil::RunProgram({rt::testutil::BinaryPath("creditsync"), "-x"});
  // Flags are parsed before any git or file work, so this run needs neither a checkout nor the
  // environment of Run.
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(absl::StrContains(bad.err, "Usage:\n\n  $ cd $(zutip env ZUROOT)\n  $ creditmend\n\n")) << bad.err;
}

}  // namespace
}  // namespace creditsync
