// pendlist against a running corpexd that follows the review-server
// stand-in: changes pushed for review with real git, votes and messages
// posted through the stand-in's REST interface, the corpus loaded from
// corpexd's log and the accounts from the stand-in's anonymous query.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "gerrit/auth.h"
#include "gerrit/client.h"
#include "gerrit/standin/standin.h"
#include "corpex/corpexd/testing_corpexd.h"
#include "gtest/gtest.h"
#include "runtime/clock.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_git.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace {

using rt::testutil::Git;
using rt::testutil::RunProgram;

int AccountQueries(const gerrit::gerrittest::Server& s) {
  int n = 0;
  for (const auto& r : s.Requests()) n += r.path == "/accounts/";
  return n;
}

// The fields of each line with its ages dropped: number, project, author,
// reviewer, subject.
std::vector<std::string> Rows(const std::string& out) {
  std::vector<std::string> rows;
  for (absl::string_view line : absl::StrSplit(out, '\n', absl::SkipEmpty())) {
    std::vector<std::string> f = absl::StrSplit(line, ' ', absl::SkipEmpty());
    if (f.size() < 4) {
      rows.push_back(std::string(line));
      continue;
    }
    size_t start = f[0] == "CL" ? 1 : 0;
    std::vector<std::string> kept = {f[start]};
    kept.insert(kept.end(), f.begin() + start + 3, f.end());
    rows.push_back(absl::StrJoin(kept, " "));
  }
  return rows;
}

TEST(PendlistE2E, ListsTheOpenChangesOfACorpusFollowingTheStandIn) {
  rt::testutil::TempDir t;
  const std::string bare = t.path() + "/zu.git", work = t.path() + "/work";
  Git(t.path(), {"init", "-q", "-b", "master", "work"});
  Git(work, {"commit", "-q", "--allow-empty", "-m", "base"});
  Git(t.path(), {"clone", "-q", "--bare", "work", "zu.git"});

  // The review server's clock starts 30 days ago and moves a day at a time.
  rt::FakeClock clock(absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now() - absl::Hours(24 * 30))));
  gerrit::gerrittest::Options o{.clock = &clock, .account_page = 2};
  const gerrit::AccountInfo ann{.NumericID = 1001, .Name = "Ann Author", .Email = "ann@zu.example", .Username = "ann"};
  const gerrit::AccountInfo rob{.NumericID = 1002, .Name = "Rob Reviewer", .Email = "rob@zu.example", .Username = "rob"};
  const gerrit::AccountInfo cat{.NumericID = 1003, .Name = "Cat Commenter", .Email = "cat@zu.example", .Username = "cat"};
  for (const auto& a : {ann, rob, cat}) o.users.push_back({"pw-" + a.Username, a});
  auto review = gerrit::gerrittest::Server::Start(o);
  ASSERT_TRUE(review.ok()) << review.status();
  gerrit::gerrittest::Server& srv = **review;
  srv.AddAccount(gerrit::AccountInfo{.NumericID = 1004, .Name = "Quiet", .Email = "quiet@zu.example"});
  srv.SetGitRepo("zu", bare, /*push=*/true);

  // Ann pushes three changes, a day apart.
  // git sends no credentials unless asked, and the stand-in takes pushes
  // without asking: the header makes the push Ann's.
  const std::string annAuth = "http.extraHeader=Authorization: Basic " + absl::Base64Escape("ann:pw-ann");
  const char* subjects[] = {"zu: fix the frobnicator", "zu: add a widget", "zu: another"};
  for (int i = 0; i < 3; i++) {
    Git(work, {"checkout", "-q", "-B", absl::StrCat("c", i), "master"});
    ASSERT_TRUE(rt::WriteFile(absl::StrCat(work, "/f", i), "x\n").ok());
    Git(work, {"add", "-A"});
    Git(work, {"commit", "-q", "-m", absl::StrCat(subjects[i], "\n\nChange-Id: I", std::string(39, 'a'), i)});
    Git(work, {"-c", annAuth, "push", "-q", srv.URL() + "/zu", "HEAD:refs/for/master"});
    clock.Advance(absl::Hours(24));
  }
  auto as = [&](const gerrit::AccountInfo& a) {
    return gerrit::NewClient(srv.URL(), gerrit::BasicAuth(a.Username, "pw-" + a.Username));
  };
  auto post = [&](const gerrit::AccountInfo& who, const std::string& change, gerrit::ReviewInput in) {
    ASSERT_TRUE(as(who)->SetReview(rt::Background(), change, "current", in).ok());
    clock.Advance(absl::Hours(24));
  };
  post(rob, "1", {.Message = "", .Labels = {{"Code-Review", 2}}});                  // day 3: approved
  post(rob, "2", {.Message = "nearly", .Labels = {{"Code-Review", 1}}});  // day 4
  post(cat, "3", {.Message = "looks fine to me"});                    // day 5: a comment
  post(ann, "2", {.Message = "done"});                                // day 6: back to Rob

  // corpexd mirrors the project into its log.
  corpexd::testutil::Following corpexd;
  ASSERT_TRUE(corpexd.Start(t.path(), srv.URL()).ok());
  const std::string logs = corpexd.logs;

  std::vector<std::string> penv = {
      "HOME=" + t.path() + "/home",
      "XDG_CACHE_HOME=" + t.path() + "/cache",
      settings::EnvName("zudata.public_log_url") + "=" + logs,
      settings::EnvName("pendlist.gerrit_url") + "=" + srv.URL(),
  };
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), rt::testutil::BinaryPath("pendlist"));
    return RunProgram(args, penv);
  };
  using V = std::vector<std::string>;

  // The first run fills the account cache from the server, page by page.
  srv.ClearRequests();
  auto first = run({});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(Rows(first.out), (V{"2 zu ann rob+1* zu: add a widget", "3 zu ann* cat zu: another",
                                "1 zu ann* rob+2 zu: fix the frobnicator"}))
      << first.out;
  // The whole line of the approved change: waiting 27 days of its 30.
  EXPECT_TRUE(absl::StrContains(first.out, "CL 1      27/ 30d zu  ann*          rob+2           zu: fix the frobnicator\n"))
      << first.out;
  EXPECT_EQ(AccountQueries(srv), 2) << "four accounts, two a page";
  EXPECT_TRUE(absl::StrContains(first.err, "pendlist: Fetching accounts mapping from Gerrit. This will take some time...\n"))
      << first.err;
  EXPECT_TRUE(std::filesystem::exists(t.path() + "/cache/zuorg-yard-cmd-pendlist/accounts"));

  // Later runs ask the review server nothing.
  srv.ClearRequests();
  auto again = run({});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(AccountQueries(srv), 0);
  EXPECT_TRUE(absl::StartsWith(again.err, "pendlist: Read Gerrit accounts information from disk cache\n")) << again.err;
  EXPECT_FALSE(absl::StrContains(again.err, "Fetching")) << again.err;

  struct Case {
    std::vector<std::string> args;
    V rows;
  } cases[] = {
      {{"-sort", "age"}, {"1 zu ann* rob+2 zu: fix the frobnicator", "2 zu ann rob+1* zu: add a widget", "3 zu ann* cat zu: another"}},
      {{"--sort=delay"}, {"1 zu ann* rob+2 zu: fix the frobnicator", "3 zu ann* cat zu: another", "2 zu ann rob+1* zu: add a widget"}},
      {{"-r"}, {"2 zu ann rob+1 zu: add a widget"}},
      {{"-cl", "3"}, {"3 zu ann* cat zu: another"}},
      {{"-project", "zu", "-cl", "1"}, {"1 zu ann* rob+2 zu: fix the frobnicator"}},
      {{"-project", "other"}, {}},
      {{"-closed", "-cl", "2"}, {"2 zu ann rob+1* zu: add a widget"}},
      {{"-dnr", "-json", "ignored", "args"}, Rows(first.out)},
  };
  for (const Case& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 0) << absl::StrJoin(c.args, " ") << ": " << r.err;
    EXPECT_EQ(Rows(r.out), c.rows) << absl::StrJoin(c.args, " ") << "\n" << r.out;
  }
  auto url = run({"-url", "-cl", "1"});
  EXPECT_TRUE(absl::StartsWith(url.out, "https://zu.example/cl/1      27/ 30d zu ")) << url.out;

  // Bad usage: a malformed flag or help gives the usage and status 2; an
  // unknown order is fatal.
  for (const std::vector<std::string>& args : {V{"-nosuch"}, V{"-help"}, V{"-cl", "x"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_TRUE(absl::StrContains(r.err, "usage: pendlist [query]\nFlags:\n")) << r.err;
    EXPECT_TRUE(absl::StrContains(r.err, "sort by order (age or delay) instead of project+subject")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  auto bad = run({"-sort", "size"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(absl::StrContains(bad.err, "pendlist: unknown sort order\n")) << bad.err;
  EXPECT_EQ(bad.out, "");

  // A cache file that does not decode stops the program at start-up.
  ASSERT_TRUE(rt::WriteFile(t.path() + "/cache/zuorg-yard-cmd-pendlist/accounts", "garbage").ok());
  auto broken = run({});
  EXPECT_EQ(broken.code, 1);
  EXPECT_TRUE(absl::StrContains(broken.err, "pendlist: couldn't initialise Gerrit account mapping: decoding accounts: "))
      << broken.err;
}

}  // namespace
