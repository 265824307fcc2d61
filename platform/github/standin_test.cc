#include "platform/github/standin.h"

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "platform/github/testing_fixture.h"
#include "runtime/http/client.h"
#include "runtime/json/json.h"
#include "runtime/digest.h"
#include "runtime/hex.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_clock.h"
#include "runtime/testing_tempdir.h"
#include "absl/strings/strip.h"

namespace platform::github {
namespace {

// The parts of a response the tests look at, copied out so that the response object need not be
// kept. A status of 0 means that no response came.
struct Answer {
  int status = 0;
  rt::http::Header header;
  std::string body;
};

// An empty token sends no Authorization header, so the request is anonymous, and an empty etag
// makes it unconditional. A body that can't be read becomes an empty string while the status and
// header are kept.
Answer Get(const std::string& url, const std::string& token = "", const std::string& etag = "") {
  rt::http::Request req = rt::http::NewRequest(rt::Background(), "GET", url);
  if (!token.empty()) req.header.Set("Authorization", "token " + token);
  if (!etag.empty()) req.header.Set("If-None-Match", etag);
  auto res = rt::http::DefaultClient().Do(req);
  // A transport failure yields status 0, which equals no HTTP status, so the caller's status check
  // fails instead of the test crashing here.
  if (!res.ok()) return {};
  return {(*res)->status_code, (*res)->header, (*res)->ReadBody().value_or("")};
}

// The 74 remaining issues at 30 a page come as 30, 30 and 14, so the walk must end after three
// pages. The later lines cover single issues and the ways a lookup can fail.
TEST(StandInTest, PagesIssuesWithLinks) {
  StandIn::Options o;
  o.fixture = testutil::SampleFixture(75);
  auto gh = StandIn::Start(o);
  ASSERT_TRUE(gh.ok()) << gh.status();
  const std::string base = (*gh)->URL() + "/repos/zu/zu/issues?state=all&sort=updated&direction=asc";
  std::vector<int64_t> seen;
  std::string next = base + "&per_page=30";
  int pages = 0;
  // Follows the server's own links rather than counting pages, so a wrong or missing Link header
  // shows up as a wrong page count.
  while (!next.empty()) {
    Answer a = Get(next, "t-gopher");
    // Must be an ASSERT: the parse below is dereferenced without a check, and a failing page would
    // otherwise be read as a list.
    ASSERT_EQ(a.status, 200) << a.body;
    pages++;
    rt::json::Value v = *rt::json::Parse(a.body);
    for (const rt::json::Value& i : v) seen.push_back(i.find("number")->get<int64_t>());
    // Cleared before the links are searched, so a page without a next link ends the loop.
    next.clear();
    for (const std::string& part : std::vector<std::string>(absl::StrSplit(a.header.Get("Link"), ", ", absl::SkipEmpty()))) {
      // A part reads <URL>; rel="next". Starting at 1 skips the opening bracket, and the length is
      // one less than the position of the closing one: with '>' at 20, characters 1 to 19 are
      // taken.
      if (absl::EndsWith(part, "rel=\"next\"")) next = part.substr(1, part.find('>') - 1);
    }
  }
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(seen.size(), 74u);  // number 4 was deleted
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen.back(), 75);
  // per_page is capped at 100; the default is 30.
  EXPECT_EQ(rt::json::Parse(Get(base + "&per_page=500").body)->size(), 74u);
  EXPECT_EQ(rt::json::Parse(Get(base).body)->size(), 30u);

  Answer one = Get((*gh)->URL() + "/repos/zu/zu/issues/3");
  rt::json::Value v = *rt::json::Parse(one.body);
  // In the issue listing a pull request is an issue that carries a pull_request member; number 3
  // is the fixture's one.
  EXPECT_NE(v.find("pull_request"), nullptr);
  EXPECT_EQ(v.find("labels")->elems()[0].find("name")->str(), "bug");
  EXPECT_EQ(Get((*gh)->URL() + "/repos/zu/zu/issues/1").body.find("\"Zu1.22\"") != std::string::npos, true);
  // A deleted issue answers 410, while a number that was not handed out answers 404.
  EXPECT_EQ(Get((*gh)->URL() + "/repos/zu/zu/issues/4").status, 410);
  EXPECT_EQ(Get((*gh)->URL() + "/repos/zu/zu/issues/999").status, 404);
  EXPECT_EQ(Get((*gh)->URL() + "/repos/zu/other/issues").status, 404);
  // An unknown token is refused, though the same server answers the reads above that carry no
  // token at all.
  EXPECT_EQ(Get((*gh)->URL() + "/repos/zu/zu/labels", "wrong").status, 401);
}

// Follows one token through its budget: a charged read, a free conditional read, exhaustion, a new
// window, and then the separate abuse limit.
TEST(StandInTest, ConditionalRequestsAndLimits) {
  rt::FakeClock* clock = rt::testutil::NewLastingFakeClock();
  StandIn::Options o;
  o.fixture = testutil::SampleFixture(3);
  o.clock = clock;
  auto gh = StandIn::Start(o);
  ASSERT_TRUE(gh.ok());
  const std::string labels = (*gh)->URL() + "/repos/zu/zu/labels";
  Answer a = Get(labels, "t-gopher");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("X-RateLimit-Limit"), "100");
  // The header already counts the request it answers: 100 less this one is 99.
  EXPECT_EQ(a.header.Get("X-RateLimit-Remaining"), "99");
  EXPECT_FALSE(a.header.Get("ETag").empty());
  EXPECT_FALSE(a.header.Get("Date").empty());
  EXPECT_FALSE(a.header.Get("Cache-Control").empty());
  // Sending the ETag back unchanged must give 304, which leaves the remaining count as it was.
  Answer again = Get(labels, "t-gopher", a.header.Get("ETag"));
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.header.Get("X-RateLimit-Remaining"), "99");  // not charged
  EXPECT_FALSE(Get((*gh)->URL() + "/repos/zu/zu/milestones?state=all").header.Get("Last-Modified").empty());

  // The reset lies ten minutes ahead, and the clock is later advanced by just that much. The
  // window therefore has to reopen at the reset instant itself, not a moment after it.
  absl::Time reset = clock->Now() + absl::Minutes(10);
  (*gh)->SetRemaining("t-gopher", 0, reset);
  Answer out = Get(labels, "t-gopher");
  EXPECT_EQ(out.status, 403);
  EXPECT_NE(out.body.find("API rate limit exceeded for gopher."), std::string::npos) << out.body;
  // The header gives the reset as whole Unix seconds, not as a formatted date.
  EXPECT_EQ(out.header.Get("X-RateLimit-Reset"), std::to_string(absl::ToUnixSeconds(reset)));
  EXPECT_EQ(Get((*gh)->URL() + "/rate_limit", "t-gopher").status, 200);  // free
  clock->Advance(absl::Minutes(10));
  EXPECT_EQ(Get(labels, "t-gopher").status, 200);  // a new window
  // The new window starts from 100 again and the request just made took one. Remaining reads the
  // figure without spending any.
  EXPECT_EQ((*gh)->Remaining("t-gopher"), 99);

  (*gh)->SetAbuse(true, absl::Seconds(7));
  // The abuse limit refuses a token that still has 99 requests left, so it is independent of the
  // budget. The duration comes back as whole seconds in Retry-After.
  Answer abuse = Get(labels, "t-gopher");
  EXPECT_EQ(abuse.status, 403);
  EXPECT_EQ(abuse.header.Get("Retry-After"), "7");
  (*gh)->SetAbuse(true);
  // Without a duration the refusal carries no Retry-After, so a client has to choose its own wait.
  EXPECT_EQ(Get(labels, "t-gopher").header.Get("Retry-After"), "");
  (*gh)->SetAbuse(false);
  EXPECT_EQ(Get(labels, "t-gopher").status, 200);
}

// Debian's python3-github pages through the issues and reads labels,
// milestones and the rate figures.
TEST(StandInTest, PythonGitHubClient) {
  // The import is tried in a separate process, so a missing interpreter and a missing module both
  // lead to a skip.
  absl::StatusOr<rt::ProcessState> have = rt::Command({"/usr/bin/python3", "-c", "import github"}).Run();
  if (!have.ok() || !have->Success()) GTEST_SKIP() << "python3-github not installed";
  StandIn::Options o;
  o.fixture = testutil::SampleFixture(75);
  auto gh = StandIn::Start(o);
  ASSERT_TRUE(gh.ok());
  // With per_page=30 the issues take three requests. Together with the repository, the labels and
  // the milestones that is 1 + 3 + 1 + 1 = 6 charged requests, and 100 - 6 = 94. The rate query
  // adds nothing, being free.
  const char* script = R"(
import sys, github
g = github.Github(login_or_token="t-gopher", base_url=sys.argv[1], per_page=30)
repo = g.get_repo("zu/zu")
issues = list(repo.get_issues(state="all"))
print("issues", len(issues), sum(1 for i in issues if i._rawData.get("pull_request")))
print("labels", ",".join(sorted(l.name for l in repo.get_labels())))
print("milestones", ",".join(m.title for m in repo.get_milestones(state="all")))
core = g.get_rate_limit().core
print("rate", core.limit, core.remaining)
)";
  // The URL is passed as an argument because it is known only once the server runs; with -c it
  // arrives as sys.argv[1].
  rt::Command py({"/usr/bin/python3", "-c", script, (*gh)->URL()});
  std::string out;
  ASSERT_TRUE(py.CombinedOutput(&out).ok()) << out;
  // The second figure counts the issues that carry a pull_request member, here just number 3.
  EXPECT_NE(out.find("issues 74 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("labels NeedsFix,bug\n"), std::string::npos) << out;
  EXPECT_NE(out.find("milestones Zu1.22\n"), std::string::npos) << out;
  // One request for the repository, three pages, labels, milestones.
  EXPECT_NE(out.find("rate 100 94\n"), std::string::npos) << out;
}

// Whether Debian's python3-github is there.
bool HavePythonGitHub() {
  absl::StatusOr<rt::ProcessState> have = rt::Command({"/usr/bin/python3", "-c", "import github"}).Run();
  // Both checks are needed: the first covers a process that could not be run, the second a Python
  // that ran but failed to import the module.
  return have.ok() && have->Success();
}

// Webhook deliveries as they arrive: the field named and the body.
class HookReceiver {
 public:
  // The field names the request header that is recorded beside the body, so one test can look at
  // signatures and another at event names.
  explicit HookReceiver(const std::string& field)
      : srv_([this, field](rt::http::ResponseWriter& w, rt::http::Request& r) {
          // The body is read before the lock is taken, so a slow sender doesn't hold up a test
          // that calls Hooks.
          std::string body = rt::ReadAll(*r.body).value_or("");
          absl::MutexLock l(&mu_);
          hooks_.emplace_back(r.header.Get(field), body);
          w.WriteHeader(200);
        }) {}
  std::string URL() const { return srv_.base() + "/github-webhook"; }
  // Returns a copy made under the lock, since the handler may append from a server thread while
  // the caller walks the list.
  std::vector<std::pair<std::string, std::string>> Hooks() {
    absl::MutexLock l(&mu_);
    return hooks_;
  }
  // A stand-in of testutil::SampleFixture(5) that announces its writes here.
  absl::StatusOr<std::unique_ptr<StandIn>> StartStandIn() {
    // Leaves the clock at its default, so tests that use this can't predict exact update times and
    // compare with the old value instead.
    StandIn::Options o;
    o.fixture = testutil::SampleFixture(5);
    o.webhook_url = URL();
    // The signature test computes its HMAC with this same string, so the two must be changed
    // together.
    o.webhook_secret = "hook-secret";
    return StandIn::Start(o);
  }

 private:
  absl::Mutex mu_;
  std::vector<std::pair<std::string, std::string>> hooks_ ABSL_GUARDED_BY(mu_);
  // Declared last so that it is built after mu_ and hooks_ and destroyed before them. The handler
  // captures this and uses both, so moving it up would let a request reach members that don't
  // exist.
  rt::testutil::LoopbackServer srv_;
};

// Writes through python3-github: each bumps updated_at, is a timeline
// event by the token's user, and is announced by a signed webhook.
TEST(StandInTest, WritesAndWebhooks) {
  if (!HavePythonGitHub()) GTEST_SKIP() << "python3-github not installed";
  HookReceiver receiver("X-Hub-Signature");  // signature, body
  auto gh = receiver.StartStandIn();
  ASSERT_TRUE(gh.ok());
  // The issue is fetched a second time before printing, so the output shows what the server stored
  // and not the client's own copy.
  const char* script = R"(
import sys, github
g = github.Github(login_or_token="t-gopher", base_url=sys.argv[1])
issue = g.get_repo("zu/zu").get_issue(2)
issue.add_to_labels("NeedsFix")
issue.remove_from_labels("bug")
issue.edit(title="a better title")
issue = g.get_repo("zu/zu").get_issue(2)
print("title", issue.title)
print("labels", ",".join(l.name for l in issue.labels))
print("events", ",".join(e.event + ":" + e.actor.login for e in issue.get_events()))
)";
  rt::Command py({"/usr/bin/python3", "-c", script, (*gh)->URL()});
  std::string out;
  ASSERT_TRUE(py.CombinedOutput(&out).ok()) << out;
  EXPECT_NE(out.find("title a better title\n"), std::string::npos) << out;
  EXPECT_NE(out.find("labels NeedsFix\n"), std::string::npos) << out;
  // The order is that of the three writes, and gopher is the user behind the token t-gopher.
  EXPECT_NE(out.find("events labeled:gopher,unlabeled:gopher,renamed:gopher\n"), std::string::npos) << out;
  rt::json::Value issue = *rt::json::Parse(Get((*gh)->URL() + "/repos/zu/zu/issues/2").body);
  EXPECT_NE(issue.find("updated_at")->str(), rt::json::FormatTime(absl::FromUnixSeconds(2000002)));

  std::vector<std::pair<std::string, std::string>> hooks = receiver.Hooks();
  // Three writes give three deliveries; the reads in the script and the read above add none.
  ASSERT_EQ(hooks.size(), 3u);
  for (const auto& [sig, body] : hooks) {
    // The HMAC is taken over the body exactly as received. Parsing it and marshalling it again
    // could change bytes and break the match.
    EXPECT_EQ(sig, "sha256=" + rt::HexEncode(rt::HMAC(rt::DigestKind::kSHA256, "hook-secret", body)));
    rt::json::Value v = *rt::json::Parse(body);
    EXPECT_EQ(v.find("repository")->find("full_name")->str(), "zu/zu");
    EXPECT_EQ(v.find("issue")->find("number")->get<int64_t>(), 2);
  }
  EXPECT_EQ(rt::json::Parse(hooks[0].second)->find("action")->str(), "labeled");
  // A new title is recorded on the timeline as renamed, but the webhook's action is edited.
  EXPECT_EQ(rt::json::Parse(hooks[2].second)->find("action")->str(), "edited");
}

// Comment and milestone writes through python3-github: GitHub's paths, the
// issue's updated_at bumped, the events by the token's user, webhooks of
// their kinds.
TEST(StandInTest, CommentAndMilestoneWrites) {
  if (!HavePythonGitHub()) GTEST_SKIP() << "python3-github not installed";
  HookReceiver receiver("X-GitHub-Event");  // event, body
  auto gh = receiver.StartStandIn();
  ASSERT_TRUE(gh.ok());
  // Kept so that the milestone writes can be shown to change the listing's Last-Modified.
  std::string before = Get((*gh)->URL() + "/repos/zu/zu/milestones?state=all").header.Get("Last-Modified");
  const char* script = R"(
import sys, github
g = github.Github(login_or_token="t-gopher", base_url=sys.argv[1])
repo = g.get_repo("zu/zu")
issue = repo.get_issue(2)
c = issue.create_comment("looks right")
print("comment", c.id, c.user.login, c.body)
ms = repo.create_milestone("Zu1.23")
print("milestone", ms.number, ms.title, ms.state)
issue.edit(milestone=ms)
ms.edit("Zu1.23", state="closed")
issue = repo.get_issue(2)
print("issue milestone", issue.milestone.title)
print("comments", ",".join(x.body for x in issue.get_comments()))
print("events", ",".join(e.event + ":" + e.actor.login for e in issue.get_events()))
print("states", ",".join(m.title + "=" + m.state for m in repo.get_milestones(state="all")))
)";
  rt::Command py({"/usr/bin/python3", "-c", script, (*gh)->URL()});
  std::string out;
  ASSERT_TRUE(py.CombinedOutput(&out).ok()) << out;
  EXPECT_NE(out.find("comment 900000 gopher looks right\n"), std::string::npos) << out;
  // The fixture's Zu1.22 has number 1, so the new milestone gets 2.
  EXPECT_NE(out.find("milestone 2 Zu1.23 open\n"), std::string::npos) << out;
  EXPECT_NE(out.find("issue milestone Zu1.23\n"), std::string::npos) << out;
  EXPECT_NE(out.find("comments looks right\n"), std::string::npos) << out;
  // Creating and closing the milestone leave no event on the issue; setting the milestone on it
  // does.
  EXPECT_NE(out.find("events commented:gopher,milestoned:gopher\n"), std::string::npos) << out;
  EXPECT_NE(out.find("states Zu1.22=open,Zu1.23=closed\n"), std::string::npos) << out;
  rt::json::Value issue = *rt::json::Parse(Get((*gh)->URL() + "/repos/zu/zu/issues/2").body);
  EXPECT_NE(issue.find("updated_at")->str(), rt::json::FormatTime(absl::FromUnixSeconds(2000002)));
  EXPECT_NE(Get((*gh)->URL() + "/repos/zu/zu/milestones?state=all").header.Get("Last-Modified"), before);

  std::vector<std::string> kinds;
  // Joins the header's event name and the body's action, so that one comparison covers kind,
  // action and order.
  for (const auto& [event, body] : receiver.Hooks()) kinds.push_back(event + ":" + rt::json::Parse(body)->find("action")->str());
  EXPECT_EQ(kinds, (std::vector<std::string>{"issue_comment:created", "milestone:created", "issues:edited",
                                             "milestone:closed"}));
}

// The timeline listings: comments by since, sort and direction, events
// and reviews with their extra members, the review write paths, and the
// "Date" form a test picks.
TEST(StandInTest, TimelineListingsAndPullWrites) {
  // 3000000 seconds are 34 days and 62400 seconds, that is 4 February 1970 at 17:20:00, the date
  // the headers below must show. The clock is declared before gh and so outlives the server that
  // holds its address.
  rt::FakeClock clock(absl::FromUnixSeconds(3000000));
  StandIn::Options o;
  o.fixture = testutil::SampleFixture(3);
  o.fixture.teams = {{55, "tools"}};
  o.clock = &clock;
  o.date_form = rt::http::HTTPDateForm::kRFC850;
  // A reference into the options' own fixture, so what is added here is part of what Start is
  // given.
  Issue& i1 = o.fixture.repos[0].issues[0];
  // The update times come out as 5000, 5000, 3998, 3997 and 3996 for ids 100 to 104. Sorted
  // upwards that is 104, 103, 102, 100, 101, with the tie in id order.
  for (int k = 0; k < 5; k++) {
    // Comment k is created in order but updated in reverse; two share a time.
    i1.comments.push_back({100 + k, "ann", absl::StrCat("c", k), absl::FromUnixSeconds(1000 + k),
                           absl::FromUnixSeconds(k < 2 ? 5000 : 4000 - k)});
  }
  Event labeled;
  labeled.id = 7;
  labeled.event = "labeled";
  labeled.actor = "ann";
  labeled.label = "bug";
  labeled.created = absl::FromUnixSeconds(1500);
  // The two members test what is easily lost on the way through: 1.0 could turn into 1, and a null
  // could be dropped.
  labeled.extra_json = R"({"performed_via_github_app":{"id":1.0},"state_reason":null})";
  i1.events.push_back(labeled);
  Issue& pr = o.fixture.repos[0].issues[2];
  pr.reviews.push_back({40, "ann", "COMMENTED", "nit", "abc", "MEMBER", absl::FromUnixSeconds(1600), R"({"x":1})"});
  auto gh = StandIn::Start(o);
  ASSERT_TRUE(gh.ok()) << gh.status();
  const std::string base = (*gh)->URL() + "/repos/zu/zu";
  // A body that doesn't parse becomes a null value, so the comparison of ids fails rather than an
  // error being dereferenced.
  auto ids = [](const Answer& a) {
    std::vector<int64_t> out;
    rt::json::Value list = rt::json::Parse(a.body).value_or(rt::json::Value());
    for (const rt::json::Value& v : list) out.push_back(v.find("id")->get<int64_t>());
    return out;
  };

  Answer all = Get(base + "/issues/1/comments", "t-gopher");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(ids(all), (std::vector<int64_t>{100, 101, 102, 103, 104}));  // by creation
  EXPECT_EQ(all.header.Get("Date"), "Wednesday, 04-Feb-70 17:20:00 GMT");
  Answer upd = Get(base + "/issues/1/comments?sort=updated&direction=asc&per_page=2", "t-gopher");
  EXPECT_EQ(ids(upd), (std::vector<int64_t>{104, 103}));
  EXPECT_TRUE(absl::StrContains(upd.header.Get("Link"), "rel=\"next\""));
  // 01:23:20 is 3600 + 1380 + 20 = 5000 seconds, the time the two tied comments share, so the
  // bound has to be inclusive.
  Answer since = Get(base + "/issues/1/comments?sort=updated&direction=asc&since=1970-01-01T01:23:20Z", "t-gopher");
  EXPECT_EQ(ids(since), (std::vector<int64_t>{100, 101}));  // at or after 5000 s
  EXPECT_EQ(Get(base + "/issues/1/comments?since=never", "t-gopher").status, 422);
  // Descending order also turns the tie round: 101 comes before 100.
  EXPECT_EQ(ids(Get(base + "/issues/1/comments?sort=updated&direction=desc", "t-gopher")).front(), 101);

  (*gh)->SetDateForm(rt::http::HTTPDateForm::kAsctime);
  Answer ev = Get(base + "/issues/1/events", "t-gopher");
  ASSERT_EQ(ev.status, 200) << ev.body;
  // The asctime form pads a one-digit day with a space, hence the two spaces before the 4.
  EXPECT_EQ(ev.header.Get("Date"), "Wed Feb  4 17:20:00 1970");
  // number_text keeps numbers as they were written; without it the 1.0 checked below might not
  // survive the parse.
  auto e = rt::json::Parse(ev.body, rt::json::ParseOptions{.number_text = true});
  ASSERT_TRUE(e.ok());
  const rt::json::Value& e0 = e->elems()[0];
  EXPECT_EQ(e0.find("label")->find("name")->str(), "bug");
  EXPECT_EQ(e0.find("actor")->find("login")->str(), "ann");
  EXPECT_EQ(rt::json::Marshal(*e0.find("performed_via_github_app")), R"({"id":1.0})");
  // Tells a member that is present and null from one that is missing, which the next line alone
  // could not do.
  ASSERT_NE(e0.find("state_reason"), nullptr);
  EXPECT_TRUE(e0.find("state_reason")->is_null());

  Answer rv = Get(base + "/pulls/3/reviews", "t-gopher");
  ASSERT_EQ(rv.status, 200) << rv.body;
  auto r = *rt::json::Parse(rv.body);
  EXPECT_EQ(r.elems()[0].find("state")->str(), "COMMENTED");
  EXPECT_EQ(r.elems()[0].find("x")->get<int>(), 1);
  EXPECT_EQ(Get(base + "/pulls/1/reviews", "t-gopher").status, 404);  // not a pull request

  // Sends an authorized write and returns just the status, or 0 when no response came.
  auto write = [&](const std::string& method, const std::string& path, const std::string& body) {
    rt::http::Request req = rt::http::NewRequest(rt::Background(), method, base + path, body);
    req.header.Set("Authorization", "token t-gopher");
    auto res = rt::http::DefaultClient().Do(req);
    if (!res.ok()) return 0;
    (void)(*res)->ReadBody();
    return (*res)->status_code;
  };
  // Moves time on, so the stamps checked below can come only from these writes.
  clock.Advance(absl::Minutes(1));
  EXPECT_EQ(write("POST", "/pulls/3/reviews", R"({"event":"APPROVE","body":"LGTM","commit_id":"def"})"), 200);
  EXPECT_EQ(write("POST", "/pulls/3/requested_reviewers", R"({"reviewers":["ann"],"team_reviewers":["tools"]})"), 201);
  // The three refused writes must leave nothing behind; the counts of two reviews and two events
  // further down would show it if they did.
  EXPECT_EQ(write("POST", "/pulls/3/reviews", R"({"event":"MERGE"})"), 422);
  EXPECT_EQ(write("POST", "/pulls/3/requested_reviewers", R"({"team_reviewers":["nobody"]})"), 422);
  EXPECT_EQ(write("POST", "/pulls/1/reviews", R"({"event":"APPROVE"})"), 404);
  r = *rt::json::Parse(Get(base + "/pulls/3/reviews", "t-gopher").body);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.elems()[1].find("state")->str(), "APPROVED");
  EXPECT_EQ(r.elems()[1].find("user")->find("login")->str(), "gopher");
  EXPECT_EQ(r.elems()[1].find("submitted_at")->str(), rt::json::FormatTime(clock.Now()));
  auto reqs = *rt::json::Parse(Get(base + "/issues/3/events", "t-gopher").body);
  // One call that names a user and a team gives one event for the user and then one for the team.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs.elems()[0].find("requested_reviewer")->find("login")->str(), "ann");
  EXPECT_EQ(reqs.elems()[0].find("review_requester")->find("login")->str(), "gopher");
  EXPECT_EQ(reqs.elems()[1].find("requested_team")->find("slug")->str(), "tools");
  auto issue = *rt::json::Parse(Get(base + "/issues/3", "t-gopher").body);
  EXPECT_EQ(issue.find("updated_at")->str(), rt::json::FormatTime(clock.Now()));

  // An edited comment: new body and update time, and its issue updated.
  clock.Advance(absl::Minutes(1));
  EXPECT_EQ(write("PATCH", "/issues/comments/102", R"({"body":"edited"})"), 200);
  EXPECT_EQ(write("PATCH", "/issues/comments/999", R"({"body":"edited"})"), 404);
  Answer after = Get(base + "/issues/1/comments?sort=updated&direction=asc&since=" + rt::json::FormatTime(clock.Now()),
                     "t-gopher");
  auto edited = *rt::json::Parse(after.body);
  // After two advances the clock stands at 3000120, and that is both the edit's time and the since
  // bound. The other comments are far older.
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_EQ(edited.elems()[0].find("body")->str(), "edited");
  EXPECT_EQ(rt::json::Parse(Get(base + "/issues/1", "t-gopher").body)->find("updated_at")->str(),
            rt::json::FormatTime(clock.Now()));
  // Counts the two reads of pull request 3 and the one of number 1 that got 404. The three POSTs
  // to the same paths are left out.
  EXPECT_EQ((*gh)->RequestsTo("/reviews"), 3);  // GETs only
}

}  // namespace
}  // namespace platform::github

namespace platform::github {
namespace {

// Builds its fixture by hand, since it needs commits with shared prefixes, a user without a name
// and a team that the repository doesn't list.
TEST(StandInCommitsUsersTeams, ReadsAsGitHubAnswersThem) {
  Fixture f;
  f.users = {{7, "ann", "Ann Author"}, {8, "bob"}};
  Repo r{.owner = "zuorg", .name = "zu", .issues = {}, .labels = {}, .milestones = {}};
  // The last two hashes share the prefix ab and part at the third character, which the
  // abbreviation checks below rely on.
  r.commits = {{.sha = std::string(40, 'b'), .login = "ann", .author_name = "Ann", .author_email = "ann@x"},
               {.sha = "ab" + std::string(38, 'c'), .login = "", .author_name = "Nobody", .author_email = "n@x"},
               {.sha = "ab" + std::string(38, 'd')}};
  r.teams = {31};
  f.teams = {{31, "zubbers", "zubbers", {"ann", "bob"}}, {32, "other", "other", {}}};
  f.repos.push_back(r);
  StandIn::Options o;
  o.fixture = f;
  auto s = StandIn::Start(o);
  ASSERT_TRUE(s.ok()) << s.status();
  const std::string u = (*s)->URL();
  auto json = [](const Answer& a) { return rt::json::Parse(a.body).value_or(rt::json::Value()); };

  Answer one = Get(u + "/repos/zuorg/zu/commits/bbbbbbb");
  ASSERT_EQ(one.status, 200) << one.body;
  rt::json::Value c = json(one);
  EXPECT_EQ(c["sha"].str(), std::string(40, 'b'));
  // The commit stores just a login; the id 7 comes from looking ann up among the fixture's users.
  EXPECT_EQ(c["author"]["id"].get<int64_t>(), 7);
  EXPECT_EQ(c["commit"]["author"]["email"].str(), "ann@x");
  EXPECT_EQ(Get(u + "/repos/zuorg/zu/commits/" + "ab" + std::string(38, 'c')).status, 200);
  EXPECT_TRUE(json(Get(u + "/repos/zuorg/zu/commits/abcc"))["author"].is_null()) << "no linked account";
  // abc fits one commit alone, so the refusal is due to its length; four characters are enough, as
  // abcc shows.
  EXPECT_EQ(Get(u + "/repos/zuorg/zu/commits/abc").status, 404) << "too short";
  EXPECT_EQ(Get(u + "/repos/zuorg/zu/commits/ab").status, 404);
  // Long enough but matching no commit: both hashes that begin with ab repeat one letter after it.
  EXPECT_EQ(Get(u + "/repos/zuorg/zu/commits/abcd").status, 404);
  EXPECT_EQ(Get(u + "/repos/zuorg/zu/commits/abab").status, 404);
  EXPECT_EQ(Get(u + "/repos/zuorg/zu/commits/ab" + std::string(2, 'c')).status, 200);

  Answer page = Get(u + "/repos/zuorg/zu/commits?per_page=2&page=2");
  ASSERT_EQ(page.status, 200);
  // Three commits at two a page leave one for the second page.
  EXPECT_EQ(json(page).elems().size(), 1u);
  EXPECT_TRUE(absl::StrContains(page.header.Get("Link"), "rel=\"first\"")) << page.header.Get("Link");

  rt::json::Value ann = json(Get(u + "/user/7"));
  EXPECT_EQ(ann["login"].str(), "ann");
  EXPECT_EQ(ann["name"].str(), "Ann Author");
  // A user without a name has a null name, not an empty string. Users are reached by login here
  // and by number at /user/7.
  EXPECT_TRUE(json(Get(u + "/users/bob"))["name"].is_null());
  EXPECT_EQ(Get(u + "/user/9").status, 404);

  rt::json::Value teams = json(Get(u + "/repos/zuorg/zu/teams"));
  // Team 32 exists in the fixture but isn't among the repository's teams, so it must not be
  // listed.
  ASSERT_EQ(teams.elems().size(), 1u);
  EXPECT_EQ(teams.elems()[0].find("name")->str(), "zubbers");
  rt::json::Value members = json(Get(u + "/teams/31/members?per_page=100"));
  ASSERT_TRUE(members.is_array());
  ASSERT_EQ(members.elems().size(), 2u);
  EXPECT_EQ(members.elems()[1].find("login")->str(), "bob");
  EXPECT_EQ(Get(u + "/teams/33/members").status, 404);
}

}  // namespace
}  // namespace platform::github

namespace platform::github {
namespace {

// Runs git and returns its output without surrounding whitespace, so a rev-parse result can be
// compared as it is. Without st a failing command fails the test; with st the outcome goes to the
// caller, who may expect a failure.
std::string RunGit(const std::vector<std::string>& args, absl::Status* st = nullptr) {
  // Name, mail and default branch are set on the command line, so commits work on a machine
  // without git configuration. They have to stand before the subcommand.
  std::vector<std::string> argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.com", "-c",
                                   "init.defaultBranch=master"};
  argv.insert(argv.end(), args.begin(), args.end());
  rt::Command c(argv);
  std::string out;
  absl::Status s = c.CombinedOutput(&out);
  if (st != nullptr) {
    *st = s;
  } else {
    EXPECT_TRUE(s.ok()) << out;
  }
  return std::string(absl::StripAsciiWhitespace(out));
}

// The git side: a branch pushed over smart HTTP and opened as a pull
// request by REST is fetchable as pull/N/head, follows later pushes, and
// its record names the branches, the head and the git URL.
TEST(StandInPulls, PushBranchOpenPullRequestFetchItsHead) {
  rt::testutil::TempDir t;
  RunGit({"init", "-q", "--bare", t.path() + "/zu.git"});
  // A fixture without issues, so the first pull request gets number 1, which the paths below rely
  // on.
  Fixture f = testutil::SampleFixture(0);
  f.repos[0].git_dir = t.path() + "/zu.git";
  StandIn::Options o;
  o.fixture = f;
  auto gh = StandIn::Start(std::move(o));
  ASSERT_TRUE(gh.ok()) << gh.status();
  const std::string git_url = (*gh)->URL() + "/zu/zu.git";
  RunGit({"clone", "-q", git_url, t.path() + "/w"});
  ASSERT_TRUE(rt::WriteFile(t.path() + "/w/f", "1\n").ok());
  RunGit({"-C", t.path() + "/w", "add", "f"});
  RunGit({"-C", t.path() + "/w", "commit", "-q", "-m", "one"});
  // Both branches point at the same commit. topic has to be on the server before a pull request
  // can name it as its head.
  RunGit({"-C", t.path() + "/w", "push", "-q", "origin", "HEAD:refs/heads/master", "HEAD:refs/heads/topic"});
  const std::string first = RunGit({"-C", t.path() + "/w", "rev-parse", "HEAD"});

  auto post = [&](const std::string& body) {
    rt::http::Request req = rt::http::NewRequest(rt::Background(), "POST", (*gh)->URL() + "/repos/zu/zu/pulls", body);
    req.header.Set("Authorization", "token t-gopher");
    auto res = rt::http::DefaultClient().Do(req);
    return res.ok() ? (*res)->status_code : 0;
  };
  // The branch is looked up before anything is created, so this refusal uses up no number and the
  // next request still becomes 1.
  EXPECT_EQ(post(R"({"title":"t","head":"nosuch","base":"master"})"), 422);
  EXPECT_EQ(post(R"({"title":"zu: topic","body":"desc","head":"topic","base":"master"})"), 201);
  Answer a = Get((*gh)->URL() + "/repos/zu/zu/pulls/1", "t-gopher");
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = rt::json::Parse(a.body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["title"].str(), "zu: topic");
  EXPECT_EQ((*v)["body"].str(), "desc");
  EXPECT_EQ((*v)["head"]["sha"].str(), first);
  EXPECT_EQ((*v)["base"]["ref"].str(), "master");
  EXPECT_EQ((*v)["base"]["repo"]["git_url"].str(), git_url);
  EXPECT_EQ((*v)["base"]["repo"]["owner"]["login"].str(), "zu");
  // As long as the head stays put, the pull request's ETag still matches.
  EXPECT_EQ(Get((*gh)->URL() + "/repos/zu/zu/pulls/1", "t-gopher", a.header.Get("ETag")).status, 304);
  EXPECT_EQ(Get((*gh)->URL() + "/repos/zu/zu/pulls/2", "t-gopher").status, 404);

  // A fresh repository that shares nothing with the clone, so the commit can have come only
  // through pull/1/head.
  RunGit({"init", "-q", t.path() + "/r"});
  RunGit({"-C", t.path() + "/r", "fetch", "-q", git_url, "pull/1/head"});
  EXPECT_EQ(RunGit({"-C", t.path() + "/r", "rev-parse", "FETCH_HEAD"}), first);

  // A later push moves the pull request's head (and its ETag).
  ASSERT_TRUE(rt::WriteFile(t.path() + "/w/f", "2\n").ok());
  RunGit({"-C", t.path() + "/w", "commit", "-q", "-a", "-m", "two"});
  RunGit({"-C", t.path() + "/w", "push", "-q", "origin", "HEAD:refs/heads/topic"});
  const std::string second = RunGit({"-C", t.path() + "/w", "rev-parse", "HEAD"});
  // Sends the old ETag again: getting 200 rather than 304 proves that the push alone changed it.
  Answer b = Get((*gh)->URL() + "/repos/zu/zu/pulls/1", "t-gopher", a.header.Get("ETag"));
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ((*rt::json::Parse(b.body))["head"]["sha"].str(), second);
  RunGit({"-C", t.path() + "/r", "fetch", "-q", git_url, "pull/1/head"});
  EXPECT_EQ(RunGit({"-C", t.path() + "/r", "rev-parse", "FETCH_HEAD"}), second);
  // A repository without a git side serves no git.
  absl::Status st;
  // Passing st keeps the expected failure from failing the test.
  RunGit({"-C", t.path() + "/r", "fetch", "-q", (*gh)->URL() + "/zu/other.git", "master"}, &st);
  EXPECT_FALSE(st.ok());
}

}  // namespace
}  // namespace platform::github
