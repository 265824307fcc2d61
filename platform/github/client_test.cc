#include "platform/github/client.h"

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "platform/github/standin.h"
#include "platform/github/testing_fixture.h"
#include "runtime/http/testing_server.h"
#include "runtime/json/json.h"
#include "runtime/testing_clock.h"

namespace platform::github {
namespace {

using testutil::SampleFixture;

TEST(ClientTest, PagesRecordsAndRate) {
  StandIn::Options o;
  o.fixture = SampleFixture(250);
  // Index 2 is issue 3, the one fetched singly below, so its record carries a milestone to decode.
  o.fixture.repos[0].issues[2].milestone = 1;
  o.fixture.repos[0].milestones[0].closed = true;
  auto gh = StandIn::Start(o);
  ASSERT_TRUE(gh.ok());
  Client c({.base_url = (*gh)->URL(), .token = "t-gopher", .transport = nullptr});
  rt::http::Values q;
  q.Set("state", "all");
  q.Set("per_page", "100");
  int page = 1, seen = 0;
  // A next page of 0 means there is none, which ends the walk. The 249 issues come as 100, 100 and
  // 49.
  while (page != 0) {
    q.Set("page", std::to_string(page));
    auto p = c.ListIssues(rt::Background(), "zu", "zu", q);
    ASSERT_TRUE(p.ok()) << p.status();
    seen += static_cast<int>(p->items.size());
    // The final page names no last page, so the value is 3 on pages 1 and 2 and 0 on page 3.
    EXPECT_EQ(p->response.last, page < 3 ? 3 : 0);
    page = p->response.next;
  }
  EXPECT_EQ(seen, 249);  // issue 4 was deleted
  auto one = c.GetIssue(rt::Background(), "zu", "zu", 3);
  ASSERT_TRUE(one.ok()) << one.status();
  const IssueRecord& i = one->first;
  EXPECT_TRUE(i.HasNumber);
  EXPECT_EQ(i.ID, 1003);
  EXPECT_TRUE(i.PullRequest);
  ASSERT_TRUE(i.User.has_value());
  EXPECT_EQ(i.User->Login, "gopher");
  ASSERT_EQ(i.Labels.size(), 1u);
  EXPECT_EQ(i.Labels[0].Name, "bug");
  ASSERT_TRUE(i.Milestone.has_value());
  EXPECT_EQ(i.Milestone->Number, 1);
  EXPECT_EQ(i.CreatedAt, absl::FromUnixSeconds(1000003));
  EXPECT_EQ(one->second.rate.Limit, 100);
  // Four requests have used this token's quota of 100: three list pages and this single read.
  // Another call placed before this one would change the figure.
  EXPECT_EQ(one->second.rate.Remaining, 100 - 4);
  auto ms = c.ListMilestones(rt::Background(), "zu", "zu", {});
  ASSERT_TRUE(ms.ok());
  ASSERT_EQ(ms->items.size(), 0u);  // the default state is open
  rt::http::Values all;
  all.Set("state", "all");
  ms = c.ListMilestones(rt::Background(), "zu", "zu", all);
  ASSERT_EQ(ms->items.size(), 1u);
  EXPECT_EQ(ms->items[0].State, "closed");
}

TEST(ClientTest, ErrorKinds) {
  rt::FakeClock* clock = rt::testutil::NewLastingFakeClock();
  StandIn::Options o;
  o.fixture = SampleFixture(3);
  // Issue 3 exists but is deleted, which answers 410. Number 9 was never in the fixture of three
  // and answers 404.
  o.fixture.repos[0].issues[2].deleted = true;
  o.clock = clock;
  auto gh = StandIn::Start(o);
  ASSERT_TRUE(gh.ok());
  Client c({.base_url = (*gh)->URL(), .token = "t-gopher", .transport = nullptr});
  absl::Status s = c.GetIssue(rt::Background(), "zu", "zu", 9).status();
  EXPECT_EQ(ErrorStatus(s), 404);
  EXPECT_TRUE(absl::IsNotFound(s));
  EXPECT_FALSE(IsRateLimit(s));
  EXPECT_EQ(ErrorStatus(c.GetIssue(rt::Background(), "zu", "zu", 3).status()), 410);

  absl::Time reset = clock->Now() + absl::Minutes(5);
  (*gh)->SetRemaining("t-gopher", 0, reset);
  s = c.ListLabels(rt::Background(), "zu", "zu", {}).status();
  Rate rate;
  ASSERT_TRUE(IsRateLimit(s, &rate)) << s;
  // The reset is compared in whole seconds because the rate header carries Unix seconds, so any
  // fraction in the clock's time is lost on the way.
  EXPECT_EQ(rate.Reset, absl::FromUnixSeconds(absl::ToUnixSeconds(reset)));
  // A rate-limit error still gives its HTTP status, so a 403 here does not by itself tell the
  // kinds apart; IsRateLimit has to be asked.
  EXPECT_EQ(ErrorStatus(s), 403);
  clock->Advance(absl::Minutes(5));

  (*gh)->SetAbuse(true, absl::Seconds(3));
  s = c.ListLabels(rt::Background(), "zu", "zu", {}).status();
  EXPECT_EQ(AbuseRetryAfter(s), absl::Seconds(3)) << s;
  (*gh)->SetAbuse(true);
  s = c.ListLabels(rt::Background(), "zu", "zu", {}).status();
  EXPECT_TRUE(IsAbuse(s));
  // Without "Retry-After" the result is a present zero, not an absent value. Absence is kept for
  // errors that are not abuse errors.
  EXPECT_EQ(AbuseRetryAfter(s), absl::ZeroDuration());
  (*gh)->SetAbuse(false);

  // A 500 with a body that is not JSON, and a 200 that is not JSON.
  rt::testutil::LoopbackServer bad([](rt::http::ResponseWriter& w, rt::http::Request& r) {
    if (r.url.path == "/repos/zu/zu/labels") {
      w.WriteHeader(500);
      (void)w.Write("<html>oops</html>");
      // Without this return the text below would be appended to the 500 answer's body.
      return;
    }
    (void)w.Write("not json");
  });
  Client b({.base_url = bad.base(), .token = "", .transport = nullptr});
  s = b.ListLabels(rt::Background(), "zu", "zu", {}).status();
  EXPECT_EQ(ErrorStatus(s), 500);
  EXPECT_FALSE(IsAbuse(s));
  s = b.ListMilestones(rt::Background(), "zu", "zu", {}).status();
  EXPECT_FALSE(s.ok());
  // The answer was a 200 and the failure lies in decoding its body, so there is no HTTP error
  // status to report.
  EXPECT_EQ(ErrorStatus(s), 0);
}

// The issue writes against the stand-in, each read back: a new issue with
// labels, label removal, milestone and state edits, a lock, comments by
// page and "since", and the stand-in's write record and failures.
TEST(ClientTest, IssueWritesAndReadsBack) {
  rt::FakeClock clock(absl::FromUnixSeconds(1800000000));
  StandIn::Options o;
  o.fixture = SampleFixture(3);
  o.clock = &clock;
  // The comment loop alone makes 120 requests, more than the quota of 100 seen in the paging test,
  // so the limit is raised before the start.
  o.fixture.tokens["t-gopher"].limit = 5000;
  // The seeded comment is dated well before the clock's start, which places it ahead of those the
  // test creates.
  o.fixture.repos[0].issues[0].comments = {{7, "gopher", "seeded", absl::FromUnixSeconds(1700000000), absl::Time()}};
  auto gh = StandIn::Start(o);
  ASSERT_TRUE(gh.ok());
  Client c({.base_url = (*gh)->URL(), .token = "t-gopher", .transport = nullptr});
  const rt::Context ctx = rt::Background();

  auto made = c.CreateIssue(ctx, "zu", "zu", {.title = "new one", .body = "text", .labels = {"bug", "fresh"}});
  ASSERT_TRUE(made.ok()) << made.status();
  EXPECT_EQ(made->first.Number, 4);
  EXPECT_EQ(made->second.status, 201);
  auto labels = c.ListLabelsByIssue(ctx, "zu", "zu", 4, {});
  ASSERT_TRUE(labels.ok()) << labels.status();
  ASSERT_EQ(labels->items.size(), 2u);
  EXPECT_EQ(labels->items[1].Name, "fresh");
  EXPECT_EQ(ErrorStatus(c.CreateIssue(ctx, "zu", "zu", {.title = "", .body = ""}).status()), 422);

  auto added = c.AddLabelsToIssue(ctx, "zu", "zu", 1, {"fresh"});
  ASSERT_TRUE(added.ok()) << added.status();
  // Issue 1 came with "bug" from the fixture, so adding "fresh" gives two labels: the answer lists
  // the whole set, not just the additions.
  EXPECT_EQ(added->items.size(), 2u);
  ASSERT_TRUE(c.RemoveLabelForIssue(ctx, "zu", "zu", 1, "bug").ok());
  EXPECT_EQ(ErrorStatus(c.RemoveLabelForIssue(ctx, "zu", "zu", 1, "no such").status()), 404);
  auto edited = c.EditIssue(ctx, "zu", "zu", 1, {.milestone = 1, .state = "closed"});
  ASSERT_TRUE(edited.ok()) << edited.status();
  EXPECT_EQ(edited->first.State, "closed");
  EXPECT_EQ(ErrorStatus(c.EditIssue(ctx, "zu", "zu", 1, {.milestone = 99}).status()), 422);
  EXPECT_EQ(ErrorStatus(c.EditIssue(ctx, "zu", "zu", 77, {.state = "closed"}).status()), 404);
  ASSERT_TRUE(c.LockIssue(ctx, "zu", "zu", 1).ok());
  ASSERT_TRUE(c.LockIssue(ctx, "zu", "zu", 1).ok());  // held already: no change

  // 120 comments: pages of 100, and "since" keeps the later ones.
  for (int k = 0; k < 120; k++) {
    // One second per comment gives each its own time, which the "since" query below needs to cut
    // between neighbours. Comment c0 is stamped 1800000001 and c119 is stamped 1800000120.
    clock.Advance(absl::Seconds(1));
    ASSERT_TRUE(c.CreateComment(ctx, "zu", "zu", 1, absl::StrCat("c", k)).ok());
  }
  rt::http::Values q;
  q.Set("per_page", "100");
  auto page1 = c.ListComments(ctx, "zu", "zu", 1, q);
  ASSERT_TRUE(page1.ok()) << page1.status();
  EXPECT_EQ(page1->items.size(), 100u);
  EXPECT_EQ(page1->items[0].Body, "seeded");
  EXPECT_EQ(page1->items[1].User->Login, "gopher");
  EXPECT_EQ(page1->response.next, 2);
  q.Set("page", "2");
  auto page2 = c.ListComments(ctx, "zu", "zu", 1, q);
  ASSERT_TRUE(page2.ok());
  // There are 121 comments with the seeded one. Page 1 holds it and c0 to c98; page 2 holds c99 to
  // c119.
  EXPECT_EQ(page2->items.size(), 21u);
  EXPECT_EQ(page2->response.next, 0);
  rt::http::Values since;
  // Item 19 of page 2 is c118. The bound is inclusive, so c118 and c119 come back.
  since.Set("since", rt::json::FormatTime(*page2->items[19].UpdatedAt));
  auto late = c.ListComments(ctx, "zu", "zu", 1, since);
  ASSERT_TRUE(late.ok());
  ASSERT_EQ(late->items.size(), 2u);
  EXPECT_EQ(late->items[1].Body, "c119");
  rt::http::Values issuesSince;
  issuesSince.Set("state", "all");
  // This is the clock's starting time, at which issue 4 was created, so the match again relies on
  // an inclusive bound. Issues 2 and 3 keep their older fixture times and drop out.
  issuesSince.Set("since", rt::json::FormatTime(absl::FromUnixSeconds(1800000000)));
  auto recent = c.ListIssues(ctx, "zu", "zu", issuesSince);
  ASSERT_TRUE(recent.ok());
  ASSERT_EQ(recent->items.size(), 2u);  // the new issue and the edited one

  std::vector<std::string> w = (*gh)->Writes();
  // The log holds one create, one label add, one label removal, one edit, one lock and 120
  // comments. Refused writes and the repeated lock leave no entry.
  ASSERT_EQ(w.size(), 125u);
  EXPECT_EQ(w[0].substr(0, 22), "POST /repos/zu/zu/issu");
  EXPECT_EQ(w[3], "PATCH /repos/zu/zu/issues/1 {\"milestone\":1,\"state\":\"closed\"}");
  // An entry is the method, the path and the body parted by blanks, so a request with an empty
  // body ends in a blank.
  EXPECT_EQ(w[4], "PUT /repos/zu/zu/issues/1/lock ");

  (*gh)->FailNext("POST", "/repos/zu/zu/issues/2/comments", 500);
  absl::Status s = c.CreateComment(ctx, "zu", "zu", 2, "x").status();
  EXPECT_EQ(ErrorStatus(s), 500);
  EXPECT_TRUE(absl::StrContains(s.message(), "POST ")) << s;
  // The planned failure is used up by one matching request, so the same call now succeeds. Only
  // this one is logged, taking the count from 125 to 126.
  EXPECT_TRUE(c.CreateComment(ctx, "zu", "zu", 2, "x").ok());
  EXPECT_EQ((*gh)->Writes().size(), 126u);
}

TEST(ClientTest, MilestonesOfNewIssuesListingsAndClosing) {
  StandIn::Options o;
  o.fixture = SampleFixture(3);  // issue 1 on milestone 1
  auto gh = StandIn::Start(o);
  ASSERT_TRUE(gh.ok());
  Client c({.base_url = (*gh)->URL(), .token = "t-gopher", .transport = nullptr});
  const rt::Context ctx = rt::Background();
  auto made = c.CreateIssue(ctx, "zu", "zu", {.title = "on it", .body = "", .labels = {}, .milestone = 1});
  ASSERT_TRUE(made.ok()) << made.status();
  ASSERT_TRUE(made->first.Milestone.has_value());
  EXPECT_EQ(made->first.Milestone->Number, 1);
  // Milestone 9 does not exist, and the refusal must create no issue: the unfiltered listing below
  // expects just numbers 1 to 4.
  EXPECT_EQ(ErrorStatus(c.CreateIssue(ctx, "zu", "zu", {.title = "x", .body = "", .labels = {}, .milestone = 9}).status()),
            422);
  // The listing by milestone: a number, "none", "*".
  for (const auto& [ms, want] : std::vector<std::pair<std::string, std::vector<int64_t>>>{
           {"1", {4, 1}}, {"none", {3, 2}}, {"*", {4, 1}}, {"", {4, 3, 2, 1}}}) {
    rt::http::Values q;
    q.Set("state", "all");
    // The empty case sends no "milestone" parameter at all, which lists every issue. "none"
    // selects only those without a milestone.
    if (!ms.empty()) q.Set("milestone", ms);
    auto l = c.ListIssues(ctx, "zu", "zu", q);
    ASSERT_TRUE(l.ok()) << l.status();
    std::vector<int64_t> got;
    for (const auto& i : l->items) got.push_back(i.Number);
    // The vectors are compared in order, so this also pins the listing to newest first, such as 4
    // before 1.
    EXPECT_EQ(got, want) << "milestone=" << ms;
  }
  auto closed = c.EditMilestone(ctx, "zu", "zu", 1, {.state = "closed"});
  ASSERT_TRUE(closed.ok()) << closed.status();
  EXPECT_EQ(closed->first.State, "closed");
  EXPECT_EQ(ErrorStatus(c.EditMilestone(ctx, "zu", "zu", 7, {.state = "closed"}).status()), 404);
  // The edit of milestone 7 failed and was not logged, so the last entry is still the successful
  // one.
  EXPECT_EQ((*gh)->Writes().back(), "PATCH /repos/zu/zu/milestones/1 {\"state\":\"closed\"}");
}

TEST(ClientTest, LinkEntries) {
  Response r;
  ParseLinks("<https://x/y?page=3&per_page=100>; rel=\"next\", garbage, <https://x/y?per_page=1>; rel=\"prev\", "
             "<nope>; rel=\"first\", <https://x/y?page=9>; rel=\"last\"",
             &r);
  EXPECT_EQ(r.next, 3);
  // The "prev" entry has only "per_page=1", which must not be taken for a page number, so the
  // field stays 0.
  EXPECT_EQ(r.prev, 0);
  EXPECT_EQ(r.first, 0);
  EXPECT_EQ(r.last, 9);
  rt::http::Header h;
  h.Set("X-RateLimit-Limit", "60");
  h.Set("X-RateLimit-Remaining", "x");
  Rate rate = ParseRate(h);
  EXPECT_EQ(rate.Limit, 60);
  // A value that is not a number reads as 0, while the reset, whose header is missing, stays
  // absent rather than becoming a zero time.
  EXPECT_EQ(rate.Remaining, 0);
  EXPECT_FALSE(rate.Reset.has_value());
}

}  // namespace
}  // namespace platform::github
