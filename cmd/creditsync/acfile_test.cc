// The contributors file: reading, matching, appending and sorting.
#include "cmd/creditsync/acfile.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/testing_tempdir.h"

namespace creditsync {
namespace {

// Each test builds its file from this head. Its last line is the marker: what stands below it is
// the list that sorting may reorder.
const std::string kHead =
    "# This is the official list of people who can contribute\n"
    "# code to the repository.\n"
    "\n"
    "# Please keep the list sorted.\n";

// Only a closed pair of brackets with something inside gives an address. An empty "<>" and an
// unclosed "<a@x" stay part of the name.
TEST(ACFile, ReadingFindsNamesAndAddresses) {
  struct Case {
    std::string line, name;
    std::vector<std::string> email;
  } cases[] = {
      {"Ann Author <ann@zu.example>", "Ann Author", {"ann@zu.example"}},
      {"Bob  <b1@x> <b2@x>", "Bob", {"b1@x", "b2@x"}},
      {"No Address", "No Address", {}},
      {"Split <s@x> Name", "Split  Name", {"s@x"}},  // both spaces kept
      {"Odd <<a@x>> <> tail", "Odd > <> tail", {"a@x"}},
      {"Inner <a<b@x>", "Inner", {"a<b@x"}},
      {"Open <a@x", "Open <a@x", {}},
  };
  for (const Case& c : cases) {
    acLine p = ParseLine(c.line);
    EXPECT_EQ(p.name, c.name) << c.line;
    EXPECT_EQ(p.email, c.email) << c.line;
  }

  rt::testutil::TempDir t;
  const std::string path = t.path() + "/CONTRIBUTORS";
  // One content covers the endings and fillers together: a carriage return, a comment, a blank
  // line, padded spaces and a last line without a line feed. Three people remain.
  ASSERT_TRUE(rt::WriteFile(path, kHead + "Ann Author <ann@zu.example>\r\n# a comment in the list\n\n  Bob <b@x>  \nLast <l@x>").ok());
  auto f = ReadACFile(path);
  ASSERT_TRUE(f.ok()) << f.status();
  ASSERT_EQ(f->lines.size(), 3u);
  EXPECT_EQ(f->lines[0]->String(), "Ann Author <ann@zu.example>");
  EXPECT_EQ(f->lines[1]->String(), "Bob <b@x>");
  EXPECT_EQ(f->lines[2]->String(), "Last <l@x>");
}

// A match needs either one equal normalised address or an equal normalised name; ContainsEmail
// leaves the name out.
TEST(ACFile, MatchingNormalisesAddressesAndNames) {
  acFile f;
  f.recordLine(std::make_shared<acLine>(ParseLine("J.R. Smith, Jr <John.Smith@Zu.Example>")));
  auto has = [&](const std::string& line) { return f.Contains(ParseLine(line)); };
  EXPECT_TRUE(has("Someone Else <johnsmith@zu.example>"));
  EXPECT_TRUE(has("x <JOHN.SMITH@ZU.EXAMPLE>"));
  EXPECT_TRUE(has("jr smith jr <other@x>"));
  EXPECT_TRUE(has("J.R. Smith, Jr"));
  // Normalising drops dots and commas but no spaces: the listed name becomes "jr smith jr", this
  // one "j r smith jr".
  EXPECT_FALSE(has("J R Smith Jr <other@x>")) << "spaces still count";
  // This line has an empty name, which must not count as a match.
  EXPECT_FALSE(has("<nobody@x>"));
  EXPECT_FALSE(f.ContainsEmail(ParseLine("jr smith jr <other@x>"))) << "addresses alone";
  EXPECT_EQ(emailNorm("A.B@C.D"), "ab@cd");
  EXPECT_EQ(nameNorm("Ab, C.D"), "ab cd");
}

TEST(ACFile, AppendingThenSortingKeepsTheHeadAndEveryLine) {
  rt::testutil::TempDir t;
  const std::string path = t.path() + "/CONTRIBUTORS";
  // No line feed at the end: the new line must not run into the last one.
  ASSERT_TRUE(rt::WriteFile(path, kHead + "Zoe Zed <z@x>\r\nAnn Author <a@x>").ok());
  auto f = ReadACFile(path);
  ASSERT_TRUE(f.ok());
  acLine p{.name = "Émile Ñandú", .email = {"e@x", "e2@x"}};
  ASSERT_TRUE(f->addLine(p).ok());
  // addLine updates the lines in memory as well as the file, and a person's second address is
  // found like the first.
  EXPECT_TRUE(f->Contains(ParseLine("<E2@x>")));
  // Appending leaves the earlier bytes alone, so Zoe's carriage return is still there; only the
  // sort below removes it.
  EXPECT_EQ(rt::ReadFile(path).value_or(""), kHead + "Zoe Zed <z@x>\r\nAnn Author <a@x>\nÉmile Ñandú <e@x> <e2@x>\n");
  ASSERT_TRUE(sortACFile(path).ok());
  // "É" collates as a plain "e", which puts the line between Ann and Zoe instead of after the
  // ASCII letters.
  EXPECT_EQ(rt::ReadFile(path).value_or(""), kHead + "Ann Author <a@x>\nÉmile Ñandú <e@x> <e2@x>\nZoe Zed <z@x>\n");

  // A missing file is never created.
  acFile missing;
  missing.name = t.path() + "/nope";
  EXPECT_FALSE(missing.addLine(p).ok());
  EXPECT_FALSE(rt::ReadFile(missing.name).ok());
}

// In the first case the keys compare like alpha, alpha2, beta, delta, gamma, yet the lines are
// written back with their own accents, case and width.
TEST(ACFile, SortingCollatesLooselyUnderTheHead) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"case, accents and width are ignored", kHead + "beta\nÁlpha\nALPHA2\nｇamma\ndelta\n",
       kHead + "Álpha\nALPHA2\nbeta\ndelta\nｇamma\n"},
      {"no marker: the whole file, comments included", "b\n# c\na\n", "# c\na\nb\n"},
      {"list comments, blank lines and trailing spaces", kHead + "b  \n\n# x\na\n", kHead + "\n# x\na\nb  \n"},
      {"carriage returns are dropped", kHead + "b\r\na\r\n", kHead + "a\nb\n"},
      {"a second marker is a list line", kHead + "b\n# Please keep the list sorted.\na\n",
       kHead + "# Please keep the list sorted.\na\nb\n"},
      {"a head line is never moved", "z head\n# Please keep the list sorted.\ny\nx\n",
       "z head\n# Please keep the list sorted.\nx\ny\n"},
  };
  for (const Case& c : cases) {
    auto got = sortAC(c.in);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A line over 65,535 bytes fails reading and sorting.
  std::string big = kHead + std::string(65536, 'x') + "\n";
  EXPECT_FALSE(sortAC(big).ok());
  // The carriage return is not counted: 65,535 letters pass although 65,536 bytes precede the line
  // feed.
  EXPECT_TRUE(sortAC(kHead + std::string(65535, 'x') + "\r\n").ok());
  rt::testutil::TempDir t;
  ASSERT_TRUE(rt::WriteFile(t.path() + "/C", big).ok());
  EXPECT_FALSE(ReadACFile(t.path() + "/C").ok());
  EXPECT_FALSE(ReadACFile(t.path() + "/missing").ok());
}

}  // namespace
}  // namespace creditsync
