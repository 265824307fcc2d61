/*
 * Feeds hand-written commit objects to a Corpus and checks the records, lookups, log lines and
 * errors that come back. Raw builds the object text, Msg wraps it with its hash, and
 * processGitCommit turns the pair into a GitCommit that later lookups must find again. Since a
 * commit's parents may be unknown when it arrives, the order in which a test applies commits
 * decides which records are placeholders. The remaining tests exercise the text helpers directly:
 * person names, footer lines, hex decoding and zone offsets.
 */
#include "corpex/git.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "gtest/gtest.h"
#include "runtime/log.h"
#include "runtime/testing_log.h"

namespace corpex {
namespace {

// A valid hash as long as c is a hex digit, so tests can name commits by one character.
std::string Hex(char c) { return std::string(40, c); }

// A commit object's text as git prints it.
std::string Raw(const std::string& tree, const std::vector<std::string>& parents, const std::string& msg,
                const std::string& extra = "") {
  // extra lands after the committer line and has to end in its own newline. The "\n" added before
  // msg then forms the blank line that separates headers from message; without it the two would
  // run together.
  std::string s = "tree " + tree + "\n";
  for (const std::string& p : parents) s += "parent " + p + "\n";
  s += "author A U Thor <thor@example.com> 1500000000 +0200\n";
  // Time and zone differ from the author line, so mixing up the two headers would show in the
  // checks.
  s += "committer C O Mitter <c@example.com> 1500000100 -0130\n";
  s += extra;
  return s + "\n" + msg;
}

// Leaves the diff tree empty; a test that needs files adds them to the result.
corpexpb::GitCommit Msg(const std::string& sha1, const std::string& raw) {
  corpexpb::GitCommit c;
  c.set_sha1(sha1);
  c.set_raw(raw);
  return c;
}

using rt::testutil::LogCapture;

// The tests own their corpus: no other task could take its lock.
class GitModel : public ::testing::Test {
 protected:
  absl::StatusOr<GitCommit*> Apply(const corpexpb::GitCommit& m) { return c.processGitCommit(m); }
  Corpus c;
};

TEST_F(GitModel, CommitFieldsFromTheObjectText) {
  // The subject has spaces on both sides because Msg must keep them while Summary() trims them.
  // The signature's continuation lines begin with a space, as git writes multi-line headers.
  corpexpb::GitCommit m = Msg(Hex('a'), Raw(Hex('e'), {}, "  Fix it  \nmore\n\nReviewer: R <r@x>\n",
                                            "gpgsig -----BEGIN-----\n abc\n -----END-----\nencoding UTF-8\n"
                                            "zuorg-hg 12ab\n"));
  // Added in reverse order, z.go before a/b.go, to show that Files comes out sorted.
  corpexpb::GitDiffTreeFile* f = m.mutable_diff_tree()->add_file();
  f->set_file("z.go");
  f->set_added(3);
  f = m.mutable_diff_tree()->add_file();
  f->set_file("a/b.go");
  f->set_binary(true);
  LogCapture log;
  absl::StatusOr<GitCommit*> got = Apply(m);
  ASSERT_TRUE(got.ok()) << got.status();
  const GitCommit& g = **got;
  EXPECT_EQ(g.Hash.String(), Hex('a'));
  EXPECT_EQ(g.Tree.String(), Hex('e'));
  EXPECT_TRUE(g.Parents.empty());
  EXPECT_EQ(g.Author->Str, "A U Thor <thor@example.com>");
  EXPECT_EQ(g.Author->Name(), "A U Thor");
  EXPECT_EQ(g.Author->Email(), "thor@example.com");
  EXPECT_EQ(g.AuthorTime.Time, absl::FromUnixSeconds(1500000000));
  EXPECT_EQ(g.AuthorTime.Zone->Name, "+0200");
  EXPECT_EQ(g.AuthorTime.Zone->Offset, 7200);
  EXPECT_EQ(g.CommitTime.Time, absl::FromUnixSeconds(1500000100));
  // The sign covers the minutes too: -0130 is -(60 + 30) minutes, or -5400 seconds, not -60 + 30.
  EXPECT_EQ(g.CommitTime.Zone->Offset, -90 * 60);
  EXPECT_EQ(g.Committer->Str, "C O Mitter <c@example.com>");
  ASSERT_NE(g.Reviewer, nullptr);
  EXPECT_EQ(g.Reviewer->Str, "R <r@x>");
  EXPECT_EQ(g.Msg, "  Fix it  \nmore\n\nReviewer: R <r@x>\n");
  EXPECT_EQ(g.Summary(), "Fix it");
  ASSERT_EQ(g.Files.size(), 2u);
  EXPECT_EQ(g.Files[0].File, "a/b.go");
  EXPECT_TRUE(g.Files[0].Binary);
  EXPECT_EQ(g.Files[1].File, "z.go");
  EXPECT_EQ(g.Files[1].Added, 3);
  // The mapping comes from the zuorg-hg header line in the object text.
  EXPECT_EQ(c.GitOfHg("12ab").String(), Hex('a'));
  // Signature and encoding lines are known; nothing was unrecognised.
  EXPECT_FALSE(log.Has("unrecognized")) << log.Lines().size();

  EXPECT_EQ(c.GitCommit(Hex('a')), &g);
  EXPECT_EQ(c.GitCommit(std::string(40, 'A')), &g);  // either case
  // Well-formed but unknown, too short, and 40 characters with a bad digit: a lookup answers null
  // to all three. Applying a commit is stricter, see BadHashesStopTheProgram.
  EXPECT_EQ(c.GitCommit(Hex('b')), nullptr);
  EXPECT_EQ(c.GitCommit("aaaa"), nullptr);
  EXPECT_EQ(c.GitCommit(std::string(39, 'a') + "g"), nullptr);
  EXPECT_EQ(GitCommitString(&g), "{GitCommit " + Hex('a') + "}");
  EXPECT_EQ(GitCommitString(nullptr), "<nil *GitCommit>");
  EXPECT_TRUE(c.Check().ok());
}

TEST_F(GitModel, SharedTextsAndPersons) {
  ASSERT_TRUE(Apply(Msg(Hex('1'), Raw(Hex('e'), {}, "same message\n"))).ok());
  ASSERT_TRUE(Apply(Msg(Hex('2'), Raw(Hex('e'), {Hex('1')}, "same message\n"))).ok());
  const GitCommit* a = c.GitCommit(Hex('1'));
  const GitCommit* b = c.GitCommit(Hex('2'));
  // Pointers are compared, not texts: equal persons, zones and messages must share one stored
  // copy.
  EXPECT_EQ(a->Author, b->Author);
  EXPECT_EQ(a->AuthorTime.Zone, b->AuthorTime.Zone);
  EXPECT_EQ(a->Msg.data(), b->Msg.data());
}

TEST_F(GitModel, ChildBeforeParentAndReapplying) {
  // Commit 1 is not known yet, so naming it as a parent creates its placeholder.
  ASSERT_TRUE(Apply(Msg(Hex('2'), Raw(Hex('e'), {Hex('1')}, "child\n"))).ok());
  const GitCommit* child = c.GitCommit(Hex('2'));
  const GitCommit* parent = c.GitCommit(Hex('1'));
  ASSERT_NE(parent, nullptr);
  EXPECT_TRUE(parent->IsPlaceholder());
  EXPECT_EQ(child->Parents[0], parent);
  EXPECT_EQ(c.Check().message(), "corpus git commit " + Hex('1') + " has placeholder committer");
  {
    LogCapture log;
    // False even though parent is the direct parent: the walk rejects a placeholder before it can
    // count as a match.
    EXPECT_FALSE(child->HasAncestor(*parent));  // a placeholder is not passed
    EXPECT_TRUE(log.Has("WARNING: hasAncestor(\"" + Hex('2') + "\", \"" + Hex('1') + "\") found parent \"" +
                        Hex('1') + "\" with placeholder parent"));
  }

  // The child is not applied again. Its parent pointer must see the new contents, which works only
  // if the existing record is filled rather than replaced.
  ASSERT_TRUE(Apply(Msg(Hex('1'), Raw(Hex('f'), {}, "parent\n"))).ok());
  EXPECT_EQ(c.GitCommit(Hex('1')), parent);  // filled in place
  EXPECT_EQ(child->Parents[0]->Tree.String(), Hex('f'));
  EXPECT_EQ(child->Parents[0]->Summary(), "parent");
  EXPECT_TRUE(child->HasAncestor(*parent));
  EXPECT_TRUE(c.Check().ok());

  // The same commit again: one record, same contents.
  size_t n = c.NumGitCommits();
  ASSERT_TRUE(Apply(Msg(Hex('1'), Raw(Hex('f'), {}, "parent\n"))).ok());
  EXPECT_EQ(c.NumGitCommits(), n);
  EXPECT_EQ(c.GitCommit(Hex('1')), parent);
  EXPECT_EQ(parent->Summary(), "parent");
  EXPECT_EQ(parent->GerritMeta, nullptr);
}

TEST_F(GitModel, BadCommits) {
  LogCapture log;
  struct Case {
    std::string sha1, raw, err;
  };
  // A message that starts the text, as in "\n\nmessage only", is refused like a missing separator,
  // since no header precedes it. In the fourth case the parent line comes before the bad author
  // line, so commit 4 already exists when parsing fails.
  std::vector<Case> cases = {
      {"abc", "x\n\ny", "bogus git sha1 \"abc\""},
      {Hex('3'), "tree " + Hex('e') + "\nno message", "commit " + Hex('3') + " lacks double newline"},
      {Hex('3'), "\n\nmessage only", "commit " + Hex('3') + " lacks double newline"},
      {Hex('3'), "parent " + Hex('4') + "\nauthor nobody\n\nm",
       "Unparseable commit \"" + Hex('3') + "\": unrecognized author line \"author nobody\": failed to match person"},
      {Hex('3'), "committer X <x> soon +0000\n\nm",
       "Unparseable commit \"" + Hex('3') +
           "\": unrecognized committer line \"committer X <x> soon +0000\": strconv.ParseInt: parsing \"soon\": "
           "invalid syntax"},
  };
  for (const Case& k : cases) {
    absl::StatusOr<GitCommit*> got = Apply(Msg(k.sha1, k.raw));
    EXPECT_EQ(got.status().message(), k.err);
  }
  EXPECT_TRUE(log.Has("Unparseable commit"));
  EXPECT_EQ(c.GitCommit(Hex('3')), nullptr);  // never stored
  // The parent placeholder made before the failing line stays.
  ASSERT_NE(c.GitCommit(Hex('4')), nullptr);
  EXPECT_TRUE(c.GitCommit(Hex('4'))->IsPlaceholder());
}

TEST_F(GitModel, UnknownHeaderLinesAreLoggedAndSkipped) {
  LogCapture log;
  std::string extra = "mergetag object " + Hex('9') + "\n type commit\n tag v1\n";
  ASSERT_TRUE(Apply(Msg(Hex('5'), Raw(Hex('e'), {}, "m\n", extra))).ok());
  int unrecognised = 0;
  // Adds 1 per matching line. The mergetag header spans three lines but must be reported once, as
  // its continuation lines belong to it.
  for (const std::string& l : log.Lines()) unrecognised += l.find("unrecognized line") != std::string::npos;
  EXPECT_EQ(unrecognised, 1);
  EXPECT_TRUE(log.Has("in commit " + Hex('5') + ", unrecognized line \"mergetag object " + Hex('9') + "\""));
}

TEST_F(GitModel, BadHashesStopTheProgram) {
  // The expected text is a regular expression: a+x matches the 39 a's and the x, and the plus of
  // U+0078 is escaped. The hash has the right length but a bad digit, which is fatal, while the
  // short "abc" in BadCommits only returns an error.
  EXPECT_DEATH(Apply(Msg(std::string(39, 'a') + "x", "x\n\ny")).IgnoreError(), "bogus git hash \"a+x\": encoding/hex: invalid byte: U\\+0078 'x'");
  // Valid hex but one byte long; in a parent line a wrong length is fatal too.
  EXPECT_DEATH(Apply(Msg(Hex('a'), "parent 12\n\nm")).IgnoreError(), "bogus git hash \"12\"");
}

TEST(Ancestry, WalksEveryParentOnce) {
  // 1 <- 2 <- 3 (main line); 1 <- 4 (side); 5 merges 3 and 4; 6 is an
  // octopus of 5, 7 and 8 where 7 and 8 are roots. Then a long chain.
  Corpus c;
  // Parents must be added before their children here, or the walk would stop at placeholders.
  auto add = [&](char h, std::vector<std::string> parents) {
    ASSERT_TRUE(c.processGitCommit(Msg(Hex(h), Raw(Hex('e'), parents, "m\n"))).ok());
  };
  add('1', {});
  add('2', {Hex('1')});
  add('3', {Hex('2')});
  add('4', {Hex('1')});
  add('5', {Hex('3'), Hex('4')});
  add('7', {});
  add('8', {});
  add('6', {Hex('5'), Hex('7'), Hex('8')});
  // Dereferences both lookups, so both commits must have been added.
  auto anc = [&](char a, char b) { return c.GitCommit(Hex(a))->HasAncestor(*c.GitCommit(Hex(b))); };
  struct Case {
    char commit, other;
    bool want;
  };
  // The true cases need second and third parents: 6 reaches 8 directly and 4 through the second
  // parent of 5. The false ones cover side branches (3 and 4), the child-to-parent direction (1 to
  // 6), a commit against itself and unrelated roots.
  for (Case k : std::vector<Case>{{'6', '1', true}, {'6', '8', true}, {'6', '4', true}, {'5', '4', true},
                                  {'3', '4', false}, {'4', '2', false}, {'1', '6', false}, {'6', '6', false},
                                  {'1', '1', false}, {'7', '8', false}}) {
    EXPECT_EQ(anc(k.commit, k.other), k.want) << k.commit << " " << k.other;
  }
  EXPECT_TRUE(c.Check().ok());

  // A history deeper than any call stack.
  Corpus deep;
  std::string prev;
  const int n = 200000;
  // Starts at 1 because 0 would give the all-zero hash, which GitHash treats as empty. The counter
  // fills the last eight digits: 200000 becomes 00030d40.
  for (int i = 1; i <= n; i++) {
    std::string h = absl::StrCat(std::string(32, '0'), absl::Hex(i, absl::kZeroPad8));
    std::vector<std::string> parents;
    if (!prev.empty()) parents.push_back(prev);
    ASSERT_TRUE(deep.processGitCommit(Msg(h, Raw(Hex('e'), parents, "m\n"))).ok());
    prev = h;
  }
  const GitCommit* tip = deep.GitCommit(prev);
  const GitCommit* root = deep.GitCommit(absl::StrCat(std::string(32, '0'), absl::Hex(1, absl::kZeroPad8)));
  // Crosses 199999 parent links, so a recursive walk would risk exhausting the call stack.
  EXPECT_TRUE(tip->HasAncestor(*root));
  EXPECT_FALSE(root->HasAncestor(*tip));
}

TEST(Check, FreshCorpusIsConsistent) {
  Corpus fresh;
  EXPECT_TRUE(fresh.Check().ok());
}

TEST(Persons, NameAndEmail) {
  struct Case {
    std::string str, name, email;
  };
  // In "x>y<z" the ">" comes before the "<", so there is no e-mail, yet the name still runs up to
  // the "<". "  plain  " keeps its spaces because trimming applies only when a "<" is found.
  for (const Case& k : std::vector<Case>{{"Ann <ann>", "Ann", "ann"},
                                         {"  plain  ", "  plain  ", ""},
                                         {"x>y<z", "x>y", ""},
                                         {"<only@mail>", "", "only@mail"},
                                         {"B <b", "B", ""}}) {
    GitPerson p{k.str};
    EXPECT_EQ(p.Name(), k.name) << k.str;
    EXPECT_EQ(p.Email(), k.email) << k.str;
    EXPECT_EQ(p.String(), k.str);
  }
}

TEST(LineValue, FooterLookup) {
  struct Case {
    std::string text, prefix, value, rest;
    bool found;
  };
  // A match in the middle of a line is skipped, while a lone "\r" does start a line. In the fourth
  // case rest begins with the second footer, so a caller can search it again for the next value.
  // "Key:\n" shows why found exists: the value is empty although the key is present.
  for (const Case& k : std::vector<Case>{
           {"Subject\r\nReviewer: A <b>\r\n", "Reviewer: ", "A <b>", "", true},
           {"x Reviewer: y\n", "Reviewer: ", "", "", false},
           {"x Reviewer: y\nReviewer: z\nnext\n", "Reviewer: ", "z", "next\n", true},
           {"Reviewer: first\nReviewer: second", "Reviewer: ", "first", "Reviewer: second", true},
           {"a\rKey:  v  ", "Key:", "v", "", true},
           {"Key:\n", "Key:", "", "", true},
       }) {
    // The result holds views, so the searched text must outlive it.
    LineValue v = lineValueOK(k.text, k.prefix);
    EXPECT_EQ(v.found, k.found) << k.text;
    EXPECT_EQ(v.value, k.value) << k.text;
    EXPECT_EQ(v.rest, k.rest) << k.text;
  }
}

TEST(Hex, Decode) {
  uint8_t buf[8];
  absl::StatusOr<size_t> n = decodeHexStr(buf, "00fFa1");
  ASSERT_TRUE(n.ok());
  // Counts bytes written, not digits read: six digits give 3.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(buf[1], 0xff);
  EXPECT_EQ(decodeHexStr(buf, "abc").status().message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(decodeHexStr(buf, "zz").status().message(), "encoding/hex: invalid byte: U+007A 'z'");
  // A newline is not printable, so the message gives its code without the quoted character.
  EXPECT_EQ(decodeHexStr(buf, "0\n").status().message(), "encoding/hex: invalid byte: U+000A");
  // Both odd in length and holding a bad digit; the bad digit is reported first.
  EXPECT_EQ(decodeHexStr(buf, "00g").status().message(), "encoding/hex: invalid byte: U+0067 'g'");
}

TEST(Zones, ShortAndOddZoneTexts) {
  Corpus c;
  // Returns the author zone's offset in seconds, or -1 on failure, a value none of the cases
  // expects. Each call passes a new hash, so no case reuses an earlier record.
  auto zone_of = [&](const std::string& h, const std::string& zone) {
    std::string raw = "author A <a> 100 " + zone + "\ncommitter A <a> 100 " + zone + "\n\nm";
    absl::StatusOr<GitCommit*> g = c.processGitCommit(Msg(h, raw));
    EXPECT_TRUE(g.ok()) << zone;
    return g.ok() ? (*g)->AuthorTime.Zone->Offset : -1;
  };
  EXPECT_EQ(zone_of(Hex('1'), "+0000"), 0);
  EXPECT_EQ(zone_of(Hex('2'), "-0130"), -5400);
  EXPECT_EQ(zone_of(Hex('3'), "+05"), 5 * 3600);  // minutes missing: 0
  // A text without sign or digits is still accepted and counts as offset 0.
  EXPECT_EQ(zone_of(Hex('4'), "Z"), 0);
}

}  // namespace
}  // namespace corpex
