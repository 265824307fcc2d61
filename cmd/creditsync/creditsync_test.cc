// The harvest's handling of git log lines, valid names and the person
// description of the reports.
#include "cmd/creditsync/creditsync.h"

#include <string>

#include "gtest/gtest.h"

namespace creditsync {
namespace {

// Eight lines leave four people: one merges into Ann, a skipped author and a skipped commit drop
// out, and one line is malformed.
TEST(Creditsync, HarvestSkipsCorrectsAndMergesByAddress) {
  Harvest h;
  h.addLogLine("zu", "ann@x/abc1234/Ann Author");
  h.addLogLine("zu.example/x/net", "ann@x/def5678/Ann A. Other Name");  // same address: one person
  h.addLogLine("zu", "noreply-review@zu.example/1111111/Review Bot");   // skipped author
  h.addLogLine("zu", "who@x/0a1b2c3ff/Useless");                        // skipped commit (prefix)
  h.addLogLine("zu", "short@x/0a1b2c/Short Hash");                      // 6 digits: no skipped commit
  h.addLogLine("zu", "dev@old-laptop.local/9999999/devx");              // both corrected
  h.addLogLine("zu", "slash@x/7777777/Name/With/Slashes");
  h.addLogLine("zu", "no slashes here");                                 // malformed: skipped
  // The size is asserted first because the lines below index into people, which keeps the order in
  // which addresses were first met.
  ASSERT_EQ(h.people.size(), 4u);
  const acLine& ann = *h.people[0];
  EXPECT_EQ(ann.name, "Ann Author");
  // The first repository and commit stay together; a later line for the same address changes
  // neither.
  EXPECT_EQ(ann.firstRepo, "zu");
  EXPECT_EQ(ann.firstCommit, "abc1234");
  EXPECT_EQ(ann.repos, (std::set<std::string>{"zu", "zu.example/x/net"}));
  EXPECT_EQ(h.people[1]->name, "Short Hash");
  EXPECT_EQ(h.people[2]->String(), "Dev Eloper <dev@zu.example>");
  EXPECT_EQ(h.people[3]->name, "Name/With/Slashes");
  // The link uses the first repository and commit, while the bracket lists both repositories by
  // their last path element, sorted.
  EXPECT_EQ(Debug(ann), "Ann Author <ann@x> https://github.com/zuorg/zu/commit/abc1234 [net zu]");
  acLine two{.name = "Two", .email = {"a@x", "b@x"}, .repos = {"zu.source.zu.example/proposal.git"},
             .firstRepo = "zu.source.zu.example/proposal.git", .firstCommit = "1234567"};
  // Several addresses are put in square brackets. The ".git" ending goes from the link but stays
  // in the repository list.
  EXPECT_EQ(Debug(two), "Two <[a@x b@x]> https://github.com/zuorg/proposal/commit/1234567 [proposal.git]");
}

TEST(Creditsync, ValidNames) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"Ann Author", true}, {"gopher", false}, {"", false}, {"Bad <Name>", false},
      {"Two\nPeople <e@x>", false}, {"Carriage\rReturn", false}, {"GitHub User @x (1)", true},
  };
  // A space alone is not enough: "Two\nPeople <e@x>" has one and is still refused. The "GitHub
  // User @x (1)" form has to pass.
  for (const Case& c : cases) EXPECT_EQ(validName(c.name), c.valid) << c.name;
  // "zu", 26 import paths under the common prefix and two others.
  EXPECT_EQ(Builtin().repos.size(), 29u);
  EXPECT_EQ(Builtin().repos.front(), "zu");
  EXPECT_EQ(Builtin().uselessCommit.size(), 11u);
  EXPECT_EQ(Builtin().skipEmail.size(), 4u);
}

}  // namespace
}  // namespace creditsync
