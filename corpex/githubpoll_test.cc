#include "corpex/githubpoll.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/testing_github.h"
#include "gtest/gtest.h"
#include "platform/github/standin.h"
#include "runtime/http/client.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/task.h"
#include "runtime/testing_log.h"
#include "runtime/testing_poll.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace corpex {
namespace {

const absl::Time kStart = absl::FromUnixSeconds(1767225600) + absl::Hours(24 * 30);

// The mutations a leader logged, in order.
class Recorder : public MutationLogger {
 public:
  absl::Status Log(const corpexpb::Mutation& m) override {
    absl::MutexLock l(&mu_);
    muts_.push_back(m);
    return absl::OkStatus();
  }
  std::vector<corpexpb::Mutation> All() {
    absl::MutexLock l(&mu_);
    return muts_;
  }
  size_t size() {
    absl::MutexLock l(&mu_);
    return muts_.size();
  }

 private:
  absl::Mutex mu_;
  std::vector<corpexpb::Mutation> muts_ ABSL_GUARDED_BY(mu_);
};

// What the front answers for a path instead of the stand-in.
struct Fault {
  int status = 500;
  std::string body = R"({"message":"Server Error"})";
  std::map<std::string, std::string> header;
};

// A GitHub stand-in behind a front that forwards every request, except
// those whose path has a fault set; the poller's base URL is the front.
class PollerTest : public ::testing::Test {
 protected:
  void Start(int issues, const std::set<int64_t>& deleted = {}, int limit = 5000) {
    platform::github::StandIn::Options o;
    testutil::GitHubUsers(o.fixture, limit);
    o.fixture.repos.push_back(testutil::GitHubRepoFixture("zu", "zu", issues, 0, deleted));
    o.clock = &clock_;
    auto gh = platform::github::StandIn::Start(std::move(o));
    ASSERT_TRUE(gh.ok()) << gh.status();
    gh_ = std::move(*gh);
    front_ = std::make_unique<rt::testutil::LoopbackServer>(
        [this](rt::http::ResponseWriter& w, rt::http::Request& r) { Forward(w, r); });
    base_ = std::make_unique<settings::ScopedOverride>("corpex.github_api_url", front_->base());
    c_.EnableLeaderMode(&log_, dir_.path());
    c_.SetClock(clock_);
    c_.TrackGitHub("zu", "zu", "t-bot");
    repo_ = c_.watchedGithubRepos()[0].repo;
    poller_ = std::make_unique<githubRepoPoller>(&c_, repo_, "t-bot");
  }

  void Forward(rt::http::ResponseWriter& w, rt::http::Request& r) {
    {
      absl::MutexLock l(&mu_);
      if (auto it = faults_.find(r.url.path); it != faults_.end()) {
        for (const auto& [k, v] : it->second.header) w.header().Set(k, v);
        w.WriteHeader(it->second.status);
        (void)w.Write(it->second.body);
        return;
      }
    }
    std::string body = r.body ? rt::ReadAll(*r.body).value_or("") : "";
    rt::http::Request out = rt::http::NewRequest(rt::Background(), r.method, gh_->URL() + r.url.RequestURI(), body);
    for (const char* k : {"Authorization", "If-None-Match", "If-Modified-Since", "Content-Type"}) {
      if (r.header.Has(k)) out.header.Set(k, r.header.Get(k));
    }
    auto res = rt::http::DefaultClient().Do(out);
    if (!res.ok()) return rt::http::Error(w, std::string(res.status().message()), 502);
    std::string text = (*res)->ReadBody().value_or("");
    for (const auto& [k, vs] : (*res)->header.map()) {
      if (k == "Content-Length" || k == "Transfer-Encoding" || k == "Connection") continue;
      for (const std::string& v : vs) w.header().Add(k, v);
    }
    w.WriteHeader((*res)->status_code);
    (void)w.Write(text);
  }
  void SetFault(const std::string& path, Fault f) {
    absl::MutexLock l(&mu_);
    faults_[path] = std::move(f);
  }
  void ClearFaults() {
    absl::MutexLock l(&mu_);
    faults_.clear();
  }

  // A write on the stand-in as the bot.
  void Write(const std::string& method, const std::string& path, const std::string& body) {
    rt::http::Request req = rt::http::NewRequest(rt::Background(), method, gh_->URL() + path, body);
    req.header.Set("Authorization", "token t-bot");
    auto res = rt::http::DefaultClient().Do(req);
    ASSERT_TRUE(res.ok()) << res.status();
    ASSERT_LT((*res)->status_code, 300) << (*res)->ReadBody().value_or("");
    (void)(*res)->ReadBody();
  }

  std::vector<std::string> Diffs(const std::set<int64_t>& deleted) {
    platform::github::Client direct({.base_url = gh_->URL(), .token = "t-bot"});
    auto all = testutil::ListAllIssues(rt::Background(), direct, "zu", "zu");
    EXPECT_TRUE(all.ok()) << all.status();
    c_.RLock();
    std::vector<std::string> d = testutil::GitHubDiffs(*repo_, all.value_or(std::vector<platform::github::IssueRecord>{}), deleted);
    c_.RUnlock();
    return d;
  }

  // Runs f in a task; its result on done.
  void InTask(std::function<absl::Status()> f) {
    ASSERT_TRUE(tasks_.Spawn([this, f] {
                    absl::Status s = f();
                    absl::MutexLock l(&mu_);
                    result_ = s;
                  })
                    .ok());
  }
  std::optional<absl::Status> Result() {
    tasks_.Wait();
    absl::MutexLock l(&mu_);
    return result_;
  }

  rt::FakeClock clock_{kStart};
  rt::testutil::LogCapture logs_;
  rt::testutil::TempDir dir_;
  Recorder log_;
  std::unique_ptr<platform::github::StandIn> gh_;
  std::unique_ptr<rt::testutil::LoopbackServer> front_;
  std::unique_ptr<settings::ScopedOverride> base_;
  Corpus c_;
  GitHubRepo* repo_ = nullptr;
  std::unique_ptr<githubRepoPoller> poller_;
  absl::Mutex mu_;
  std::map<std::string, Fault> faults_ ABSL_GUARDED_BY(mu_);
  std::optional<absl::Status> result_ ABSL_GUARDED_BY(mu_);
  rt::TaskGroup tasks_;
};

TEST(GitHubPollHelpers, CacheableURLs) {
  settings::ScopedOverride base("corpex.github_api_url", "https://api.github.example");
  const std::string b = "https://api.github.example/repos/zu/zu_x";
  struct {
    std::string url;
    bool want;
  } cases[] = {
      {b + "/issues?direction=desc&page=1&per_page=100&sort=updated&state=all", true},
      {b + "/issues?direction=desc&page=2&per_page=100&sort=updated&state=all", false},
      {b + "/issues?direction=desc&page=1&sort=created", false},
      {b + "/issues?direction=asc&page=1&sort=updated", false},
      {b + "/labels?page=1", true},
      {b + "/milestones?page=1&state=all", true},
      {b + "/milestones?page=1&page=2", true},  // the first value counts
      {b + "/labels?page=2", false},
      {b + "/labels", false},
      {b + "/issues/3?page=1", false},
      {"https://api.github.example/repos/zu-x/zu/labels?page=1", false},
      {"https://api.github.example/repos/zu/zu.x/labels?page=1", false},
      {"http://api.github.example/repos/zu/zu/labels?page=1", false},
      {"https://other.example/repos/zu/zu/labels?page=1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cacheableURL(c.url), c.want) << c.url;
  githubCache store;
  store.Set(b + "/labels?page=2", "x");
  store.Set(b + "/labels?page=1", "y");
  EXPECT_EQ(store.size(), 1u);
}

TEST(GitHubPollHelpers, ResponseRecordOfLinkAndRate) {
  struct {
    std::vector<std::string> link;
    int next, prev, first, last;
  } cases[] = {
      {{"<https://h/r?page=3>; rel=\"next\", <https://h/r?page=7>; rel=\"last\""}, 3, 0, 0, 7},
      {{"https://h/r?page=3; rel=\"next\", <https://h/r?page=1>; rel=\"first\""}, 0, 0, 1, 0},
      {{"<https://h/r?page=x>; rel=\"next\"", "<https://h/r?page=2>; rel=\"prev\""}, 0, 2, 0, 0},
      {{"garbage", "<>; rel=\"next\"", "<https://h/r>; rel=\"next\""}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    rt::http::Response res;
    res.status_code = 200;
    for (const std::string& l : c.link) res.header.Add("Link", l);
    platform::github::Response r = makeGithubResponse(res);
    EXPECT_EQ(std::vector<int>({r.next, r.prev, r.first, r.last}), std::vector<int>({c.next, c.prev, c.first, c.last}))
        << c.link[0];
  }
  rt::http::Response res;
  res.header.Set("X-RateLimit-Limit", "5000");
  res.header.Set("X-RateLimit-Remaining", "many");
  res.header.Set("X-RateLimit-Reset", "0");
  platform::github::Rate rate = parseRate(res);
  EXPECT_EQ(rate.Limit, 5000);
  EXPECT_EQ(rate.Remaining, 0);
  EXPECT_FALSE(rate.Reset.has_value());
}

// The mirror of a repository, then polls that find nothing: the first page
// comes from the store (fresh: no request; stale: a 304, not charged), and a
// changed issue's milestone and label sync finds unchanged pages there.
TEST_F(PollerTest, FirstMirrorThenQuietPollsFromTheStore) {
  const std::set<int64_t> deleted = {5, 77};
  Start(250, deleted);
  ASSERT_TRUE(poller_->sync(rt::Background(), false).ok());
  EXPECT_EQ(Diffs(deleted), std::vector<std::string>());
  // 248 issues, 2 not-exist marks, one milestone and one label mutation;
  // then the timeline: one comment and one event mutation for each of the
  // 248 issues, one review mutation for each of the 41 pull requests.
  std::vector<corpexpb::Mutation> muts = log_.All();
  ASSERT_EQ(muts.size(), 252u + 248 + 248 + 41);
  int notExist = 0;
  for (const auto& m : muts) notExist += m.has_github_issue() && m.github_issue().not_exist();
  EXPECT_EQ(notExist, 2);
  c_.RLock();
  std::vector<std::string> names;
  (void)repo_->ForeachLabel([&](const GitHubLabel& l) {
    names.push_back(l.Name);
    return absl::OkStatus();
  });
  int milestones = 0;
  (void)repo_->ForeachMilestone([&](const GitHubMilestone&) {
    milestones++;
    return absl::OkStatus();
  });
  c_.RUnlock();
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(milestones, 2);

  // Fresh in the store: no request at all.
  int before = gh_->Requests(), remaining = gh_->Remaining("t-bot");
  ASSERT_TRUE(poller_->sync(rt::Background(), false).ok());
  EXPECT_EQ(gh_->Requests(), before);
  EXPECT_TRUE(logs_.Has("sync github zu/zu: no changed issues; cached=true"));
  // Stale: one conditional request, answered 304 and not charged.
  clock_.Advance(absl::Minutes(2));
  ASSERT_TRUE(poller_->sync(rt::Background(), false).ok());
  EXPECT_EQ(gh_->Requests(), before + 1);
  EXPECT_EQ(gh_->Remaining("t-bot"), remaining);
  EXPECT_EQ(log_.size(), 789u);

  // A label added: the changed page is fetched, and the milestone and label
  // pages (stale by now) are revalidated and found unchanged.
  clock_.Advance(absl::Minutes(2));
  Write("POST", "/repos/zu/zu/issues/3/labels", R"(["NeedsFix"])");
  ASSERT_TRUE(poller_->sync(rt::Background(), false).ok());
  EXPECT_EQ(log_.size(), 789u + 3);  // the issue, its comments and events
  EXPECT_TRUE(logs_.Has("no new items of type platform::github::LabelRecord"));
  EXPECT_TRUE(logs_.Has("no new items of type platform::github::MilestoneRecord"));
  EXPECT_EQ(Diffs(deleted), std::vector<std::string>());
}

// After a page without changes the listing pages on only while 100 or more
// numbers are missing; the rest are fetched one by one.
TEST_F(PollerTest, MissingNumbersDecideWhetherTheListingPagesOn) {
  Start(200);
  ASSERT_TRUE(poller_->sync(rt::Background(), false).ok());
  auto addIssue = [&](int32_t n) {
    corpexpb::Mutation m;
    corpexpb::GithubIssueMutation* im = m.mutable_github_issue();
    im->set_owner("zu");
    im->set_repo("zu");
    im->set_number(n);
    im->set_id(900000 + n);
    im->mutable_created()->set_seconds(1767225600);
    c_.addMutation(m);
  };
  struct {
    int32_t highest;
    bool secondPage;
  } cases[] = {{300, false}, {401, true}};  // 99, then 100 numbers missing
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.highest);
    addIssue(tc.highest);
    int fetchedBefore = logs_.Count("sync github zu/zu: getting issue ");
    int pagesBefore = logs_.Count("sync github zu/zu: After page 2:");
    ASSERT_TRUE(poller_->sync(rt::Background(), false).ok());
    EXPECT_EQ(logs_.Count("sync github zu/zu: After page 2:") - pagesBefore, tc.secondPage ? 1 : 0);
    EXPECT_EQ(logs_.Count("sync github zu/zu: getting issue ") - fetchedBefore, tc.secondPage ? 100 : 99);
    EXPECT_TRUE(repo_->missingIssues().empty());
  }
  c_.RLock();
  EXPECT_TRUE(repo_->Issue(299)->NotExist);
  EXPECT_TRUE(repo_->Issue(400)->NotExist);
  c_.RUnlock();
}

// The loop: a wake-up whose polls bring nothing re-polls through the direct
// client after 1, 2, 4 s; a poll that sees a change returns it to the
// 15-minute period.
TEST_F(PollerTest, WakeUpRepollsDirectWithDoublingDelays) {
  Start(12);
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  InTask([&, ctx = ctx] { return repo_->sync(ctx, "t-bot", true); });
  ASSERT_TRUE(logs_.WaitFor("sync github zu/zu: sync = <nil>; sleeping"));
  ASSERT_TRUE(clock_.WaitForPending(1));
  // The wake-up is taken only while the loop waits on its channel, which it
  // does beside the armed timer: a bounded real-time retry covers the
  // moment between the two.
  rt::testutil::PollUntil([&] {
    c_.NotifyActivity("github:zu/zu");
    return logs_.Has("Pubsub woke up sync for topic \"github:zu/zu\"");
  }, absl::Seconds(5), absl::Milliseconds(10));
  ASSERT_TRUE(logs_.Has("Pubsub woke up sync for topic \"github:zu/zu\""));
  ASSERT_TRUE(logs_.WaitFor("expect changes; re-polling in 1s"));
  EXPECT_TRUE(logs_.Has("no changed issues; cached=false"));
  for (int d : {1, 2}) {
    ASSERT_TRUE(clock_.WaitForPending(1));
    int before = gh_->Requests();
    clock_.Advance(absl::Seconds(d));
    ASSERT_TRUE(logs_.WaitFor(absl::StrCat("expect changes; re-polling in ", 2 * d, "s")));
    EXPECT_GT(gh_->Requests(), before) << "each poll asks GitHub, not the store";
  }
  // A poll that sees a change returns the loop to the normal period.
  ASSERT_TRUE(clock_.WaitForPending(1));
  Write("PATCH", "/repos/zu/zu/issues/4", R"({"title":"a better title"})");
  clock_.Advance(absl::Seconds(4));
  ASSERT_TRUE(logs_.WaitFor("changed issue 4: a better title"));
  ASSERT_TRUE(clock_.WaitForPending(1));
  EXPECT_EQ(logs_.Count("sync = <nil>; sleeping"), 5);
  EXPECT_FALSE(logs_.Has("re-polling in 8s"));
  EXPECT_EQ(clock_.Pending(), 1u);
  cancel();
  std::optional<absl::Status> r = Result();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(rt::IsCanceled(*r)) << *r;
  c_.RLock();
  EXPECT_EQ(repo_->Issue(4)->Title, "a better title");
  c_.RUnlock();
}

// An exhausted limit: the poller waits for the reset and goes on.
TEST_F(PollerTest, ExhaustedLimitWaitsForTheReset) {
  Start(30);
  const absl::Time reset = kStart + absl::Minutes(10);
  gh_->SetRemaining("t-bot", 0, reset);
  InTask([&] { return poller_->sync(rt::Background(), false); });
  ASSERT_TRUE(logs_.WaitFor("GitHub rate limit error: "));
  ASSERT_TRUE(clock_.WaitForPending(1));
  EXPECT_EQ(log_.size(), 0u);
  clock_.AdvanceTo(reset + absl::Seconds(1));
  std::optional<absl::Status> r = Result();
  ASSERT_TRUE(r.has_value() && r->ok()) << r.value_or(absl::OkStatus());
  EXPECT_EQ(Diffs({}), std::vector<std::string>());
}

// What GitHub may send: none of it stops the poller for good.
TEST_F(PollerTest, BadAnswers) {
  Start(20, {5, 9});
  // A missing number that always fails otherwise than 404/410: the others
  // are still fetched, and the poll reports it at its end.
  SetFault("/repos/zu/zu/issues/9", Fault{});
  absl::Status s = poller_->sync(rt::Background(), false);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(absl::StrContains(s.message(), "getting missing issues [9]")) << s;
  c_.RLock();
  ASSERT_NE(repo_->Issue(5), nullptr);
  EXPECT_TRUE(repo_->Issue(5)->NotExist);
  EXPECT_EQ(repo_->Issue(9), nullptr);
  EXPECT_EQ(repo_->Issue(20)->Title, "issue 20 of zu");
  c_.RUnlock();
  ClearFaults();
  ASSERT_TRUE(poller_->sync(rt::Background(), true).ok());
  EXPECT_EQ(Diffs({5, 9}), std::vector<std::string>());

  // Listings that fail: an error of the poll, nothing applied.
  clock_.Advance(absl::Minutes(5));
  Write("PATCH", "/repos/zu/zu/issues/3", R"({"title":"changed"})");
  size_t before = log_.size();
  for (Fault f : {Fault{}, Fault{200, "<html>busy</html>", {}}, Fault{200, R"({"message":"not a list"})", {}},
                  Fault{403, R"({"message":"You have exceeded a secondary rate limit",)"
                             R"("documentation_url":"https://docs.github.example/v3/#abuse-rate-limits"})",
                        {}}}) {
    SetFault("/repos/zu/zu/issues", f);
    EXPECT_FALSE(poller_->sync(rt::Background(), true).ok()) << f.body;
    EXPECT_EQ(log_.size(), before);
  }
  // A label listing that fails ends the issue sync before that issue's
  // mutation; an unparsable "Link" on it only ends the paging.
  ClearFaults();
  SetFault("/repos/zu/zu/labels", Fault{});
  EXPECT_FALSE(poller_->sync(rt::Background(), true).ok());
  EXPECT_EQ(log_.size(), before);
  SetFault("/repos/zu/zu/labels", Fault{200, R"([{"id":101,"name":"bug"}])", {{"Link", "<::>; rel=\"next\", junk"}}});
  ASSERT_TRUE(poller_->sync(rt::Background(), true).ok());
  EXPECT_EQ(log_.size(), before + 3);  // the issue, its comments and events

  // The abuse answer with "Retry-After": waited for, then the same page.
  ClearFaults();
  clock_.Advance(absl::Minutes(5));
  Write("PATCH", "/repos/zu/zu/issues/3", R"({"title":"changed again"})");
  gh_->SetAbuse(true, absl::Seconds(30));
  InTask([&] { return poller_->sync(rt::Background(), true); });
  ASSERT_TRUE(logs_.WaitFor("GitHub rate abuse error: "));
  ASSERT_TRUE(logs_.WaitFor(", waiting for 30s"));
  ASSERT_TRUE(clock_.WaitForPending(1));
  gh_->SetAbuse(false);
  clock_.Advance(absl::Seconds(30));
  std::optional<absl::Status> r = Result();
  ASSERT_TRUE(r.has_value() && r->ok()) << r.value_or(absl::OkStatus());
  EXPECT_EQ(Diffs({5, 9}), std::vector<std::string>());

  // Records the model cannot hold are logged and skipped; the rest of the
  // page is applied (the leader would stop on any of them).
  SetFault("/repos/zu/zu/issues",
           Fault{200,
                 R"([{"id":1,"title":"no number","created_at":"2026-01-02T00:00:00Z"},)"
                 R"({"id":2,"number":30,"title":"no creation time"},)"
                 R"({"id":3,"number":31,"created_at":"2026-01-02T00:00:00Z","labels":[{"id":0,"name":"x"}]},)"
                 R"({"id":4,"number":32,"created_at":"2026-01-02T00:00:00Z","milestone":{"id":0,"number":4}},)"
                 R"({"id":5,"number":33,"title":"fine","created_at":"2026-01-02T00:00:00Z"}])",
                 {}});
  ASSERT_TRUE(poller_->sync(rt::Background(), true).ok());
  EXPECT_TRUE(logs_.Has("skipping an issue (id 1) without a valid number"));
  EXPECT_TRUE(logs_.Has("skipping issue 30: GitHub's issue 30 has no creation time"));
  EXPECT_TRUE(logs_.Has("skipping issue 31: zero label ID on issue 31"));
  EXPECT_TRUE(logs_.Has("skipping issue 32: zero milestone ID on issue 32"));
  c_.RLock();
  EXPECT_EQ(repo_->Issue(33)->Title, "fine");
  EXPECT_TRUE(repo_->Issue(30)->NotExist);  // then fetched by number: the stand-in has no 30
  c_.RUnlock();
}

TEST(GitHubPollHelpers, CanRetry) {
  rt::FakeClock clock(kStart);
  auto err = [](int status, const std::string& body, std::map<std::string, std::string> h) {
    // The client's error kinds, made by the client from a real answer.
    rt::testutil::LoopbackServer srv([&](rt::http::ResponseWriter& w, rt::http::Request&) {
      for (const auto& [k, v] : h) w.header().Set(k, v);
      w.WriteHeader(status);
      (void)w.Write(body);
    });
    platform::github::Client c({.base_url = srv.base()});
    return c.GetIssue(rt::Background(), "zu", "zu", 1).status();
  };
  const std::string abuse =
      R"({"message":"slow down","documentation_url":"https://docs.github.example/v3/#abuse-rate-limits"})";
  absl::Status pastReset = err(403, R"({"message":"API rate limit exceeded for bot."})",
                               {{"X-RateLimit-Remaining", "0"},
                                {"X-RateLimit-Reset", std::to_string(absl::ToUnixSeconds(kStart) - 10)}});
  absl::Status noReset = err(403, R"({"message":"API rate limit exceeded for bot."})", {{"X-RateLimit-Remaining", "0"}});
  absl::Status abuseNoDelay = err(403, abuse, {});
  absl::Status abuseDelay = err(403, abuse, {{"Retry-After", "60"}});
  absl::Status other = err(500, "oops", {});
  // Without a wait.
  EXPECT_TRUE(canRetry(rt::Background(), pastReset, clock));
  EXPECT_TRUE(canRetry(rt::Background(), noReset, clock));
  EXPECT_FALSE(canRetry(rt::Background(), abuseNoDelay, clock));
  EXPECT_FALSE(canRetry(rt::Background(), other, clock));
  EXPECT_FALSE(canRetry(rt::Background(), absl::OkStatus(), clock));
  // A cancellation during the wait is not retried; a deadline that passes
  // counts as an ended wait.
  {
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    rt::TaskGroup g;
    bool got = true;
    ASSERT_TRUE(g.Spawn([&, ctx = ctx] { got = canRetry(ctx, abuseDelay, clock); }).ok());
    ASSERT_TRUE(clock.WaitForPending(1));
    cancel();
    g.Wait();
    EXPECT_FALSE(got);
  }
  {
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(5), clock);
    rt::TaskGroup g;
    bool got = false;
    ASSERT_TRUE(g.Spawn([&, ctx = ctx] { got = canRetry(ctx, abuseDelay, clock); }).ok());
    ASSERT_TRUE(clock.WaitForPending(2));
    clock.Advance(absl::Seconds(5));
    g.Wait();
    EXPECT_TRUE(got);
    cancel();
  }
}

}  // namespace
}  // namespace corpex
