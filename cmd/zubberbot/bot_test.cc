// The tasks and writes against the GitHub stand-in seeded with every
// task's edge cases, a corpus that follows it, the review-server stand-in
// and a corpus RPC server that names the releases.
#include "cmd/zubberbot/bot.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "cmd/zubberbot/testing_mirror.h"
#include "dashlyn/server.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/testing_server.h"
#include "gerrit/standin/standin.h"
#include "gtest/gtest.h"
#include "platform/github/standin.h"
#include "runtime/http/testing_server.h"
#include "runtime/testing_env.h"
#include "runtime/testing_log.h"
#include "settings/settings.h"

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
  EXPECT_EQ(absl::StrJoin(NewWrites(), "\n"), absl::StrJoin(testutil::SeedFirstRunWrites(), "\n"));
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

// The owner's reply after "wait-author" lifts it; a reviewer's does not;
// "wait-release" is lifted on request only, and a failed query says so.
TEST_F(BotTest, WaitingChanges) {
  rt::testutil::LogCapture log;
  const absl::Time t0 = kNow - absl::Hours(24 * 5);
  auto hex = [](char c, int n) { return std::string(37, c) + std::to_string(n); };
  auto change = [&](int n, std::vector<testutil::MetaUpdate> more) {
    testutil::MergedChange c{.num = n, .branch = "master", .status = "new", .msg = "cmd/zu: wait\n",
                             .commitHex = hex('c', n), .metaHex = hex('d', n), .commitTime = t0, .more = more};
    return testutil::AddChange(*corpus_, nullptr, c);
  };
  auto tag = [&](int n, const std::string& who, const std::string& added, const std::string& tags) {
    return testutil::MetaUpdate{hex('e', n), who, t0 + absl::Hours(1), testutil::HashtagMeta(added, "", tags)};
  };
  auto reply = [&](int n, const std::string& who) {
    return testutil::MetaUpdate{hex('f', n), who, t0 + absl::Hours(2),
                                "Update patch set 1\n\nPatch Set 1:\n\n(1 comment)\n\nPatch-set: 1\n"};
  };
  // 600: the owner replied after the wait began (hashtags are trimmed).
  ASSERT_TRUE(change(600, {tag(600, "5555@srv", "wait-author", "wait-author, foo"), reply(600, "1234@srv")}).ok());
  // 601: only a reviewer replied; 602: "wait-authors" is another hashtag.
  ASSERT_TRUE(change(601, {tag(601, "5555@srv", "wait-author", "wait-author"), reply(601, "5555@srv")}).ok());
  ASSERT_TRUE(change(602, {tag(602, "5555@srv", "wait-authors", "wait-authors"), reply(602, "1234@srv")}).ok());
  // 603: the hashtag came with no edit the corpus shows: the owner counts.
  ASSERT_TRUE(change(603, {{hex('e', 603), "5555@srv", t0, "Update\n\nPatch-set: 1\nHashtags: wait-author\n"}}).ok());
  for (int n : {600, 601, 602, 603, 700, 701}) {
    gerrit::ChangeInfo ci;
    ci.ID = absl::StrCat("zu~", n);
    ci.ChangeNumber = n;
    ci.Project = "zu";
    ci.Status = n == 701 ? "MERGED" : "NEW";
    ci.Hashtags = n >= 700 ? std::vector<std::string>{"wait-release"} : std::vector<std::string>{"wait-author"};
    std::string last = n == 603 ? hex('e', n) : hex('f', n);
    ci.Messages = {{.ID = n == 600 ? "newer than the corpus" : last, .Author = nullptr, .Time = {}, .Message = "",
                    .Tag = "", .RevisionNumber = 1}};
    review_->AddChange(ci);
  }
  auto tags = [&](int n) { return review_->Change(std::to_string(n))->Hashtags; };
  using V = std::vector<std::string>;

  // The corpus is behind on 600: nothing yet.
  EXPECT_EQ(Errors(NewBot(false, "un-wait CLs")->doTasks(ctx_)), "");
  EXPECT_TRUE(log.Has("zu.example/cl/600 -- remove wait-author; reply from Gerrit User <author@example.com>"));
  EXPECT_TRUE(log.Has("onLatestCL: corpex metadata for CL 600 is behind; skipping action for now."));
  EXPECT_EQ(tags(600), V{"wait-author"});
  EXPECT_EQ(tags(603), V{});
  gerrit::ChangeInfo ci = *review_->Change("600");
  ci.Messages[0].ID = hex('f', 600);
  review_->AddChange(ci);
  EXPECT_EQ(Errors(NewBot(true, "un-wait CLs")->doTasks(ctx_)), "");
  EXPECT_TRUE(log.Has("[dry run] would remove hashtag 'wait-author' from CL 600"));
  EXPECT_EQ(tags(600), V{"wait-author"});
  EXPECT_EQ(Errors(NewBot(false, "un-wait CLs")->doTasks(ctx_)), "");
  EXPECT_TRUE(log.Has("zu.example/cl/600: removed wait-author"));
  EXPECT_EQ(tags(600), V{});
  EXPECT_EQ(tags(601), V{"wait-author"});
  EXPECT_EQ(tags(602), V{"wait-author"});
  EXPECT_FALSE(log.Has("zu.example/cl/601 --"));
  EXPECT_FALSE(log.Has("zu.example/cl/602 --"));

  // Every pass leaves wait-release alone; a request lifts it from open changes.
  EXPECT_EQ(Errors(NewBot(false)->doTasks(ctx_)), "");
  EXPECT_EQ(tags(700), V{"wait-release"});
  EXPECT_EQ(Errors(NewBot(true, "unwait-release")->doTasks(ctx_)), "");
  EXPECT_TRUE(log.Has("[dry run] would remove hashtag 'wait-release' from CL 700"));
  EXPECT_EQ(tags(700), V{"wait-release"});
  EXPECT_EQ(Errors(NewBot(false, "unwait-release")->doTasks(ctx_)), "");
  EXPECT_TRUE(log.Has("zu.example/cl/700: removed wait-release"));
  EXPECT_EQ(tags(700), V{"ex-wait-release"});
  EXPECT_EQ(tags(701), V{"wait-release"});
  const gerrit::gerrittest::RecordedRequest q = [&] {
    for (const auto& r : review_->Requests()) {
      if (absl::StrContains(r.raw_query, "wait-release")) return r;
    }
    return gerrit::gerrittest::RecordedRequest{};
  }();
  ASSERT_TRUE(absl::StartsWith(q.path, "/a/")) << q.path;
  review_->SetAnswer("GET", q.path.substr(2) + "?" + q.raw_query, 500, "down");
  EXPECT_NE(Errors(NewBot(false, "unwait-release")->doTasks(ctx_)), "");
}

// Only an author's single change since the epoch that is not merged is
// greeted, once; a failed greeting ends the task and leaves its author new.
TEST_F(BotTest, NewContributorsAreGreetedOnce) {
  auto add = [&](int n, const std::string& author, const std::string& status, absl::Time t) {
    std::string hex = std::string(37, '7') + std::to_string(n);
    testutil::MergedChange c{.num = n, .branch = "master", .status = status,
                             .msg = absl::StrCat("cmd/zu: first\n\nChange-Id: I", std::string(37, '1'), n, "\n"),
                             .commitHex = hex, .metaHex = std::string(37, '8') + std::to_string(n), .commitTime = t,
                             .author = author};
    return testutil::AddChange(*corpus_, nullptr, c);
  };
  const absl::Time recent = kNow - absl::Hours(24 * 5);
  ASSERT_TRUE(add(800, "New One <new@example.com>", "new", recent).ok());
  ASSERT_TRUE(add(801, "Two <two@example.com>", "new", recent).ok());
  ASSERT_TRUE(add(802, "Two Again <two@example.com>", "new", recent).ok());
  ASSERT_TRUE(add(803, "Merged <m@example.com>", "merged", recent).ok());
  ASSERT_TRUE(add(804, "Early <old@example.com>", "new", absl::FromUnixSeconds(1497571200)).ok());  // 2017-06-16
  ASSERT_TRUE(add(805, "Failing <fail@example.com>", "new", recent).ok());
  gerrit::ChangeInfo ci;
  ci.ID = "zu~800";
  ci.ChangeNumber = 800;
  ci.ChangeID = absl::StrCat("I", std::string(37, '1'), 800);
  ci.Project = "zu";
  ci.Status = "NEW";
  ci.CurrentRevision = std::string(37, '7') + "800";
  review_->AddChange(ci);

  auto b = NewBot(false, "congratulate new contributors");
  // 805 is unknown to the review server: its greeting fails first.
  std::vector<absl::Status> errs = b->doTasks(ctx_);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(absl::StartsWith(errs[0].message(), "congratulate new contributors: could not add comment to "
                                                  "zu.example/cl/805: "))
      << errs[0];
  EXPECT_TRUE(review_->Reviews().empty());
  EXPECT_EQ(b->knownContributors->count("fail@example.com"), 0u);
  EXPECT_EQ(b->knownContributors->count("two@example.com"), 1u);
  ci.ID = "zu~805";
  ci.ChangeNumber = 805;
  ci.ChangeID = absl::StrCat("I", std::string(37, '1'), 805);
  ci.CurrentRevision = std::string(37, '7') + "805";
  review_->AddChange(ci);
  EXPECT_EQ(Errors(b->doTasks(ctx_)), "");
  ASSERT_EQ(review_->Reviews().size(), 2u);
  EXPECT_EQ(review_->Reviews()[0].change, absl::StrCat("I", std::string(37, '1'), 805));
  EXPECT_EQ(review_->Reviews()[1].change, absl::StrCat("I", std::string(37, '1'), 800));
  EXPECT_EQ(review_->Reviews()[1].revision, std::string(37, '7') + "800");
  EXPECT_EQ(review_->Reviews()[1].review.Message, congratulatoryMessages()[0]);
  EXPECT_EQ(*b->knownContributors, (std::set<std::string>{"author@example.com", "fail@example.com", "m@example.com",
                                                          "new@example.com", "old@example.com", "two@example.com"}));
  EXPECT_EQ(Errors(b->doTasks(ctx_)), "");
  EXPECT_EQ(review_->Reviews().size(), 2u);
  const std::string& text = congratulatoryMessages()[0];
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);
  EXPECT_TRUE(absl::StrContains(text, "feedback. See https://zu.example/doc/contribute.html#review for more info and\n"));
  EXPECT_TRUE(absl::EndsWith(text, "cycle. See https://zu.example/s/release for more details."));
}

// A review change of project for the scratch and access tests: its patch
// set and first meta commit made at t, later activity at last (if set).
absl::Status AddReviewChange(corpex::Corpus& c, const std::string& project, int n, const std::string& author,
                             const std::string& owner, absl::Time t, absl::Time last = absl::Time()) {
  testutil::MergedChange m{.num = n, .branch = "master", .status = "new", .msg = "x: y\n",
                           .commitHex = std::string(36, '5') + std::to_string(n),
                           .metaHex = std::string(36, '6') + std::to_string(n), .commitTime = t, .project = project,
                           .author = author, .owner = owner};
  if (last != absl::Time()) {
    m.more = {{std::string(36, '4') + std::to_string(n), owner, last, "Update\n\nPatch-set: 1\n"}};
  }
  return testutil::AddChange(c, nullptr, m);
}

// Scratch changes a week without activity are abandoned, unless known to
// be deleted; one gone from the server is passed over.
TEST_F(BotTest, OldScratchReviewsAreAbandoned) {
  rt::testutil::LogCapture log;
  const std::string who = "S <s@example.com>";
  ASSERT_TRUE(AddReviewChange(*corpus_, "scratch", 1950, who, "77@srv", kNow - absl::Hours(24 * 6)).ok());
  ASSERT_TRUE(AddReviewChange(*corpus_, "scratch", 1951, who, "77@srv", kNow - absl::Hours(24 * 30),
                              kNow - absl::Hours(24 * 8))
                  .ok());
  ASSERT_TRUE(AddReviewChange(*corpus_, "scratch", 1952, who, "77@srv", kNow - absl::Hours(24 * 8)).ok());
  ASSERT_TRUE(AddReviewChange(*corpus_, "scratch", 1953, who, "77@srv", kNow - absl::Hours(24 * 8)).ok());
  ASSERT_TRUE(AddReviewChange(*corpus_, "zu", 1954, who, "77@srv", kNow - absl::Hours(24 * 8)).ok());  // not scratch
  for (int n : {1950, 1951, 1952, 1954}) {
    gerrit::ChangeInfo ci;
    ci.ID = absl::StrCat("scratch~", n);
    ci.ChangeNumber = n;
    ci.Project = "scratch";
    ci.Status = "NEW";
    review_->AddChange(ci);
  }
  auto dry = NewBot(true, "abandon scratch reviews");
  EXPECT_EQ(Errors(dry->doTasks(ctx_)), "");
  EXPECT_TRUE(log.Has("[dry-run] would've closed scratch CL zu.example/cl/1951 ..."));
  EXPECT_EQ(review_->Change("1951")->Status, "NEW");
  auto b = NewBot(false, "abandon scratch reviews");
  b->deletedChanges.insert({"scratch", 1952});
  EXPECT_EQ(Errors(b->doTasks(ctx_)), "");
  EXPECT_TRUE(log.Has("closing scratch CL zu.example/cl/1953 ..."));  // 404: passed over
  EXPECT_EQ(review_->Change("1950")->Status, "NEW");
  EXPECT_EQ(review_->Change("1951")->Status, "ABANDONED");
  EXPECT_EQ(review_->Change("1952")->Status, "NEW");
  EXPECT_EQ(review_->Change("1954")->Status, "NEW");
  EXPECT_FALSE(log.Has("closing scratch CL zu.example/cl/1952"));
  EXPECT_FALSE(log.Has("scratch CL zu.example/cl/1950"));
  review_->SetAnswer("POST", "/changes/1951/abandon", 409, "change is closed");
  EXPECT_NE(Errors(b->doTasks(ctx_)), "");  // any other failure ends the task
}

// The report ranks recently active owners below approver level.
TEST_F(BotTest, AccessReport) {
  review_->AddGroup("may-start-trybots", gerrit::GroupInfo{}, {{.NumericID = 2}, {.NumericID = 1}});
  review_->AddGroup("approvers", gerrit::GroupInfo{}, {{.NumericID = 1}});
  const absl::Time recent = kNow - absl::Hours(24 * 10), old = kNow - absl::Hours(24 * 100);
  int n = 2000;
  auto add = [&](int count, const std::string& author, const std::string& owner, absl::Time t,
                 absl::Time last = absl::Time()) {
    for (int i = 0; i < count; i++) {
      ASSERT_TRUE(AddReviewChange(*corpus_, i % 2 ? "scratch" : "zu", n++, author, owner, t, last).ok());
    }
  };
  add(6, "Boss <boss@example.com>", "1@srv", recent);  // an approver
  add(3, "Ay <a@example.com>", "2@srv", recent);       // may start trybots
  add(4, "Bee <b@example.com>", "3@srv", recent);
  add(1, "Bee <b@example.com>", "3@srv", old, recent);  // made long ago, active lately
  add(2, "Bee <b@example.com>", "3@srv", old);          // not active lately
  add(4, "Nobody <x@example.com>", "nobody@srv", recent);  // no owner account
  add(2, "Cee <c@example.com>", "4@srv", recent);
  // The seed's changes: four by author@example.com.
  std::string out;
  auto b = NewBot(false);
  EXPECT_EQ(Errors(b->doTasks(ctx_)), "");
  EXPECT_FALSE(absl::StrContains(out_, "Number of CLs")) << out_;  // explicit only
  out_.clear();
  b = NewBot(false, "access");
  EXPECT_EQ(Errors(b->doTasks(ctx_)), "");
  EXPECT_EQ(out_,
            "Number of CLs created in last 90 days | Access (0=none, 1=trybots) | Author\n"
            "  5: only level 0: Bee <b@example.com>\n"
            "  4: only level 0: Gerrit User <author@example.com>\n"
            "  3: only level 1: Ay <a@example.com>\n");
  review_->SetAnswer("GET", "/groups/approvers/members", 500, "down");
  out_.clear();
  EXPECT_NE(Errors(NewBot(false, "access")->doTasks(ctx_)), "");
  EXPECT_EQ(out_, "");
}

// ---- Reviewers from the code owners ----

// The owners service as the dashboard serves it over HTTPS ("/owners/"
// redirected to "/owners"), or, once failing is set, that answer instead.
class OwnersPeer {
 public:
  OwnersPeer()
      : dash_({.staticDir = rt::testutil::SourceDir() + "/dashlyn/static/",
               .templateDir = rt::testutil::SourceDir() + "/dashlyn/templates",
               .reloadTmpls = false,
               .load = nullptr,
               .clock = nullptr,
               .seed = 1}),
        srv_([this](rt::http::ResponseWriter& w, rt::http::Request& r) {
          {
            absl::MutexLock l(&mu_);
            seen_.push_back(absl::StrCat(r.method, " ", r.url.path, " ", r.header.Get("Content-Type")));
          }
          if (failing_.empty()) return dash_.ServeHTTP(w, r);
          w.WriteHeader(status_);
          w.Write(failing_).IgnoreError();
        }),
        host_("zubberbot.dashboard_host", "localhost:" + srv_.port()) {}
  bool ok() const { return srv_.ok(); }
  std::shared_ptr<rt::http::Client> Client() const {
    rt::http::ClientOptions o;
    o.tls = srv_.client();
    return std::make_shared<rt::http::Client>(o);
  }
  void Fail(int status, std::string body) {
    status_ = status;
    failing_ = std::move(body);
  }
  // The requests taken: "method path content-type".
  std::vector<std::string> seen() const {
    absl::MutexLock l(&mu_);
    return seen_;
  }

 private:
  dashlyn::server dash_;
  rt::testutil::TLSLoopbackServer srv_;
  settings::ScopedOverride host_;
  int status_ = 200;
  std::string failing_;
  mutable absl::Mutex mu_;
  std::vector<std::string> seen_ ABSL_GUARDED_BY(mu_);
};

// The review server's address of a person of the owners table.
std::string OwnerEmail(const std::string& handle) {
  auto o = owners::resolve(zubbers::Default(), handle);
  return o.ok() ? o->GerritEmail : "";
}

class ReviewersTest : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(owners_.ok());
  }
  std::unique_ptr<Bot> NewBot(bool dry) {
    auto b = BotTest::NewBot(dry, "assign reviewers to CLs");
    b->http = owners_.Client();
    return b;
  }
  // A change of project created at t, its patch set by author, its first
  // meta commit by the owner account 1234; later meta commits follow.
  void Add(int n, absl::Time t, std::vector<testutil::MetaUpdate> more = {}, const std::string& msg = "bufio: fix\n",
           const std::string& branch = "master", const std::string& author = "", const std::string& project = "zu") {
    testutil::MergedChange c{.num = n, .branch = branch, .status = "new", .msg = msg,
                             .commitHex = Hex('c', n), .metaHex = Hex('d', n), .commitTime = t, .more = more,
                             .project = project,
                             .author = author.empty() ? "Chiara <" + OwnerEmail("ChiaraOst") + ">" : author};
    ASSERT_TRUE(testutil::AddChange(*corpus_, nullptr, c).ok());
    gerrit::ChangeInfo ci;
    ci.ID = absl::StrCat(project, "~", n);
    ci.ChangeNumber = n;
    ci.Project = project;
    ci.Status = "NEW";
    review_->AddChange(ci);
  }
  static std::string Hex(char c, int n) { return std::string(37, c) + std::to_string(n); }
  void Files(int n, std::vector<std::string> names) {
    std::map<std::string, std::shared_ptr<gerrit::FileInfo>> files{
        {"/COMMIT_MSG", std::make_shared<gerrit::FileInfo>()}};
    for (const auto& f : names) files[f] = std::make_shared<gerrit::FileInfo>();
    review_->SetFiles(absl::StrCat("zu~", n), Hex('c', n), files);
  }
  // The reviewers posted on change n, sorted, as "email" or "email CC".
  std::vector<std::string> Posted(int n) {
    std::vector<std::string> out;
    for (const auto& r : review_->Reviews()) {
      if (r.change != absl::StrCat("zu~", n)) continue;
      EXPECT_EQ(r.revision, "current");
      EXPECT_EQ(r.review.Message, "");
      EXPECT_TRUE(r.review.Labels.empty());
      for (const auto& in : r.review.Reviewers) out.push_back(in.Reviewer + (in.State.empty() ? "" : " " + in.State));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The review-server requests about change n.
  int Asked(int n) {
    int k = 0;
    for (const auto& r : review_->Requests()) k += absl::StrContains(r.path, absl::StrCat("/zu~", n, "/")) ? 1 : 0;
    return k;
  }
  std::vector<std::string> Tags(int n) { return review_->Change(absl::StrCat("zu~", n))->Hashtags; }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  static std::vector<std::string> IDs(const std::set<gerritChange>& s) {
    std::vector<std::string> v;
    for (const auto& c : s) v.push_back(c.ID());
    return v;
  }

  settings::ScopedOverride serverID_{"zubberbot.gerrit_server_id", "srv"};
  OwnersPeer owners_;
};

TEST_F(ReviewersTest, OwnersBecomeReviewersAndCCs) {
  rt::testutil::LogCapture log;
  const absl::Time old = kNow - absl::Hours(3);
  auto meta = [&](int n, char c, const std::string& footer) {
    return testutil::MetaUpdate{Hex(c, n), "5555@srv", old + absl::Minutes(1), "Update\n\nPatch-set: 1\n" + footer};
  };
  using V = std::vector<std::string>;
  // 900: bufio and container/heap; its author owns bufio, tilves is primary
  // for bufio and secondary for heap.
  Add(900, old);
  Files(900, {"src/bufio/scan.zu", "src/container/heap/heap.zu"});
  Add(901, kNow - absl::Minutes(9));   // too new
  Add(902, kNow - absl::Minutes(10));  // just old enough; only its message
  Files(902, {});
  Add(903, old, {}, "bufio: fix\n\nDo Not Review: an experiment\n");
  Add(904, old, {}, "bufio: fix\n", "dev.boring");
  Add(905, old, {meta(905, 'e', "Hashtags: x, no-owners\n")});
  Add(906, old, {meta(906, 'e', "CC: Pat <77@srv>\n")});  // a person copied: no request at all
  // 907: only the bots were named and are listed: it gets reviewers.
  Add(907, old, {meta(907, 'e', "Reviewer: Zubot <5976@srv>\nCC: Vanna <12446@srv>\n")});
  Files(907, {"src/bufio/a.zu"});
  auto account = [](int64_t id) {
    gerrit::ReviewerInfo r;
    r.NumericID = id;
    return r;
  };
  review_->SetReviewers("zu~907", {account(5976), account(12446)});
  Add(908, old);  // the server lists a person
  review_->SetReviewers("zu~908", {account(42)});
  Add(909, old, {}, "bufio: fix\n", "master", "Opted Out <no-auto-review@zu.example>");
  Add(910, old, {meta(910, 'e', "Work-in-progress: true\n")});
  Add(911, old, {}, "bufio: fix\n", "master", "", "scratch");

  auto dry = NewBot(true);
  EXPECT_EQ(Errors(dry->doTasks(ctx_)), "");
  EXPECT_TRUE(review_->Reviews().empty());
  EXPECT_EQ(Tags(902), V{});
  EXPECT_TRUE(log.Has("[dry run] Would set review on https://zu-review.zu.example/c/zu/+/900: {Message: Labels:map[] "
                      "Comments:map[] Reviewers:["))
      << absl::StrJoin(log.Lines(), "");
  EXPECT_TRUE(log.Has("Adding no-owners tag to change https://zu-review.zu.example/c/zu/+/902..."));
  // The owners were asked for 900, 902 and 907, each at "/owners/" and
  // again, after its redirect, at "/owners".
  const std::vector<std::string> asked = owners_.seen();
  ASSERT_EQ(asked.size(), 6u);
  EXPECT_EQ(asked[0], "POST /owners/ application/json");
  EXPECT_EQ(asked[1], "POST /owners application/json");

  review_->ClearRequests();
  auto b = NewBot(false);
  EXPECT_EQ(Errors(b->doTasks(ctx_)), "");
  EXPECT_TRUE(log.Has("No reviewers or cc: https://zu-review.zu.example/c/zu/+/900"));
  EXPECT_EQ(Posted(900), Sorted({OwnerEmail("TildeYxell"), OwnerEmail("oskarb") + " CC", OwnerEmail("tilves")}));
  EXPECT_EQ(Posted(907), Sorted({OwnerEmail("oskarb") + " CC", OwnerEmail("tilves")}));
  EXPECT_EQ(Tags(902), V{"no-owners"});
  for (int n : {901, 903, 904, 905, 906, 909, 910}) {
    EXPECT_EQ(Asked(n), 0) << n;
    EXPECT_TRUE(Posted(n).empty()) << n;
    EXPECT_EQ(Tags(n), V{}) << n;
  }
  EXPECT_EQ(Asked(908), 1);  // the reviewer list only
  EXPECT_TRUE(Posted(908).empty());
  EXPECT_EQ(review_->Change("scratch~911")->Hashtags, V{});
  for (const auto& r : review_->Requests()) EXPECT_FALSE(absl::StrContains(r.path, "scratch")) << r.path;
  EXPECT_EQ(owners_.seen().size(), 12u);
}

// Review-server failures end only the change at hand: a 404 marks it
// deleted for the rest of the process, another failure leaves it for the
// next pass.
TEST_F(ReviewersTest, MissingChangesAreForgotten) {
  rt::testutil::LogCapture log;
  const absl::Time old = kNow - absl::Hours(3);
  Add(920, old);  // its files are gone
  Add(921, old);  // its reviewers cannot be read
  Add(922, old);  // unknown to the server
  Add(923, old);  // fine
  Files(923, {"src/bufio/a.zu"});
  review_->SetAnswer("GET", absl::StrCat("/changes/zu~920/revisions/", Hex('c', 920), "/files"), 404, "Not found");
  review_->SetAnswer("GET", "/changes/zu~921/reviewers", 503, "busy");
  review_->SetAnswer("GET", "/changes/zu~922/reviewers", 404, "Not found");
  auto b = NewBot(false);
  EXPECT_EQ(Errors(b->doTasks(ctx_)), "");
  // The seed's open change 503 is unknown to the server too.
  EXPECT_EQ(IDs(b->deletedChanges), (std::vector<std::string>{"zu~503", "zu~920", "zu~922"}));
  EXPECT_TRUE(log.Has("Could not get change zu~920: "));
  EXPECT_TRUE(log.Has("Could not list reviewers on change \"zu~921\": "));
  EXPECT_TRUE(log.Has("Could not list reviewers on change \"zu~922\": "));
  EXPECT_FALSE(Posted(923).empty());
  review_->ClearRequests();
  EXPECT_EQ(Errors(b->doTasks(ctx_)), "");
  EXPECT_EQ(Asked(920), 0);
  EXPECT_EQ(Asked(922), 0);
  EXPECT_EQ(Asked(921), 1);
}

// An owners answer that is not a clean 200 names nobody: the change keeps
// no hashtag and is asked about again next pass.
TEST_F(ReviewersTest, OwnersFailuresLeaveTheChangeAlone) {
  Add(930, kNow - absl::Hours(3));
  Files(930, {"src/bufio/a.zu"});
  const struct {
    int status;
    std::string body, logged;
  } cases[] = {
      {500, R"({"payload":{"entries":{}}})", "error from localhost:" },
      {500, "oops", "HTTP status 500"},
      {400, R"({"payload":{"entries":null},"error":"unable to decode request"})", "unable to decode request"},
      {200, R"({"payload":{"entries":null},"error":"table not loaded"})", "/owners endpoint: table not loaded"},
      {200, "<html>", "could not decode owners response: "},
  };
  for (const auto& c : cases) {
    owners_.Fail(c.status, c.body);
    rt::testutil::LogCapture log;
    EXPECT_EQ(Errors(NewBot(false)->doTasks(ctx_)), "") << c.body;
    const std::string text = absl::StrJoin(log.Lines(), "");
    EXPECT_TRUE(log.Has("Could not get owners for change https://zu-review.zu.example/c/zu/+/930: ")) << text;
    EXPECT_TRUE(log.Has(c.logged)) << c.body << "\n" << text;
    EXPECT_EQ(Tags(930), std::vector<std::string>{}) << c.body;
    EXPECT_TRUE(Posted(930).empty()) << c.body;
  }
}

TEST(Reviewers, MergingOwners) {
  const owners::Owner a{"a", "a@x"}, b{"b", "b@x"}, c{"c", "c@x"}, d{"d", "d@x"}, a2{"a", "other@x"};
  auto names = [](const std::vector<owners::Owner>& os) {
    std::vector<std::string> v;
    for (const auto& o : os) v.push_back(o.GitHubUsername + "/" + o.GerritEmail);
    std::sort(v.begin(), v.end());
    return absl::StrJoin(v, " ");
  };
  owners::Entry m = mergeOwnersEntries({{{a, b}, {c}}, {{b}, {a, d, c}}, {{a2}, {}}}, "d@x");
  EXPECT_EQ(names(m.Primary), "a/a@x a/other@x b/b@x");  // an owner is both members
  EXPECT_EQ(names(m.Secondary), "c/c@x");                 // each once; the author never
  m = mergeOwnersEntries({{{a}, {b}}}, "a@x");
  EXPECT_EQ(names(m.Primary), "");
  EXPECT_EQ(names(m.Secondary), "b/b@x");
  m = mergeOwnersEntries({}, "a@x");
  EXPECT_TRUE(m.Primary.empty() && m.Secondary.empty());
}

TEST(BotRules, CalendarMonth) {
  auto day = [](int y, int m, int d) { return absl::FromCivil(absl::CivilSecond(y, m, d, 12, 30, 0), absl::UTCTimeZone()); };
  EXPECT_EQ(addCalendarMonth(day(2027, 1, 31)), day(2027, 3, 3));
  EXPECT_EQ(addCalendarMonth(day(2028, 1, 31)), day(2028, 3, 2));
  EXPECT_EQ(addCalendarMonth(day(2026, 12, 15)), day(2027, 1, 15));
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

// Each text's commands as "action:label" in order.
std::vector<std::string> Commands(const std::string& body) {
  std::vector<std::string> v;
  for (const labelCommand& c : labelCommandsFromBody(body, absl::UnixEpoch())) v.push_back(c.action + ":" + c.label);
  return v;
}

TEST(LabelCommands, Parsing) {
  using V = std::vector<std::string>;
  struct {
    std::string body;
    V want;
  } cases[] = {
      {"@zubberbot please add NeedsDecision, remove WaitingForInfo", {"add:needsdecision", "remove:waitingforinfo"}},
      {"@ZubberBot: Label documentation", {"add:documentation"}},
      {"@zubberbot add Documentation, NeedsDecision", {"add:documentation", "add:needsdecision"}},
      {"@zubberbot add Documentation NeedsDecision", {"add:documentation needsdecision"}},
      {"@zubberbot add help wanted, documentation", {"add:help wanted", "add:documentation"}},
      {"@zubberbot\nadd Documentation", {}},  // the mention must share the line
      {"no mention: add Documentation", {}},
      // Within a line the adds come first; the mode starts as add each line.
      {"@zubberbot remove a, add b\n@zubberbot c", {"add:b", "remove:a", "add:c"}},
      {"@zubberbot unlabel x and y", {"remove:x y"}},
      // A mention with a period is no skipped form: its punctuation cuts it off.
      {"@zubberbot. add bug", {"add:zubberbot", "add:bug"}},
      {"@zubberbot add a/b_c:d", {"add:a", "add:b", "add:c", "add:d"}},
      {"@ZUBBERBOT ADD ÉTÉ-Ω", {"add:été-ω"}},
      {"@zubberbot add " + std::string(70000, 'x') + " bug", {}},  // an overlong word ends the line
  };
  for (const auto& c : cases) EXPECT_EQ(Commands(c.body), c.want) << c.body;
}

TEST(LabelCommands, Netting) {
  auto cmd = [](const std::string& a, const std::string& l, bool noop = false) {
    return labelCommand{.action = a, .label = l, .created = absl::UnixEpoch(), .noop = noop};
  };
  using V = std::vector<std::string>;
  rt::testutil::LogCapture log;
  auto [add, remove] = mutationsFromCommands({cmd("remove", "X"), cmd("add", "X"), cmd("add", "Y"), cmd("add", "Y"),
                                              cmd("add", "Z", true), cmd("frob", "W"), cmd("remove", "V"),
                                              cmd("add", "CherryPickApproved"), cmd("add", "Proposal-Accepted"),
                                              cmd("remove", "cla: yes"), cmd("remove", "Security"),
                                              cmd("add", "Security")});
  EXPECT_EQ(add, V{"Y"});  // Security's add cancelled its removal
  EXPECT_EQ(remove, V{"V"});
  EXPECT_TRUE(log.Has("Invalid label action type: \"frob\""));
  EXPECT_EQ(mutationsFromCommands({cmd("add", "Security")}).first, V{"Security"});
  EXPECT_EQ(mutationsFromCommands({cmd("remove", "Security")}).second, V{});
  EXPECT_TRUE(labelChangeBlacklisted("CherryPickCandidate", "remove"));
  EXPECT_FALSE(labelChangeBlacklisted("cherrypick", "add"));  // prefixes are case-sensitive
}

}  // namespace
}  // namespace zubberbot
