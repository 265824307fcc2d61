// The pages' fixture as the corpus loaded from corpexd's log sees it: the
// facts the page tests rely on, and a vote posted afterwards.
#include "dashlyn/testing_corpus.h"

#include <string>

#include "corpex/corpus.h"
#include "corpex/gerrit.h"
#include "corpex/github.h"
#include "corpex/zudata/zudata.h"
#include "gtest/gtest.h"
#include "runtime/testing_tempdir.h"

namespace dashlyn::testutil {
namespace {

// Loads the corpus twice: once for the state the fixture starts with, then again after a vote
// posted in between. The counts checked before the vote hold for the fixture's initial data.
TEST(DashlynTestingCorpus, CorpexdMirrorsTheFixture) {
  rt::testutil::TempDir t;
  Corpus fx;
  absl::Status started = fx.Start(t.path());
  // A failed start prints the first 4000 characters of the log, so the cause shows without
  // flooding the test output.
  ASSERT_TRUE(started.ok()) << started << "\n" << fx.CorpexdLog().substr(0, 4000);

  auto c = zudata::Get(rt::Background());
  ASSERT_TRUE(c.ok()) << c.status();
  const corpex::GitHubRepo* repo = (*c)->GitHub()->Repo("zuorg", "zu");
  ASSERT_NE(repo, nullptr);
  const corpex::GitHubIssue* ws = repo->Issue(kWorkshopIssue);
  ASSERT_NE(ws, nullptr);
  int comments = 0;
  // The iteration's own status is asserted apart from the count, so an error in the walk is not
  // mistaken for a wrong number of comments.
  ASSERT_TRUE(ws->ForeachComment([&](const corpex::GitHubComment&) {
                  ++comments;
                  return absl::OkStatus();
                }).ok());
  EXPECT_EQ(comments, 4);
  const corpex::GitHubIssue* two = repo->Issue(kIssueTwoDirs);
  ASSERT_NE(two, nullptr);
  ASSERT_NE(two->Milestone, nullptr);
  EXPECT_EQ(two->Milestone->Title, "Zu1.15");
  EXPECT_TRUE(two->HasLabel("release-blocker"));
  const corpex::GitHubIssue* pr = repo->Issue(kIssuePull);
  ASSERT_NE(pr, nullptr);
  EXPECT_TRUE(pr->PullRequest);

  const corpex::GerritProject* zu = (*c)->Gerrit()->Project(corpex::ZuGitHost(), "zu");
  ASSERT_NE(zu, nullptr);
  const corpex::GerritCL* merged = zu->CL(kCLMerged);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->Status, "merged");
  EXPECT_EQ(merged->Version, 3);
  EXPECT_EQ(merged->OwnerID(), kAnn);
  const corpex::GerritCL* voted = zu->CL(kCLMilestone);
  ASSERT_NE(voted, nullptr);
  // Both vote counts are taken from the last element of Metas.
  auto votes = voted->Metas.back()->LabelVotes();
  EXPECT_EQ(votes["Code-Review"].size(), 2u);
  EXPECT_EQ(votes["TryBot-Result"].size(), 1u);
  ASSERT_NE(zu->CL(kCLReviewers), nullptr);
  EXPECT_TRUE(zu->CL(kCLWIP)->WorkInProgress());
  EXPECT_EQ(zu->CL(kCLAbandoned)->Status, "abandoned");
  EXPECT_TRUE(zu->CL(kCLWaitRelease)->Meta->Hashtags().Contains("wait-release"));
  ASSERT_NE(zu->CL(kCLBotsOnly), nullptr);
  EXPECT_EQ(zu->CL(kCLBotsOnly)->Owner()->Email(), "gh@person.example");
  for (const char* p : {"tools", "skyclient"}) {
    EXPECT_NE((*c)->Gerrit()->Project(corpex::ZuGitHost(), p), nullptr) << p;
  }
  EXPECT_NE(fx.people().GetPerson("1002@gerrittest"), nullptr);

  // A vote posted now reaches the log.
  ASSERT_TRUE(fx.Vote(kRob, "zu", kCLLowerDoNotReview, "Code-Review", 1, "nice").ok()) << fx.CorpexdLog();
  // The new vote is looked up through the corpus this second Get returns, not through c, which was
  // obtained before the vote.
  auto again = zudata::Get(rt::Background());
  ASSERT_TRUE(again.ok()) << again.status();
  const corpex::GerritCL* lower = (*again)->Gerrit()->Project(corpex::ZuGitHost(), "zu")->CL(kCLLowerDoNotReview);
  ASSERT_NE(lower, nullptr);
  // A size of 1 makes the posted vote the sole Code-Review entry, so giving this change another
  // voter in the fixture would break this line.
  EXPECT_EQ(lower->Metas.back()->LabelVotes()["Code-Review"].size(), 1u);
}

}  // namespace
}  // namespace dashlyn::testutil
