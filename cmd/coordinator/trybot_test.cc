// Trybot sets against the review-server stand-in: discovery passes over
// corpus answers the test writes, builds that the test ends by hand, and the
// notices and votes the stand-in receives.
#include "cmd/coordinator/trybot.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "buildenv/buildenv.h"
#include "cmd/coordinator/build.h"
#include "cmd/coordinator/buildtable.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "dashboard/builders.h"
#include "dashboard/trysets.h"
#include "gerrit/auth.h"
#include "gerrit/client.h"
#include "gerrit/standin/standin.h"
#include "gtest/gtest.h"
#include "runtime/process.h"
#include "runtime/testing_chromium.h"
#include "runtime/chan.h"
#include "runtime/http/client.h"
#include "runtime/http/testing_server.h"
#include "runtime/json/json.h"
#include "platform/objstore/objstore.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"

namespace coordinator {
namespace {

// The two commits differ from the first digit on, so a short prefix such as aaaa finds one set and
// never the other.
const std::string kCommitA = "aaaaaaaa11111111111111111111111111111111";
const std::string kCommitB = "bbbbbbbb22222222222222222222222222222222";
const std::string kChange = "I0123456789abcdef0123456789abcdef01234567";

// A complete work item on master. The version is the current patch set, against which the versions
// of messages are compared. The cccccccc commit is the main repository's revision that builds of
// other projects use.
apipb::GerritTryWorkItem Item(const std::string& project, const std::string& commit, int version = 1) {
  apipb::GerritTryWorkItem w;
  w.set_project(project);
  w.set_branch("master");
  w.set_change_id(kChange);
  w.set_commit(commit);
  w.set_version(version);
  w.add_zu_commit("cccccccc33333333333333333333333333333333");
  w.add_zu_branch("master");
  auto* v = w.add_zu_version();
  v->set_major(1);
  v->set_minor(30);
  return w;
}

void AddMessage(apipb::GerritTryWorkItem& w, const std::string& text, int version) {
  auto* m = w.add_try_message();
  m->set_message(text);
  m->set_version(version);
}

std::vector<std::string> Names(const std::vector<std::shared_ptr<const dashboard::BuildConfig>>& l) {
  std::vector<std::string> out;
  for (const auto& b : l) out.push_back(b->Name);
  return out;
}

// A builder that no default trybot set holds, to ask for by name.
std::string NonDefaultBuilder() {
  // The main repository's default set on master, which the tests use for their zu changes.
  auto def = Names(dashboard::TryBuildersForProject("zu", "master", "master"));
  // The ordered set makes the choice the same in every run, whatever the order of the builder
  // table.
  std::set<std::string> all;
  for (const auto& [name, _] : dashboard::Builders()) all.insert(name);
  for (const auto& name : all) {
    if (std::find(def.begin(), def.end(), name) == def.end()) return name;
  }
  // Reached when every builder is a default one; TryTerms asserts that this is not so.
  return "";
}

TEST(TryTerms, LatestMessageOfTheCurrentPatchSet) {
  const std::string extra = NonDefaultBuilder();
  ASSERT_FALSE(extra.empty());
  // Every case is read against patch set 2, so messages with version 1 are older ones. The fixed
  // text before the x's has 12 bytes: with 1020 more the message has 1032 and is ignored, with
  // 1012 it has exactly 1024 and still counts.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> messages;  // text, patch set
    std::vector<std::string> terms;
  } cases[] = {
      {"none", {}, {}},
      {"current set's message", {{"linux-amd64", 1}, {"windows-386-2008, x/net", 2}},
       {"windows-386-2008", "x/net"}},
      {"current set's empty message counts", {{"linux-amd64", 2}, {"", 2}}, {}},
      {"older set only: its last non-empty", {{"linux-amd64", 1}, {"freebsd-amd64", 1}, {"", 1}},
       {"freebsd-amd64"}},
      {"separators", {{"a,b c;d\te/f_g-h.i", 2}}, {"a", "b", "c", "d", "e/f_g-h", "i"}},
      {"unicode letters stay whole", {{"x/\xc3\xa9t\xc3\xa9 caf\xc3\xa9!", 2}}, {"x/\xc3\xa9t\xc3\xa9", "caf\xc3\xa9"}},
      {"over 1024 bytes", {{"linux-amd64 " + std::string(1020, 'x'), 2}}, {}},
      {"exactly 1024 bytes", {{"linux-amd64 " + std::string(1012, 'x'), 2}},
       {"linux-amd64", std::string(1012, 'x')}},
  };
  for (const auto& c : cases) {
    auto w = Item("zu", kCommitA, 2);
    for (const auto& [t, v] : c.messages) AddMessage(w, t, v);
    EXPECT_EQ(latestTryTerms(w), c.terms) << c.name;
  }

  // Builders by exact name or alias, each once, by name; unknown terms and
  // other cases name nothing; x/ terms name repositories.
  auto w = Item("zu", kCommitA, 1);
  // An alias that is not itself a builder's name (a term that is names
  // that builder too), the first by name: the alias table is a hash map.
  std::string alias, aliased;
  for (const auto& [a, b] : dashboard::SlowBotAliases()) {
    // The alias must lead to a builder in the table, or its term would select nothing. Taking the
    // smallest such alias keeps the test the same from run to run.
    if (!b.empty() && dashboard::Builders().contains(b) && !dashboard::Builders().contains(a) &&
        (alias.empty() || a < alias)) {
      alias = a;
      aliased = b;
    }
  }
  ASSERT_FALSE(alias.empty());
  // The aliased builder is named twice, by alias and by full name, and must come out once. The
  // upper-case name matches nothing since names are compared exactly, and x/ without a name gives
  // no repository.
  AddMessage(w, absl::StrCat(extra, " ", alias, " ", aliased, " no-such-builder LINUX-AMD64 x/net x/ x/tools"), 1);
  std::vector<std::string> want = {extra, aliased};
  std::sort(want.begin(), want.end());
  // The extra builder and the aliased one may be the same, in which case one name is expected.
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(Names(slowBotsFromComments(w)), want);
  EXPECT_EQ(xReposFromComments(w), (std::set<std::string>{"net", "tools"}));

  auto a = dashboard::Builders().at("linux-amd64");
  auto b = dashboard::Builders().at(extra);
  // Neither the order of the lists nor a builder that occurs in two of them may change the result.
  EXPECT_EQ(Names(joinBuilders({{b, a}, {a}})), Names(joinBuilders({{a, b}})));
  EXPECT_EQ(joinBuilders({{a}, {a}}).size(), 1u);
}

// The started builds, as the set's start hook hands them over.
class Started {
 public:
  // The lock lets builds be added from other tasks while the test waits in WaitFor.
  void Add(std::shared_ptr<buildStatus> bs) {
    absl::MutexLock l(&mu_);
    builds_.push_back(std::move(bs));
  }
  bool WaitFor(size_t n) {
    absl::MutexLock l(&mu_);
    // The condition keeps a pointer to this lambda, so it has to be a named local that lives
    // through the wait. The mutex is held whenever it is evaluated.
    auto enough = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return builds_.size() >= n; };
    // Wakes as soon as n builds have been started and gives false after 20 seconds of real time,
    // whatever the fake clock shows.
    return mu_.AwaitWithTimeout(absl::Condition(&enough), absl::Seconds(20));
  }
  std::vector<std::shared_ptr<buildStatus>> All() {
    absl::MutexLock l(&mu_);
    // A copy in the order of starting. A test that waited for its first n builds finds later ones
    // from index n on.
    return builds_;
  }

 private:
  absl::Mutex mu_;
  std::vector<std::shared_ptr<buildStatus>> builds_;
};

// Ends a build as its task would: the log, the "done" event, the outcome.
void Finish(const std::shared_ptr<buildStatus>& bs, bool ok) {
  // The text names the build and its outcome; a failed write does not matter to the tests.
  bs->Write(absl::StrCat("log of ", bs->Name, ok ? ": ok\n" : ": FAIL\n")).IgnoreError();
  bs->LogEventTime("done");
  // Comes last, so that the log text and the done event are in place when the build counts as
  // ended.
  bs->setDone(ok);
}

class TryBotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = gerrit::gerrittest::Server::Start({.username = "bot", .password = "pw"});
    ASSERT_TRUE(srv.ok()) << srv.status();
    review_ = std::move(*srv);
    for (const auto& project : {"zu", "net"}) {
      gerrit::ChangeInfo c;
      c.ID = absl::StrCat(project, "~master~", kChange);
      c.ChangeID = kChange;
      c.Project = project;
      c.Branch = "master";
      c.Status = "NEW";
      review_->AddChange(c);
    }
    good_ = gerrit::NewClient(review_->URL(), gerrit::BasicAuth("bot", "pw"));
    bad_ = gerrit::NewClient(review_->URL(), gerrit::BasicAuth("bot", "wrong"));

    runner_.clock = &clock_;
    runner_.status = &status_;
    runner_.mode = "dev";  // logs to stderr, addresses "devmode://build-log/..."
    runner_.services.repoHead = [](const std::string& repo) -> absl::StatusOr<std::string> {
      // Different revisions for tools and for the other repositories show which repository a build
      // was given.
      return repo == "tools" ? std::string(40, '7') : std::string(40, '8');
    };
  }

  std::shared_ptr<trySet> SetWithOneFailure(TryBots& tb, size_t* n);
  // The loop is not started, and the options left unset keep their defaults, such as a restart
  // pause of 30 seconds and a first retry pause of 2 seconds.
  std::unique_ptr<TryBots> Make() {
    TryBots::Options o;
    o.runner = &runner_;
    o.status = &status_;
    o.clock = &clock_;
    o.findTryWork = [this](const rt::Context&, bool) -> absl::StatusOr<std::unique_ptr<apipb::ZuFindTryWorkResponse>> {
      absl::MutexLock l(&mu_);
      if (!corpusErr_.ok()) return corpusErr_;
      // Hands out a copy, so a later List does not change an answer already given.
      return std::make_unique<apipb::ZuFindTryWorkResponse>(work_);
    };
    // The flag is read whenever a client is asked for, so a test can turn refusals on and off
    // between two attempts. It is atomic because posts run in other tasks.
    o.gerrit = [this] { return refuse_.load() ? bad_ : good_; };
    // The build is collected instead of run. It stays unfinished until the test calls Finish or
    // cancels it.
    o.start = [this](std::shared_ptr<buildStatus> bs) { started_.Add(std::move(bs)); };
    return std::make_unique<TryBots>(std::move(o));
  }

  void List(std::vector<apipb::GerritTryWorkItem> items) {
    absl::MutexLock l(&mu_);
    // Replaces the whole listing; nothing happens to the sets until the next findTryWork.
    work_.clear_waiting();
    for (auto& i : items) *work_.add_waiting() = std::move(i);
  }

  // The messages posted so far.
  std::vector<gerrit::gerrittest::PostedReview> Reviews() { return review_->Reviews(); }
  bool WaitReviews(size_t n) { return review_->AwaitReviews(n, absl::Seconds(20)); }

  // The TryBots object is a local of each test and points to the clock, the status table and the
  // runner, so these members outlive it.
  rt::FakeClock clock_;
  StatusTable status_;
  BuildRunner runner_;
  std::unique_ptr<gerrit::gerrittest::Server> review_;
  std::shared_ptr<gerrit::Client> good_, bad_;
  std::atomic<bool> refuse_{false};
  Started started_;
  absl::Mutex mu_;
  apipb::ZuFindTryWorkResponse work_ ABSL_GUARDED_BY(mu_);
  absl::Status corpusErr_ ABSL_GUARDED_BY(mu_);
};

TEST_F(TryBotsTest, StartNoticeOneFirstFailureAndFinalVote) {
  auto tb = Make();
  auto def = Names(dashboard::TryBuildersForProject("zu", "master", "master"));
  ASSERT_GE(def.size(), 3u);
  List({Item("zu", kCommitA)});
  ASSERT_TRUE(tb->findTryWork().ok());
  // The default builders and the tools repository.
  const size_t n = def.size() + 1;
  ASSERT_TRUE(started_.WaitFor(n));
  // The start notice is awaited before any build ends, which fixes it as review 0.
  ASSERT_TRUE(WaitReviews(1));
  auto r = Reviews();
  EXPECT_EQ(r[0].review.Message, "TryBots beginning. Status page: https://farmer.zu.example/try?commit=aaaaaaaa");
  EXPECT_TRUE(r[0].review.Labels.empty());
  EXPECT_EQ(r[0].change, "zu~master~" + kChange);
  EXPECT_EQ(r[0].revision, kCommitA);

  auto ts = tb->trySetOfCommitPrefix("aaaa");
  ASSERT_NE(ts, nullptr);
  // Taken from the set and not from the start hook, because these slots are in the order in which
  // the builds were added.
  auto builds = ts->state().builds;
  ASSERT_EQ(builds.size(), n);
  for (const auto& b : builds) EXPECT_TRUE(b->isTry());
  // Two failures while others run: one notice.
  Finish(builds[0], false);
  ASSERT_TRUE(WaitReviews(2));
  // Fails only after the notice for builds[0] is posted, so it is certain which build that notice
  // names and that this one gets none.
  Finish(builds[1], false);
  for (size_t i = 2; i < n; ++i) Finish(builds[i], true);
  ASSERT_TRUE(WaitReviews(3));
  r = Reviews();
  // Start notice, first failure and final report. A fourth review would mean that the second
  // failure had been announced too.
  ASSERT_EQ(r.size(), 3u);
  const std::string first = NameAndBranch(*builds[0]);
  // The runner is in dev mode, so the address has the devmode form: 8 digits of the commit, then
  // the build's name. The rest of the address is not checked.
  EXPECT_TRUE(absl::StartsWith(r[1].review.Message, "Build is still in progress...\nThis change failed on " + first +
                                                        ":\nSee devmode://build-log/aaaaaaaa/" + first + "_"))
      << r[1].review.Message;
  EXPECT_TRUE(absl::StrContains(r[1].review.Message, "Consult https://build.zu.example/ to see whether"));
  EXPECT_TRUE(r[1].review.Labels.empty());
  // Failure lines follow the order in which the failures were recorded, so builds[0] leads. With
  // 10 default builders n is 11 and the report opens with 2 of 11.
  EXPECT_TRUE(absl::StartsWith(r[2].review.Message, absl::StrCat("2 of ", n, " TryBots failed:\nFailed on ", first)))
      << r[2].review.Message;
  EXPECT_TRUE(absl::StrContains(r[2].review.Message, "\nFailed on " + NameAndBranch(*builds[1]) + ": "))
      << r[2].review.Message;
  EXPECT_EQ(r[2].review.Labels, (std::map<std::string, int64_t>{{"TryBot-Result", -1}}));

  // The status page's view and the change stays listed until the corpus
  // server drops it.
  auto st = ts->state();
  EXPECT_EQ(st.remain, 0);
  EXPECT_EQ(st.failed.size(), 2u);
  // A set with its vote posted still stays in the table; it leaves when a pass no longer finds it
  // listed.
  List({});
  ASSERT_TRUE(tb->findTryWork().ok());
  EXPECT_EQ(tb->trySetOfCommitPrefix("aaaa"), nullptr);
}

TEST_F(TryBotsTest, SlowBotsAndExtraReposAllPass) {
  auto tb = Make();
  const std::string extra = NonDefaultBuilder();
  auto item = Item("zu", kCommitA, 2);
  // Belongs to patch set 1 while the item is at 2, so the message below it decides alone.
  AddMessage(item, "linux-amd64", 1);
  AddMessage(item, extra + ", x/net", 2);
  List({item});
  ASSERT_TRUE(tb->findTryWork().ok());
  const size_t n = dashboard::TryBuildersForProject("zu", "master", "master").size() + 1 + 2;  // + extra, net, tools
  ASSERT_TRUE(started_.WaitFor(n));
  auto builds = started_.All();
  ASSERT_EQ(builds.size(), n);
  int net = 0, tools = 0;
  for (const auto& b : builds) {
    // Adds 1 only for a build that has all three values. Rev is the change's own commit here,
    // because the change is in the main repository and x/net is tested against it.
    net += b->SubName == "net" && b->SubRev == std::string(40, '8') && b->Rev == kCommitA;
    tools += b->SubName == "tools" && b->SubRev == std::string(40, '7');
    // Only the builder asked for by name is a slow bot; the repository builds are not, although a
    // request caused one of them.
    EXPECT_EQ(b->isSlowBot, b->Name == extra) << b->Name;
  }
  EXPECT_EQ(net, 1);
  EXPECT_EQ(tools, 1);
  for (const auto& b : builds) Finish(b, true);
  // With no failure there is no notice in between, so the second review is the final one.
  ASSERT_TRUE(WaitReviews(2));
  auto r = Reviews();
  EXPECT_TRUE(absl::StartsWith(r[0].review.Message, "SlowBots beginning."));
  // Only repositories named in the request are listed. The tools build ran as well but belongs to
  // every such set, so the report leaves it out.
  EXPECT_EQ(r[1].review.Message,
            absl::StrCat("SlowBots are happy.\n\nSlowBot builds that ran:\n* ", extra,
                         "\n\nAlso tested the following repos:\n* (x/net) linux-amd64\n"));
  EXPECT_EQ(r[1].review.Labels, (std::map<std::string, int64_t>{{"TryBot-Result", 1}}));
}

// A failed set's report keeps its paragraphs apart: the advice ends its
// sentence, and the slow-bot list starts a paragraph of its own.
TEST_F(TryBotsTest, AFailedReportKeepsItsParagraphsApart) {
  auto tb = Make();
  const std::string extra = NonDefaultBuilder();
  auto item = Item("zu", kCommitA, 2);
  // The item is at patch set 2 and has no message of its own, so this older request still counts.
  AddMessage(item, extra, 1);
  List({item});
  ASSERT_TRUE(tb->findTryWork().ok());
  // The default builders, the tools repository and the extra builder.
  const size_t n = dashboard::TryBuildersForProject("zu", "master", "master").size() + 2;
  ASSERT_TRUE(started_.WaitFor(n));
  auto builds = started_.All();
  ASSERT_EQ(builds.size(), n);
  // The slow bot fails first (its notice), then the others pass (the report).
  for (const auto& b : builds) {
    if (b->Name == extra) Finish(b, false);
  }
  // Waits while the other builds are still open, so the failure is posted as a notice of its own
  // before the report.
  ASSERT_TRUE(WaitReviews(2));
  for (const auto& b : builds) {
    if (b->Name != extra) Finish(b, true);
  }
  ASSERT_TRUE(WaitReviews(3));
  const std::string report = Reviews().back().review.Message;
  EXPECT_TRUE(absl::StartsWith(report, absl::StrCat("1 of ", n, " SlowBots failed:\nFailed on "))) << report;
  // The end of the advice, one empty line and the list are compared as one text, which would show
  // a lost full stop or a missing blank line.
  EXPECT_TRUE(absl::EndsWith(report, absl::StrCat("the failure might've already been fixed.\n\nSlowBot builds that ran:\n* ",
                                                  extra, "\n")))
      << report;
}

TEST_F(TryBotsTest, NewPatchSetCancelsTheOldSet) {
  auto tb = Make();
  List({Item("zu", kCommitA)});
  ASSERT_TRUE(tb->findTryWork().ok());
  const size_t n = dashboard::TryBuildersForProject("zu", "master", "master").size() + 1;
  ASSERT_TRUE(started_.WaitFor(n));
  // Without this wait the old set could be dropped before its start notice was posted, and the
  // count of two reviews at the end would not hold.
  ASSERT_TRUE(WaitReviews(1));
  auto old = tb->trySetOfCommitPrefix(kCommitA);
  ASSERT_NE(old, nullptr);

  List({Item("zu", kCommitB, 2)});
  ASSERT_TRUE(tb->findTryWork().ok());
  // The first n started builds are the old set's, since they were awaited before the new commit
  // was listed; the next n belong to the new set.
  ASSERT_TRUE(started_.WaitFor(2 * n));
  EXPECT_EQ(tb->trySetOfCommitPrefix(kCommitA), nullptr);
  EXPECT_NE(tb->trySetOfCommitPrefix(kCommitB), nullptr);
  auto builds = started_.All();
  for (size_t i = 0; i < n; ++i) {
    // Cancelled in a task of its own: its context ends.
    rt::Select().Done(builds[i]->ctx, [] {}).After(absl::Seconds(20), [] {}).Wait();
    // The flag is shared with the task that cancels the build, so it is read under the build's own
    // lock.
    absl::MutexLock l(&builds[i]->mu);
    EXPECT_TRUE(builds[i]->canceled) << builds[i]->Name;
  }
  ASSERT_TRUE(WaitReviews(2));  // the new set's start notice
  // The old set's builds ending later posts nothing.
  for (size_t i = 0; i < n; ++i) Finish(builds[i], false);
  // Stop waits for the tasks, so a message wrongly sent for the old set would be among the reviews
  // checked below.
  tb->Stop();
  for (const auto& r : Reviews()) EXPECT_FALSE(absl::StrContains(r.review.Message, "failed")) << r.review.Message;
  // The start notices of the two sets and nothing else.
  EXPECT_EQ(Reviews().size(), 2u);
}

TEST_F(TryBotsTest, SkippedWorkAndCorpusErrors) {
  rt::testutil::LogCapture log;
  auto tb = Make();
  // Without a commit the item cannot form a key and is skipped with a warning.
  auto incomplete = Item("zu", "");
  // A complete item whose project has no trybot builders gets no set, so nothing is started or
  // posted for it.
  auto unknown = Item("no-such-project", kCommitA);
  List({incomplete, unknown});
  ASSERT_TRUE(tb->findTryWork().ok());
  EXPECT_TRUE(log.Has("Warning: skipping incomplete")) << absl::StrJoin(log.Lines(), "");
  EXPECT_TRUE(tb->sets().empty());
  {
    absl::MutexLock l(&mu_);
    corpusErr_ = absl::UnavailableError("corpus down");
  }
  // The error goes back to the caller, and the failed pass creates nothing.
  EXPECT_FALSE(tb->findTryWork().ok());
  tb->Stop();
  EXPECT_TRUE(started_.All().empty());
  EXPECT_TRUE(Reviews().empty());
}

// A refused final report is tried again until the review server takes it.
TEST_F(TryBotsTest, RefusedVoteIsRetried) {
  auto tb = Make();
  // A change outside the main repository: its builds carry the project in SubName and take Rev
  // from the item's main-repository commit.
  List({Item("net", kCommitA)});
  ASSERT_TRUE(tb->findTryWork().ok());
  auto def = dashboard::TryBuildersForProject("net", "master", "master");
  ASSERT_FALSE(def.empty());
  ASSERT_TRUE(started_.WaitFor(def.size()));
  ASSERT_TRUE(WaitReviews(1));
  auto builds = started_.All();
  for (const auto& b : builds) {
    EXPECT_EQ(b->SubName, "net");
    EXPECT_EQ(b->Rev, "cccccccc33333333333333333333333333333333");
  }
  rt::testutil::LogCapture log;
  // Set before the builds end, so the first attempt at the final report is certain to be refused.
  // The start notice is already posted.
  refuse_ = true;
  for (const auto& b : builds) Finish(b, true);
  // Refusals may stop only after one attempt has failed, or the retry would not be tested.
  ASSERT_TRUE(log.WaitFor("Failed to call Gerrit: "));
  refuse_ = false;
  // The back-off waits on the test's clock.
  for (int i = 0; i < 20 && Reviews().size() < 2; ++i) {
    // The clock may move only once the pause is being waited for; advancing earlier would have no
    // effect on a timer set afterwards.
    ASSERT_TRUE(clock_.WaitForPendingWithin(1, absl::Minutes(1)));
    clock_.Advance(absl::Minutes(1));
    // The result is not needed, as the loop condition counts the reviews again. The call gives the
    // woken task time to post.
    WaitReviews(2);
  }
  auto r = Reviews();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].review.Message, "TryBots are happy.\n");
}

// An abandoned build is started again after the pause, in the same slot,
// and its end is reported once.
TEST_F(TryBotsTest, AbandonedBuildIsRestarted) {
  auto tb = Make();
  List({Item("net", kCommitA)});
  ASSERT_TRUE(tb->findTryWork().ok());
  const size_t n = dashboard::TryBuildersForProject("net", "master", "master").size();
  ASSERT_TRUE(started_.WaitFor(n));
  ASSERT_TRUE(WaitReviews(1));
  auto ts = tb->trySetOfCommitPrefix(kCommitA);
  ASSERT_NE(ts, nullptr);
  auto builds = ts->state().builds;
  ASSERT_EQ(builds.size(), n);
  // Cancels the build alone and leaves its set listed, so the build counts as abandoned and not as
  // failed.
  builds[0]->cancelBuild();
  // The 30 seconds are the default restart pause. Waiting until that timer exists makes sure the
  // advance below reaches it.
  ASSERT_TRUE(clock_.WaitForPendingWithin(1, absl::Seconds(30)));
  clock_.Advance(absl::Seconds(30));
  ASSERT_TRUE(started_.WaitFor(n + 1));
  // Index n is the first build started after the n original ones.
  auto again = started_.All()[n];
  // Compares the builder and the revisions alone; the rest of the new build's state is its own.
  EXPECT_EQ(static_cast<const buildzu::BuilderRev&>(*again), static_cast<const buildzu::BuilderRev&>(*builds[0]));
  EXPECT_EQ(ts->state().builds[0], again);
  // The abandoned attempt is not counted as finished, so the number of open builds is unchanged.
  EXPECT_EQ(ts->state().remain, static_cast<int>(n));
  Finish(again, true);
  // Starts at 1 because slot 0 now belongs to the restarted build, which was ended just above.
  for (size_t i = 1; i < n; ++i) Finish(builds[i], true);
  ASSERT_TRUE(WaitReviews(2));
  EXPECT_EQ(Reviews()[1].review.Message, "TryBots are happy.\n");
  EXPECT_EQ(ts->state().remain, 0);
}

// A set of "net" at kCommitA whose first build failed, once its notices are
// posted; *n is its number of builds.
std::shared_ptr<trySet> TryBotsTest::SetWithOneFailure(TryBots& tb, size_t* n) {
  List({Item("net", kCommitA)});
  // EXPECT is used because ASSERT needs a function that returns nothing. Timeouts below give
  // nullptr instead, which the callers assert against.
  EXPECT_TRUE(tb.findTryWork().ok());
  *n = dashboard::TryBuildersForProject("net", "master", "master").size();
  if (!started_.WaitFor(*n)) return nullptr;
  auto ts = tb.trySetOfCommitPrefix(kCommitA);
  if (ts == nullptr || !WaitReviews(1)) return nullptr;  // the start notice
  Finish(ts->state().builds[0], false);
  // Its watcher counts it before it posts the first-failure notice (or,
  // with one builder, the final report).
  if (!WaitReviews(2)) return nullptr;
  return ts;
}

TEST_F(TryBotsTest, TryStatusPages) {
  auto tb = Make();
  size_t n = 0;
  auto ts = SetWithOneFailure(*tb, &n);
  ASSERT_NE(ts, nullptr);
  // One build has ended and the others stay open, so the pages have both a failed and a running
  // build to show.
  ASSERT_EQ(ts->state().remain, static_cast<int>(n) - 1);

  rt::testutil::LoopbackServer json(tb->handler(true));
  rt::testutil::LoopbackServer html(tb->handler(false));
  rt::http::Client c;
  auto get = [&](const std::string& url, const std::string& method = "GET") {
    auto r = c.Do(rt::http::NewRequest(rt::Background(), method, url));
    EXPECT_TRUE(r.ok()) << r.status();
    // A failed request gives nullptr after the expectation above has reported it.
    return r.ok() ? std::move(*r) : nullptr;
  };
  const std::string notFound =
      "TryBot result not found (already done, invalid, or not yet discovered from Gerrit). Check Gerrit for results.";
  // A missing commit, an empty one and an unknown one get the same answer. The empty prefix in
  // particular must not match every set.
  for (const char* q : {"", "?commit=", "?commit=ffff"}) {
    auto r = get(json.base() + "/try.json" + q);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status_code, 404) << q;
    EXPECT_EQ(r->header.Get("Content-Type"), "application/json");
    EXPECT_EQ(r->ReadBody().value_or(""), absl::StrCat("{\"success\":false,\"error\":\"", notFound, "\"}\n"));
    auto h = get(html.base() + "/try" + q);
    EXPECT_EQ(h->status_code, 404);
    EXPECT_EQ(h->ReadBody().value_or(""), notFound + "\n");
  }
  // The commit exists, yet OPTIONS gets only the headers that let pages of other origins read the
  // answer.
  auto opt = get(json.base() + "/try.json?commit=aaaa", "OPTIONS");
  EXPECT_EQ(opt->status_code, 200);
  EXPECT_EQ(opt->header.Get("Access-Control-Allow-Origin"), "*");
  // The fallback text x keeps a body that could not be read from passing as an empty one.
  EXPECT_EQ(opt->ReadBody().value_or("x"), "");

  auto r = get(json.base() + "/try.json?commit=aaaa");
  EXPECT_EQ(r->status_code, 200);
  const std::string body = r->ReadBody().value_or("");
  auto doc = rt::json::Parse(body);
  ASSERT_TRUE(doc.ok()) << body;
  EXPECT_TRUE(doc->find("success")->get<bool>());
  const auto* p = doc->find("payload");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->find("changeId")->str(), kChange);
  EXPECT_EQ(p->find("commit")->str(), kCommitA);
  const auto& bl = p->find("builds")->elems();
  ASSERT_EQ(bl.size(), n) << body;
  // Entries follow the set's slots, so the failed build is the first.
  EXPECT_TRUE(bl[0].find("done")->get<bool>());
  EXPECT_FALSE(bl[0].find("succeeded")->get<bool>());
  // With a single builder there is no second entry and nothing left running.
  if (n > 1) {
    EXPECT_FALSE(bl[1].find("done")->get<bool>());
  }

  auto h = get(html.base() + "/try?commit=aaaa");
  EXPECT_EQ(h->status_code, 200);
  EXPECT_EQ(h->header.Get("Content-Type"), "text/html; charset=utf-8");
  std::string page = h->ReadBody().value_or("");
  EXPECT_TRUE(absl::StrContains(page, "<title>trybot status</title>"));
  EXPECT_TRUE(absl::StrContains(page, "Builds remaining: " + std::to_string(n - 1)));
  EXPECT_TRUE(absl::StrContains(page, "<b>FAIL</b>"));
  if (n > 1) {
    EXPECT_TRUE(absl::StrContains(page, "<i>running</i>"));
  }
}


// The "/try" page as headless Chromium renders it: the set's change and
// commit, a row per build with the failed one marked, and each build's full
// status in the detail table. Skipped when Chromium is not installed.
TEST_F(TryBotsTest, TryStatusPageInChromium) {
  if (!rt::LookPath("chromium").ok()) GTEST_SKIP() << "chromium is not installed";
  auto tb = Make();
  size_t n = 0;
  auto ts = SetWithOneFailure(*tb, &n);
  ASSERT_NE(ts, nullptr);

  rt::testutil::LoopbackServer html(tb->handler(false));
  rt::testutil::TempDir dir("try-browser-");
  std::string dom;
  // The browser prints the document as it has parsed it, so the checks below see its view of the
  // markup and not the bytes sent. Its profile goes into the temporary directory.
  ASSERT_TRUE(rt::testutil::Chromium(dir.path() + "/profile", {"--dump-dom", html.base() + "/try?commit=aaaa"}, &dom).ok());
  EXPECT_TRUE(absl::StrContains(dom, "<h1>Trybot Status</h1>")) << dom.substr(0, 2000);
  EXPECT_TRUE(absl::StrContains(dom, ">" + kChange + "</a>")) << dom.substr(0, 2000);
  EXPECT_TRUE(absl::StrContains(dom, "Builds remaining: " + std::to_string(n - 1))) << dom.substr(0, 2000);
  EXPECT_TRUE(absl::StrContains(dom, "<b>FAIL</b>")) << dom.substr(0, 2000);
  EXPECT_TRUE(absl::StrContains(dom, "<h2>Full Detail</h2>"));
  // The detail cell holds the build's status line, its links parsed as links.
  const std::string name = ts->state().builds[0]->Name;
  EXPECT_TRUE(absl::StrContains(dom, ">" + name + "</a> rev <a href=")) << dom.substr(0, 4000);
  // Escaped markup would show up in the parsed page as this text instead of as a link.
  EXPECT_FALSE(absl::StrContains(dom, "&lt;a href")) << "status markup is markup, not text";
}

// A log that cannot be stored still lets the set post its notices and its
// vote, pointing at the build's own log page.
TEST_F(TryBotsTest, UnstoredLogStillGetsItsVote) {
  rt::testutil::TempDir dir("trybot-store-");
  auto store = platform::objstore::OpenLocal(dir.path());
  ASSERT_TRUE(store.ok());
  pool::SharedState shared;
  // A copy, so that emptying the bucket name does not alter the shared development environment.
  buildenv::Environment env = *buildenv::Development();
  env.LogBucket = "";  // no such bucket: every write fails
  shared.buildEnv = &env;
  shared.storageClient = *store;
  runner_.shared = &shared;
  // In dev mode logs go to stderr and the store is not used. This replaces the mode from SetUp
  // before any build is made.
  runner_.mode = "prod";
  rt::testutil::LogCapture log;
  auto tb = Make();
  List({Item("net", kCommitA)});
  ASSERT_TRUE(tb->findTryWork().ok());
  auto ts = tb->trySetOfCommitPrefix(kCommitA);
  ASSERT_NE(ts, nullptr);
  auto builds = ts->state().builds;
  // The start notice comes first, so the failures below add reviews 1 and 2.
  ASSERT_TRUE(WaitReviews(1));
  for (const auto& b : builds) Finish(b, false);
  // The failed write must not hold back the final report, which waits until every finished build
  // has been dealt with.
  ASSERT_TRUE(WaitReviews(3));
  EXPECT_TRUE(log.Has("Failed to write to QCS: "));
  auto r = Reviews();
  EXPECT_EQ(r[2].review.Labels, (std::map<std::string, int64_t>{{"TryBot-Result", -1}}));
  // The log has no stored address, so the failure line points to the coordinator's own page for
  // it.
  EXPECT_TRUE(absl::StrContains(r[2].review.Message, "/temporarylogs?name=")) << r[2].review.Message;
  // Ends the remaining tasks while the store, the environment and the shared state of this test
  // still exist.
  tb->Stop();
}

}  // namespace
}  // namespace coordinator
