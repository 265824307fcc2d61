/*
 * Checks how GitHub's JSON answers become model records: which members fill fields, which survive
 * in OtherJSON and which vanish. The event and review tests pass literal bodies through
 * parseGithubEvents and parseGithubReviews, then compare the records and the log lines caught by a
 * LogCapture, which has to exist before the parse it watches. One test carries its record on
 * through Proto into the protobuf message. The last one hands jint64 single parsed values.
 */
#include "corpex/githubjson.h"

#include <limits>
#include <string>

#include "corpex/corpexpb/corpex.pb.h"
#include "gtest/gtest.h"
#include "runtime/testing_log.h"

namespace corpex {
namespace {

using rt::json::ParseOptions;
using rt::json::Value;

// The id is 2^53 + 1, which a double would round to 9007199254740992, so the check on it also
// shows that ids do not pass through floating point. "url" and "node_id" have no model field
// either, yet are dropped rather than kept as unknown.
TEST(GitHubEventsJSON, EveryMemberOfTheTableAndTheRestSorted) {
  rt::testutil::LogCapture logs;
  // One event carrying every member the parser knows, nulls, and members
  // it does not know: unsorted, nested, with numbers as GitHub wrote them.
  const char* body = R"([{
    "url": "https://api.github.example/repos/zu/zu/issues/events/1",
    "performed_via_github_app": {"z": 1.50, "a": [{"y": 1e3, "x": "<&>"}]},
    "id": 9007199254740993, "node_id": "MDEwOklzc3VlRXZlbnQx", "event": "review_requested",
    "commit_id": "abc", "commit_url": "https://api.github.example/repos/zu/zu/commits/abc",
    "actor": {"id": 1, "login": "alice", "type": "User"}, "assignee": {"id": 2, "login": "bob"},
    "assigner": {"id": 3, "login": 7}, "requested_reviewer": {"id": 4, "login": "dave"},
    "review_requester": {"id": 1, "login": "alice"}, "label": {"name": "bug", "color": "f00"},
    "milestone": {"title": "Zu1.22"}, "rename": {"from": "old", "to": "new"},
    "created_at": "2020-05-21T10:00:00-07:00",
    "dismissed_review": {"review_id": 77, "state": "approved", "dismissal_message": "stale"},
    "requested_team": {"id": 12, "slug": "tools", "name": "Tools"},
    "lock_reason": null, "state_reason": "completed\u2028"
  }] trailing text is not read)";
  auto got = parseGithubEvents(body);
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->items.size(), 1u);
  const GitHubIssueEvent& e = got->items[0];
  EXPECT_EQ(e.ID, 9007199254740993);
  EXPECT_EQ(e.Type, "review_requested");
  EXPECT_EQ(e.CommitID, "abc");
  EXPECT_EQ(e.CommitURL, "https://api.github.example/repos/zu/zu/commits/abc");
  ASSERT_TRUE(e.Actor && e.Assignee && e.Assigner && e.Reviewer && e.ReviewRequester);
  EXPECT_EQ(e.Actor->Login, "alice");
  EXPECT_EQ(e.Assignee->ID, 2);
  EXPECT_EQ(e.Assigner->ID, 3);
  EXPECT_EQ(e.Assigner->Login, "");  // not a string
  EXPECT_EQ(e.Reviewer->Login, "dave");
  EXPECT_NE(e.Actor, e.ReviewRequester);  // fresh records each
  EXPECT_EQ(e.Label, "bug");
  EXPECT_EQ(e.Milestone, "Zu1.22");
  EXPECT_EQ(e.From, "old");
  EXPECT_EQ(e.To, "new");
  // 10:00 at seven hours behind UTC is 17:00 UTC. absl::Time holds only the instant, so the offset
  // GitHub wrote is not kept.
  EXPECT_EQ(e.Created, absl::FromCivil(absl::CivilSecond(2020, 5, 21, 17, 0, 0), absl::UTCTimeZone()));
  ASSERT_TRUE(e.DismissedReview.has_value());
  EXPECT_EQ(e.DismissedReview->ReviewID, 77);
  EXPECT_EQ(e.DismissedReview->State, "approved");
  EXPECT_EQ(e.DismissedReview->DismissalMessage, "stale");
  ASSERT_NE(e.TeamReviewer, nullptr);
  EXPECT_EQ(e.TeamReviewer->ID, 12);
  EXPECT_EQ(e.TeamReviewer->Slug, "tools");
  const std::string other =
      R"({"performed_via_github_app":{"a":[{"x":"\u003c\u0026\u003e","y":1e3}],"z":1.50},"state_reason":"completed\u2028"})";
  EXPECT_EQ(e.OtherJSON, other);
  EXPECT_TRUE(logs.Has("warning: storing unknown field(s) in GitHub event: " + other));
  // Into the log message as it goes.
  corpexpb::GithubIssueEvent pb;
  Proto(e, &pb);
  EXPECT_EQ(pb.other_json(), other);
  EXPECT_EQ(pb.team_reviewer().slug(), "tools");
}

// A member of the wrong kind goes one of three ways. "label", "actor", "rename" and "created_at"
// stay in OtherJSON; "event" and "commit_id" are lost; "requested_team" and "dismissed_review" are
// reported in the log but not kept.
TEST(GitHubEventsJSON, MembersOfAnotherKind) {
  struct Case {
    // One event object, without the array brackets that the parser requires; the loop adds them.
    const char* object;
    const char* other;  // OtherJSON
    const char* log;    // a line logged, or ""
  };
  const Case cases[] = {
      // Only handled members: nothing left, no warning.
      {R"({"id":1,"event":"closed","actor":{"id":1,"login":"a"},"created_at":"2026-01-01T00:00:00Z"})", "", ""},
      // Nulls go first, and so never reach OtherJSON.
      {R"({"id":1,"assignee":null,"extra":null})", "", ""},
      {R"({"id":1,"label":"bug"})", R"({"label":"bug"})", ""},
      {R"({"id":1,"actor":"alice","rename":[1]})", R"({"actor":"alice","rename":[1]})", ""},
      {R"({"id":1,"event":7,"commit_id":false})", "", ""},  // always taken out
      {R"({"id":1,"created_at":12})", R"({"created_at":12})", ""},
      {R"({"id":1,"requested_team":"tools"})", "",
       R"(got value "tools" for 'requested_team' field, wanted a map with 'id' and 'slug' fields)"},
      {R"({"id":1,"dismissed_review":{"review_id":3,"state":1}})", "",
       R"(got type number for 'state' field, expected string in {"review_id":3,"state":1})"},
      {R"({"id":1,"dismissed_review":"x"})", "", "got value \"x\" for 'dismissed_review' field"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so a line logged by an earlier case cannot satisfy a later one.
    rt::testutil::LogCapture logs;
    auto got = parseGithubEvents(std::string("[") + c.object + "]");
    ASSERT_TRUE(got.ok()) << c.object << ": " << got.status();
    ASSERT_EQ(got->items.size(), 1u);
    EXPECT_EQ(got->items[0].OtherJSON, c.other) << c.object;
    // The warning and a non-empty OtherJSON go together: the one must appear exactly when the
    // other does.
    EXPECT_EQ(logs.Has("storing unknown field"), *c.other != '\0') << c.object;
    if (*c.log != '\0') {
      EXPECT_TRUE(logs.Has(c.log)) << c.object;
    }
  }
  // The same mismatches seen from the record's side: the fields keep their empty values and the
  // parse still succeeds. A dismissed review with a bad state is kept with its ReviewID, 3, and
  // only State stays empty.
  auto got = parseGithubEvents(R"([{"id":1.0,"event":7,"assignee":null,"label":"bug","requested_team":5,
      "dismissed_review":{"review_id":3,"state":1}},{"id":"2"}])");
  ASSERT_TRUE(got.ok()) << got.status();
  const GitHubIssueEvent& e = got->items[0];
  EXPECT_EQ(e.ID, 0);  // 1.0 is no plain integer
  EXPECT_EQ(e.Type, "");
  EXPECT_EQ(e.Assignee, nullptr);
  EXPECT_EQ(e.Label, "");
  EXPECT_EQ(e.TeamReviewer, nullptr);
  ASSERT_TRUE(e.DismissedReview.has_value());
  EXPECT_EQ(e.DismissedReview->ReviewID, 3);
  EXPECT_EQ(e.DismissedReview->State, "");
  EXPECT_EQ(got->items[1].ID, 0);
  EXPECT_EQ(got->items[1].OtherJSON, "");  // "id" always goes
}

// The bodies cover no value at all, values that are not arrays, elements that are not objects, an
// unclosed array and bad times. A good first element does not rescue the answer when the second is
// bad.
TEST(GitHubEventsJSON, BadBodiesFailTheWholeParse) {
  for (const char* body : {"", "{}", R"({"id":1})", "[1]", "[{}, []]", "[{\"id\":1}", "null",
                           R"([{"id":1,"created_at":"2026-01-01T00:00:00Z"},{"id":2,"created_at":"yesterday"}])",
                           R"([{"created_at":"2026-01-01 00:00:00"}])"}) {
    EXPECT_FALSE(parseGithubEvents(body).ok()) << body;
  }
  // A string that is no time is an error, unlike the number 12 above, which only moves to
  // OtherJSON.
  auto bad = parseGithubEvents(R"([{"id":1},{"id":2,"created_at":"yesterday"}])");
  EXPECT_EQ(bad.status().message(),
            R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": invalid RFC 3339 time)");
  // An empty array is a valid answer with no records, and white space around it is accepted.
  auto empty = parseGithubEvents(" [] ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->items.empty());
}

TEST(GitHubReviewsJSON, TableAndDroppedMembers) {
  rt::testutil::LogCapture logs;
  auto got = parseGithubReviews(R"([
    {"id": 80, "node_id": "x", "user": {"id": 2, "login": "bob"}, "body": "LGTM", "state": "APPROVED",
     "html_url": "h", "pull_request_url": "p", "author_association": "MEMBER", "_links": {"html": {}},
     "submitted_at": "2026-03-01T12:00:00.5Z", "commit_id": "abc"},
    {"id": 81, "user": "bob", "state": "COMMENTED", "submitted_at": null, "body_html": "<p>"}])");
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->items.size(), 2u);
  const GitHubReview& r = got->items[0];
  EXPECT_EQ(r.ID, 80);
  ASSERT_NE(r.Actor, nullptr);
  EXPECT_EQ(r.Actor->Login, "bob");
  EXPECT_EQ(r.Body, "LGTM");
  EXPECT_EQ(r.State, "APPROVED");
  EXPECT_EQ(r.CommitID, "abc");
  EXPECT_EQ(r.ActorAssociation, "MEMBER");
  // 2026-03-01T12:00:00Z is 1772366400 seconds after the Unix epoch; the fraction .5 adds the last
  // 500 milliseconds.
  EXPECT_EQ(r.Created, absl::FromUnixMillis(1772366400500));
  EXPECT_EQ(r.OtherJSON, "");
  const GitHubReview& r2 = got->items[1];
  // A null "submitted_at" is not an error; it leaves the default absl::Time, which is the Unix
  // epoch.
  EXPECT_EQ(r2.Created, absl::Time());
  EXPECT_EQ(r2.Actor, nullptr);
  // "user" is a known member, but a string cannot become a user record, so it is kept beside the
  // unknown "body_html".
  EXPECT_EQ(r2.OtherJSON, R"({"body_html":"\u003cp\u003e","user":"bob"})");
  // Only the second review has anything left over. Reviews share the wording of the event warning.
  EXPECT_EQ(logs.Count("warning: storing unknown field(s) in GitHub event:"), 1);
  EXPECT_FALSE(parseGithubReviews(R"([{"submitted_at":"2026-13-01T00:00:00Z"}])").ok());
  EXPECT_FALSE(parseGithubReviews(R"({"id":1})").ok());
}

// Integers out of range saturate: 9223372036854775808 is one above the largest int64_t and gives
// that largest value. A number with a fraction or an exponent gives 0 even when its value is
// whole, as 1.0 and 1e3 show.
TEST(GitHubJSON, Jint64) {
  const int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  const std::pair<const char*, int64_t> cases[] = {
      {"0", 0},     {"42", 42},   {"-7", -7},   {"1.0", 0},    {"1.5", 0},       {"1e3", 0},
      {"-0", 0},    {"\"12\"", 0}, {"true", 0}, {"{}", 0},     {"[1]", 0},
      {"9223372036854775807", kMax},  {"9223372036854775808", kMax}, {"123456789012345678901234567890", kMax},
      {"-9223372036854775808", kMin}, {"-9223372036854775809", kMin},
  };
  for (const auto& [text, want] : cases) {
    // number_text keeps the digits as written, which jint64 needs to tell 1.0 from 1 and to see a
    // number too long for 64 bits.
    auto v = rt::json::Parse(text, ParseOptions{.number_text = true});
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(jint64(&*v), want) << text;
  }
  EXPECT_EQ(jint64(nullptr), 0);
  EXPECT_EQ(jint64(&static_cast<const Value&>(Value(int64_t{5}))), 5);  // a value read without number_text
}

}  // namespace
}  // namespace corpex
