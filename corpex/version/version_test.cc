/*
 * Checks both release name parsers against tables of names. Canonical names must give their exact
 * numbers, and near misses must be refused with each number left at zero. The expectations are
 * non-fatal and print the name, so one bad row neither hides the others nor needs searching for.
 */
#include "corpex/version/version.h"

#include <string>

#include "gtest/gtest.h"

namespace version {
namespace {

// The rows reach the edges of the accepted range: 999 in each place, components ending in the
// digit 0 that the ".0" rule must let through (zu1.10, zu2.20), and a zero in the middle
// (zu1.0.1).
TEST(ParseTagTest, Accepted) {
  struct Case {
    std::string name;
    int64_t major, minor, patch;
  };
  const Case cases[] = {
      {"zu1", 1, 0, 0},          {"zu1.14", 1, 14, 0},          {"zu1.14.3", 1, 14, 3},
      {"zu1.10", 1, 10, 0},      {"zu1.0.1", 1, 0, 1},          {"zu999.999.999", 999, 999, 999},
      {"zu2.20", 2, 20, 0},      {"zu1.14.10", 1, 14, 10},      {"zu10.1", 10, 1, 0},
  };
  for (const Case& c : cases) {
    // The binding goes by field order, so swapping minor and patch in TagNumbers would fail rows
    // such as zu1.14.3.
    auto [major, minor, patch, ok] = ParseTag(c.name);
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(major, c.major) << c.name;
    EXPECT_EQ(minor, c.minor) << c.name;
    EXPECT_EQ(patch, c.patch) << c.name;
  }
}

TEST(ParseTagTest, Rejected) {
  const char* cases[] = {
      // A zero last component.
      "zu1.14.0", "zu1.0", "zu2.0", "zu1.0.0",
      // Pre-release tags and suffixes.
      "zu1.14beta1", "zu1.14rc1", "zu1.1rc", "zu1.14.3-security", "zu1 ", " zu1",
      // Empty components.
      "zu", "zu.1", "zu1.", "zu1..2", "zu1.14.",
      // Leading zeros.
      "zu01", "zu1.014", "zu1.14.00", "zu00",
      // Major 0.
      "zu0", "zu0.5", "zu0.5.1",
      // More than three digits.
      "zu1000", "zu1.1000", "zu1.1.1000",
      // Four components.
      "zu1.2.3.4", "zu1.2.3.4.5",
      // Wrong prefix.
      "Zu1", "ZU1", "1.14", "xzu1", "",
      // Signs and other characters that a lax number reader would take.
      "zu+1", "zu-1", "zu1.+2", "zu1.2\n",
  };
  for (const char* name : cases) {
    TagNumbers t = ParseTag(name);
    EXPECT_FALSE(t.ok) << name;
    // A row such as "zu1.1000" fails only after its major number was read, so these checks show
    // that the 1 is not left in the result.
    EXPECT_EQ(t.major, 0) << name;
    EXPECT_EQ(t.minor, 0) << name;
    EXPECT_EQ(t.patch, 0) << name;
  }
}

// A branch without a minor number reads as minor 0: "release-branch.zu1" gives 1,0, although the
// spelled-out "release-branch.zu1.0" is refused in the next test.
TEST(ParseReleaseBranchTest, Accepted) {
  struct Case {
    std::string name;
    int64_t major, minor;
  };
  const Case cases[] = {
      {"release-branch.zu1.14", 1, 14},
      {"release-branch.zu1", 1, 0},
      {"release-branch.zu1.10", 1, 10},
      {"release-branch.zu999.999", 999, 999},
      {"release-branch.zu2", 2, 0},
  };
  for (const Case& c : cases) {
    auto [major, minor, ok] = ParseReleaseBranch(c.name);
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(major, c.major) << c.name;
    EXPECT_EQ(minor, c.minor) << c.name;
  }
}

TEST(ParseReleaseBranchTest, Rejected) {
  const char* cases[] = {
      "release-branch.zu1.14.1",        // two dots after the prefix
      "release-branch.zu1.14.",         // two dots, empty third component
      "release-branch.zu1.0",           // ends in ".0"
      "release-branch.zu1.14-security", // suffix
      "release-branch.zu1.14rc1",
      "release-branch.zu",              // empty major
      "release-branch.zu.14",
      "release-branch.zu1.",            // empty minor
      "release-branch.zu0.5",           // major 0
      "release-branch.zu0",
      "release-branch.zu01.5",          // leading zeros
      "release-branch.zu1.05",
      "release-branch.zu1000.1",        // four digits
      "master", "zu1.14", "dev.kestrel", "",
      "Release-branch.zu1.14", "release-branch.Zu1.14", "release-branch.zu1.14 ",
  };
  for (const char* name : cases) {
    BranchNumbers b = ParseReleaseBranch(name);
    EXPECT_FALSE(b.ok) << name;
    // In "release-branch.zu1.05" the major number parses before the minor one fails; the result
    // must still be all zeros.
    EXPECT_EQ(b.major, 0) << name;
    EXPECT_EQ(b.minor, 0) << name;
  }
}

}  // namespace
}  // namespace version
