// Records, their JSON form and TimeStamps.
#include <gtest/gtest.h>

#include "gerrit/json_codec.h"
#include "gerrit/records.h"
#include "gerrit/timestamp.h"

namespace gerrit {
namespace {

using internal::MarshalIndent;
using internal::ToJSON;
using rt::json::Unmarshal;

// Checks how TimeStamp and the gerrit records turn into JSON text and back, and how the Equal
// functions compare records. Writing cases pass a record through ToJSON and compare the printed
// text whole. Reading cases give text to Unmarshal, or to UnmarshalJSON for a bare TimeStamp, then
// look at the status and the fields. Civil builds the instants used as inputs and expectations, in
// UTC unless a zone is passed. Each test makes its own values, so the tests share no state and
// need no order.
absl::Time Civil(int y, int mo, int d, int h, int mi, int s, absl::TimeZone z = absl::UTCTimeZone()) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), z);
}

// Writing converts to UTC and drops trailing zeros of the fraction. 14:03:09 at two hours east
// plus 500 ms becomes 12:03:09.5, a whole second has no fraction at all, and 1000 ns prints as
// .000001. A default TimeStamp prints as the first second of year 1.
TEST(TimeStamp, Writing) {
  // FixedTimeZone takes seconds east of UTC, hence the multiplication.
  absl::TimeZone plus2 = absl::FixedTimeZone(2 * 3600);
  struct Case {
    TimeStamp ts;
    std::string want;
  } cases[] = {
      {TimeStamp(Civil(2020, 5, 21, 14, 3, 9, plus2) + absl::Milliseconds(500), plus2), "\"2020-05-21 12:03:09.5\""},
      {TimeStamp(Civil(2020, 5, 21, 12, 3, 9)), "\"2020-05-21 12:03:09\""},
      {TimeStamp(Civil(2019, 1, 2, 3, 4, 5) + absl::Nanoseconds(123456789)), "\"2019-01-02 03:04:05.123456789\""},
      {TimeStamp(Civil(2019, 1, 2, 3, 4, 5) + absl::Nanoseconds(1000)), "\"2019-01-02 03:04:05.000001\""},
      {TimeStamp(), "\"0001-01-01 00:00:00\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ts.MarshalJSON(), c.want);
  EXPECT_TRUE(TimeStamp().IsZero());
}

// The error texts show the order of the checks: length, then quotes, then the time itself. "5" is
// one character and fails on length, "12" and {} are long enough but lack quotes, and a quoted
// empty text gets as far as parsing. A tenth fraction digit is cut off, not rounded or refused,
// and doubled quotes around the time are accepted.
TEST(TimeStamp, Reading) {
  struct Case {
    // The raw JSON text, with its own quotes, since UnmarshalJSON is handed the token and not the
    // string's contents.
    std::string raw;
    std::string err;  // substring; empty for success
    absl::Time want;
  } cases[] = {
      {"null", "not double-quoted", {}},
      {"12", "not double-quoted", {}},
      {"5", "Timestamp too short", {}},
      {"{}", "not double-quoted", {}},
      {"\"\"", "parsing time", {}},
      {"\"2020-05-21T12:03:09\"", "parsing time", {}},
      {"\"2020-13-21 12:03:09\"", "month out of range", {}},
      {"\"2021-02-29 12:03:09\"", "day out of range", {}},
      {"\"2020-05-21 12:03:09.\"", "extra text", {}},
      {"\"2020-05-21 12:03:09Z\"", "extra text", {}},
      {"\"2020-05-21 12:03:09\"", "", Civil(2020, 5, 21, 12, 3, 9)},
      {"\"2020-05-21 12:03:09.123456789\"", "", Civil(2020, 5, 21, 12, 3, 9) + absl::Nanoseconds(123456789)},
      {"\"2020-05-21 12:03:09.1234567891\"", "", Civil(2020, 5, 21, 12, 3, 9) + absl::Nanoseconds(123456789)},
      {"\"2020-05-21 12:03:09.5\"", "", Civil(2020, 5, 21, 12, 3, 9) + absl::Milliseconds(500)},
      {"\"\"2020-05-21 12:03:09\"\"", "", Civil(2020, 5, 21, 12, 3, 9)},
  };
  for (const auto& c : cases) {
    // Starts from a date that appears in no case, so a failed read that touched the value, or a
    // successful one that did not, would show.
    TimeStamp ts(Civil(1999, 1, 1, 0, 0, 0));
    absl::Status s = ts.UnmarshalJSON(c.raw);
    if (c.err.empty()) {
      // Stops the test here on failure, because comparing the time after a failed read would tell
      // nothing.
      ASSERT_TRUE(s.ok()) << c.raw << ": " << s;
      EXPECT_EQ(ts.Time(), c.want) << c.raw;
    } else {
      // This also proves that the read failed: an OK status has an empty message, in which a
      // non-empty substring can't be found.
      EXPECT_NE(s.message().find(c.err), absl::string_view::npos) << c.raw << ": " << s;
      EXPECT_EQ(ts.Time(), Civil(1999, 1, 1, 0, 0, 0)) << "left unchanged on failure: " << c.raw;
    }
  }
  // Round trip keeps all nine digits.
  TimeStamp ts;
  ASSERT_TRUE(ts.UnmarshalJSON("\"2020-05-21 12:03:09.000000001\"").ok());
  EXPECT_EQ(ts.MarshalJSON(), "\"2020-05-21 12:03:09.000000001\"");
}

// Whether an empty member is left out or written as null is decided by its mark in the record's
// table. ReviewInput marks all its members Omit, so an empty one gives {}, while HashtagsInput
// marks neither list, so the unused one appears as null. The labels are listed with TryBot-Result
// first, yet Code-Review is printed first because map keys are sorted. An embedded account's keys
// stand beside "value" and "date", not in an object of their own.
TEST(Encoding, OmitNullOrderAndEscapes) {
  struct Case {
    std::string name;
    // Filled in while the table is built, so all the encoding is done before the first comparison.
    std::string got;
    std::string want;
  } cases[] = {
      {"empty review", MarshalIndent(ToJSON(ReviewInput{})), "{}"},
      {"review",
       MarshalIndent(ToJSON(ReviewInput{.Message = "a <b> & c",
                                        .Labels = {{"TryBot-Result", -1}, {"Code-Review", 2}},
                                        .Comments = {{"x.zu", {CommentInput{.Line = 3, .Message = "m"}}}},
                                        .Reviewers = {ReviewerInput{.Reviewer = "r@zu.example"}}})),
       R"({
  "message": "a \u003cb\u003e \u0026 c",
  "labels": {
    "Code-Review": 2,
    "TryBot-Result": -1
  },
  "comments": {
    "x.zu": [
      {
        "line": 3,
        "message": "m"
      }
    ]
  },
  "reviewers": [
    {
      "reviewer": "r@zu.example"
    }
  ]
})"},
      {"hashtags add", MarshalIndent(ToJSON(HashtagsInput{.Add = {"wait-release"}})),
       "{\n  \"add\": [\n    \"wait-release\"\n  ],\n  \"remove\": null\n}"},
      {"hashtags remove", MarshalIndent(ToJSON(HashtagsInput{.Remove = {"wait-release"}})),
       "{\n  \"add\": null,\n  \"remove\": [\n    \"wait-release\"\n  ]\n}"},
      {"tag: omitted parts, TimeStamp always", MarshalIndent(ToJSON(TagInfo{.Ref = "refs/tags/v1"})),
       "{\n  \"ref\": \"refs/tags/v1\",\n  \"revision\": \"\",\n  \"created\": \"0001-01-01 00:00:00\",\n"
       "  \"can_delete\": false\n}"},
      {"account omits", MarshalIndent(ToJSON(AccountInfo{.NumericID = 7})),
       "{\n  \"_account_id\": 7,\n  \"_more_accounts\": false\n}"},
      {"embedded account keys at record level",
       rt::json::Marshal(ToJSON(ApprovalInfo{{.NumericID = 5, .Name = "n"}, 1, TimeStamp()})),
       R"({"_account_id":5,"name":"n","_more_accounts":false,"value":1,"date":"0001-01-01 00:00:00"})"},
      {"line separators", MarshalIndent(ToJSON(std::string("a\u2028b\u2029"))), R"("a\u2028b\u2029")"},
      {"nil reference and nested record", rt::json::Marshal(ToJSON(CommitInfo{})),
       R"({"author":{"name":"","Email":"","date":"0001-01-01 00:00:00","tz":0},)"
       R"("committer":{"name":"","Email":"","date":"0001-01-01 00:00:00","tz":0},)"
       R"("commit":"","subject":"","message":"","parents":null})"},
  };
  // Compares the full text, so a change in key order, spacing or escaping fails as surely as a
  // wrong value.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Decoding, ChangeWithNestedRecords) {
  const char* text = R"({
    "id": "zu~master~I1", "_number": 42, "project": "zu", "unknown": [1, 2],
    "created": "2020-05-21 12:03:09.5",
    "owner": {"_account_id": 1000, "name": "Gopher", "EMAIL": "g@zu.example"},
    "hashtags": ["a", "b"],
    "labels": {"Code-Review": {"all": [{"_account_id": 5, "value": 2, "date": "2020-01-01 00:00:00"}]}},
    "reviewers": {"REVIEWER": [{"_account_id": 5}], "CC": []},
    "revisions": {"abc": {"_number": 3, "commit": {"author": {"name": "A", "email": "a@zu.example"},
                          "parents": [{"commit": "p1"}]},
                          "files": {"x.zu": {"lines_inserted": 4}}}},
    "reviewer_updates": [{"state": "CC", "reviewer": {"_account_id": 9}}],
    "messages": [{"id": "m1", "date": "2020-05-21 12:03:10", "tag": "autogenerated:trybots"}],
    "_more_changes": true
  })";
  ChangeInfo c;
  // The checks below follow pointers and index lists, so they make sense only after a successful
  // read.
  ASSERT_TRUE(Unmarshal(text, &c).ok());
  EXPECT_EQ(c.ID, "zu~master~I1");
  EXPECT_EQ(c.ChangeNumber, 42);
  EXPECT_EQ(c.Created.Time(), Civil(2020, 5, 21, 12, 3, 9) + absl::Milliseconds(500));
  ASSERT_NE(c.Owner, nullptr);
  EXPECT_EQ(c.Owner->Email, "g@zu.example");  // matched without regard to case
  EXPECT_EQ(c.Hashtags, (std::vector<std::string>{"a", "b"}));
  // Indexing a map by a missing key inserts an empty LabelInfo, so a label that was not read shows
  // up here as size 0 and stops the test before element 0 is used.
  ASSERT_EQ(c.Labels["Code-Review"].All.size(), 1u);
  // The account number sits in the same JSON object as "value" and is read into the embedded
  // AccountInfo part.
  EXPECT_EQ(c.Labels["Code-Review"].All[0].NumericID, 5);
  EXPECT_EQ(c.Labels["Code-Review"].All[0].Value, 2);
  EXPECT_EQ(c.Reviewers["REVIEWER"].size(), 1u);
  const RevisionInfo& r = c.Revisions["abc"];
  EXPECT_EQ(r.PatchSetNumber, 3);
  ASSERT_NE(r.Commit, nullptr);
  EXPECT_EQ(r.Commit->Author.Email, "a@zu.example");  // "email" read into the "Email" field
  ASSERT_EQ(r.Commit->Parents.size(), 1u);
  EXPECT_EQ(r.Commit->Parents[0].CommitID, "p1");
  // The reference r is const, so the map is read with at, which throws on a missing key where the
  // index operator would insert one.
  EXPECT_EQ(r.Files.at("x.zu")->LinesInserted, 4);
  ASSERT_EQ(c.ReviewerUpdates.size(), 1u);
  // The record's table spells this key "State" while the text has "state", so it too is matched
  // without regard to case.
  EXPECT_EQ(c.ReviewerUpdates[0].State, "CC");
  EXPECT_EQ(c.Messages[0].Tag, "autogenerated:trybots");
  EXPECT_TRUE(c.MoreChanges);
  // The text has no "submitted" key, and a field without a key keeps its default, here the zero
  // time.
  EXPECT_TRUE(c.Submitted.IsZero());
}

TEST(Decoding, ExactKeyWinsOverFoldedKey) {
  // "Email" is the exact key; "email" and "EMAIL" fold to it. The last one
  // read wins, whatever its spelling.
  GitPersonInfo p;
  ASSERT_TRUE(Unmarshal(R"({"Email": "exact", "name": "n"})", &p).ok());
  EXPECT_EQ(p.Email, "exact");
  // Both spellings go to one field in the order of the text: "exact" is stored first, then
  // "folded" replaces it. A rule preferring the exact spelling would have left "exact".
  ASSERT_TRUE(Unmarshal(R"({"Email": "exact", "email": "folded"})", &p).ok());
  EXPECT_EQ(p.Email, "folded");
}

TEST(Decoding, TypeErrorsNullAndMaps) {
  // Wrong types leave their fields, the rest is read, the first is named.
  AccountInfo a;
  a.Name = "kept";
  // Two members have the wrong type, 1.5 for an integer and 3 for a string, and the error names
  // the first. The null for "username" is no error.
  absl::Status s = Unmarshal(R"({"_account_id": 1.5, "name": 3, "email": "e@zu.example", "username": null})", &a);
  EXPECT_EQ(s.message(), "json: cannot unmarshal number 1.5 into field AccountInfo._account_id of type int64");
  // The fraction is refused, not truncated to 1, so the default stays.
  EXPECT_EQ(a.NumericID, 0);
  EXPECT_EQ(a.Name, "kept");
  EXPECT_EQ(a.Email, "e@zu.example");

  // The number 9223372036854775808 is one above the largest int64 and is reported as a type error,
  // not wrapped. A null for "created" fails because RtJsonRead passes values that aren't strings
  // on as their JSON text, and that text has no quotes.
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {R"({"_number": "7"})", "json: cannot unmarshal string into field ChangeInfo._number of type int64"},
      {R"({"_number": 9223372036854775808})", "into field ChangeInfo._number of type int64"},
      {R"({"hashtags": "x"})", "json: cannot unmarshal string into field ChangeInfo.hashtags of type []string"},
      {R"({"owner": []})", "cannot unmarshal array into field ChangeInfo.owner of type *gerrit.AccountInfo"},
      {R"([1])", "json: cannot unmarshal array into value of type gerrit.ChangeInfo"},
      {R"({"created": null})", "not double-quoted"},
      {R"({"created": "yesterday"})", "parsing time"},
  };
  for (const auto& c : cases) {
    // A new record for each case keeps fields read by one case out of the next.
    ChangeInfo ch;
    absl::Status st = Unmarshal(c.text, &ch);
    EXPECT_NE(st.message().find(c.err), absl::string_view::npos) << c.text << ": " << st;
  }

  // Null leaves a field; a map read into keeps its other entries.
  ChangeInfo ch;
  ch.Subject = "before";
  ch.Labels["Old"] = LabelInfo{.Optional = true};
  ASSERT_TRUE(Unmarshal(R"({"subject": null, "labels": {"New": {}}})", &ch).ok());
  EXPECT_EQ(ch.Subject, "before");
  EXPECT_EQ(ch.Labels.size(), 2u);
  // Had the entry been lost, the index operator would insert a new one with Optional false, so
  // this proves that the old value survived.
  EXPECT_TRUE(ch.Labels["Old"].Optional);

  // Negative and large integers.
  ASSERT_TRUE(Unmarshal(R"({"_account_id": -9223372036854775808})", &a).ok());
  // The smallest int64 has no positive counterpart, so a reader that parsed the digits first and
  // negated them afterwards would overflow.
  EXPECT_EQ(a.NumericID, INT64_MIN);
}

// Null handling differs by type: two null GitPersonInfo pointers are equal, but two null
// AccountInfo, WebLinkInfo or TagInfo pointers are not. Accounts compare by NumericID, so a
// different Name doesn't matter.
TEST(Equality, Records) {
  AccountInfo a1{.NumericID = 1}, a1b{.NumericID = 1, .Name = "other"}, a2{.NumericID = 2};
  // The cast selects the overload, since two bare nullptr arguments would fit several of them.
  EXPECT_FALSE(Equal(static_cast<AccountInfo*>(nullptr), nullptr));
  EXPECT_FALSE(Equal(&a1, nullptr));
  EXPECT_TRUE(Equal(&a1, &a1b));
  EXPECT_FALSE(Equal(&a1, &a2));
  ApprovalInfo ap;
  ap.NumericID = 1;
  EXPECT_TRUE(ap.Equal(&a1));
  EXPECT_FALSE(ap.Equal(nullptr));
  ReviewerInfo rv;
  rv.NumericID = 2;
  EXPECT_TRUE(rv.Equal(&a2));

  absl::TimeZone plus2 = absl::FixedTimeZone(7200);
  GitPersonInfo p1{.Name = "n", .Email = "e", .Date = TimeStamp(Civil(2020, 1, 1, 12, 0, 0)), .TZOffset = 120};
  GitPersonInfo p2 = p1;
  // 14:00 two hours east of UTC is 12:00 UTC, so p1 and p2 differ in zone but not in instant, and
  // instants are what is compared.
  p2.Date = TimeStamp(Civil(2020, 1, 1, 14, 0, 0, plus2), plus2);  // the same instant
  GitPersonInfo p3 = p1;
  // TZOffset counts on its own: the date is unchanged, and 0 against 120 is enough to make the two
  // unequal.
  p3.TZOffset = 0;
  EXPECT_TRUE(Equal(static_cast<GitPersonInfo*>(nullptr), nullptr));
  EXPECT_FALSE(Equal(&p1, nullptr));
  EXPECT_FALSE(Equal(nullptr, &p1));
  EXPECT_TRUE(Equal(&p1, &p2));
  EXPECT_FALSE(Equal(&p1, &p3));

  WebLinkInfo w1{.Name = "n", .URL = "u", .ImageURL = "i"}, w2 = w1;
  EXPECT_TRUE(Equal(&w1, &w2));
  EXPECT_FALSE(Equal(static_cast<WebLinkInfo*>(nullptr), nullptr));
  w2.ImageURL = "j";
  EXPECT_FALSE(Equal(&w1, &w2));

  TagInfo t1{.Ref = "r", .Revision = "v", .Created = TimeStamp(Civil(2020, 1, 1, 12, 0, 0)), .WebLinks = {w1}};
  TagInfo t2 = t1;
  t2.Created = TimeStamp(Civil(2020, 1, 1, 14, 0, 0, plus2), plus2);
  EXPECT_TRUE(Equal(&t1, &t2)) << "two absent taggers, same instant";
  EXPECT_FALSE(Equal(static_cast<TagInfo*>(nullptr), nullptr));
  TagInfo t3 = t1;
  // A tagger on one side alone makes tags unequal, whereas t1 and t2, both without one, were
  // equal.
  t3.Tagger = std::make_shared<GitPersonInfo>(p1);
  EXPECT_FALSE(Equal(&t1, &t3));
  TagInfo t4 = t1;
  // The lists now hold one and two links, so the tags differ although every link in them is the
  // same.
  t4.WebLinks.push_back(w1);
  EXPECT_FALSE(Equal(&t1, &t4));
  TagInfo t5 = t1;
  t5.CanDelete = true;
  EXPECT_FALSE(Equal(&t1, &t5));
}

}  // namespace
}  // namespace gerrit
