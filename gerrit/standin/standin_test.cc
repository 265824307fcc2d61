// The stand-in's git and event-relay sides as the farm uses them: pushes
// only where taken, and the long poll's answers.
#include "gerrit/standin/standin.h"

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gerrit/client.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/process.h"
#include "runtime/testing_git.h"
#include "runtime/testing_tempdir.h"

namespace gerrit::gerrittest {
namespace {

using rt::testutil::Git;

TEST(StandInGit, PushesOnlyWhereTakenAndEachTellsOnEvent) {
  rt::testutil::TempDir t;
  Git(t.path(), {"init", "-q", "-b", "master", "work"});
  Git(t.path() + "/work", {"commit", "-q", "--allow-empty", "-m", "one"});
  Git(t.path(), {"clone", "-q", "--bare", "work", "open"});
  Git(t.path(), {"clone", "-q", "--bare", "work", "closed"});
  std::vector<std::string> events;  // written by the push's request task, read after the push returned
  auto srv = Server::Start({.record_requests = false,
                            .review_host = "r.example",
                            .on_event = [&events](const std::string& project, const std::string& commit,
                                                  const std::string& url, int64_t change) {
                              events.push_back(absl::StrCat(project, " ", commit, " ", url, " ", change));
                            }});
  ASSERT_TRUE(srv.ok()) << srv.status();
  (*srv)->SetGitRepo("open", t.path() + "/open", /*push=*/true);
  (*srv)->SetGitRepo("closed", t.path() + "/closed");
  Git(t.path() + "/work", {"commit", "-q", "--allow-empty", "-m", "two"});
  std::string head = Git(t.path() + "/work", {"rev-parse", "HEAD"});
  head.pop_back();

  absl::Status st;
  std::string out = Git(t.path() + "/work", {"push", (*srv)->URL() + "/closed", "HEAD:master"}, &st);
  EXPECT_FALSE(st.ok()) << out;
  Git(t.path() + "/work", {"push", "-q", (*srv)->URL() + "/open", "HEAD:master"});
  EXPECT_EQ(Git(t.path() + "/open", {"rev-parse", "master"}), head + "\n");
  EXPECT_NE(Git(t.path() + "/closed", {"rev-parse", "master"}), head + "\n");
  EXPECT_TRUE((*srv)->Requests().empty());

  // The accepted push alone names its project's query URL; the stand-in
  // has no long poll of its own (programs reach the relay through on_event).
  EXPECT_EQ(events, std::vector<std::string>{"open " + head + " https://r.example/q/project:open 0"});
  rt::http::Client c;
  auto r = c.Get(rt::Background(), (*srv)->URL() + "/waitevent?after=2000-01-01T00:00:00Z");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ((*r)->status_code, 404);
}

TEST(StandInGit, ListingGivesEachServedRepositorysBranchHeadAfterTheGuardLine) {
  rt::testutil::TempDir t;
  Git(t.path(), {"init", "-q", "-b", "master", "work"});
  Git(t.path() + "/work", {"commit", "-q", "--allow-empty", "-m", "one"});
  Git(t.path(), {"clone", "-q", "--bare", "work", "withmaster"});
  Git(t.path() + "/work", {"branch", "-q", "-m", "master", "other"});
  Git(t.path(), {"clone", "-q", "--bare", "work", "nomaster"});
  std::string head = Git(t.path() + "/work", {"rev-parse", "HEAD"});
  head.pop_back();
  auto srv = Server::Start({.record_requests = false});
  ASSERT_TRUE(srv.ok()) << srv.status();
  (*srv)->SetGitRepo("withmaster", t.path() + "/withmaster");
  (*srv)->SetGitRepo("nomaster", t.path() + "/nomaster");

  rt::http::Client c;
  auto r = c.Get(rt::Background(), (*srv)->URL() + "/?b=master&format=JSON");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ((*r)->status_code, 200);
  std::string body = (*r)->ReadBody().value_or("");
  ASSERT_TRUE(absl::StartsWith(body, kGuardLine)) << body;
  EXPECT_TRUE(absl::StrContains(body, "\"withmaster\"")) << body;
  EXPECT_TRUE(absl::StrContains(body, "\"master\": \"" + head + "\"")) << body;
  EXPECT_FALSE(absl::StrContains(body, "nomaster")) << body;
  // Without a branch every repository is listed, with no heads.
  auto all = c.Get(rt::Background(), (*srv)->URL() + "/?format=JSON");
  ASSERT_TRUE(all.ok());
  body = (*all)->ReadBody().value_or("");
  EXPECT_TRUE(absl::StrContains(body, "\"nomaster\"")) << body;
  EXPECT_FALSE(absl::StrContains(body, head)) << body;
}

// The REST listing the repository mirror polls shows a served repository's
// heads as they stand after a push, not those it was told of at start-up;
// a branch the repository lost leaves the listing.
TEST(StandInGit, RESTListingFollowsTheServedRepositorysPushes) {
  rt::testutil::TempDir t;
  Git(t.path(), {"init", "-q", "-b", "master", "work"});
  Git(t.path() + "/work", {"commit", "-q", "--allow-empty", "-m", "one"});
  Git(t.path() + "/work", {"branch", "-q", "gone"});
  Git(t.path(), {"clone", "-q", "--bare", "work", "zu.git"});
  std::string first = Git(t.path() + "/work", {"rev-parse", "HEAD"});
  first.pop_back();
  auto srv = Server::Start({.record_requests = false});
  ASSERT_TRUE(srv.ok()) << srv.status();
  (*srv)->SetGitRepo("zu", t.path() + "/zu.git", /*push=*/true);
  ProjectInfo pi;
  pi.Name = "zu";
  (*srv)->AddProject(pi);
  (*srv)->AddBranch("zu", BranchInfo{.Ref = "refs/heads/master", .Revision = first});
  (*srv)->AddBranch("zu", BranchInfo{.Ref = "refs/heads/gone", .Revision = first});
  Git(t.path() + "/work", {"commit", "-q", "--allow-empty", "-m", "two"});
  std::string second = Git(t.path() + "/work", {"rev-parse", "HEAD"});
  second.pop_back();
  Git(t.path() + "/work", {"push", "-q", (*srv)->URL() + "/zu", "HEAD:master", ":gone"});

  rt::http::Client c;
  for (const char* path : {"/projects/?b=master", "/?b=master&format=JSON"}) {
    auto r = c.Get(rt::Background(), (*srv)->URL() + path);
    ASSERT_TRUE(r.ok()) << r.status();
    std::string body = (*r)->ReadBody().value_or("");
    EXPECT_TRUE(absl::StrContains(body, "\"master\": \"" + second + "\"")) << path << ": " << body;
    EXPECT_FALSE(absl::StrContains(body, first)) << path << ": " << body;
  }
  auto gone = c.Get(rt::Background(), (*srv)->URL() + "/projects/?b=gone");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(absl::StrContains((*gone)->ReadBody().value_or(""), "\"zu\"")) << "a deleted branch still listed";
  auto branches = c.Get(rt::Background(), (*srv)->URL() + "/projects/zu/branches/");
  ASSERT_TRUE(branches.ok());
  std::string body = (*branches)->ReadBody().value_or("");
  EXPECT_TRUE(absl::StrContains(body, second)) << body;
  EXPECT_FALSE(absl::StrContains(body, "refs/heads/gone")) << body;
}

}  // namespace
}  // namespace gerrit::gerrittest

namespace gerrit::gerrittest {
namespace {

// The anonymous account query as a real server answers it: pages cut at
// its limit with "_more_accounts" on the last entry, details only when
// asked for, and inactive accounts left out of "is:active".
TEST(StandInAccounts, QueryPagesDetailsAndInactive) {
  auto srv = Server::Start({.account_page = 2});
  ASSERT_TRUE(srv.ok()) << srv.status();
  for (int64_t id : {1, 2, 3, 4}) {
    (*srv)->AddAccount(AccountInfo{.NumericID = id, .Name = absl::StrCat("N", id), .Email = absl::StrCat(id, "@x")});
  }
  (*srv)->SetAccountActive(2, false);
  auto c = NewClient((*srv)->URL(), NoAuth());
  // Each account as "id name email" and "+" after the one with more after it.
  auto query = [&](const std::string& q, QueryAccountsOpt o) {
    auto r = c->QueryAccounts(rt::Background(), q, o);
    EXPECT_TRUE(r.ok()) << r.status();
    std::vector<std::string> out;
    if (r.ok()) {
      for (const auto& a : *r) out.push_back(absl::StrCat(a->NumericID, " ", a->Name, " ", a->Email, a->MoreAccounts ? "+" : ""));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(query("is:active", {.Fields = {"DETAILS"}}), (V{"1 N1 1@x", "3 N3 3@x+"}));
  EXPECT_EQ(query("is:active", {.Start = 2, .Fields = {"DETAILS"}}), (V{"4 N4 4@x"}));
  EXPECT_EQ(query("is:active", {.Start = 2, .Fields = {}}), (V{"4  "})) << "no details unless asked for";
  EXPECT_EQ(query("is:active", {.Start = 3, .Fields = {}}), V{});
  EXPECT_EQ(query("N", {.N = 5, .Fields = {"DETAILS"}}), (V{"1 N1 1@x", "2 N2 2@x", "3 N3 3@x", "4 N4 4@x"}));
}

}  // namespace
}  // namespace gerrit::gerrittest
