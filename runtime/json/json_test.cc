#include "runtime/json/json.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace rt::json {
namespace {

TEST(Marshal, OrderCompactAndEscaping) {
  Value v = Value::object();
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

TEST(Marshal, Numbers) {
  const std::pair<Value, std::string> cases[] = {
      {Value(1.0), "1"},          {Value(-0.5), "-0.5"},       {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},     {Value(1e-7), "1e-7"},       {Value(0.000001), "0.000001"},
      {Value(0.1), "0.1"},        {Value(int64_t{-42}), "-42"}, {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Marshal(v), want);
}

TEST(MarshalIndent, Layout) {
  Value v = Value::object();
  v["a"] = Value::array({1, 2});
  v["b"] = Value::object();
  v["c"] = Value::array();
  EXPECT_EQ(MarshalIndent(v, "", "  "), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": []\n}");
  EXPECT_EQ(MarshalIndent(Value::array({1}), ">", "\t"), "[\n>\t1\n>]");
}

TEST(Parse, KeepsOrderAndRejectsBadInput) {
  auto v = Parse(R"({"b":1,"a":2,"c":{"y":1,"x":2}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Marshal(*v), R"({"b":1,"a":2,"c":{"y":1,"x":2}})");
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "{} trailing", "nul"}) {
    EXPECT_FALSE(Parse(bad).ok()) << bad;
  }
}

TEST(Get, MatchingNullAbsenceAndTypes) {
  auto v = Parse(R"({"Name":"exact","name":"lower","ID":7,"flag":true,"Nil":null,"ratio":1.5,
                     "big":9007199254740993,"tags":["a",null,"b"],"labels":{"k":"v"},"when":"2024-05-01T10:00:00.5+02:00",
                     "obj":{"x":1}})");
  ASSERT_TRUE(v.ok());
  std::string name, lower;
  ASSERT_TRUE(Get(*v, "Name", &name).ok());
  EXPECT_EQ(name, "exact");  // the exact match wins over a folded one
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
  EXPECT_EQ(big, 9007199254740993);
  std::vector<std::string> tags{"old"};
  ASSERT_TRUE(Get(*v, "tags", &tags).ok());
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
  ASSERT_TRUE(Get(Value("not an object"), "x", &keep).ok());
  EXPECT_EQ(keep, "unchanged");

  // Type mismatches are errors naming the field; the field is not touched.
  int n = 3;
  auto s = Get(*v, "Name", &n);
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
  EXPECT_FALSE(Get(*mixed, "mixed", &tags).ok());
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "", "b"}));  // untouched on error
}

TEST(PutOmitEmpty, SkipsZeroValues) {
  Value v = Value::object();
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
  PutOmitEmpty(v, "t", absl::FromUnixSeconds(0));
  EXPECT_EQ(Marshal(v), R"({"s":"x","b":true,"i":5,"l":["a"],"t":"1970-01-01T00:00:00Z"})");
  // Nothing is thrown for a value that cannot hold members.
  Value arr = Value::array();
  PutOmitEmpty(arr, "x", std::string("y"));
  EXPECT_EQ(Marshal(arr), "[]");
}

TEST(Time, FormatAndParse) {
  const absl::Time base = absl::FromUnixSeconds(1136214245);  // 2006-01-02T15:04:05Z
  const std::pair<absl::Time, std::string> formats[] = {
      {base, "2006-01-02T15:04:05Z"},
      {base + absl::Milliseconds(120), "2006-01-02T15:04:05.12Z"},
      {base + absl::Nanoseconds(1), "2006-01-02T15:04:05.000000001Z"},
      {absl::FromUnixSeconds(-62135596800), "0001-01-01T00:00:00Z"},
  };
  for (const auto& [t, want] : formats) {
    EXPECT_EQ(json::FormatTime(t), want);
    auto back = ParseTime(want);
    ASSERT_TRUE(back.ok()) << want;
    EXPECT_EQ(*back, t) << want;
  }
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
  for (const char* bad : {"", "2006-01-02", "2006-01-02 15:04:05Z", "2006-13-02T15:04:05Z", "2006-02-30T15:04:05Z",
                          "2006-01-02T25:04:05Z", "2006-01-02T15:04:05", "2006-01-02T15:04:05.Z",
                          "2006-01-02T15:04:05+0100", "2006-01-02T15:04:05Zjunk"}) {
    EXPECT_FALSE(ParseTime(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace rt::json
