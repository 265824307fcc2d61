#include "runtime/tabwriter.h"

#include "gtest/gtest.h"

namespace rt {
namespace {

TEST(TabWriter, ColumnsWithTabPadding) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // Cells rounded up to the tab width; padding made of tabs.
      {"git/r\tabc\tx\nhg/longer-name\t\ty\n", "git/r\t\tabc\tx\nhg/longer-name\t\ty\n"},
      // A 32-wide cell plus padding 1 takes 40 columns: two tabs after a
      // short one, one after the widest.
      {"k\t0123456789abcdef0123456789abcdef\tt\nk2\t\tu\n",
       "k\t0123456789abcdef0123456789abcdef\tt\nk2\t\t\t\t\t\tu\n"},
      // A line without tabs ends the column block: the next block has its
      // own width.
      {"aaaaaaaaaaaa\tx\n--\nb\ty\n", "aaaaaaaaaaaa\tx\n--\nb\ty\n"},
      {"", ""},
      {"no tabs\n", "no tabs\n"},
  };
  for (const Case& c : cases) {
    TabWriter tw(1, 8, 1, '\t');
    tw.Write(c.in);
    EXPECT_EQ(tw.Flush(), c.want) << c.in;
  }
}

TEST(TabWriter, SpacePaddingIsElastic) {
  TabWriter tw(0, 8, 1, ' ');
  tw.Write("a\tb\tc\naaa\tbbbb\tc\n\nx\ty\n");
  EXPECT_EQ(tw.Flush(), "a   b    c\naaa bbbb c\n\nx y\n");
  // Widths count characters, not bytes.
  TabWriter u(0, 8, 1, ' ');
  u.Write("é\tx\nab\ty\n");
  EXPECT_EQ(u.Flush(), "é  x\nab y\n");
}

}  // namespace
}  // namespace rt
