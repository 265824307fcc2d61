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
#include "google/protobuf/text_format.h"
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
  void Start(int issues, const std::set<int64_t>& deleted = {}, int limit = 5000,
             const std::function<void(platform::github::Repo&)>& timeline = nullptr) {
    platform::github::StandIn::Options o;
    testutil::GitHubUsers(o.fixture, limit);
    o.fixture.repos.push_back(testutil::GitHubRepoFixture("zu", "zu", issues, 0, deleted));
    if (timeline) timeline(o.fixture.repos.back());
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
      uris_.push_back(r.url.RequestURI());
      if (absl::StrContains(r.url.path, "/events") || absl::StrContains(r.url.path, "/reviews")) {
        raw_headers_ = absl::StrCat("Authorization=", r.header.Get("Authorization"), " User-Agent=", r.header.Get("User-Agent"));
      }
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
  // The request URIs the front saw that start with prefix, and forgets
  // them all.
  std::vector<std::string> TakeURIs(const std::string& prefix) {
    absl::MutexLock l(&mu_);
    std::vector<std::string> out;
    for (const std::string& u : uris_) {
      if (absl::StartsWith(u, prefix)) out.push_back(u);
    }
    uris_.clear();
    return out;
  }
  // The issue mutations of number logged since mark (an index into the log).
  std::vector<corpexpb::GithubIssueMutation> IssueMutations(int32_t number, size_t mark = 0) {
    std::vector<corpexpb::GithubIssueMutation> out;
    std::vector<corpexpb::Mutation> all = log_.All();
    for (size_t k = mark; k < all.size(); k++) {
      if (all[k].has_github_issue() && all[k].github_issue().number() == number) out.push_back(all[k].github_issue());
    }
    return out;
  }
  // Applies a change to the model as the log would.
  void Apply(const std::string& textProto) {
    corpexpb::Mutation m;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(textProto, &m)) << textProto;
    c_.addMutation(m);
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
  std::vector<std::string> uris_ ABSL_GUARDED_BY(mu_);  // every request the front saw
  std::string raw_headers_ ABSL_GUARDED_BY(mu_);        // of the last event or review request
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

// The timeline of issues: what the fixture gives issue n.
const absl::Time kT0 = absl::FromUnixSeconds(1767225600);  // the fixture's 2026-01-01

platform::github::Comment FixtureComment(int64_t id, absl::Time updated) {
  return {id, "alice", absl::StrCat("comment ", id), kT0, updated};
}

platform::github::Event FixtureEvent(int64_t id) {
  platform::github::Event e;
  e.id = id;
  e.event = "labeled";
  e.actor = "bob";
  e.label = "bug";
  e.created = kT0 + absl::Seconds(id % 1000);
  return e;
}

bool HasQuery(const std::string& uri, const std::string& kv) {
  return absl::StrContains(uri, "?" + kv + "&") || absl::StrContains(uri, "&" + kv + "&") ||
         absl::EndsWith(uri, "?" + kv) || absl::EndsWith(uri, "&" + kv);
}

// An issue is stale while its watermark is not after its update time; a
// removed one never is, and only pull requests are selected for reviews.
TEST_F(PollerTest, StaleSelection) {
  Start(0);
  const std::string at = "seconds: 1767300000";
  Apply(absl::StrCat("github_issue { owner: 'zu' repo: 'zu' number: 1 created { ", at, " } updated { ", at,
                     " } comment_status { server_date { ", at, " } } event_status { server_date { seconds: 1767300001 } } }"));
  Apply(absl::StrCat("github_issue { owner: 'zu' repo: 'zu' number: 2 created { ", at, " } updated { ", at,
                     " } pull_request: true review_status { server_date { seconds: 1767300001 } } }"));
  Apply(absl::StrCat("github_issue { owner: 'zu' repo: 'zu' number: 3 created { ", at, " } updated { ", at,
                     " } pull_request: true }"));
  Apply("github_issue { owner: 'zu' repo: 'zu' number: 4 not_exist: true }");
  Apply(absl::StrCat("github_issue { owner: 'zu' repo: 'zu' number: 5 created { ", at, " } updated { ", at, " } }"));
  EXPECT_EQ(poller_->issueNumbersWithStaleCommentSync(), (std::vector<int32_t>{1, 2, 3, 5}));  // 1: equal times
  EXPECT_EQ(poller_->issueNumbersWithStaleEventSync(), (std::vector<int32_t>{2, 3, 5}));      // 1: a second after
  EXPECT_EQ(poller_->issueNumbersWithStaleReviewsSync(), (std::vector<int32_t>{3}));
}

// Comments come by "since": each later request asks from the update time
// of the last comment before, each answer gives one mutation, and only
// the last one carries comment_status. A page of comments that all share
// the update time asked for is passed by its page number.
TEST_F(PollerTest, CommentsPageBySince) {
  const absl::Time same = kT0 + absl::Hours(3);
  Start(3, {}, 5000, [&](platform::github::Repo& r) {
    for (int k = 0; k < 250; k++) r.issues[0].comments.push_back(FixtureComment(1000 + k, kT0 + absl::Seconds(k)));
    for (int k = 0; k < 150; k++) r.issues[2].comments.push_back(FixtureComment(3000 + k, same));
  });
  ASSERT_TRUE(poller_->syncIssues(rt::Background(), false).ok());
  TakeURIs("");
  const size_t mark = log_.size();
  ASSERT_TRUE(poller_->syncComments(rt::Background()).ok());
  std::vector<std::string> u1 = TakeURIs("/repos/zu/zu/issues/1/comments");
  ASSERT_EQ(u1.size(), 3u) << absl::StrJoin(u1, "\n");
  for (const std::string& u : u1) {
    EXPECT_TRUE(HasQuery(u, "sort=updated") && HasQuery(u, "direction=asc") && HasQuery(u, "per_page=100")) << u;
    EXPECT_FALSE(absl::StrContains(u, "?page=") || absl::StrContains(u, "&page=")) << u;
  }
  EXPECT_FALSE(absl::StrContains(u1[0], "since="));
  EXPECT_TRUE(HasQuery(u1[1], "since=2026-01-01T00%3A01%3A39Z")) << u1[1];  // the 100th comment's time
  EXPECT_TRUE(HasQuery(u1[2], "since=2026-01-01T00%3A03%3A18Z")) << u1[2];  // the last of the second answer

  std::vector<corpexpb::GithubIssueMutation> m1 = IssueMutations(1, mark), m2 = IssueMutations(2, mark),
                                             m3 = IssueMutations(3, mark);
  ASSERT_EQ(m1.size(), 3u);
  for (size_t k = 0; k < 3; k++) EXPECT_EQ(m1[k].has_comment_status(), k == 2) << k;
  // The answers overlap by the comment the next "since" names.
  EXPECT_EQ(m1[0].comment_size(), 100);
  EXPECT_EQ(m1[1].comment_size(), 99);
  EXPECT_EQ(m1[2].comment_size(), 51);
  const corpexpb::GithubIssueCommentMutation& first = m1[0].comment(0);
  EXPECT_EQ(first.id(), 1000);
  EXPECT_EQ(first.user().login(), "alice");
  EXPECT_EQ(first.body(), "comment 1000");
  EXPECT_TRUE(first.has_created() && first.has_updated());
  EXPECT_EQ(m1[2].comment_status().server_date().seconds(), absl::ToUnixSeconds(kStart));
  // No comments: one request, one mutation with only the status.
  ASSERT_EQ(m2.size(), 1u);
  EXPECT_TRUE(m2[0].has_comment_status());
  EXPECT_EQ(m2[0].comment_size(), 0);
  // 150 comments of one time: the first page, the same page again by
  // "since" (nothing new), then page 2 of that "since".
  ASSERT_EQ(m3.size(), 3u);
  EXPECT_EQ(m3[0].comment_size(), 100);
  EXPECT_EQ(m3[1].comment_size(), 0);
  EXPECT_EQ(m3[2].comment_size(), 50);
  EXPECT_TRUE(m3[2].has_comment_status());
  c_.RLock();
  EXPECT_EQ(repo_->Issue(1)->comments.size(), 250u);
  EXPECT_EQ(repo_->Issue(3)->comments.size(), 150u);
  EXPECT_EQ(repo_->Issue(1)->commentsSyncedAsOf, kStart);
  c_.RUnlock();
  EXPECT_TRUE(poller_->issueNumbersWithStaleCommentSync().empty());
}

// A known comment gives an entry of only what differs: its body, its
// update time, or both; an unchanged one gives none.
TEST_F(PollerTest, CommentEntriesCarryOnlyWhatChanged) {
  Start(1, {}, 5000, [&](platform::github::Repo& r) {
    for (int k = 0; k < 3; k++) r.issues[0].comments.push_back(FixtureComment(1000 + k, kT0 + absl::Seconds(k)));
  });
  ASSERT_TRUE(poller_->sync(rt::Background(), false).ok());
  // The model's copy drifts from GitHub's: comment 1000 by body only,
  // comment 1001 by update time only; 1002 is edited on GitHub.
  Apply("github_issue { owner: 'zu' repo: 'zu' number: 1 comment { id: 1000 body: 'old words' } }");
  Apply("github_issue { owner: 'zu' repo: 'zu' number: 1 comment { id: 1001 updated { seconds: 1 } } }");
  clock_.Advance(absl::Minutes(1));
  Write("PATCH", "/repos/zu/zu/issues/comments/1002", R"({"body":"edited"})");
  const size_t mark = log_.size();
  ASSERT_TRUE(poller_->sync(rt::Background(), false).ok());
  std::vector<corpexpb::GithubIssueMutation> ms = IssueMutations(1, mark);
  corpexpb::GithubIssueMutation comments;
  for (const auto& m : ms) {
    if (m.has_comment_status()) comments = m;
  }
  ASSERT_EQ(comments.comment_size(), 3) << comments.ShortDebugString();
  const corpexpb::GithubIssueCommentMutation &c0 = comments.comment(0), &c1 = comments.comment(1),
                                             &c2 = comments.comment(2);
  EXPECT_EQ(c0.ShortDebugString(), "id: 1000 body: \"comment 1000\"");
  EXPECT_EQ(c1.id(), 1001);
  EXPECT_TRUE(c1.has_updated() && c1.body().empty() && !c1.has_user());
  EXPECT_EQ(c2.id(), 1002);
  EXPECT_EQ(c2.body(), "edited");
  EXPECT_EQ(c2.updated().seconds(), absl::ToUnixSeconds(clock_.Now()));
  EXPECT_FALSE(c2.has_user() || c2.has_created());
  // Unchanged: the sync of a stale issue sends no entry at all.
  Apply("github_issue { owner: 'zu' repo: 'zu' number: 1 updated { seconds: 1900000000 } }");
  const size_t mark2 = log_.size();
  ASSERT_TRUE(poller_->syncComments(rt::Background()).ok());
  ms = IssueMutations(1, mark2);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].comment_size(), 0);
  EXPECT_TRUE(ms[0].has_comment_status());
}

// An event mutation of the ids from..to-1, as the model holds them.
std::string HeldEvents(int32_t number, int64_t from, int64_t to) {
  std::string m = absl::StrCat("github_issue { owner: 'zu' repo: 'zu' number: ", number);
  for (int64_t id = from; id < to; id++) absl::StrAppend(&m, " event { id: ", id, " event_type: 'labeled' }");
  return m + " }";
}

// Event listings start at the first page the model does not hold in full;
// records already held are not sent again; what no table names reaches
// other_json.
TEST_F(PollerTest, EventsStartAtTheFirstPageNotHeld) {
  Start(5, {}, 5000, [&](platform::github::Repo& r) {
    for (int n = 1; n <= 5; n++) {
      for (int j = 0; j < (n == 5 ? 100 : 250); j++) r.issues[n - 1].events.push_back(FixtureEvent(n * 10000 + j));
    }
    r.issues[0].events[7].extra_json = R"({"performed_via_github_app":{"slug":"zubot","id":1.0},"state_reason":null})";
  });
  ASSERT_TRUE(poller_->syncIssues(rt::Background(), false).ok());
  const int held[] = {0, 99, 100, 250, 100};
  for (int32_t n = 1; n <= 5; n++) Apply(HeldEvents(n, n * 10000, n * 10000 + held[n - 1]));
  TakeURIs("");
  const size_t mark = log_.size();
  ASSERT_TRUE(poller_->syncEvents(rt::Background()).ok());
  const int firstPage[] = {1, 1, 2, 3, 2};
  const int sent[] = {250, 151, 150, 0, 0};
  const std::vector<std::string> all = TakeURIs("/repos/zu/zu/issues/");
  for (int32_t n = 1; n <= 5; n++) {
    std::vector<std::string> uris;
    for (const std::string& u : all) {
      if (absl::StartsWith(u, absl::StrCat("/repos/zu/zu/issues/", n, "/events"))) uris.push_back(u);
    }
    ASSERT_FALSE(uris.empty()) << n;
    EXPECT_EQ(uris[0], absl::StrCat("/repos/zu/zu/issues/", n, "/events?per_page=100&page=", firstPage[n - 1])) << n;
    std::vector<corpexpb::GithubIssueMutation> ms = IssueMutations(n, mark);
    ASSERT_EQ(ms.size(), 1u) << n;  // one mutation over all pages
    EXPECT_EQ(ms[0].event_size(), sent[n - 1]) << n;
    EXPECT_EQ(ms[0].event_status().server_date().seconds(), absl::ToUnixSeconds(kStart)) << n;
    EXPECT_EQ(ms[0].comment_size() + ms[0].review_size(), 0);
  }
  // Issue 5 holds exactly a page: its one request finds page 2 empty.
  EXPECT_EQ(gh_->RequestsTo("/events"), 3 + 3 + 2 + 1 + 1);
  {
    absl::MutexLock l(&mu_);
    EXPECT_EQ(raw_headers_, "Authorization=Bearer t-bot User-Agent=zuorg-x-yard-corpex/1.0");
  }
  corpexpb::GithubIssueMutation m1 = IssueMutations(1, mark)[0];
  EXPECT_EQ(m1.event(7).other_json(), R"({"performed_via_github_app":{"id":1.0,"slug":"zubot"}})");
  EXPECT_EQ(m1.event(0).other_json(), "");
  EXPECT_EQ(m1.event(0).label().name(), "bug");
  EXPECT_TRUE(logs_.Has(R"(warning: storing unknown field(s) in GitHub event: {"performed_via_github_app")"));
  c_.RLock();
  EXPECT_EQ(repo_->Issue(2)->events.size(), 250u);
  EXPECT_EQ(repo_->Issue(1)->eventsSyncedAsOf, kStart);
  c_.RUnlock();
  EXPECT_TRUE(poller_->issueNumbersWithStaleEventSync().empty());
}

// One issue whose timeline cannot be had keeps none of the others from
// their sync; it stays stale, with nothing of that step added, and the
// poll reports the first failure after the rest are done.
TEST_F(PollerTest, FailingIssuesDoNotHoldUpTheOthers) {
  Start(7);
  ASSERT_TRUE(poller_->syncIssues(rt::Background(), false).ok());
  SetFault("/repos/zu/zu/issues/3/comments", Fault{});
  SetFault("/repos/zu/zu/issues/2/events", Fault{200, R"({"message":"not a list"})", {}});
  SetFault("/repos/zu/zu/issues/4/events", Fault{200, "[]", {{"Date", "Tuesday soon"}}});
  SetFault("/repos/zu/zu/issues/5/events", Fault{200, R"([{"id":1,"created_at":"2026-01-02T00:00:00Z"},{"id":2,"created_at":"yesterday"}])", {}});
  SetFault("/repos/zu/zu/pulls/6/reviews", Fault{200, R"([{"id":5,"submitted_at":"2026-13-01T00:00:00Z"}])", {}});
  SetFault("/repos/zu/zu/issues/7/comments", Fault{200, "[]", {{"Date", "Tuesday soon"}}});
  const size_t mark = log_.size();
  absl::Status s = poller_->sync(rt::Background(), false);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(absl::StartsWith(s.message(), "comment sync on issue 3: GET ")) << s;
  const std::string base = front_->base();
  for (const std::string& line : {
           std::string("sync github zu/zu: comment sync: 7 issues remaining; syncing issue 1"),
           std::string("sync github zu/zu: comment sync: 1 issues remaining; syncing issue 7"),
           std::string("sync github zu/zu: Number of comments on issue 1 since 0001-01-01 00:00:00 +0000 UTC: 0"),
           std::string("sync github zu/zu: event sync: 6 issues remaining; syncing issue 2"),
           std::string("sync github zu/zu: reviews sync: 1 issues remaining; syncing issue 6"),
           std::string("comment sync on issue 3: GET ") + base + "/repos/zu/zu/issues/3/comments?",
           std::string("comment sync on issue 7: invalid server Date response: "),
           absl::StrCat("event sync on issue 2: ", base,
                        "/repos/zu/zu/issues/2/events?per_page=100&page=1: parse github events: json: cannot unmarshal "
                        "object into a list of objects"),
           std::string("event sync on issue 4: invalid server Date response: parsing time \"Tuesday soon\""),
           absl::StrCat("event sync on issue 5: ", base, "/repos/zu/zu/issues/5/events?per_page=100&page=1: parse github events: parsing time \"yesterday\""),
           absl::StrCat("review sync on issue 6: ", base, "/repos/zu/zu/pulls/6/reviews?per_page=100&page=1: parse github pr review events: "),
       }) {
    EXPECT_TRUE(logs_.Has(line)) << line;
  }
  c_.RLock();
  for (int32_t n = 1; n <= 7; n++) {
    const GitHubIssue* is = repo_->Issue(n);
    EXPECT_EQ(is->commentsSynced(), n != 3 && n != 7) << n;
    EXPECT_EQ(is->eventsSynced(), n != 2 && n != 4 && n != 5) << n;
    EXPECT_EQ(is->events.size(), 0u) << n;
  }
  EXPECT_FALSE(repo_->Issue(6)->reviewsSynced());
  c_.RUnlock();
  for (int32_t n : {2, 4, 5}) {
    for (const auto& m : IssueMutations(n, mark)) EXPECT_FALSE(m.has_event_status() || m.event_size() > 0) << n;
  }
  // Once GitHub answers again, the next poll asks for the failed ones only.
  ClearFaults();
  TakeURIs("");
  ASSERT_TRUE(poller_->sync(rt::Background(), false).ok());
  std::vector<std::string> asked;
  for (const std::string& u : TakeURIs("/repos/zu/zu/")) {
    if (!absl::StartsWith(u, "/repos/zu/zu/issues?")) asked.push_back(u.substr(0, u.find('?')));
  }
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(absl::StrJoin(asked, " "),
            "/repos/zu/zu/issues/2/events /repos/zu/zu/issues/3/comments /repos/zu/zu/issues/4/events "
            "/repos/zu/zu/issues/5/events /repos/zu/zu/issues/7/comments /repos/zu/zu/pulls/6/reviews");
  EXPECT_TRUE(poller_->issueNumbersWithStaleCommentSync().empty());
  EXPECT_TRUE(poller_->issueNumbersWithStaleEventSync().empty());
  EXPECT_TRUE(poller_->issueNumbersWithStaleReviewsSync().empty());
}

// A review listing answered with the rate-limit 403: both log lines, the
// wait for the reset, then the same page again.
TEST_F(PollerTest, RateLimitedReviewListingWaitsAndRepeats) {
  Start(6, {}, 5000, [&](platform::github::Repo& r) {
    r.issues[5].reviews.push_back({70, "bob", "APPROVED", "LGTM", "abc", "MEMBER", kT0, ""});
  });
  ASSERT_TRUE(poller_->syncIssues(rt::Background(), false).ok());
  const absl::Time reset = kStart + absl::Minutes(10);
  SetFault("/repos/zu/zu/pulls/6/reviews",
           Fault{403, R"({"message":"API rate limit exceeded for bot."})",
                 {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Limit", "5000"},
                  {"X-RateLimit-Reset", std::to_string(absl::ToUnixSeconds(reset))}}});
  InTask([&] { return poller_->syncReviews(rt::Background()); });
  const std::string url = front_->base() + "/repos/zu/zu/pulls/6/reviews?per_page=100&page=1";
  ASSERT_TRUE(logs_.WaitFor("GitHub rate limit error: "));
  ASSERT_TRUE(clock_.WaitForPending(1));
  EXPECT_TRUE(logs_.Has("Fetching " + url + ": 403 Forbidden: map["));
  EXPECT_TRUE(logs_.Has("X-Ratelimit-Remaining:[0]") || logs_.Has("X-RateLimit-Remaining:[0]"));
  EXPECT_TRUE(logs_.Has("GitHub error " + url + ": {403 0 0 0 0 {5000 0 "));
  ClearFaults();
  TakeURIs("");
  clock_.AdvanceTo(reset + absl::Seconds(1));
  std::optional<absl::Status> r = Result();
  ASSERT_TRUE(r.has_value() && r->ok()) << r.value_or(absl::OkStatus());
  EXPECT_EQ(TakeURIs("/repos/zu/zu/pulls/6/reviews"), std::vector<std::string>{"/repos/zu/zu/pulls/6/reviews?per_page=100&page=1"});
  c_.RLock();
  ASSERT_EQ(repo_->Issue(6)->reviews.size(), 1u);
  EXPECT_EQ(repo_->Issue(6)->reviews.at(70)->State, "APPROVED");
  EXPECT_TRUE(repo_->Issue(6)->reviewsSynced());
  c_.RUnlock();
}

// The server time is read from "Date" in each of HTTP's three forms.
TEST_F(PollerTest, ServerDateInEveryForm) {
  Start(2);
  ASSERT_TRUE(poller_->syncIssues(rt::Background(), false).ok());
  const std::pair<rt::http::HTTPDateForm, int32_t> forms[] = {{rt::http::HTTPDateForm::kRFC850, 1},
                                                              {rt::http::HTTPDateForm::kAsctime, 2}};
  for (const auto& [form, n] : forms) {
    clock_.Advance(absl::Minutes(1));
    gh_->SetDateForm(form);
    ASSERT_TRUE(poller_->syncCommentsOnIssue(rt::Background(), n).ok());
    ASSERT_TRUE(poller_->syncEventsOnIssue(rt::Background(), n).ok());
    c_.RLock();
    EXPECT_EQ(repo_->Issue(n)->commentsSyncedAsOf, clock_.Now()) << n;
    EXPECT_EQ(repo_->Issue(n)->eventsSyncedAsOf, clock_.Now()) << n;
    c_.RUnlock();
  }
  EXPECT_EQ(poller_->syncCommentsOnIssue(rt::Background(), 99).message(), "unknown issue number 99");
}

}  // namespace
}  // namespace corpex
