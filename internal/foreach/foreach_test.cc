/*
 * Runs both walks over one shared table of inputs and expected lines, so the two cannot drift
 * apart. Separate tests check that the lines are views into the caller's buffer and that a
 * callback error ends the walk and comes back unchanged.
 */
#include "internal/foreach/foreach.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace foreach {
namespace {

using V = std::vector<std::string>;

struct Case {
  std::string in;
  V want;
};

// Empty input has no line, while a lone newline ends one empty line. The last entry gives explicit
// lengths because a string built from a plain literal would stop at the NUL byte.
const Case kCases[] = {
    {"", {}},
    {"a", {"a"}},
    {"a\n", {"a"}},
    {"a\nb", {"a", "b"}},
    {"\n", {""}},
    {"\n\n", {"", ""}},
    {"a\n\nb", {"a", "", "b"}},
    {"a\r\n", {"a\r"}},
    {"a\r\nb\r\n", {"a\r", "b\r"}},
    {std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
};

TEST(LineTest, Lines) {
  for (const Case& c : kCases) {
    V got;
    absl::Status s = Line(absl::MakeConstSpan(c.in.data(), c.in.size()),
                          [&](absl::Span<const char> line) {
                            got.emplace_back(line.data(), line.size());
                            return absl::OkStatus();
                          });
    EXPECT_TRUE(s.ok()) << s;
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in);
  }
}

TEST(LineTest, ViewsPointIntoTheBuffer) {
  const std::string buf = "ab\ncd";
  std::vector<const char*> starts;
  ASSERT_TRUE(Line(absl::MakeConstSpan(buf.data(), buf.size()), [&](absl::Span<const char> l) {
                starts.push_back(l.data());
                return absl::OkStatus();
              }).ok());
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], buf.data());
  // "cd" begins after two letters and the newline, hence offset 3.
  EXPECT_EQ(starts[1], buf.data() + 3);
}

TEST(LineStrTest, Lines) {
  for (const Case& c : kCases) {
    V got;
    absl::Status s = LineStr(c.in, [&](std::string_view line) {
      got.emplace_back(line);
      return absl::OkStatus();
    });
    EXPECT_TRUE(s.ok()) << s;
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in);
  }
}

TEST(LineTest, ErrorsStopTheWalk) {
  const absl::Status stop = absl::CancelledError("found it");
  struct ErrCase {
    std::string in;
    int fail_at;     // 0-based call that returns the error
    int want_calls;  // how many times f runs
  };
  const ErrCase cases[] = {
      {"a\nb\nc\n", 0, 1},  // first of three lines
      {"a\nb\nc", 2, 3},    // last line without newline
      {"a\nb\nc\n", 2, 3},  // last line with newline
  };
  for (const ErrCase& c : cases) {
    int calls = 0;
    // The auto parameter lets one lambda take both spans and string views.
    auto f = [&](auto) {
      // Compares the index before counting: with fail_at 2 the third call fails and calls ends at
      // 3.
      return calls++ == c.fail_at ? stop : absl::OkStatus();
    };
    EXPECT_EQ(Line(absl::MakeConstSpan(c.in.data(), c.in.size()), f), stop) << c.in;
    EXPECT_EQ(calls, c.want_calls) << c.in;
    // The lambda counts through a reference, so the second walk needs a fresh start.
    calls = 0;
    EXPECT_EQ(LineStr(c.in, f), stop) << c.in;
    EXPECT_EQ(calls, c.want_calls) << c.in;
  }
}

}  // namespace
}  // namespace foreach
