/*
 * Checks GetDashboard on a small corpus of two projects: the main repository with release branches
 * and tags, and a second one with just a master branch. The fixture turns each project into one
 * mutation and loads both before every test, so tests share no state. A commit's number fixes its
 * hash, title and time, so expected values follow from the number: commit 80 has hash H(80), title
 * "commit 80" and time 80000. The tests send their requests through the fixture's Ask helper.
 */
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "corpex/corpexd/corpexapi/corpexapi.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/mutlog.h"
#include "corpex/testing_commits.h"
#include "corpex/testing_source.h"
#include "gtest/gtest.h"
#include "repos/repos.h"
#include "settings/settings.h"

namespace corpexapi {
namespace {

// The number is written in hex, so commit 100 ends in "64" after 38 zeros.
std::string H(int n) { return absl::StrFormat("%040x", n); }

using corpex::testutil::NullLogger;
using Source = corpex::testutil::FixedSource;

// A linear history first..last (commit n at time 1000*n, parent n-1) in
// project proj, with refs.
corpexpb::Mutation Project(const std::string& proj, int first, int last,
                           const std::vector<std::pair<std::string, int>>& refs) {
  corpexpb::Mutation m;
  m.mutable_gerrit()->set_project(proj);
  for (int n = first; n <= last; n++) {
    corpex::testutil::CommitText t{.tree = H(99999), .author = "Ann <ann@x>", .time = 1000 * n,
                                   .message = absl::StrCat("commit ", n, "\n")};
    // The first commit is a root: its predecessor is not in this project.
    if (n > first) t.parents = {H(n - 1)};
    corpex::testutil::FillCommit(m.mutable_gerrit()->add_commits(), H(n), t);
  }
  // Refs name commits by number, which should lie in first..last so that they point into this
  // mutation's own history.
  for (const auto& [name, n] : refs) {
    auto* r = m.mutable_gerrit()->add_refs();
    r->set_ref(name);
    r->set_sha1(H(n));
  }
  return m;
}

class DashboardTest : public ::testing::Test {
 protected:
  // Loads both projects in leader mode. Tag zu1.14.1 sits above zu1.14 on the same line, so the
  // release list has a patch version to choose.
  void SetUp() override {
    host_ = settings::Get("corpex.zu_git_host");
    Source src;
    // zu: 1..100; net: 1001..1040 (later times than all of zu but 1..100 scaled).
    src.ms.push_back(Project(host_ + "/zu", 1, 100,
                             {{"refs/heads/master", 100},
                              {"refs/heads/release-branch.zu1.13", 50},
                              {"refs/heads/release-branch.zu1.14", 80},
                              {"refs/tags/zu1.13", 40},
                              {"refs/tags/zu1.14", 70},
                              {"refs/tags/zu1.14.1", 75}}));
    // Net's oldest commit, 201, is at time 201000 and zu's newest, 100, at 100000, so the two
    // histories do not overlap. The separate number ranges also keep their hashes apart.
    src.ms.push_back(Project(host_ + "/net", 201, 240, {{"refs/heads/master", 240}}));
    // Make net's times interleave with zu's: net commit n at 1000*n is later
    // than all of zu, so its zu commits are zu's newest.
    c_.EnableLeaderMode(&logger_, "");
    ASSERT_TRUE(c_.Initialize(rt::Context(), &src).ok());
  }
  // A max of 0 asks for the default page size, which is 30 commits.
  absl::StatusOr<apipb::DashboardResponse> Ask(int page, const std::string& repo, const std::string& branch,
                                               int max = 0) {
    apipb::DashboardRequest req;
    req.set_page(page);
    req.set_repo(repo);
    req.set_branch(branch);
    req.set_max_commits(max);
    return GetDashboard(c_, req);
  }
  std::string host_;
  // Must stay above c_, which is given a pointer to it: members are destroyed in reverse order, so
  // the logger outlives the corpus.
  NullLogger logger_;
  corpex::Corpus c_;
};

// With 100 commits and 30 to a page, page 0 runs from commit 100 down to 71. Page 3 skips 90 and
// holds the remaining 10, ending at commit 1 and no longer truncated.
TEST_F(DashboardTest, MainRepositoryPages) {
  auto res = Ask(0, "", "");
  ASSERT_TRUE(res.ok()) << res.status();
  ASSERT_EQ(res->commits_size(), 30);
  EXPECT_TRUE(res->commits_truncated());
  EXPECT_EQ(res->commits(0).commit(), H(100));
  EXPECT_EQ(res->commits(0).title(), "commit 100");
  EXPECT_EQ(res->commits(0).author_name(), "Ann");
  EXPECT_EQ(res->commits(0).author_email(), "ann@x");
  EXPECT_EQ(res->commits(0).commit_time_sec(), 100000);
  EXPECT_EQ(res->commits(0).branch(), "master");
  EXPECT_EQ(res->commits(0).zu_commit_at_time(), "");
  EXPECT_EQ(res->commits(29).commit(), H(71));
  EXPECT_EQ(std::vector<std::string>(res->branches().begin(), res->branches().end()),
            (std::vector<std::string>{"master", "release-branch.zu1.13", "release-branch.zu1.14"}));
  // Master comes first, with no version, then the release lines from the newest down. For 1.14 the
  // tag zu1.14.1 is chosen over zu1.14.
  ASSERT_EQ(res->releases_size(), 3);
  EXPECT_EQ(res->releases(0).branch_name(), "master");
  EXPECT_EQ(res->releases(0).branch_commit(), H(100));
  EXPECT_EQ(res->releases(0).major(), 0);
  EXPECT_EQ(res->releases(1).tag_name(), "zu1.14.1");
  EXPECT_EQ(res->releases(2).tag_name(), "zu1.13");
  ASSERT_EQ(res->repo_heads_size(), 2);
  EXPECT_EQ(res->repo_heads(0).gerrit_project(), "net");
  EXPECT_EQ(res->repo_heads(1).commit().commit(), H(100));

  // Spelling out the defaults must change nothing; comparing the serialized bytes covers the whole
  // response, not just the commits.
  auto same = Ask(0, "zu", "master");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->SerializeAsString(), res->SerializeAsString());

  auto last = Ask(3, "", "");
  ASSERT_TRUE(last.ok());
  ASSERT_EQ(last->commits_size(), 10);
  EXPECT_FALSE(last->commits_truncated());
  EXPECT_EQ(last->commits(9).commit(), H(1));

  // Asking for more than the history holds returns the 100 commits there are.
  auto capped = Ask(0, "", "", 5000);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->commits_size(), 100);
}

TEST_F(DashboardTest, Errors) {
  // An empty msg means that just the code is compared. The two "too far back" rows reach the limit
  // by different ways: 334 pages of 30 skip 10020 commits, 10 pages of 1000 skip 10000.
  struct {
    int page;
    std::string repo, branch;
    int max;
    absl::StatusCode code;
    std::string msg;
  } cases[] = {
      {0, "", "nope", 0, absl::StatusCode::kNotFound, "unknown branch \"nope\""},
      {0, "", "", -1, absl::StatusCode::kInvalidArgument, "negative max commits"},
      {-1, "", "", 0, absl::StatusCode::kInvalidArgument, "invalid page"},
      {1, "", "mixed", 0, absl::StatusCode::kInvalidArgument, "branch=mixed does not support pagination"},
      {334, "", "", 0, absl::StatusCode::kInvalidArgument, "too far back"},
      {10, "", "", 1000, absl::StatusCode::kInvalidArgument, "too far back"},
      {0, "example.com/unknown", "", 0, absl::StatusCode::kNotFound, ""},
      {0, repos::SubRepoImportPrefix() + "sys", "", 0, absl::StatusCode::kNotFound, "repo project \"sys\" not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(absl::StrCat(tc.page, " ", tc.repo, " ", tc.branch, " ", tc.max));
    auto res = Ask(tc.page, tc.repo, tc.branch, tc.max);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.status().code(), tc.code);
    if (!tc.msg.empty()) { EXPECT_EQ(res.status().message(), tc.msg); }
  }
  // The last page before the limit: 333 * 30 = 9990 commits skipped. It lies far beyond the 100
  // commits held, yet that is no error.
  EXPECT_TRUE(Ask(333, "", "").ok());
}

TEST_F(DashboardTest, OtherRepositoryGetsZuCommits) {
  const std::string net = repos::SubRepoImportPrefix() + "net";
  auto p0 = Ask(0, net, "master", 10);
  ASSERT_TRUE(p0.ok()) << p0.status();
  ASSERT_EQ(p0->commits_size(), 10);
  // All of net is newer than all of zu: every commit pairs with zu's master head.
  EXPECT_EQ(p0->commits(0).zu_commit_at_time(), H(100));
  EXPECT_EQ(p0->commits(0).zu_commit_latest(), H(100));
  // The tenth row is net commit 231 at time 231000, still later than zu's head at 100000.
  EXPECT_EQ(p0->commits(9).zu_commit_at_time(), H(100));

  // A branch that zu has and net lacks: nothing, no error.
  auto none = Ask(0, net, "release-branch.zu1.14");
  // A branch name that no project has is an error, as "nope" is in the Errors test; this one is
  // known from zu, so the answer is an empty list.
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->commits_size(), 0);
  EXPECT_FALSE(none->commits_truncated());
}

TEST_F(DashboardTest, MixedListsEveryBranchByTime) {
  // Branches are merged without removing duplicates. Commits 100 to 81 are on master alone and
  // fill 20 rows; 80 to 71 are also on release-branch.zu1.14 and fill the other 20, so the 40 rows
  // end at commit 71.
  auto res = Ask(0, "", "mixed", 40);
  ASSERT_TRUE(res.ok()) << res.status();
  ASSERT_EQ(res->commits_size(), 40);
  EXPECT_TRUE(res->commits_truncated());
  for (int i = 1; i < res->commits_size(); i++) {
    // Not strictly greater, because a commit listed for two branches has the same time in both
    // rows.
    EXPECT_GE(res->commits(i - 1).commit_time_sec(), res->commits(i).commit_time_sec());
  }
  // Commit 80 heads release-branch.zu1.14 and is on master's history too.
  int seen80 = 0;
  for (const auto& d : res->commits()) seen80 += d.commit() == H(80);
  EXPECT_EQ(seen80, 2);
}

}  // namespace
}  // namespace corpexapi
