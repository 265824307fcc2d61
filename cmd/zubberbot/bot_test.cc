// The tasks and writes against the GitHub stand-in seeded with every
// task's edge cases, a corpus that follows it, the review-server stand-in
// and a corpus RPC server that names the releases.
#include "cmd/zubberbot/bot.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "cmd/zubberbot/testing_mirror.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/testing_server.h"
#include "gerrit/standin/standin.h"
#include "gtest/gtest.h"
#include "platform/github/standin.h"
#include "runtime/testing_log.h"

namespace zubberbot {
namespace {

using testutil::Mirror;

class BotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers_.ok());
    people_.addPerson({"Alice Example", "alice@example.com", "@alice"});
    corpus_ = std::make_shared<corpex::Corpus>();
    ASSERT_TRUE(Mirror(ctx_, gh_->URL(), "t-bot", testutil::SeedRepos(), *corpus_, nullptr).ok());
    for (const auto& c : testutil::SeedChanges(kNow)) ASSERT_TRUE(testutil::AddChange(*corpus_, nullptr, c).ok());
  }

  void SetReleases(absl::Status err) { peers_.SetReleases(std::move(err)); }

  std::unique_ptr<Bot> NewBot(bool dry, const std::string& only = "") {
    auto b = std::make_unique<Bot>(Bot::Options{.dry_run = dry,
                                                .only_run = only,
                                                .clock = &clock_,
                                                .out = [this](const std::string& s) { out_ += s; },
                                                .people = &people_});
    b->ghc = std::make_shared<platform::github::Client>(
        platform::github::Client::Options{.base_url = gh_->URL(), .token = "t-bot", .transport = nullptr});
    b->is = NewIssuesService(b->ghc.get());
    b->gerrit = gerrit::NewClient(review_->URL(), gerrit::BasicAuth("zubot.zu.example", "pw"));
    b->mc = apipb::NewCorpexServiceClient(rpc_.InsecureChannel());
    EXPECT_TRUE(b->SetCorpus(corpus_).ok());
    return b;
  }

  // The writes the stand-in took since the last call.
  std::vector<std::string> NewWrites() {
    std::vector<std::string> all = gh_->Writes();
    std::vector<std::string> fresh(all.begin() + seen_, all.end());
    seen_ = all.size();
    return fresh;
  }

  std::string Errors(const std::vector<absl::Status>& errs) {
    std::vector<std::string> v;
    for (const auto& e : errs) v.push_back(std::string(e.message()));
    return absl::StrJoin(v, "\n");
  }

  const corpex::GitHubIssue& Issue(int n) { return *corpus_->GitHub()->Repo("zuorg", "zu")->Issue(n); }

  const absl::Time kNow = absl::FromUnixSeconds(1795000000);  // 2026-11-18
  const rt::Context ctx_ = rt::Background();
  rt::FakeClock clock_{kNow};
  testutil::SeedPeers peers_{kNow, &clock_};
  std::unique_ptr<platform::github::StandIn>& gh_ = peers_.gh;
  std::unique_ptr<gerrit::gerrittest::Server>& review_ = peers_.review;
  apipb::testing::TestServer& rpc_ = peers_.rpc;
  zubbers::Directory people_{{}};
  std::shared_ptr<corpex::Corpus> corpus_;
  std::string out_;
  size_t seen_ = 0;
};

// One pass makes exactly the missing writes; once the corpus shows them,
// the next pass gives the new backport issues their milestones, and the one
// after writes nothing.
TEST_F(BotTest, PassesWriteWhatIsMissingThenNothing) {
  rt::testutil::LogCapture log;
  auto b = NewBot(false);
  EXPECT_EQ(Errors(b->doTasks(ctx_)), "");
  EXPECT_EQ(NewWrites(), testutil::SeedFirstRunWrites());
  // A run of one task's writes prints its header once.
  EXPECT_TRUE(absl::StrContains(out_, "label-Builders\n\tzu.example/issue/1  x/yard/cmd/coordinator: crash\n"
                                      "\tzu.example/issue/22  x/yard cmd: fix\n"))
      << out_;
  EXPECT_TRUE(absl::StrContains(out_, "freeze\n\tgithub.example/zuorg/vscode-zu/issues/2  closed: old\n"
                                      "label-FrozenDueToAge\n\tgithub.example/zuorg/vscode-zu/issues/2  closed: old\n"
                                      "freeze\n\tzu.example/issue/25  old: closed long ago\n"))
      << out_;
  EXPECT_TRUE(absl::StrContains(out_, "updateneeds\n\tzu.example/issue/15  net: fix then investigate\n"
                                      "\t... removing label \"NeedsFix\"\n"))
      << out_;
  EXPECT_TRUE(absl::StrContains(out_, "open-backport-issue-1.13\n\tzu.example/issue/28  net: timeout\n"
                                      "open-backport-issue-1.14\n\tzu.example/issue/28  net: timeout\n"))
      << out_;
  EXPECT_TRUE(log.Has("Failed to apply minor release milestone to issue 32: no minor milestone found for release "
                      "series 1.15"));

  // The backport issue as GitHub has it.
  auto made = b->ghc->GetIssue(ctx_, "zuorg", "zu", 38);
  ASSERT_TRUE(made.ok()) << made.status();
  EXPECT_EQ(made->first.Title, "runtime: crash on start [1.14 backport]");
  EXPECT_EQ(made->first.Body,
            "@alice requested issue #27 to be considered for backport to the next 1.14 minor release.\n\n"
            "> @zubberbot please backport to 1.14, it crashes\n");
  ASSERT_EQ(made->first.Labels.size(), 1u);
  EXPECT_EQ(made->first.Labels[0].Name, "CherryPickCandidate");

  clock_.Advance(absl::Minutes(1));
  ASSERT_TRUE(Mirror(ctx_, gh_->URL(), "t-bot", testutil::SeedRepos(), *corpus_, nullptr).ok());
  ASSERT_TRUE(b->SetCorpus(corpus_).ok());
  b->ClearLastTask();
  out_.clear();
  EXPECT_EQ(Errors(b->doTasks(ctx_)), "");
  EXPECT_EQ(NewWrites(), testutil::SeedSecondRunWrites());
  // The header of the first writing task is printed again after a clear.
  EXPECT_TRUE(absl::StartsWith(out_, "milestone-Zu1.14.4\n\tzu.example/issue/38  ")) << out_;

  clock_.Advance(absl::Minutes(1));
  int mutations = 0;
  ASSERT_TRUE(Mirror(ctx_, gh_->URL(), "t-bot", testutil::SeedRepos(), *corpus_, nullptr, &mutations).ok());
  EXPECT_GT(mutations, 0);
  out_.clear();
  EXPECT_EQ(Errors(b->doTasks(ctx_)), "");
  EXPECT_EQ(NewWrites(), std::vector<std::string>());
  EXPECT_EQ(out_, "");
}

TEST_F(BotTest, DryRunWritesNothingAndSaysWhatItWouldDo) {
  rt::testutil::LogCapture log;
  auto b = NewBot(true);
  EXPECT_EQ(Errors(b->doTasks(ctx_)), "");
  EXPECT_EQ(NewWrites(), std::vector<std::string>());
  EXPECT_TRUE(absl::StrContains(out_, "label-Builders [dry-run]\n\tzu.example/issue/1  ")) << out_;
  EXPECT_TRUE(absl::StrContains(out_, "milestone-Unreleased [dry-run]\n")) << out_;
  EXPECT_TRUE(absl::StrContains(out_, "freeze [dry-run]\n")) << out_;
  EXPECT_FALSE(absl::StrContains(out_, "label-FrozenDueToAge")) << out_;  // after a lock that was not made
  EXPECT_TRUE(log.Has("[dry-run] would add comment to github.example/zuorg/zu/issues/8: Thank you for filing a tessel"));
  EXPECT_TRUE(log.Has("[dry-run] would create issue with title runtime: crash on start [1.14 backport] and labels "
                      "[CherryPickCandidate]\n@alice requested issue #27"));
  EXPECT_TRUE(log.Has("[dry-run] would add comment to github.example/zuorg/zu/issues/28: Backport issue(s) opened: "
                      "#4242 (for 1.13), #4242 (for 1.14)."));
  EXPECT_TRUE(log.Has("[dry-run] would close zu.example/issue/34"));
}

// kicktrain runs only when asked for; it reports, and without -dry-run
// parks the issues in Unplanned. A name no task has runs nothing.
TEST_F(BotTest, KickTrainOnlyOnRequest) {
  auto b = NewBot(true, "kicktrain");
  EXPECT_EQ(Errors(b->doTasks(ctx_)), "");
  EXPECT_EQ(out_, absl::StrFormat("1 issues:\n%-30s - %s\n", "zu.example/issue/23",
                                  "runtime: slow - [Zu1.10 Zu1.11 Zu1.12]"));
  EXPECT_EQ(NewWrites(), std::vector<std::string>());
  out_.clear();
  b = NewBot(false, "kicktrain");
  EXPECT_EQ(Errors(b->doTasks(ctx_)), "");
  EXPECT_EQ(NewWrites(), std::vector<std::string>{R"(PATCH /repos/zuorg/zu/issues/23 {"milestone":6})"});
  out_.clear();
  b = NewBot(false, "no such task");
  EXPECT_EQ(Errors(b->doTasks(ctx_)), "");
  EXPECT_EQ(NewWrites(), std::vector<std::string>());
  EXPECT_EQ(out_, "");
}

// A failed write ends its task with the error, named by the task; the
// pass goes on. A vanished issue (404 on lock) is skipped; a label removal
// that fails is logged and counts as done. A corpus server that fails ends
// the two tasks that need the releases.
TEST_F(BotTest, FailuresEndTheirTaskNotThePass) {
  rt::testutil::LogCapture log;
  gh_->FailNext("POST", "/repos/zuorg/zu/issues/1/labels", 500);
  gh_->FailNext("PATCH", "/repos/zuorg/zu/issues/10", 422);
  gh_->FailNext("PUT", "/repos/zuorg/zu/issues/25/lock", 404);
  gh_->FailNext("DELETE", "/repos/zuorg/zu/issues/15/labels/NeedsFix", 500);
  SetReleases(absl::UnavailableError("corpus server down"));
  auto b = NewBot(false);
  std::vector<absl::Status> errs = b->doTasks(ctx_);
  ASSERT_EQ(errs.size(), 4u) << Errors(errs);
  EXPECT_TRUE(absl::StartsWith(errs[0].message(), "label build issues: POST ")) << errs[0];
  EXPECT_TRUE(absl::StrContains(errs[0].message(), ": 500 ")) << errs[0];
  EXPECT_TRUE(absl::StartsWith(errs[1].message(), "label proposals: PATCH ")) << errs[1];
  EXPECT_TRUE(absl::StrContains(errs[1].message(), ": 422 Validation Failed")) << errs[1];
  EXPECT_EQ(errs[2].message(), "open cherry pick issues: corpus server down");
  EXPECT_EQ(errs[3].message(), "apply minor release milestones: corpus server down");
  EXPECT_TRUE(log.Has("Could not remove label \"NeedsFix\" from issue 15: DELETE "));
  std::vector<std::string> w = NewWrites();
  auto wrote = [&](const std::string& s) { return std::find(w.begin(), w.end(), s) != w.end(); };
  EXPECT_FALSE(wrote(R"(POST /repos/zuorg/zu/issues/22/labels ["Builders"])"));  // the task ended at #1
  EXPECT_TRUE(wrote(R"(POST /repos/zuorg/zu/issues/5/labels ["mobile"])"));
  EXPECT_FALSE(wrote(R"(POST /repos/zuorg/zu/issues/25/labels ["FrozenDueToAge"])"));
  EXPECT_TRUE(wrote(R"(POST /repos/zuorg/vscode-zu/issues/1/labels ["Documentation"])"));
  EXPECT_TRUE(wrote("DELETE /repos/zuorg/zu/issues/16/labels/NeedsInvestigation "));
  // The close task needs no releases.
  EXPECT_TRUE(wrote(R"(PATCH /repos/zuorg/zu/issues/34 {"state":"closed"})"));
}

// Two changes merged to the release branch that name one backport issue:
// the first closes it, the second leaves it (closed now) alone.
TEST_F(BotTest, AnIssueIsClosedOncePerPass) {
  ASSERT_TRUE(testutil::AddChange(*corpus_, nullptr,
                                  {.num = 505,
                                   .branch = "release-branch.zu1.14",
                                   .status = "merged",
                                   .msg = "cmd/zu: also\n\nFixes #34\n",
                                   .commitHex = std::string(37, 'a') + "505",
                                   .metaHex = std::string(37, 'b') + "505",
                                   .commitTime = kNow - absl::Hours(3)})
                  .ok());
  auto b = NewBot(false, "close cherry pick issues");
  EXPECT_EQ(Errors(b->doTasks(ctx_)), "");
  std::vector<std::string> w = NewWrites();
  ASSERT_EQ(w.size(), 2u) << absl::StrJoin(w, "\n");
  EXPECT_TRUE(absl::StartsWith(w[0], "POST /repos/zuorg/zu/issues/34/comments {\"body\":\"Closed by merging ")) << w[0];
  EXPECT_EQ(w[1], R"(PATCH /repos/zuorg/zu/issues/34 {"state":"closed"})");
}

// A request that selects no series (the corpus server names none) gets
// neither issues nor an answer.
TEST_F(BotTest, BackportRequestWithoutReleases) {
  rt::testutil::LogCapture log;
  apipb::testing::Fixture f;
  rpc_.Set(f);
  auto b = NewBot(false, "open cherry pick issues");
  EXPECT_EQ(Errors(b->doTasks(ctx_)), "");
  EXPECT_EQ(NewWrites(), std::vector<std::string>{"DELETE /repos/zuorg/zu/issues/34/labels/CherryPickCandidate "});
  EXPECT_TRUE(log.Has("Backport request on issue 27: no release series known"));
}

TEST_F(BotTest, LabelWritesAskTheCorpusFirst) {
  rt::testutil::LogCapture log;
  auto b = NewBot(false);
  // Present labels send nothing; the missing ones go in one request.
  ASSERT_TRUE(b->addLabels(ctx_, {"zuorg", "zu"}, Issue(10), {"NeedsDecision", "bug", "Zu2"}).ok());
  EXPECT_EQ(NewWrites(), std::vector<std::string>{R"(POST /repos/zuorg/zu/issues/10/labels ["bug","Zu2"])"});
  EXPECT_TRUE(log.Has("Issue 10 already has label \"NeedsDecision\"; no need to send request to add it"));
  EXPECT_EQ(out_, "label-bug\n\tzu.example/issue/10  proposal: add a thing\nlabel-Zu2\n\tzu.example/issue/10  "
                  "proposal: add a thing\n");
  // Labels the corpus lacks: no request at all.
  int before = gh_->Requests();
  ASSERT_TRUE(b->removeLabels(ctx_, {"zuorg", "zu"}, Issue(1), {"NeedsFix"}).ok());
  EXPECT_EQ(gh_->Requests(), before);
  EXPECT_TRUE(log.Has("Issue 1 (in corpex) does not have label \"NeedsFix\"; no need to send request to remove it"));
  // One in the corpus, one only on GitHub: both go.
  platform::github::Client alice({.base_url = gh_->URL(), .token = "t-alice", .transport = nullptr});
  ASSERT_TRUE(alice.AddLabelsToIssue(ctx_, "zuorg", "zu", 17, {"bug"}).ok());
  NewWrites();
  ASSERT_TRUE(b->removeLabels(ctx_, {"zuorg", "zu"}, Issue(17), {"NeedsFix", "bug"}).ok());
  EXPECT_EQ(NewWrites(), (std::vector<std::string>{"DELETE /repos/zuorg/zu/issues/17/labels/NeedsFix ",
                                                   "DELETE /repos/zuorg/zu/issues/17/labels/bug "}));
  // A label list GitHub refuses is the removal's error.
  gh_->FailNext("GET", "/repos/zuorg/zu/issues/16/labels", 500);
  absl::Status s = b->removeLabels(ctx_, {"zuorg", "zu"}, Issue(16), {"NeedsFix"});
  EXPECT_TRUE(absl::StartsWith(s.message(), "could not list labels for zuorg/zu#16: GET ")) << s;
}

// Comments: the corpus first, then GitHub's comments after the corpus's
// newest, read on past the first page; a quoted message counts.
TEST_F(BotTest, CommentsAreNeverRepeated) {
  auto b = NewBot(false);
  platform::github::Client alice({.base_url = gh_->URL(), .token = "t-alice", .transport = nullptr});
  for (int k = 0; k < 150; k++) {
    clock_.Advance(absl::Seconds(1));
    ASSERT_TRUE(alice.CreateComment(ctx_, "zuorg", "zu", 7, absl::StrCat("comment ", k, ".")).ok());
  }
  ASSERT_TRUE(alice.CreateComment(ctx_, "zuorg", "zu", 7, "> an answer quoted: see the FAQ\nthanks").ok());
  NewWrites();
  const corpex::GitHubRepo& zu = *corpus_->GitHub()->Repo("zuorg", "zu");
  ASSERT_TRUE(b->addGitHubComment(ctx_, zu, 7, "comment 130.").ok());  // on the second page
  ASSERT_TRUE(b->addGitHubComment(ctx_, zu, 7, "an answer quoted: see the FAQ").ok());
  EXPECT_EQ(NewWrites(), std::vector<std::string>());
  // In the corpus already: GitHub is not asked.
  int before = gh_->Requests();
  ASSERT_TRUE(b->addGitHubComment(ctx_, zu, 28, "please backport").ok());
  EXPECT_EQ(gh_->Requests(), before);
  // An issue the corpus lacks: every comment on GitHub is read.
  ASSERT_TRUE(alice.CreateIssue(ctx_, "zuorg", "zu", {.title = "late", .body = "b"}).ok());
  ASSERT_TRUE(alice.CreateComment(ctx_, "zuorg", "zu", 38, "seen").ok());
  NewWrites();
  ASSERT_TRUE(b->addGitHubComment(ctx_, zu, 38, "seen").ok());
  ASSERT_TRUE(b->addGitHubComment(ctx_, zu, 38, "new").ok());
  EXPECT_EQ(NewWrites(), std::vector<std::string>{R"(POST /repos/zuorg/zu/issues/38/comments {"body":"new"})"});
  // A comment GitHub refuses is the error.
  gh_->FailNext("POST", "/repos/zuorg/zu/issues/38/comments", 404);
  EXPECT_EQ(platform::github::ErrorStatus(b->addGitHubComment(ctx_, zu, 38, "again")), 404);
}

TEST_F(BotTest, IssuesAreCreatedOnce) {
  rt::testutil::LogCapture log;
  auto b = NewBot(false);
  int before = gh_->Requests();
  auto n = b->createGitHubIssue(ctx_, "r/urodev: crash", "body", {"x"}, kNow - absl::Hours(1));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(gh_->Requests(), before);  // the corpus had it
  n = b->createGitHubIssue(ctx_, "fresh", "body", {"CherryPickCandidate"}, kNow - absl::Hours(1));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 38);
  // Not in the corpus yet, but listed as updated since the base time.
  n = b->createGitHubIssue(ctx_, "fresh", "body", {"CherryPickCandidate"}, kNow - absl::Hours(1));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 38);
  EXPECT_EQ(NewWrites().size(), 1u);
  // Found also when more than a page of issues changed after it.
  platform::github::Client alice({.base_url = gh_->URL(), .token = "t-alice", .transport = nullptr});
  for (int k = 0; k < 120; k++) {
    clock_.Advance(absl::Seconds(1));
    ASSERT_TRUE(alice.CreateIssue(ctx_, "zuorg", "zu", {.title = absl::StrCat("busy ", k), .body = ""}).ok());
  }
  NewWrites();
  n = b->createGitHubIssue(ctx_, "fresh", "body", {"CherryPickCandidate"}, kNow - absl::Hours(1));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 38);
  EXPECT_EQ(NewWrites(), std::vector<std::string>());
  auto dry = NewBot(true);
  n = dry->createGitHubIssue(ctx_, "another", "the body", {"a", "b"}, kNow);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4242);
  EXPECT_TRUE(log.Has("[dry-run] would create issue with title another and labels [a b]\nthe body"));
  EXPECT_EQ(NewWrites(), std::vector<std::string>());
}

TEST_F(BotTest, ReleasesAreCachedForAnHour) {
  auto b = NewBot(false);
  auto r = b->getMajorReleases(ctx_);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(*r, (std::vector<std::string>{"1.13", "1.14", "1.15"}));
  clock_.Advance(absl::Minutes(59));
  ASSERT_TRUE(b->getMajorReleases(ctx_).ok());
  EXPECT_EQ(rpc_.Calls().size(), 1u);
  // An hour on the server fails: the error, and the cache stays as it was.
  SetReleases(absl::UnavailableError("down"));
  clock_.Advance(absl::Minutes(2));
  EXPECT_EQ(b->getMajorReleases(ctx_).status().message(), "down");
  EXPECT_EQ(b->releasesUpdated(), kNow);
  SetReleases(absl::OkStatus());
  ASSERT_TRUE(b->getMajorReleases(ctx_).ok());
  EXPECT_EQ(rpc_.Calls().size(), 3u);

  struct {
    std::string series;
    std::string want;  // the milestone, or the error
  } cases[] = {
      {"1.14", "Zu1.14.4"},  // Zu1.14.2 is closed; 4 beats 3
      {"1.13", "Zu1.13.12"},
      {"1.15", "no minor milestone found for release series 1.15"},  // Zu1.15.0 never qualifies
      {"1.1", "no minor milestone found for release series 1.1"},
  };
  for (const auto& c : cases) {
    auto m = b->getMinorMilestoneForMajor(c.series);
    EXPECT_EQ(m.ok() ? m->Name : std::string(m.status().message()), c.want) << c.series;
  }
}

// The freshness guard and review comments against the review-server
// stand-in, whose message ids are the meta commits' hashes.
TEST_F(BotTest, ReviewSide) {
  rt::testutil::LogCapture log;
  auto b = NewBot(false);
  corpex::GerritCL* cl = corpus_->Gerrit()->Project(corpex::ZuGitHost(), "zu")->CL(500);
  ASSERT_NE(cl, nullptr);
  gerrit::ChangeInfo ci;
  ci.ID = "zu~500";
  ci.ChangeNumber = 500;
  ci.Project = "zu";
  ci.Status = "MERGED";
  ci.CurrentRevision = testutil::SeedMergeHash();
  ci.Messages = {{.ID = "older", .Author = nullptr, .Time = {}, .Message = "The old wording.", .Tag = "", .RevisionNumber = 1},
                 {.ID = cl->Meta->Commit->Hash.String(), .Author = nullptr, .Time = {}, .Message = "Merged.", .Tag = "", .RevisionNumber = 1}};
  review_->AddChange(ci);
  int ran = 0;
  auto action = [&] {
    ran++;
    return absl::OkStatus();
  };
  ASSERT_TRUE(b->onLatestCL(ctx_, *cl, action).ok());
  EXPECT_EQ(ran, 1);
  ci.Messages.push_back({.ID = "newer", .Author = nullptr, .Time = {}, .Message = "Later.", .Tag = "", .RevisionNumber = 1});
  review_->AddChange(ci);
  ASSERT_TRUE(b->onLatestCL(ctx_, *cl, action).ok());
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(log.Has("onLatestCL: corpex metadata for CL 500 is behind; skipping action for now."));
  ci.Messages.clear();
  review_->AddChange(ci);
  ASSERT_TRUE(b->onLatestCL(ctx_, *cl, action).ok());
  EXPECT_TRUE(log.Has("onLatestCL: CL 500 has no messages. Odd. Ignoring."));
  corpex::GerritCL* other = corpus_->Gerrit()->Project(corpex::ZuGitHost(), "zu")->CL(501);
  EXPECT_FALSE(b->onLatestCL(ctx_, *other, action).ok());  // the server has no such change
  EXPECT_EQ(ran, 1);

  ci.Messages = {{.ID = "m1", .Author = nullptr, .Time = {}, .Message = "Patch Set 1: the old wording, kept", .Tag = "", .RevisionNumber = 1}};
  review_->AddChange(ci);
  gerritCommentOpts opts{.OldPhrases = {"the old wording"}, .Version = ""};
  ASSERT_TRUE(b->addGerritComment(ctx_, "zu~500", "A new wording.", &opts).ok());
  EXPECT_TRUE(review_->Reviews().empty());
  ASSERT_TRUE(b->addGerritComment(ctx_, "zu~500", "A new wording.").ok());
  ASSERT_EQ(review_->Reviews().size(), 1u);
  EXPECT_EQ(review_->Reviews()[0].revision, testutil::SeedMergeHash());
  EXPECT_EQ(review_->Reviews()[0].review.Message, "A new wording.");
  auto dry = NewBot(true);
  ASSERT_TRUE(dry->addGerritComment(ctx_, "zu~500", "Hello.").ok());
  EXPECT_TRUE(log.Has("[dry-run] would add comment to zu.example/cl/zu~500: Hello."));
  EXPECT_EQ(review_->Reviews().size(), 1u);
}

TEST(BotRules, Titles) {
  struct {
    std::string title;
    bool doc, tessel;
  } cases[] = {
      {"doc: fix typo", true, false},
      {"Docs: clarify", true, false},
      {"cmd/doc: crash", false, false},
      {"ref: document the rule", true, false},
      {"zu/doc: wrong output", false, false},
      {"net: add docs for Dial", true, false},
      {"fmt: docs", false, false},
      {"fmt: example", false, false},
      {"x/tools/zudoc: slow", false, false},
      {"x/tools/tessel: hover fails", false, true},
      {"cmd/zu: fails under tessel", false, false},
      {"lsp: completion", false, true},
      {"tessel", false, true},  // no colon: the whole title
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isDocumentationTitle(c.title), c.doc) << c.title;
    EXPECT_EQ(isTesselTitle(c.title), c.tessel) << c.title;
  }
  EXPECT_EQ(canonicalLabelName("Needs-Fix"), "needsfix");
  EXPECT_EQ(canonicalLabelName("NeedsFix"), canonicalLabelName("needs-fix"));
  EXPECT_EQ(blockqoute("  one\ntwo\n\nthree\n"), "> one\n> two\n> \n> three");
  EXPECT_EQ(gerritChange({"scratch", 72090}).ID(), "scratch~72090");
}

}  // namespace
}  // namespace zubberbot
