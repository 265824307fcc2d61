/*
 * Tests the JSON library from both ends: records described by field tables, and generic values
 * that are parsed, compared and written. The fixture types below cover the cases the templates
 * distinguish, such as embedding, own forms, omitted members, pointers and maps, and the first
 * tests push them through Marshal and Unmarshal. The later tests work on plain values: escaping,
 * number notation, indentation, nesting limits, reading single members, times, number texts,
 * sorted output and CBOR. Expected texts are compared literally, so a change in member order,
 * spacing or error wording shows up here.
 */
#include "runtime/json/json.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sstream>

#include "gtest/gtest.h"

namespace rt::json {
namespace {

// A type with its own form: "v<n>" on the wire; null and other texts are
// errors.
struct Version {
  // Zero doubles as the empty state: RtJsonIsEmpty reports it, so a member flagged kOmitEmpty
  // disappears.
  int n = 0;
};
// This and the two functions after it are found through the type's namespace; there is no table or
// registration for Version.
void RtJsonWrite(Writer& w, const Version& v) { w.String("v" + std::to_string(v.n)); }
absl::Status RtJsonRead(const Value& v, Version* out) {
  // The length is checked before the first character is looked at, and a lone "v" is refused
  // because no number follows it. A null gets here as well, since Read hands it to own forms
  // before its general null rule.
  if (!v.is_string() || v.str().size() < 2 || v.str()[0] != 'v') {
    return absl::InvalidArgumentError("bad version " + Marshal(v));
  }
  out->n = std::stoi(v.str().substr(1));
  return absl::OkStatus();
}
bool RtJsonIsEmpty(const Version& v) { return v.n == 0; }

struct Account {
  int64_t ID = 0;
  std::string Name;
};
// id has no flag and is written even when 0; name disappears when empty, so Account{} becomes
// {"id":0}.
RT_JSON_RECORD(Account, Field("id", &R::ID), Field("name", &R::Name, kOmitEmpty));

// Inherits from Account so that Embed can reach the base members through a reference to the same
// object.
struct Approval : Account {
  int Value = 0;
};
// The given name is the one used for the type in messages. Embed puts id and name at the same
// level as value, and ahead of it because it comes first in the table.
RT_JSON_RECORD_NAMED(Approval, "pkg.Approval", Embed<Account>(), Field("value", &R::Value));

// Has a member for nearly every branch of Write and Read: text, bool, floating and unsigned
// numbers, lists, maps, a map of record lists, a pointer, an optional, a time, an own form and a
// generic value.
struct Change {
  std::string Subject;
  std::string Email;  // matched by "Email", and by "email" without regard to case
  bool Draft = false;
  double Ratio = 0;
  uint32_t Small = 0;
  std::vector<std::string> Tags;
  std::vector<std::string> Hashtags;
  std::map<std::string, int> Labels;
  std::map<std::string, std::vector<Approval>> Votes;
  std::shared_ptr<Account> Owner;
  std::optional<int64_t> Limit;
  absl::Time Created = absl::UnixEpoch();
  Version Ver;
  Value Extra;
};
// The order of this table is the order of the output. tags has no flag while hashtags has
// kNullEmpty, so the same empty list shows up once as [] and once as null.
RT_JSON_RECORD(Change, Field("subject", &R::Subject), Field("Email", &R::Email, kOmitEmpty),
               Field("draft", &R::Draft, kOmitEmpty), Field("ratio", &R::Ratio, kOmitEmpty),
               Field("small", &R::Small, kOmitEmpty), Field("tags", &R::Tags),
               Field("hashtags", &R::Hashtags, kNullEmpty), Field("labels", &R::Labels, kNullEmpty),
               Field("votes", &R::Votes, kOmitEmpty | kNullEmpty), Field("owner", &R::Owner),
               Field("limit", &R::Limit, kOmitEmpty), Field("created", &R::Created),
               Field("ver", &R::Ver, kOmitEmpty), Field("extra", &R::Extra, kOmitEmpty));

// A record with no members checks that the table walk also compiles and runs with an empty field
// list.
struct Nothing {};
RT_JSON_RECORD(Nothing);

TEST(Records, EncodingFollowsTheTable) {
  EXPECT_EQ(Marshal(std::vector<Nothing>(2)), "[{},{}]");
  Change empty;
  // What remains of an empty record are the members without kOmitEmpty. votes carries both flags
  // and is missing, not null, because omission is decided first. The time is present since times
  // never count as empty.
  EXPECT_EQ(Marshal(empty),
            R"({"subject":"","tags":[],"hashtags":null,"labels":null,"owner":null,"created":"1970-01-01T00:00:00Z"})");

  Change c;
  c.Subject = "a <b> & c\u2028";
  c.Email = "e@zu.example";
  c.Draft = true;
  c.Ratio = 0.25;
  c.Small = 7;
  c.Tags = {"x"};
  c.Labels = {{"Verified", 1}, {"Code-Review", -2}};  // written in ascending key order
  // The inner braces fill the Account base, the 2 after them fills Value.
  c.Votes["Code-Review"] = {Approval{{5, "n"}, 2}};
  c.Votes["Empty"] = {};  // null, as the member says for its lists
  c.Owner = std::make_shared<Account>(Account{1000, ""});
  c.Limit = 0;  // present, so written
  c.Ver.n = 3;
  c.Extra = Value::array({1, "two"});
  // Brackets, ampersand and U+2028 are escaped by default. The owner has an empty name and so
  // shrinks to its id, and limit appears although it is 0 because the optional holds a value.
  EXPECT_EQ(Marshal(c),
            "{\"subject\":\"a \\u003cb\\u003e \\u0026 c\\u2028\",\"Email\":\"e@zu.example\",\"draft\":true,"
            "\"ratio\":0.25,\"small\":7,\"tags\":[\"x\"],\"hashtags\":null,"
            "\"labels\":{\"Code-Review\":-2,\"Verified\":1},"
            "\"votes\":{\"Code-Review\":[{\"id\":5,\"name\":\"n\",\"value\":2}],\"Empty\":null},"
            "\"owner\":{\"id\":1000},\"limit\":0,\"created\":\"1970-01-01T00:00:00Z\",\"ver\":\"v3\","
            "\"extra\":[1,\"two\"]}");
  EXPECT_EQ(Marshal(Account{1, "<&>"}, /*html_safe=*/false), R"({"id":1,"name":"<&>"})");

  // The generic value of a record is the value of its text.
  auto parsed = Parse(Marshal(c));
  ASSERT_TRUE(parsed.ok());
  // Compares two routes to a generic value: directly from the record, and through its text. The
  // check after it compares the written texts, which takes in the order of the members as well.
  EXPECT_EQ(ToValue(c), *parsed);
  EXPECT_EQ(Marshal(ToValue(c)), Marshal(c));

  // Indentation does not alter which members are written: the empty name of the embedded Account
  // is still left out.
  EXPECT_EQ(MarshalIndent(std::vector<Approval>{Approval{{5, ""}, 1}}, "", "  "),
            "[\n  {\n    \"id\": 5,\n    \"value\": 1\n  }\n]");
  EXPECT_EQ(MarshalIndent(Account{}, "", "  "), "{\n  \"id\": 0\n}");
}

TEST(Records, DecodingMatchesMembersAndKeepsWhatNullLeaves) {
  Change c;
  c.Subject = "before";
  c.Tags = {"old1", "old2"};
  c.Labels = {{"Old", 1}};
  c.Owner = std::make_shared<Account>(Account{1, "kept"});
  // One input exercises several rules together: SUBJECT matches by folding and its null changes
  // nothing, unknown is skipped with all it contains, small is the largest uint32_t, and ratio
  // gets an integer where a double is stored.
  ASSERT_TRUE(Unmarshal(R"({"SUBJECT": null, "tags": ["n"], "labels": {"New": 2}, "unknown": {"a": [1]},
                            "owner": {"ID": 7}, "votes": {"CR": [{"id": 5, "VALUE": 2}]}, "limit": 9,
                            "created": "2024-05-01T10:00:00+02:00", "ver": "v4", "extra": {"k": null},
                            "small": 4294967295, "ratio": 2})",
                        &c)
                  .ok());
  EXPECT_EQ(c.Subject, "before");
  EXPECT_EQ(c.Tags, (std::vector<std::string>{"n"}));                          // lists are replaced
  EXPECT_EQ(c.Labels, (std::map<std::string, int>{{"Old", 1}, {"New", 2}}));   // maps are added to
  EXPECT_EQ(c.Owner->ID, 7);
  EXPECT_EQ(c.Owner->Name, "kept");  // a pointee is read into, not replaced
  ASSERT_EQ(c.Votes["CR"].size(), 1u);
  EXPECT_EQ(c.Votes["CR"][0].ID, 5);  // embedded members at the record's level
  EXPECT_EQ(c.Votes["CR"][0].Value, 2);
  EXPECT_EQ(c.Limit, 9);
  // Times are written in UTC, so 10:00 at offset +02:00 comes back as 08:00.
  EXPECT_EQ(json::FormatTime(c.Created), "2024-05-01T08:00:00Z");
  EXPECT_EQ(c.Ver.n, 4);
  EXPECT_EQ(Marshal(c.Extra), R"({"k":null})");
  EXPECT_EQ(c.Small, 4294967295u);
  EXPECT_EQ(c.Ratio, 2);

  // An exact name and folded ones go to the same field; the last read wins.
  const std::pair<const char*, const char*> spellings[] = {
      {R"({"Email": "exact"})", "exact"},
      {R"({"email": "folded"})", "folded"},
      {R"({"Email": "exact", "EMAIL": "folded"})", "folded"},
      {R"({"eMail": "folded", "Email": "exact"})", "exact"},
  };
  for (const auto& [text, want] : spellings) {
    // A fresh record for each spelling, as a value left by the previous round would hide a key
    // that matched nothing.
    Change d;
    ASSERT_TRUE(Unmarshal(text, &d).ok()) << text;
    EXPECT_EQ(d.Email, want) << text;
  }
}

// A pointer to a read-only record (a shared, immutable value) is given a
// new record read from the old one; others holding the old one see no change.
TEST(Records, DecodingIntoReadOnlyPointees) {
  auto shared = std::make_shared<const Account>(Account{1, "kept"});
  // Both pointers hold the same object before the read. Afterwards p must point to a new one, with
  // id 2 and the copied name, while shared still shows id 1.
  std::shared_ptr<const Account> p = shared;
  ASSERT_TRUE(Unmarshal(R"({"id": 2})", &p).ok());
  EXPECT_EQ(p->ID, 2);
  EXPECT_EQ(p->Name, "kept");
  EXPECT_EQ(shared->ID, 1);
  std::map<std::string, std::shared_ptr<const Account>> m;
  ASSERT_TRUE(Unmarshal(R"({"b": {"name": "new"}, "c": null})", &m).ok());
  EXPECT_EQ(m["b"]->Name, "new");
  // The entry for c exists and holds a null pointer, because a null member is stored as an empty
  // value.
  EXPECT_EQ(m["c"], nullptr);
  // A number is no record, so the read reports a mismatch even though the target is a map of
  // pointers.
  EXPECT_FALSE(Unmarshal(R"({"a": 3})", &m).ok());
}

TEST(Records, DecodingErrors) {
  // Wrong types leave their fields, the rest is read, the first is named.
  Change c;
  c.Subject = "kept";
  // Three members have the wrong type, but the message is about subject, the first in the text.
  // Email sits between them and must still be read.
  absl::Status s = Unmarshal(R"({"subject": 3, "draft": "yes", "Email": "e", "small": -1})", &c);
  EXPECT_EQ(s.message(), "json: cannot unmarshal number 3 into field Change.subject of type string");
  EXPECT_EQ(c.Subject, "kept");
  EXPECT_FALSE(c.Draft);
  EXPECT_EQ(c.Email, "e");
  EXPECT_EQ(c.Small, 0u);

  // The expected texts pin the naming rules: uint for uint32_t, the star for pointers, and the
  // path of the enclosing member for a list element, so the 7 inside votes is reported at
  // Change.votes. Errors from the time and version readers appear without the "json: cannot
  // unmarshal" wording.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"small": 4294967296})", "json: cannot unmarshal number 4294967296 into field Change.small of type uint"},
      {R"({"small": 1.5})", "json: cannot unmarshal number 1.5 into field Change.small of type uint"},
      {R"({"tags": "x"})", "json: cannot unmarshal string into field Change.tags of type []string"},
      {R"({"labels": []})", "json: cannot unmarshal array into field Change.labels of type map[string]int"},
      {R"({"owner": true})", "json: cannot unmarshal bool into field Change.owner of type *Account"},
      {R"({"votes": {"x": [{"value": "2"}]}})", "json: cannot unmarshal string into field Approval.value of type int"},
      {R"({"votes": {"x": [7]}})", "json: cannot unmarshal number 7 into field Change.votes of type pkg.Approval"},
      {R"([1])", "json: cannot unmarshal array into value of type Change"},
      {R"({"created": 5})", "json: cannot unmarshal number 5 into field Change.created of type time"},
      {R"({"created": "yesterday"})", "parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": invalid RFC 3339 time"},
      {R"({"ver": null})", "bad version null"},
      {R"({"subject": )", "json: [json.exception.parse_error.101]"},
  };
  for (const auto& [text, want] : cases) {
    Change d;
    absl::Status st = Unmarshal(text, &d);
    // Only the beginning is compared, since the parse error goes on with details after the part
    // given here.
    EXPECT_EQ(std::string(st.message()).substr(0, std::string(want).size()), want) << text;
  }

  // An error of a type with its own form ends the reading.
  Change d;
  // ver has to come before subject in the text: the reading stops there, and the empty Subject
  // proves that the later member was not reached.
  EXPECT_FALSE(Unmarshal(R"({"ver": "x", "subject": "not read"})", &d).ok());
  EXPECT_EQ(d.Subject, "");
}

TEST(Parse, StreamLeavesWhatFollows) {
  // The stream overload must stop right behind the closing brace. Even the space is left for the
  // next reader, which the getline below confirms.
  std::istringstream in(R"({"a":[1,2]} rest)");
  auto v = Parse(in);
  ASSERT_TRUE(v.ok()) << v.status();
  EXPECT_EQ(Marshal(*v), R"({"a":[1,2]})");
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, " rest");
  std::istringstream bad("{\"a\":");
  EXPECT_FALSE(Parse(bad).ok());
}

TEST(Marshal, OrderCompactAndEscaping) {
  Value v = Value::object();
  // zeta is added before alpha so that output sorted by name would fail the comparison.
  v["zeta"] = 1;
  v["alpha"] = "<a href=\"x\">&</a>";
  v["list"] = Value::array({true, nullptr, 2.5});
  v["nested"] = Value::object();
  v["nested"]["k<"] = "line\u2028sep\u2029end\n\t\x01";
  EXPECT_EQ(Marshal(v),
            "{\"zeta\":1,\"alpha\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"list\":[true,null,2.5],"
            "\"nested\":{\"k\\u003c\":\"line\\u2028sep\\u2029end\\n\\t\\u0001\"}}");
  EXPECT_EQ(Marshal(Value("<&>"), false), "\"<&>\"");
  // Text stays UTF-8; broken sequences become U+FFFD.
  EXPECT_EQ(Marshal(Value("é\xff")), "\"é\xEF\xBF\xBD\"");
}

// Marks the borders between plain and exponent notation: 1e20 is written out in full and 1e21 is
// not, 0.000001 is plain and 1e-7 is not. A whole double loses its fraction, so 1.0 becomes 1. The
// largest uint64_t must keep all its digits.
TEST(Marshal, Numbers) {
  const std::pair<Value, std::string> cases[] = {
      {Value(1.0), "1"},          {Value(-0.5), "-0.5"},       {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},     {Value(1e-7), "1e-7"},       {Value(0.000001), "0.000001"},
      {Value(0.1), "0.1"},        {Value(int64_t{-42}), "-42"}, {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Marshal(v), want);
  // A document put together from parts writes its numbers the same way.
  for (const auto& [v, want] : cases) {
    // AppendDouble takes a double, so the integer cases are skipped; the largest uint64_t could
    // not pass through a double unchanged.
    if (!v.is_number_float()) continue;
    // Starting from a non-empty string shows that the number is appended and does not replace what
    // was there.
    std::string out = "x:";
    AppendDouble(&out, v.get<double>());
    EXPECT_EQ(out, "x:" + want);
  }
  std::string nan;
  // JSON has no way to write NaN, and null stands in for it.
  AppendDouble(&nan, std::nan(""));
  EXPECT_EQ(nan, "null");
}

TEST(MarshalIndent, Layout) {
  Value v = Value::object();
  v["a"] = Value::array({1, 2});
  v["b"] = Value::object();
  v["c"] = Value::array();
  // Empty containers stay on one line, without a break between their brackets.
  EXPECT_EQ(MarshalIndent(v, "", "  "), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": []\n}");
  // The prefix starts every line but the first, and the indentation follows it. The caller is thus
  // left to place the first line.
  EXPECT_EQ(MarshalIndent(Value::array({1}), ">", "\t"), "[\n>\t1\n>]");
}

TEST(Parse, KeepsOrderAndRejectsBadInput) {
  auto v = Parse(R"({"b":1,"a":2,"c":{"y":1,"x":2}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Marshal(*v), R"({"b":1,"a":2,"c":{"y":1,"x":2}})");
  // Covers empty input, unfinished and incomplete containers, a comma with nothing after it, text
  // behind a complete value, and a cut-off literal.
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "{} trailing", "nul"}) {
    EXPECT_FALSE(Parse(bad).ok()) << bad;
  }
  // Nesting is bounded: values are walked recursively on small task stacks.
  EXPECT_TRUE(Parse(std::string(128, '[') + std::string(128, ']')).ok());
  // One level past the accepted 128. The brackets are balanced, so depth is the sole reason for
  // the error.
  auto deep = Parse(std::string(129, '[') + std::string(129, ']'));
  EXPECT_EQ(deep.status().message(), "json: nesting deeper than 128 levels");
  // Must come back as an error and not use up the stack, however many brackets are opened.
  EXPECT_FALSE(Parse(std::string(100000, '[')).ok());
  // A number read as another type: truncated when in range, else zero.
  EXPECT_EQ(Value(2.5).get<int>(), 2);
  // Far outside int64_t, where a plain cast from double would be undefined; the range test gives
  // 0.
  EXPECT_EQ(Value(1e30).get<int64_t>(), 0);
  EXPECT_EQ(Value(-1.0).get<uint32_t>(), 0u);
  EXPECT_EQ(Value(int64_t{-1}).get<uint64_t>(), 0u);
}

TEST(Get, MatchingNullAbsenceAndTypes) {
  // Name and name differ in case alone, to separate exact from folded matching. Nil is stored with
  // a capital so that the lookup of nil below has to fold.
  auto v = Parse(R"({"Name":"exact","name":"lower","ID":7,"flag":true,"Nil":null,"ratio":1.5,
                     "big":9007199254740993,"tags":["a",null,"b"],"labels":{"k":"v"},"when":"2024-05-01T10:00:00.5+02:00",
                     "obj":{"x":1}})");
  ASSERT_TRUE(v.ok());
  std::string name, lower;
  ASSERT_TRUE(Get(*v, "Name", &name).ok());
  EXPECT_EQ(name, "exact");  // the exact match wins over a folded one
  // No member is spelled NAME, so folding decides, and Name comes before name in the text.
  ASSERT_TRUE(Get(*v, "NAME", &lower).ok());
  EXPECT_EQ(lower, "exact");  // the first folded match otherwise
  int id = 0;
  ASSERT_TRUE(Get(*v, "id", &id).ok());
  EXPECT_EQ(id, 7);
  bool flag = false;
  ASSERT_TRUE(Get(*v, "Flag", &flag).ok());
  EXPECT_TRUE(flag);
  double ratio = 0;
  ASSERT_TRUE(Get(*v, "ratio", &ratio).ok());
  EXPECT_EQ(ratio, 1.5);
  int64_t big = 0;
  ASSERT_TRUE(Get(*v, "big", &big).ok());
  // This is 2^53 + 1, which no double can represent. Getting it back exactly shows that integers
  // are not read by way of a double.
  EXPECT_EQ(big, 9007199254740993);
  std::vector<std::string> tags{"old"};
  ASSERT_TRUE(Get(*v, "tags", &tags).ok());
  // The old element is gone, and the null in the middle keeps its place as an empty string.
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "", "b"}));
  std::map<std::string, std::string> labels{{"keep", "1"}};
  ASSERT_TRUE(Get(*v, "labels", &labels).ok());
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{"keep", "1"}, {"k", "v"}}));
  absl::Time when;
  ASSERT_TRUE(Get(*v, "when", &when).ok());
  EXPECT_EQ(json::FormatTime(when), "2024-05-01T08:00:00.5Z");
  Value obj;
  ASSERT_TRUE(Get(*v, "obj", &obj).ok());
  EXPECT_EQ(Marshal(obj), "{\"x\":1}");

  // Null and absence leave the field as it was.
  std::string keep = "unchanged";
  ASSERT_TRUE(Get(*v, "nil", &keep).ok());
  ASSERT_TRUE(Get(*v, "missing", &keep).ok());
  // A value that is not an object is treated like an object without the member: no error and no
  // change.
  ASSERT_TRUE(Get(Value("not an object"), "x", &keep).ok());
  EXPECT_EQ(keep, "unchanged");

  // Type mismatches are errors naming the field; the field is not touched.
  int n = 3;
  auto s = Get(*v, "Name", &n);
  // With no record around it, the path is just the member name that was asked for.
  EXPECT_EQ(std::string(s.message()), "json: cannot unmarshal string into field Name of type int");
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(Get(*v, "ratio", &n).ok());  // not an integer
  EXPECT_FALSE(Get(*v, "big", &n).ok());    // out of range for int
  EXPECT_FALSE(Get(*v, "ID", &name).ok());
  EXPECT_FALSE(Get(*v, "flag", &ratio).ok());
  EXPECT_FALSE(Get(*v, "labels", &tags).ok());
  EXPECT_FALSE(Get(*v, "tags", &labels).ok());
  EXPECT_FALSE(Get(*v, "Name", &when).ok());
  auto mixed = Parse(R"({"mixed":["a",1]})");
  // The read fails, yet tags has been replaced by then: lists are cleared first and filled as far
  // as the elements allow.
  EXPECT_FALSE(Get(*mixed, "mixed", &tags).ok());
  EXPECT_EQ(tags, (std::vector<std::string>{"a", ""}));  // the element of the wrong type stays empty
}

TEST(PutOmitEmpty, SkipsZeroValues) {
  Value v = Value::object();
  // One call for each kind of empty value, a null Value included. None may leave a key behind, so
  // the object is still {} afterwards.
  PutOmitEmpty(v, "s", std::string());
  PutOmitEmpty(v, "b", false);
  PutOmitEmpty(v, "i", 0);
  PutOmitEmpty(v, "l", std::vector<std::string>{});
  PutOmitEmpty(v, "m", std::map<std::string, std::string>{});
  PutOmitEmpty(v, "n", Value());
  EXPECT_EQ(Marshal(v), "{}");
  PutOmitEmpty(v, "s", std::string("x"));
  PutOmitEmpty(v, "b", true);
  PutOmitEmpty(v, "i", int64_t{5});
  PutOmitEmpty(v, "l", std::vector<std::string>{"a"});
  // The epoch is the zero of absl::Time, but it is written all the same, because a time has no
  // empty state.
  PutOmitEmpty(v, "t", absl::FromUnixSeconds(0));
  EXPECT_EQ(Marshal(v), R"({"s":"x","b":true,"i":5,"l":["a"],"t":"1970-01-01T00:00:00Z"})");
  // Nothing is thrown for a value that cannot hold members.
  Value arr = Value::array();
  // An array has no named members. The call must leave it as it is.
  PutOmitEmpty(arr, "x", std::string("y"));
  EXPECT_EQ(Marshal(arr), "[]");
}

TEST(Time, FormatAndParse) {
  const absl::Time base = absl::FromUnixSeconds(1136214245);  // 2006-01-02T15:04:05Z
  // The fraction is as long as it needs to be: none for whole seconds, .12 for 120 milliseconds,
  // nine digits for one nanosecond. The last entry reaches back to year 1, far before the epoch.
  const std::pair<absl::Time, std::string> formats[] = {
      {base, "2006-01-02T15:04:05Z"},
      {base + absl::Milliseconds(120), "2006-01-02T15:04:05.12Z"},
      {base + absl::Nanoseconds(1), "2006-01-02T15:04:05.000000001Z"},
      {absl::FromUnixSeconds(-62135596800), "0001-01-01T00:00:00Z"},
  };
  for (const auto& [t, want] : formats) {
    EXPECT_EQ(json::FormatTime(t), want);
    // Parsing the text again must give the very same instant, down to the nanosecond.
    auto back = ParseTime(want);
    ASSERT_TRUE(back.ok()) << want;
    EXPECT_EQ(*back, t) << want;
  }
  // Different spellings of one instant: 16:04:05 at +01:00 and 10:04:05 at -05:00 are both
  // 15:04:05 in UTC. A fraction of zeros and lower-case t and z are accepted.
  const std::pair<std::string, absl::Time> parses[] = {
      {"2006-01-02T16:04:05+01:00", base},
      {"2006-01-02T10:04:05.000-05:00", base},
      {"2006-01-02t15:04:05z", base},
  };
  for (const auto& [in, want] : parses) {
    auto t = ParseTime(in);
    ASSERT_TRUE(t.ok()) << in;
    EXPECT_EQ(*t, want) << in;
  }
  // Each text breaks one rule, among them a space for the T, month 13, February 30, hour 25, no
  // zone, a point without digits, an offset without its colon, and extra text at the end.
  for (const char* bad : {"", "2006-01-02", "2006-01-02 15:04:05Z", "2006-13-02T15:04:05Z", "2006-02-30T15:04:05Z",
                          "2006-01-02T25:04:05Z", "2006-01-02T15:04:05", "2006-01-02T15:04:05.Z",
                          "2006-01-02T15:04:05+0100", "2006-01-02T15:04:05Zjunk"}) {
    EXPECT_FALSE(ParseTime(bad).ok()) << bad;
  }
}

TEST(Parse, NumberTextKeepsEveryDigit) {
  ParseOptions o{.number_text = true};
  // Each number is written back as it was read, at every place a number
  // can stand (the end of the text, before a bracket, a comma, a space).
  for (const char* text : {"0", "-0", "1.0", "1e3", "-1.5E+03", "123456789012345678901234567890", "18446744073709551615",
                           "[0,-0,1.50,2e-7]", "{\"a\":10,\"b\":[1 , 2 ],\"c\":-0.0}", " 7 "}) {
    auto v = Parse(text, o);
    ASSERT_TRUE(v.ok()) << text << ": " << v.status();
    std::string want = text;
    // Numbers are kept as spelled, but the spaces around them are not, so the two inputs with
    // inner or outer spaces get their own expected text.
    if (want == " 7 ") want = "7";
    if (want == "{\"a\":10,\"b\":[1 , 2 ],\"c\":-0.0}") want = "{\"a\":10,\"b\":[1,2],\"c\":-0.0}";
    EXPECT_EQ(Marshal(*v), want) << text;
  }
  auto v = Parse(R"({"id":9007199254740993,"f":1.0,"neg":-3})", o);
  ASSERT_TRUE(v.ok()) << v.status();
  // A reference into the parsed document, valid as long as v is.
  const Value& id = *v->find("id");
  EXPECT_EQ(id.kind(), Value::Kind::kNumberText);
  EXPECT_EQ(id.number_text(), "9007199254740993");
  EXPECT_TRUE(id.is_number() && id.is_number_integer() && !id.is_number_float());
  EXPECT_EQ(id.get<int64_t>(), 9007199254740993);  // not rounded through a double
  // Whether a number text is an integer goes by how it is written: 1.0 counts as floating although
  // its value is whole.
  EXPECT_TRUE(v->find("f")->is_number_float());
  EXPECT_EQ(v->find("f")->get<int64_t>(), 1);  // as the double it writes
  // -3 does not fit an unsigned type, so the text follows the same rule as a stored integer and
  // gives 0.
  EXPECT_EQ(v->find("neg")->get<uint32_t>(), 0u);
  // Equality goes by the number and not by how it is stored: a text equals the integer or double
  // it writes.
  EXPECT_TRUE(*v->find("neg") == Value(-3));
  EXPECT_TRUE(*v->find("f") == Value(1.0));
  // Records read number texts as numbers.
  int64_t n = 0;
  EXPECT_TRUE(Get(*v, "id", &n).ok());
  EXPECT_EQ(n, 9007199254740993);
  int32_t small = 0;
  // The same text that fits int64_t above is out of range here, and the message repeats its digits
  // in full.
  EXPECT_EQ(Get(*v, "id", &small).message(), "json: cannot unmarshal number 9007199254740993 into field id of type int");
  // Errors are those of the plain parse.
  for (const char* bad : {"", "[1,]", "01", "1.", "{} trailing"}) EXPECT_FALSE(Parse(bad, o).ok()) << bad;
}

TEST(Parse, FirstValueIgnoresWhatFollows) {
  // Runs with and without number_text, since the option to stop after the first value has to work
  // in both modes.
  for (bool texts : {false, true}) {
    ParseOptions o{.number_text = texts, .first_value = true};
    // What follows the array is itself broken JSON, so the parse succeeds only if it never looks
    // that far. The value in front must still be complete, as the two failures below show.
    auto v = Parse("[1,{\"a\":2}] {\"more\"", o);
    ASSERT_TRUE(v.ok()) << v.status();
    EXPECT_EQ(Marshal(*v), "[1,{\"a\":2}]");
    EXPECT_FALSE(Parse("[1,", o).ok());
    EXPECT_FALSE(Parse("", o).ok());
  }
}

TEST(MarshalSorted, MembersByNameAtEveryLevel) {
  auto v = Parse(R"({"b":{"z":1,"a":[{"y":1,"x":2}]},"B":0,"a":"<&>\u2028","":null,"b2":1})",
                 ParseOptions{.number_text = true});
  ASSERT_TRUE(v.ok()) << v.status();
  // Names are ordered by their bytes: the empty one first, B before a because capitals come
  // earlier, b before b2. Objects inside arrays are sorted too, and the default escaping still
  // applies.
  EXPECT_EQ(MarshalSorted(*v),
            R"({"":null,"B":0,"a":"\u003c\u0026\u003e\u2028","b":{"a":[{"x":2,"y":1}],"z":1},"b2":1})");
  // The value itself keeps its order.
  EXPECT_EQ(Marshal(*v).substr(0, 6), R"({"b":{)");
  EXPECT_EQ(MarshalSorted(Value::object()), "{}");
}

}  // namespace
}  // namespace rt::json

namespace rt::json {
namespace {

TEST(CBOR, RoundTripKeepsKindsAndOrder) {
  Value v = Value::object();
  // The three numbers are stored as different kinds: a signed integer, an unsigned one beyond
  // int64_t, and a double.
  v["z"] = int64_t{-7};
  v["a"] = uint64_t{18446744073709551615u};
  v["pi"] = 3.25;
  v["s"] = "caf\xc3\xa9 <x>";
  v["t"] = true;
  v["n"] = nullptr;
  v["list"] = Value::array({int64_t{1}, "two", Value::object()});
  std::string bytes = MarshalCBOR(v);
  auto back = ParseCBOR(bytes);
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(Marshal(*back), Marshal(v));
  EXPECT_EQ(back->items()[0].first, "z") << "members keep their order";
  // Kinds are checked separately because the texts compared above look the same for a signed and
  // an unsigned integer of equal value.
  EXPECT_EQ((*back)["a"].kind(), Value::Kind::kUint);
  EXPECT_EQ((*back)["z"].kind(), Value::Kind::kInt);
}

TEST(CBOR, BadInputIsAnError) {
  // A valid encoding, from which the truncated case and the one with trailing bytes are made, so
  // that each differs from good input in a single respect.
  std::string good = MarshalCBOR(Value::array({int64_t{1}, "two"}));
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() - 1)},
      {"trailing bytes", good + "x"},
      {"byte string", std::string("\x41" "a", 2)},
      {"reserved type", "\xfc"},
      {"deep nesting", std::string(200, '\x81') + std::string(1, '\xf6')},
  };
  for (const Case& c : cases) {
    auto v = ParseCBOR(c.bytes);
    ASSERT_FALSE(v.ok()) << c.name;
    // Only the common prefix is compared, which leaves the wording of the details free to change.
    EXPECT_EQ(std::string(v.status().message()).substr(0, 6), "cbor: ") << c.name << ": " << v.status();
  }
}

}  // namespace
}  // namespace rt::json
