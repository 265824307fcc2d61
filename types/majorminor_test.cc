/*
 * Checks the strict ordering of MajorMinor with a table of pairs, equal and negative numbers
 * included.
 */
#include "types/majorminor.h"

#include "gtest/gtest.h"

namespace types {
namespace {

TEST(MajorMinorTest, Less) {
  struct Case {
    MajorMinor a, b;
    bool want;
  };
  // {2, 0} is not less than {1, 99}: the minor numbers count only when the major ones are equal.
  const Case cases[] = {
      {{1, 14}, {1, 15}, true},   {{1, 15}, {1, 14}, false}, {{1, 14}, {2, 0}, true},
      {{2, 0}, {1, 99}, false},   {{1, 14}, {1, 14}, false}, {{0, 0}, {1, 0}, true},
      {{-1, 5}, {0, 0}, true},    {{1, -1}, {1, 0}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Less(c.b), c.want)
        << "(" << c.a.Major << "," << c.a.Minor << ") < (" << c.b.Major << "," << c.b.Minor << ")";
  }
}

}  // namespace
}  // namespace types
