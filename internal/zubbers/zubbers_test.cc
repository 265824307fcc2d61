/*
 * Checks how rows join persons, how keys are folded, and how the parsers, the configured load and
 * the process-wide lookups behave. Tests on the fixture file rows into a directory of their own,
 * so ids cannot leak from one to another. The last two tests go through the process-wide directory
 * instead, which is built once per process from the settings in force at that moment, while Load
 * returns a new directory on each call and can be tried with several settings in one test.
 */
#include "internal/zubbers/zubbers.h"

#include <unistd.h>

#include <fstream>
#include <optional>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "internal/zubbers/shape_table.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace zubbers {
namespace internal {
extern const char kBuiltinPeople[];
}
namespace {

using V = std::vector<std::string>;

// GoogleTest constructs a new fixture for each test, so d_ starts out empty every time.
class DirectoryTest : public ::testing::Test {
 protected:
  Directory d_{{"zu.example", "quarvel.example"}};
};

TEST_F(DirectoryTest, OneRowMakesOnePersonWithThreeKeys) {
  const Person* p = d_.addPerson({"Ada Vexley", "Ada@Vexley.example", "@AdaVex"});
  EXPECT_EQ(p->Name, "Ada Vexley");
  EXPECT_EQ(p->GitHub, "AdaVex");
  EXPECT_EQ(p->Emails, V{"ada@vexley.example"});
  EXPECT_EQ(p->Gerrit, "ada@vexley.example");
  EXPECT_FALSE(p->Quarveler);
  EXPECT_EQ(d_.NumKeys(), 3u);
  for (std::string id : {"ada vexley", "ADA VEXLEY", "Ada Vexley", "ada@vexley.example", "ADA@VEXLEY.EXAMPLE",
                         "@adavex", "@ADAVEX"}) {
    // Compares addresses, not fields: each spelling must lead to the very same record.
    EXPECT_EQ(d_.GetPerson(id), p) << id;
  }
  EXPECT_EQ(d_.GetPerson("AdaVex"), nullptr) << "a handle needs its @";
  EXPECT_EQ(d_.GetPerson(""), nullptr);
}

TEST_F(DirectoryTest, LaterRowsJoinAndReplace) {
  // The pointer is taken once and read again after later rows, which works because addPerson
  // returns the stored record and not a copy.
  const Person* p = d_.addPerson({"Jonas Weyl", "jonas@weyl.example", "@jweyl"});
  // Same name in another case, a new address: joins, name takes the new form.
  EXPECT_EQ(d_.addPerson({"jonas weyl", "jw@mail.example"}), p);
  EXPECT_EQ(p->Name, "jonas weyl");
  EXPECT_EQ(p->Emails, (V{"jonas@weyl.example", "jw@mail.example"}));
  EXPECT_EQ(p->Gerrit, "jonas@weyl.example");
  // A new name with a known address joins; the old name still finds him.
  EXPECT_EQ(d_.addPerson({"J. Weyl", "JW@mail.example", "@jonasw"}), p);
  EXPECT_EQ(p->Name, "J. Weyl");
  EXPECT_EQ(p->GitHub, "jonasw");
  EXPECT_EQ(p->Emails.size(), 2u) << "addresses are not repeated";
  for (std::string id : {"Jonas Weyl", "J. WEYL", "@jweyl", "@jonasw"}) EXPECT_EQ(d_.GetPerson(id), p) << id;
}

TEST_F(DirectoryTest, RowReachingTwoPersonsJoinsTheFirstAndMovesKeys) {
  const Person* a = d_.addPerson({"Ann", "ann@a.example"});
  const Person* b = d_.addPerson({"Bea", "bea@b.example", "@bea"});
  // "ann" is the first known id, so the row goes to a, although its second id is a key of b.
  EXPECT_EQ(d_.addPerson({"ann", "bea@b.example"}), a);
  EXPECT_EQ(d_.GetPerson("bea@b.example"), a) << "the key moved to the later row's person";
  // The row did not mention "@bea", so that key was not moved.
  EXPECT_EQ(d_.GetPerson("@bea"), b);
  EXPECT_EQ(b->Gerrit, "bea@b.example") << "the earlier person keeps the address in its fields";
  EXPECT_EQ(b->Emails, V{"bea@b.example"});
  EXPECT_EQ(a->Emails, (V{"ann@a.example", "bea@b.example"}));
  EXPECT_EQ(d_.NumPersons(), 2u);
}

TEST_F(DirectoryTest, EmployeeAndBotFlags) {
  // Row A becomes an employee through its second address while Gerrit stays at the first. Rows C
  // and D contain the firm's domain, but with a subdomain before it or more text after it, so the
  // "@quarvel.example" suffix does not match.
  struct Case {
    std::vector<std::string> row;
    bool employee, bot;
    std::string gerrit;
  } cases[] = {
      {{"A", "a@mail.example", "a@quarvel.example"}, true, false, "a@mail.example"},
      {{"B", "B@ZU.EXAMPLE"}, true, false, "b@zu.example"},
      {{"C", "c@sub.quarvel.example"}, false, false, "c@sub.quarvel.example"},
      {{"D", "d@quarvel.example.org"}, false, false, "d@quarvel.example.org"},
      {{"E", "e@mail.example", "*qrvl"}, true, false, "e@mail.example"},
      {{"F", "f@mail.example", "@f", "*qrvl", "*bot"}, true, true, "f@mail.example"},
  };
  for (const auto& c : cases) {
    const Person* p = d_.addPerson(c.row);
    EXPECT_EQ(p->Quarveler, c.employee) << c.row[0];
    EXPECT_EQ(p->Bot, c.bot) << c.row[0];
    EXPECT_EQ(p->Gerrit, c.gerrit) << c.row[0];
  }
  // Has to run before the row with "*BOT" further down, which does create the key "*bot".
  EXPECT_EQ(d_.GetPerson("*bot"), nullptr);
  EXPECT_EQ(d_.GetPerson("*qrvl"), nullptr);
  // A marker in capitals is no marker but a name (and so a key).
  const Person* g = d_.addPerson({"G", "g@mail.example", "*BOT"});
  EXPECT_FALSE(g->Bot);
  EXPECT_EQ(g->Name, "*BOT");
  EXPECT_EQ(d_.GetPerson("*bot"), g);
  // "*BOT" replaced G as the name, yet the key of the first name remains.
  EXPECT_EQ(d_.GetPerson("g"), g);
}

TEST_F(DirectoryTest, IdentityFromALaterRowsFirstAddress) {
  const Person* p = d_.addPerson({"Gideon Pell", "@gpell"});
  EXPECT_EQ(p->Gerrit, "");
  EXPECT_TRUE(p->Emails.empty());
  d_.addPerson({"Gideon Pell", "Gideon@Pell.example", "gp@mail.example"});
  EXPECT_EQ(p->Gerrit, "gideon@pell.example");
  // A row without a name: the same address twice reaches its person.
  EXPECT_EQ(d_.addPerson({"gp@mail.example", "gp@mail.example"}), p);
  EXPECT_EQ(p->Emails.size(), 2u);
}

TEST_F(DirectoryTest, UnicodeSimpleLowerCasing) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ÉMILE BRANDT", "émile brandt"},
      {"İlkay", "ilkay"},           // capital I with dot above: plain small i
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευσ"},     // final capital sigma: the ordinary small sigma
      {"ÖST Ǆ", "öst ǆ"},
      {"ABC\xff", "abc\xff"},       // invalid bytes stay
      {"already lower", "already lower"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
  const Person* p = d_.addPerson({"Σοφία Λάμπρου", "@Slamprou"});
  // Folding changes case but strips no accents, so the query has to carry the same accents as the
  // filed name.
  EXPECT_EQ(d_.GetPerson("ΣΟΦΊΑ ΛΆΜΠΡΟΥ"), p);
  EXPECT_EQ(d_.GetPerson("σοφία λάμπρου"), p);
}

TEST_F(DirectoryTest, GerritAccounts) {
  const Person* a = d_.addPerson({"Ann Tull", "ann@tull.example"});
  const Person* b = d_.addPerson({"Bo Ray", "bo@ray.example"});
  gerrit::AccountInfo ai;
  ai.Name = "ann tull";
  ai.Email = "bo@ray.example";
  ai.NumericID = 5;
  EXPECT_EQ(d_.GetGerritPerson(ai), a) << "the name wins over the address";
  ai.Name = "Somebody Else";
  EXPECT_EQ(d_.GetGerritPerson(ai), b);
  // No empty id was filed, so two empty fields match no key.
  ai.Name = "";
  ai.Email = "";
  EXPECT_EQ(d_.GetGerritPerson(ai), nullptr);
}

TEST(ParseRowsTest, TabSeparatedRowsWithComments) {
  // Packs a comment, a CRLF ending and a blank line into one text; exactly two rows may remain,
  // without a trailing "\r" on "@ada".
  auto rows = ParseRows("# comment\nAda\tada@x.example\t@ada\r\n\nBo\tbo@x.example\n");
  ASSERT_TRUE(rows.ok()) << rows.status();
  EXPECT_EQ(*rows, (std::vector<V>{{"Ada", "ada@x.example", "@ada"}, {"Bo", "bo@x.example"}}));
  // The leading tab gives the second line an empty first field.
  auto bad = ParseRows("Ada\tada@x.example\n\tbo@x.example\n");
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find("line 2"), std::string::npos) << bad.status();
  // One field and three fields must both fail.
  EXPECT_FALSE(ParseLorrinUsers("ada\n").ok());
  EXPECT_FALSE(ParseLorrinUsers("ada\tx\ty\n").ok());
}

TEST(ShapeTableTest, TableOfTheFullShapeLoads) {
  auto rows = testing::ShapeTable();
  ASSERT_EQ(rows.size(), 3060u);
  size_t ids = 0;
  for (const auto& r : rows) ids += r.size();
  // 1,076*2 + 1,930*3 + 35*4 + 12*5 + 6*6 + 9 = 8,187.
  EXPECT_EQ(ids, 8187u);
  Directory d({"zu.example", "quarvel.example"});
  for (const auto& r : rows) d.addPerson(r);
  // Rows from 2502 on repeat the name of person (i - 2502) * 4 in other case. The highest is 557 *
  // 4 = 2228, which is already filed, so those 558 rows add nobody.
  EXPECT_EQ(d.NumPersons(), 2502u);
  const Person* p = d.GetPerson(testing::ShapeName(100));
  ASSERT_NE(p, nullptr);
  // Person 100 is reached again by row 2502 + 100 / 4 = 2527, which files the "alt100" address.
  EXPECT_EQ(d.GetPerson("alt100-0@mail.example"), p) << "a later row in other case reached the person";
  EXPECT_EQ(p->Gerrit, "p100-0@mail.example");
  // Person 0 has letters outside ASCII in the name, and row 0 spells its mail domain with
  // capitals, so both folding paths are used.
  EXPECT_EQ(d.GetPerson(ToLower(testing::ShapeName(0))), d.GetPerson("p0-0@MAIL.EXAMPLE"));
}

TEST(LoadTest, RowsFromTheConfiguredFile) {
  rt::testutil::TempDir tmp("zubbers-test-");
  std::string path = tmp / "people.tsv";
  std::ofstream(path) << "Quinn Ode\tquinn@zu.example\n";
  // Held in an optional so that emplace below can end this override before it sets the next one.
  std::optional<settings::ScopedOverride> file(std::in_place, "zubbers.people_file", path);
  auto d = Load();
  ASSERT_TRUE(d.ok()) << d.status();
  EXPECT_EQ((*d)->NumPersons(), 1u);
  // Relies on "zu.example" being in the default of the employee domains setting.
  EXPECT_TRUE((*d)->GetPerson("quinn ode")->Quarveler);
  file.emplace("zubbers.people_file", path + ".missing");
  auto missing = Load();
  // The code comes from the file read and must pass through Load unchanged.
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  EXPECT_NE(missing.status().message().find(path), std::string::npos);
}

TEST(DefaultDirectoryDeathTest, UnreadableDataFileStopsTheProgram) {
  // This style runs the test program anew for the child, which therefore starts without a
  // process-wide directory. A child that inherited one already built would not read the setting,
  // and would not exit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        settings::ScopedOverride file("zubbers.people_file", "/nonexistent/people.tsv");
        GetPerson("anyone");
      },
      ::testing::ExitedWithCode(1), "/nonexistent/people.tsv");
}

TEST(DefaultDirectoryTest, BuiltInSampleAndLorrinUsers) {
  const Person* p = GetPerson("@chiaraost");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Name, "Chiara Öst");
  EXPECT_EQ(GetPerson("fatima.noor@example.com")->Gerrit, "fatima.noor@example.com");
  EXPECT_TRUE(GetPerson("Dmitri Varnavin")->Quarveler);
  EXPECT_TRUE(GetPerson("@zubot")->Bot);
  EXPECT_EQ(GetPerson("LENA MARSH")->Emails, V{"lena@marsh.example"});
  auto rows = ParseRows(std::string(internal::kBuiltinPeople));
  ASSERT_TRUE(rows.ok());
  EXPECT_GT(rows->size(), 20u);
  for (const auto& row : *rows) {
    for (const auto& id : row) {
      // Markers such as "*bot" set flags and are not keys, so they are left out.
      if (id[0] != '*') { EXPECT_NE(GetPerson(id), nullptr) << id; }
    }
  }
  EXPECT_EQ(GitHubOfLorrinUser("kai"), "kailindqvist");
  EXPECT_EQ(GitHubOfLorrinUser("priya"), "PriyaR");
  // Case and spaces count: "KAI" and " kai" are not "kai", so one function hands the text back and
  // the other reports nullopt.
  for (std::string same : {"", "nobody", "KAI", " kai"}) {
    EXPECT_EQ(GitHubOfLorrinUser(same), same);
    EXPECT_EQ(KnownGitHubOfLorrinUser(same), std::nullopt) << same;
  }
  EXPECT_EQ(KnownGitHubOfLorrinUser("priya"), "PriyaR");
}

}  // namespace
}  // namespace zubbers
