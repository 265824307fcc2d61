/*
 * Runs formatGitAuthor over a table of name and email pairs, reaching each of its three returns;
 * an email of two spaces must give the name alone.
 */
#include "dashboard/gridpage.h"

#include <string>

#include "gtest/gtest.h"

namespace dashboard {
namespace {

TEST(GridPageTest, FormatGitAuthor) {
  struct Case {
    const char *name, *email, *want;
  } cases[] = {
      {"Ada", "ada@zu.example", "Ada <ada@zu.example>"},
      {" Ada ", "\tada@zu.example ", "Ada <ada@zu.example>"},
      {"Ada", "", "Ada"},
      {"Ada", "  ", "Ada"},
      {"", "a@b", "<a@b>"},
      {"", "", "<>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatGitAuthor(c.name, c.email), c.want) << "name " << c.name << " email " << c.email;
  }
}

}  // namespace
}  // namespace dashboard
