/*
 * Table tests for the text helpers in rt: quoting, lists and records, truncation, and durations.
 * Where a helper has an inverse, the tests also go back: each quoted text must unquote to its
 * input, and a few formatted durations must parse to the same value. Non-ASCII text is spelled as
 * byte escapes, so the expected UTF-8 bytes are plain to see.
 */
#include "runtime/format.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace rt {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    // in is a std::string and not a char pointer so that it can hold a NUL byte; that case passes
    // its length of 5 explicitly, since the text would otherwise end at the NUL.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"h\xc3\xa9llo \xe4\xb8\x96", "\"h\xc3\xa9llo \xe4\xb8\x96\""},  // printable Unicode kept
      {"\xc2\xa0", R"("\u00a0")"},                                  // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                              // zero-width space
      {"bad\xff", R"("bad\xff")"},                                  // invalid UTF-8
      {"\xc3", R"("\xc3")"},                                        // truncated rune
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                        // surrogate half
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want);
    std::string back;
    // Unquotes the expected text, not Quote's result, so the two directions are checked
    // independently.
    ASSERT_TRUE(Unquote(c.want, &back)) << c.want;
    EXPECT_EQ(back, c.in) << c.want;
  }
}

TEST(QuoteTest, UnquoteRejectsMalformed) {
  std::string out;
  for (const char* bad : {"", "\"", "abc", "\"abc", "\"a\"b\"", "\"\\\"", "\"\\q\"", "\"\\x4\"", "\"\\u12\"", "\"\\400\""}) {
    EXPECT_FALSE(Unquote(bad, &out)) << bad;
  }
  // Between backquotes nothing is escaped, so the backslash and the n stay two characters.
  EXPECT_TRUE(Unquote("`raw \\n`", &out));
  EXPECT_EQ(out, "raw \\n");
  EXPECT_TRUE(Unquote(R"("\101\u00e9\U0001F600")", &out));
  EXPECT_EQ(out, "A\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(FormatTest, ListsAndRecords) {
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList(std::vector<int>{1, 22, 3}), "[1 22 3]");
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(FormatRecord({{"Name", "x"}, {"Other", "y"}}), "&{Name:x Other:y}");
  EXPECT_EQ(FormatRecord({}), "&{}");
}

TEST(FormatTest, TruncateKeepsUTF8SequencesWhole) {
  // Three bytes long, so "ab" + euro + "c" has 6 bytes. A limit of 4 would split the sequence and
  // falls back to 2, while a limit of 5 ends exactly behind it.
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    std::string in;
    size_t n;
    std::string marker, want;
  } cases[] = {
      {"short", 5, "...", "short"},           // not cut: no marker
      {"longer", 4, "...", "long..."},
      {"ab" + euro + "c", 4, "", "ab"},      // the 3-byte sequence does not fit
      {"ab" + euro + "c", 5, "~", "ab" + euro + "~"},
      {"ab\xff\xff", 3, "", "ab"},           // a stray byte at the cut goes too
      {"abc", 0, "...", "..."},
  };
  // The input is printed through Quote so that stray bytes stay readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.in, c.n, c.marker), c.want) << Quote(c.in) << " " << c.n;
}

TEST(DurationTest, FormatTable) {
  struct Case {
    absl::Duration d;
    // The cases cover each unit below a second, the zero minutes and seconds kept after a larger
    // unit, and the sign. 1h2m0.000000003s shows that zeros inside the fraction survive.
    std::string want;
  } cases[] = {
      {absl::ZeroDuration(), "0s"},
      {absl::Nanoseconds(1), "1ns"},
      {absl::Nanoseconds(1100), "1.1\xc2\xb5s"},
      {absl::Microseconds(1500), "1.5ms"},
      {absl::Milliseconds(300), "300ms"},
      {absl::Seconds(1), "1s"},
      {absl::Milliseconds(1500), "1.5s"},
      {absl::Milliseconds(90500), "1m30.5s"},
      {absl::Minutes(1), "1m0s"},
      {absl::Hours(2), "2h0m0s"},
      {absl::Hours(1) + absl::Minutes(2) + absl::Nanoseconds(3), "1h2m0.000000003s"},
      {-absl::Seconds(90), "-1m30s"},
      {-absl::Microseconds(5), "-5\xc2\xb5s"},
      {absl::InfiniteDuration(), "inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(rt::FormatDuration(c.d), c.want);
}

TEST(DurationTest, ParseTable) {
  struct Case {
    std::string in;
    bool ok;
    // Left as {} in the failing cases, where it is not compared.
    absl::Duration want;
  } cases[] = {
      {"30s", true, absl::Seconds(30)},
      {"1m30s", true, absl::Seconds(90)},
      {"1.5h", true, absl::Minutes(90)},
      {"300ms", true, absl::Milliseconds(300)},
      {"-2m", true, -absl::Minutes(2)},
      {"+5s", true, absl::Seconds(5)},
      {"0", true, absl::ZeroDuration()},
      {".5s", true, absl::Milliseconds(500)},
      {"1h2m3s4ms5us6ns", true, absl::Hours(1) + absl::Minutes(2) + absl::Seconds(3) + absl::Milliseconds(4) + absl::Microseconds(5) + absl::Nanoseconds(6)},
      {"10\xc2\xb5s", true, absl::Microseconds(10)},
      {"", false, {}},
      {"30", false, {}},
      {"s", false, {}},
      {".s", false, {}},
      {"1d", false, {}},
      {"inf", false, {}},
      {"1s ", false, {}},
      {"-", false, {}},
      {"3000000h", false, {}},
  };
  for (const Case& c : cases) {
    absl::Duration d;
    EXPECT_EQ(rt::ParseDuration(c.in, &d), c.ok) << c.in;
    // d is compared only after success, as ParseDuration does not set it when it returns false.
    if (c.ok) { EXPECT_EQ(d, c.want) << c.in; }
  }
  // What FormatDuration writes, ParseDuration reads back.
  for (absl::Duration d : {absl::Milliseconds(90500), absl::Hours(26), absl::Nanoseconds(1500)}) {
    absl::Duration back;
    // The texts in between are 1m30.5s, 26h0m0s and 1.5µs: a fraction, hours that do not roll over
    // into days, and the non-ASCII unit.
    ASSERT_TRUE(rt::ParseDuration(rt::FormatDuration(d), &back));
    EXPECT_EQ(back, d);
  }
}

}  // namespace
}  // namespace rt
