#include "dashboard/gridpage.h"

#include <string>

#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/testing_tempdir.h"

namespace dashboard {
namespace {

TEST(GridPageTest, LoadCutsAtTheFirstMarker) {
  rt::testutil::TempDir dir("gridpage-test-");
  struct Case {
    const char* file;
    std::string text, head, tail;
  } cases[] = {
      {"page.html", "<html><body>\n<!-- grid -->\n</body></html>", "<html><body>\n", "\n</body></html>"},
      {"edges.html", "<!-- grid -->", "", ""},
      // Only the first marker is the grid's; a second one is page text.
      {"two.html", "a<!-- grid -->b<!-- grid -->c", "a", "b<!-- grid -->c"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(rt::WriteFile(dir / c.file, c.text).ok());
    auto t = LoadGridTemplate(dir / c.file);
    ASSERT_TRUE(t.ok()) << c.file << ": " << t.status();
    EXPECT_EQ(t->head, c.head) << c.file;
    EXPECT_EQ(t->tail, c.tail) << c.file;
  }

  ASSERT_TRUE(rt::WriteFile(dir / "plain.html", "<html><!-- grid- --></html>").ok());
  auto plain = LoadGridTemplate(dir / "plain.html");
  EXPECT_TRUE(absl::IsInvalidArgument(plain.status())) << plain.status();
  EXPECT_EQ(plain.status().message(), dir / "plain.html" + ": no \"<!-- grid -->\" marker");
  auto missing = LoadGridTemplate(dir / "missing.html");
  EXPECT_TRUE(absl::IsNotFound(missing.status())) << missing.status();
  EXPECT_EQ(missing.status().message(),
            "reading the template: open " + dir / "missing.html" + ": no such file or directory");
}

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
