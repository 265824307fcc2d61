// The review state, columns and orders of pendlist over corpora made of
// hand-written mutations.
#include "cmd/pendlist/pendlist.h"

#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/testing_commits.h"
#include "gtest/gtest.h"

namespace pendlist {
namespace {

// Every commit time in these tests is an offset in seconds from this fixed instant, so expected
// times and ages don't depend on the day the tests run.
constexpr int64_t kT0 = 1600000000;
// The review server's identifier, as long as a real one.
const std::string kSrv = "0a1b2c3d-0000-1111-2222-333344445555";
// Pads n to 40 hex digits, the length of a SHA-1 id, so small integers can stand for commits:
// Hex(100) ends in 64.
std::string Hex(int n) { return absl::StrFormat("%040x", n); }

// Changes of one project: a patch set by "Dev", then meta commits, each by
// an account ("<id>@srv") at a time (seconds after kT0).
struct Meta {
  // Account number; Change writes it before "@" and kSrv, which gives the identity that Accounts
  // looks up.
  int author;
  int64_t at;
  std::string msg;  // the footer's lines after "Patch-set: 1"
};

// Collects commits and refs in one mutation. The corpus sees nothing of it until Load passes m to
// addMutation, so build a project completely before loading it.
struct Project {
  corpexpb::Mutation m;
  explicit Project(const std::string& name) { m.mutable_gerrit()->set_project("git.test/" + name); }
  // Adds commit n at kT0 + t. Parent 0 means a root commit, so 0 can't serve as the number of a
  // real parent.
  void Commit(int n, int parent, const std::string& author, int64_t t, const std::string& msg) {
    corpexpb::GitCommit* c = m.mutable_gerrit()->add_commits();
    corpex::testutil::CommitText text{.tree = Hex(999), .author = author, .time = kT0 + t, .committer = "Srv <srv@x>", .message = msg};
    if (parent != 0) text.parents = {Hex(parent)};
    corpex::testutil::FillCommit(c, Hex(n), text);
  }
  void Ref(const std::string& name, int n) {
    corpexpb::GitRef* r = m.mutable_gerrit()->add_refs();
    r->set_ref(name);
    r->set_sha1(Hex(n));
  }
  // Change num with subject; status "new", "merged" or "abandoned"; the
  // first meta commit is the upload by metas[0].author.
  void Change(int num, const std::string& subject, const std::vector<Meta>& metas, const std::string& status = "new") {
    // Each change owns a block of 100 commit numbers: change 12 has patch set 1200 and meta
    // commits 1201, 1202 and so on. With 100 or more metas the numbers would run into those of
    // change 13.
    const int ps = num * 100;
    Commit(ps, 0, "Dev <dev@x>", 0, subject + "\n\nChange-Id: I" + std::string(40, 'a') + "\n");
    // The directory after refs/changes is the change number's last two digits, zero padded: change
    // 1 gives refs/changes/01/1/1.
    Ref(absl::StrFormat("refs/changes/%02d/%d/1", num % 100, num), ps);
    int parent = 0;
    for (size_t k = 0; k < metas.size(); k++) {
      const Meta& mt = metas[k];
      const bool last = k + 1 == metas.size();
      // Only the first meta commit names the branch and the patch-set commit. Status goes on the
      // first and the last: the first says "new", the last the final status. A lone meta commit is
      // both and takes the final one, as abandoned change 14 does.
      std::string footer = absl::StrCat("Patch-set: 1\n", k == 0 ? absl::StrCat("Branch: refs/heads/master\nCommit: ", Hex(ps), "\n") : "",
                                        k == 0 || last ? absl::StrCat("Status: ", last ? status : "new", "\n") : "", mt.msg);
      Commit(ps + 1 + static_cast<int>(k), parent, absl::StrCat("Gerrit User <", mt.author, "@" + kSrv + ">"), mt.at,
             "Update patch set 1\n\nSome words.\n\n" + footer);
      parent = ps + 1 + static_cast<int>(k);
    }
    // The meta ref points at the newest meta commit, from which the parents lead back to the
    // upload. With no metas it would name commit 0, so give at least one.
    Ref(absl::StrFormat("refs/changes/%02d/%d/meta", num % 100, num), parent);
  }
};

// Accounts 1 (the author), 7 and 8; any other id is unknown.
absl::StatusOr<gerrit::AccountInfo> Accounts(const std::string& identity) {
  // Account 9 resolves too; its address is long enough to be cut in the column tests. Ids 3 and 4
  // are missing on purpose of the tests that need a failed lookup.
  const std::map<std::string, std::string> emails = {
      {"1@" + kSrv, "author@zu.example"}, {"7@" + kSrv, "reviewer@zu.example"}, {"8@" + kSrv, "other@zu.example"},
      {"9@" + kSrv, "averyveryverylongname@zu.example"}};
  auto it = emails.find(identity);
  if (it == emails.end()) return absl::NotFoundError("unknown");
  // The numeric id is taken from the identity's first character, so accounts in this table need
  // one-digit ids.
  return gerrit::AccountInfo{.NumericID = identity[0] - '0', .Email = it->second};
}

// The footer lines of a vote cast by account id. v carries its sign, as in "+2" or "-1".
std::string Vote(int id, const std::string& v) {
  return absl::StrCat("Label: Code-Review=", v, "\nReviewer: Gerrit User <", id, "@" + kSrv + ">");
}

class PendlistTest : public ::testing::Test {
 protected:
  // Applies the mutations in the order given. The tests call it before they take the corpus read
  // lock.
  void Load(const std::vector<Project*>& ps) {
    for (Project* p : ps) corpus_.addMutation(p->m);
  }
  corpex::GerritCL* Get(const std::string& project, int n) {
    return corpus_.Gerrit()->Project("git.test", project)->CL(n);
  }
  // Finds the change and derives its state with Accounts as the lookup; call it with the read lock
  // held. A missing change fails the test but still returns a default CL, so the remaining cases
  // run.
  CL State(const std::string& project, int n) {
    CL c;
    c.gerritCL = Get(project, n);
    EXPECT_NE(c.gerritCL, nullptr) << n;
    if (c.gerritCL != nullptr) updateReviewStatus(c, Accounts);
    return c;
  }
  corpex::Corpus corpus_;
};

TEST_F(PendlistTest, ReviewStateNamesTheReviewerAndWhoseTurnItIs) {
  Project p("tools");
  p.Change(1, "reviewed", {{1, 0, ""}, {7, 3600, Vote(7, "+2")}});
  // The author's reply at 7200 hands the turn back to the reviewer. The vote label in that same
  // reply must not add a score for the author.
  p.Change(2, "author answered", {{1, 0, ""}, {7, 60, Vote(7, "+1")}, {1, 7200, "Label: Code-Review=+1\nfoo"}});
  p.Change(3, "self approved", {{1, 0, ""}, {1, 60, Vote(1, "+2")}});
  p.Change(4, "short marker", {{1, 0, ""}, {7, 60, "Reviewer: Gerrit User <7@" + kSrv + ">\nLabel: Code-Review=2"}});
  p.Change(5, "first responder", {{1, 0, ""}, {8, 60, ""}, {7, 120, ""}});
  p.Change(6, "unknown author", {{3, 0, ""}, {7, 60, Vote(7, "+2")}});
  p.Change(7, "later vote replaces", {{1, 0, ""}, {7, 60, Vote(7, "-1")}, {8, 90, Vote(8, "+2")}, {7, 120, Vote(7, "-2")}});
  // Account 4 can't be resolved, so its commit at 900 must leave both the turn and its time of 60
  // as they were.
  p.Change(8, "unknown meta authors are skipped", {{1, 0, ""}, {7, 60, Vote(7, "+2")}, {4, 900, ""}});
  Load({&p});
  corpus_.RLock();
  struct Want {
    int n;
    std::string reviewer;
    bool needsReview;
    // Seconds after kT0 at which the turn was last set; -1 leaves the time unchecked, for the
    // change whose author is unknown.
    int64_t changed;
    std::map<std::string, int> scores;
  } want[] = {
      {1, "reviewer@zu.example", false, 3600, {{"reviewer@zu.example", 2}}},
      {2, "reviewer@zu.example", true, 7200, {{"reviewer@zu.example", 1}}},
      // The author's own +2 with no other reviewer: the author is offered
      // and becomes the reviewer.
      {3, "author@zu.example", false, 60, {{"author@zu.example", 2}}},
      // Fewer than two bytes after the marker: no score.
      {4, "reviewer@zu.example", false, 60, {}},
      // No reviewer named: the first account other than the author.
      {5, "other@zu.example", true, 120, {}},
      {6, "", false, -1, {}},
      // The initial reviewer stays; its later vote replaces its earlier one.
      {7, "reviewer@zu.example", false, 120, {{"reviewer@zu.example", -2}, {"other@zu.example", 2}}},
      {8, "reviewer@zu.example", false, 60, {{"reviewer@zu.example", 2}}},
  };
  for (const Want& w : want) {
    CL c = State("tools", w.n);
    EXPECT_EQ(c.reviewerEmail, w.reviewer) << w.n;
    EXPECT_EQ(c.needsReview, w.needsReview) << w.n;
    if (w.changed >= 0) {
      EXPECT_EQ(c.needsReviewChanged, absl::FromUnixSeconds(kT0 + w.changed)) << w.n;
    }
    EXPECT_EQ(c.scores, w.scores) << w.n;
  }
  corpus_.RUnlock();
}

TEST_F(PendlistTest, ColumnsMarkWhoseTurnAndCutLongNames) {
  Project p("tools");
  // The author speaks last, at 120, so the change starts out waiting for its reviewer.
  p.Change(1, "x", {{1, 0, ""}, {9, 60, Vote(9, "+2")}, {1, 120, ""}});
  Load({&p});
  corpus_.RLock();
  CL c = State("tools", 1);
  ASSERT_TRUE(c.needsReview);
  // Only the name is shortened; score and turn mark stay whole. Of 15 columns, "+2" takes two, "*"
  // one and the dots three, which leaves nine letters. Without the mark, as in the next check, ten
  // remain.
  EXPECT_EQ(reviewerString(c, false, 15), "averyvery...+2*");
  EXPECT_EQ(reviewerString(c, true, 15), "averyveryv...+2");
  EXPECT_EQ(authorString(c, Accounts, 13), "author");
  // Turning the flag by hand moves the mark from the reviewer to the author without another change
  // in the corpus.
  c.needsReview = false;
  EXPECT_EQ(reviewerString(c, false, 15), "averyveryv...+2");
  EXPECT_EQ(authorString(c, Accounts, 13), "author*");
  // Five columns less one for "*" and three for the dots leave a single letter.
  EXPECT_EQ(authorString(c, Accounts, 5), "a...*");
  c.scores.clear();
  // With neither score nor mark, only the dots take room: 15 - 3 = 12 letters.
  EXPECT_EQ(reviewerString(c, false, 15), "averyveryver...");
  EXPECT_EQ(reviewerString(c, false, 2), "...") << "a width below the cut keeps no characters, and never fails";
  corpus_.RUnlock();
}

class ReportTest : public PendlistTest {
 protected:
  // Times are whole days, so the expected ages are whole numbers. The set covers three projects, a
  // merged and an abandoned change, a reviewer without a vote (12), equal creation times (10, 12,
  // 15) and equal waiting times (12, 15).
  void SetUp() override {
    Project zu("zu"), tools("tools"), net("net");
    zu.Change(10, "b: second", {{1, 0, ""}, {7, 86400, Vote(7, "+2")}});
    zu.Change(11, "a: first", {{1, 86400 * 2, ""}, {7, 86400 * 3, Vote(7, "+1")}, {1, 86400 * 4, ""}});
    tools.Change(12, "a: tools", {{1, 0, ""}, {8, 86400 * 5, ""}});
    net.Change(13, "merged one", {{1, 0, ""}, {7, 86400, Vote(7, "+2")}}, "merged");
    net.Change(14, "abandoned one", {{1, 0, ""}}, "abandoned");
    net.Change(15, "same time", {{1, 0, ""}, {7, 86400 * 5, Vote(7, "-1")}});
    Load({&zu, &tools, &net});
  }
  std::string Run(Options o) {
    // Now is day 10. Change 11 was uploaded on day 2 and last changed turns on day 4, so its line
    // reads 6/ 8d.
    o.now = absl::FromUnixSeconds(kT0 + 86400 * 10);
    o.change_base = "https://zu.example/cl/";
    corpus_.RLock();
    std::string out = Report(*corpus_.Gerrit(), o, Accounts);
    corpus_.RUnlock();
    return out;
  }
  // The change numbers of the report's lines.
  std::vector<std::string> Numbers(const std::string& text) {
    std::vector<std::string> out;
    for (absl::string_view l : absl::StrSplit(text, '\n', absl::SkipEmpty())) {
      std::vector<std::string> f = absl::StrSplit(l, ' ', absl::SkipEmpty());
      // Lines start with "CL" and then the number; in any other line the first field is taken.
      out.push_back(f[0] == "CL" ? f[1] : f[0]);
    }
    return out;
  }
};

TEST_F(ReportTest, LinesInTheThreeOrders) {
  // "zu" leads although "net" and "tools" sort before it. Within "zu" the subject decides, so "a:
  // first" (11) comes before "b: second" (10).
  EXPECT_EQ(Run({}),
            "CL 11      6/  8d zu     author        reviewer+1*     a: first\n"
            "CL 10      9/ 10d zu     author*       reviewer+2      b: second\n"
            "CL 15      5/ 10d net    author*       reviewer-1      same time\n"
            "CL 12      5/ 10d tools  author*       other           a: tools\n");
  using V = std::vector<std::string>;
  // Created at the same instant (10, 12, 15): the higher number first.
  EXPECT_EQ(Numbers(Run({.sort = "age"})), (V{"15", "12", "10", "11"}));
  // Waiting since: 10 (day 1), 11 (day 4), 12 and 15 (day 5, lower first).
  EXPECT_EQ(Numbers(Run({.sort = "delay"})), (V{"10", "11", "12", "15"}));
}

TEST_F(ReportTest, FlagsNarrowOrChangeTheList) {
  using V = std::vector<std::string>;
  // Merged change 13 joins its project "net" in subject order, ahead of "same time" (15).
  EXPECT_EQ(Numbers(Run({.closed = true})), (V{"11", "10", "13", "15", "12"})) << "merged, never abandoned";
  // The project column is as wide as the longest listed name, so it shrinks here, where only "zu"
  // remains. The reviewer has no "*", since every line waits for review.
  EXPECT_EQ(Run({.r = true}), "CL 11      6/  8d zu  author        reviewer+1      a: first\n");
  EXPECT_EQ(Numbers(Run({.cl = 12})), V{"12"});
  // Asking for an abandoned change by number, even with closed set, still lists nothing.
  EXPECT_EQ(Numbers(Run({.closed = true, .cl = 14})), V{});
  EXPECT_EQ(Numbers(Run({.project = "net"})), V{"15"});
  // The project must match in full; a prefix such as "ne" selects nothing.
  EXPECT_EQ(Numbers(Run({.project = "ne"})), V{});
  std::string urls = Run({.url = true, .cl = 10});
  EXPECT_EQ(urls, "https://zu.example/cl/10      9/ 10d zu  author*       reviewer+2      b: second\n");
}

}  // namespace
}  // namespace pendlist
