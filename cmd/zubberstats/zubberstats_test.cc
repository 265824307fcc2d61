// zubberstats' flags, shared functions and modes, over corpora made of
// hand-written mutations and against the GitHub and review-server
// stand-ins.
#include "cmd/zubberstats/zubberstats.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/testing_commits.h"
#include "gerrit/standin/standin.h"
#include "gtest/gtest.h"
#include "platform/github/standin.h"
#include "runtime/flag.h"
#include "runtime/io.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace zubberstats {
namespace {

// Builds a UTC instant, at noon unless an hour is given. Noon keeps a date clear of day and
// quarter edges, so tests that probe an edge pass the hour themselves, such as 0 or 23.
absl::Time At(int y, int mo, int d, int h = 12) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, 0, 0), absl::UTCTimeZone());
}

// ---- Flags and shared functions ----

TEST(ZubberstatsFlags, TimesInTheirZoneAndCommandLineOrder) {
  absl::TimeZone la;
  ASSERT_TRUE(absl::LoadTimeZone("US/Pacific", &la));
  // Text without an offset is read in tz, with missing time fields as zero, so a bare date means
  // midnight there. Text that carries its own offset ignores tz: 10:30:15Z stays 10:30:15 UTC
  // under US/Pacific, 10:30:15+02:00 becomes 08:30:15 UTC, and 10:30:15.5-01:00 becomes 11:30:15.5
  // UTC.
  struct Case {
    std::string text, tz;
    absl::Time want;
  } cases[] = {
      {"2019-07-01", "US/Pacific", absl::FromCivil(absl::CivilSecond(2019, 7, 1, 0, 0, 0), la)},
      {"2019-07-01", "UTC", At(2019, 7, 1, 0)},
      {"2019-07-01T10:30", "UTC", absl::FromCivil(absl::CivilSecond(2019, 7, 1, 10, 30, 0), absl::UTCTimeZone())},
      {"2019-07-01T10:30:15", "UTC", absl::FromCivil(absl::CivilSecond(2019, 7, 1, 10, 30, 15), absl::UTCTimeZone())},
      {"2019-07-01T10:30:15Z", "US/Pacific", absl::FromCivil(absl::CivilSecond(2019, 7, 1, 10, 30, 15), absl::UTCTimeZone())},
      {"2019-07-01T10:30:15+02:00", "UTC", absl::FromCivil(absl::CivilSecond(2019, 7, 1, 8, 30, 15), absl::UTCTimeZone())},
      {"2019-07-01T10:30:15.5-01:00", "UTC",
       absl::FromCivil(absl::CivilSecond(2019, 7, 1, 11, 30, 15), absl::UTCTimeZone()) + absl::Milliseconds(500)},
  };
  for (const Case& c : cases) {
    timeFlag f;
    ASSERT_TRUE(f.Set(c.text, c.tz).ok()) << c.text;
    EXPECT_EQ(f.t, c.want) << c.text << " in " << c.tz;
  }
  timeFlag f;
  // A year and month alone match none of the accepted prefixes; the shortest form taken above is a
  // full date.
  EXPECT_EQ(f.Set("2019-07", "UTC").message(), "unrecognized RFC3339 or prefix \"2019-07\"");
  EXPECT_EQ(f.Set("2019-07-01", "Mars/Olympus").message(), "unknown time zone Mars/Olympus");
  ASSERT_TRUE(f.Set("2019-07-01", "US/Pacific").ok());
  // The flag prints in the zone it was set with, not in UTC: midnight in July shows as -0700 PDT.
  EXPECT_EQ(f.String(), "2019-07-01 00:00:00 -0700 PDT");

  // tz counts for from only when it comes first.
  for (bool tzFirst : {false, true}) {
    // Flags take effect one by one as the arguments are read, so from is parsed with whatever zone
    // holds at that moment. With -from first, 2019-07-01 means midnight in US/Pacific, which is
    // 07:00 UTC; with -tz UTC first it means 00:00 UTC.
    Flags fl;
    rt::FlagSet fs("zubberstats");
    ASSERT_TRUE(DefineFlags(fs, &fl).ok());
    std::vector<std::string> args = tzFirst ? std::vector<std::string>{"-tz", "UTC", "-from", "2019-07-01"}
                                            : std::vector<std::string>{"-from", "2019-07-01", "-tz", "UTC"};
    ASSERT_TRUE(fs.ParseArgs(args).ok());
    EXPECT_EQ(fl.from.t, tzFirst ? At(2019, 7, 1, 0) : absl::FromCivil(absl::CivilSecond(2019, 7, 1, 0, 0, 0), la))
        << tzFirst;
    // The default of to is fixed before any argument is parsed, so a later -tz does not shift it,
    // whichever order the flags come in.
    EXPECT_EQ(fl.to.t, absl::FromCivil(absl::CivilSecond(2100, 1, 1, 0, 0, 0), la)) << "the default, in the default zone";
  }
}

TEST(ZubberstatsFlags, StringSetsQuartersAndPersonSets) {
  stringSetFlag s;
  // An empty piece between commas is a member of its own, so "b,,a" gives three entries, and
  // String lists them sorted with the empty one first. An empty argument is different: it replaces
  // the set with an empty one rather than storing one empty entry.
  ASSERT_TRUE(s.Set("b,,a").ok());
  EXPECT_EQ(s.s.size(), 3u);
  EXPECT_TRUE(s.Includes(""));
  EXPECT_EQ(s.String(), ",a,b");
  ASSERT_TRUE(s.Set("").ok());
  EXPECT_TRUE(s.s.empty());

  // These cases sit on the edges: the first hour of January and the last hour of March both belong
  // to q1, July opens q3 and December closes q4.
  EXPECT_EQ(quarter(At(2019, 1, 1, 0)), "2019q1");
  EXPECT_EQ(quarter(At(2019, 3, 31, 23)), "2019q1");
  EXPECT_EQ(quarter(At(2019, 7, 1)), "2019q3");
  EXPECT_EQ(quarter(At(2019, 12, 31)), "2019q4");

  zubbers::Directory dir({});
  // The "*qrvl" mark makes a person an employee without a matching mail domain. The second person
  // has neither and so counts as external.
  const zubbers::Person* e = dir.addPerson({"Emp", "e@x", "*qrvl"});
  const zubbers::Person* o = dir.addPerson({"Other", "o@x"});
  personSet ps;
  ps.add(e);
  ps.add(e);
  ps.add(o);
  // Adding the same person twice counts once, so three calls give a sum of 2, split into one
  // employee and one external.
  EXPECT_EQ(ps.sum(), 2);
  EXPECT_EQ(ps.numQrvl, 1);
  EXPECT_EQ(ps.numExt, 1);

  std::string out;
  rt::StringWriter w;
  statsClient c(Flags{}, {.dir = &dir, .out = &w});
  // Rows are sorted by count, highest first, with the count right-aligned in six columns and a
  // blank line after the list. The entry without a person is dropped although its 9 is the highest
  // count. The second call shows the limit: with 1, just the 5 of Other remains.
  c.top({{e, 3}, {o, 5}, {nullptr, 9}}, "Title:", 40);
  c.top({{e, 3}, {o, 5}}, "One:", 1);
  EXPECT_EQ(w.str(), "Title:\n     5 Other\n     3 Emp\n\nOne:\n     5 Other\n\n");
  EXPECT_TRUE(absl::StrContains(modeSummary(), "\"find-github-email\": discover mappings between github usernames and emails\n"));
}

// ---- Corpora ----

constexpr char kSrv[] = "gerrittest";
// Gives a number the shape of a SHA-1, 40 hex digits padded with zeros, so 500 becomes zeros
// ending in 1f4. Equal numbers give equal hashes, so the numbers used within one corpus must not
// collide.
std::string Hex(int n) { return absl::StrFormat("%040x", n); }
// Sets whole seconds only; a fraction in the given time is lost.
void SetTime(google::protobuf::Timestamp* ts, absl::Time t) { ts->set_seconds(absl::ToUnixSeconds(t)); }

// Mutations for a corpus: GitHub issues of zuorg/zu, git commits, and
// review changes of projects on the repository host.
struct Fixture {
  // The mutations are applied in the order they were added, so a helper called later describes a
  // later state of the corpus.
  std::vector<corpexpb::Mutation> ms;
  // The result points into the newest element of ms. Callers add the issue's comments and events
  // before they append another mutation, since appending may move the vector's elements. The
  // user's id and login are recorded together, which is how the corpus learns a login for that id.
  corpexpb::GithubIssueMutation* Issue(int number, int64_t userID, const std::string& login, absl::Time created,
                                       bool closed = false, const std::string& repo = "zu") {
    corpexpb::GithubIssueMutation* i = ms.emplace_back().mutable_github_issue();
    i->set_owner("zuorg");
    i->set_repo(repo);
    i->set_number(number);
    i->set_id(1000 + number);
    i->mutable_user()->set_id(userID);
    i->mutable_user()->set_login(login);
    SetTime(i->mutable_created(), created);
    SetTime(i->mutable_updated(), created);
    // The closed field is set just for closed issues; for open ones it stays absent instead of
    // being false.
    if (closed) i->mutable_closed()->set_val(true);
    return i;
  }
  // Like Issue, a comment pairs the user id with a login, so it can also introduce a user whom
  // events later refer to by id alone.
  static void Comment(corpexpb::GithubIssueMutation* i, int64_t id, int64_t userID, const std::string& login,
                      absl::Time t, const std::string& body = "hi") {
    auto* c = i->add_comment();
    c->set_id(id);
    c->mutable_user()->set_id(userID);
    c->mutable_user()->set_login(login);
    c->set_body(body);
    SetTime(c->mutable_created(), t);
    SetTime(c->mutable_updated(), t);
  }
  // An event names its actor by id and has no login. A test that needs the actor's login must
  // introduce that id elsewhere, through an issue or a comment.
  static void Event(corpexpb::GithubIssueMutation* i, int64_t id, const std::string& type, int64_t actor, absl::Time t,
                    const std::string& commit = "") {
    auto* e = i->add_event();
    e->set_id(id);
    e->set_event_type(type);
    e->set_actor_id(actor);
    SetTime(e->mutable_created(), t);
    // A close made by hand has no commit at all, which differs from a commit id that the corpus
    // cannot find.
    if (!commit.empty()) e->mutable_commit()->set_commit_id(commit);
  }
  // Builds the raw text of a commit with a fixed tree and committer. The hash is not computed from
  // this text: callers set it from their own number, and parents are named by the same numbers.
  std::string Raw(const std::vector<int>& parents, const std::string& author, absl::Time t, const std::string& msg) {
    corpex::testutil::CommitText c{.tree = Hex(999), .author = author, .time = absl::ToUnixSeconds(t), .committer = "C <c@x>",
                                   .message = msg};
    for (int p : parents) c.parents.push_back(Hex(p));
    return corpex::testutil::RawCommit(c);
  }
  // Adds a parentless commit to the main repository, where a closing event's commit id can be
  // looked up to find its author. Its number shares one range with Change, whose hashes start at
  // 100 times the change number: 500 here would clash with the patch set of change 5.
  void GitCommit(int n, const std::string& author, absl::Time t) {
    corpexpb::Mutation& m = ms.emplace_back();
    m.mutable_git()->mutable_repo()->set_zu_repo("zu");
    m.mutable_git()->mutable_commit()->set_sha1(Hex(n));
    m.mutable_git()->mutable_commit()->set_raw(Raw({}, author, t, "fix\n"));
  }
  // One step in a change's review history. The author is normally an Account() string, so it
  // identifies a review account and not the mail address of the patch set's author.
  struct Meta {
    std::string author;  // "Name <addr>"
    absl::Time at;
  };
  // Change num of project: its patch set by author with files, its meta
  // commits (the first creates it); status as the last meta commit says.
  void Change(const std::string& project, int num, const std::string& author, absl::Time committed,
              const std::vector<std::string>& files, const std::vector<Meta>& metas, const std::string& status = "new") {
    corpexpb::Mutation& m = ms.emplace_back();
    corpexpb::GerritMutation* g = m.mutable_gerrit();
    g->set_project(std::string(corpex::ZuGitHost()) + "/" + project);
    // Each change owns a block of a hundred hash numbers: change 2 has patch set 200 and meta
    // commits 201, 202 and so on. More than 99 meta commits would run into the next change's
    // block.
    const int ps = num * 100;
    corpexpb::GitCommit* c = g->add_commits();
    c->set_sha1(Hex(ps));
    c->set_raw(Raw({}, author, committed, "change\n"));
    for (const std::string& f : files) c->mutable_diff_tree()->add_file()->set_file(f);
    // Zero stands for no parent yet, which makes the first meta commit a root; each later one has
    // the previous one as its parent. The order of the history therefore comes from this chain and
    // not from the times, which a test may let run backwards.
    int parent = 0;
    for (size_t k = 0; k < metas.size(); k++) {
      // With a single meta commit, k is both first and last, so it carries the branch and the
      // status together. With several, the branch is on the first and the status on the last.
      std::string footer = absl::StrCat("Patch-set: 1\n", k == 0 ? "Branch: refs/heads/master\n" : "",
                                        k + 1 == metas.size() ? "Status: " + status + "\n" : "");
      corpexpb::GitCommit* mc = g->add_commits();
      mc->set_sha1(Hex(ps + 1 + static_cast<int>(k)));
      mc->set_raw(Raw(parent ? std::vector<int>{parent} : std::vector<int>{}, metas[k].author, metas[k].at,
                      "Update\n\n" + footer));
      parent = ps + 1 + static_cast<int>(k);
    }
    auto ref = [&](const std::string& name, int n) {
      corpexpb::GitRef* r = g->add_refs();
      r->set_ref(name);
      r->set_sha1(Hex(n));
    };
    // The directory in the ref name is the change number modulo 100 in two digits, so change 7
    // gets refs/changes/07/7/1.
    ref(absl::StrFormat("refs/changes/%02d/%d/1", num % 100, num), ps);
    // The meta ref points at the newest meta commit, from which the others are reached through
    // their parents. This needs at least one entry in metas; with none, parent would still be 0
    // and the ref would name a commit that was not added.
    ref(absl::StrFormat("refs/changes/%02d/%d/meta", num % 100, num), parent);
  }
  // Builds a new corpus from all mutations so far. A test can therefore run a mode, add more
  // mutations and run it again over the larger corpus.
  std::shared_ptr<corpex::Corpus> Corpus() {
    auto c = std::make_shared<corpex::Corpus>();
    for (const auto& m : ms) c->addMutation(m);
    return c;
  }
};

// The part in angle brackets, such as 7@gerrittest, has the same form as the review identities
// given to the directory, so account 1 is Ann and account 2 is Bob.
std::string Account(int id) { return absl::StrCat("Gerrit User <", id, "@", kSrv, ">"); }

class ModesTest : public ::testing::Test {
 protected:
  ModesTest() : dir_({"quarvel.example"}) {
    emp_ = dir_.addPerson({"Ann Emp", "ann@quarvel.example", "@annemp", absl::StrCat("1@", kSrv)});
    ext_ = dir_.addPerson({"Bob Ext", "bob@ext.example", "@bobext", absl::StrCat("2@", kSrv)});
    dir_.addPerson({"Cat Ext", "cat@ext.example", "@catext", absl::StrCat("3@", kSrv)});
    dir_.addPerson({"Zu Bot", "zubot@zu.example", "@zubot", "*bot", absl::StrCat("9@", kSrv)});
  }
  std::string Run(void (*mode)(statsClient&), Flags f = {}) {
    rt::StringWriter w;
    statsClient c(std::move(f), {.dir = &dir_, .corpus = fx_.Corpus(), .out = &w, .github_api = github_api_,
                                 .gerrit_url = gerrit_url_, .home = home_.path(), .approvers_snapshot = snapshot_});
    mode(c);
    return w.str();
  }
  zubbers::Directory dir_;
  const zubbers::Person *emp_, *ext_;
  Fixture fx_;
  std::string github_api_, gerrit_url_, snapshot_;
  rt::testutil::TempDir home_;
  // Lasts as long as the test object. The server id has to equal the one in Account() and in the
  // directory's identities, or no review account would match a person.
  settings::ScopedOverride sid_{{"zubberstats.gerrit_server_id", kSrv}};
};

TEST_F(ModesTest, GitHubIssueCloseByQuarter) {
  // Users: 11 annemp, 12 bobext, 13 stranger, 99 zubberbot.
  auto* seed = fx_.Issue(1, 11, "annemp", At(2019, 1, 1));
  // This issue is never closed. It is here to tie each id to its login, because the events below
  // carry ids alone.
  Fixture::Comment(seed, 1, 12, "bobext", At(2019, 1, 2));
  Fixture::Comment(seed, 2, 13, "stranger", At(2019, 1, 2));
  Fixture::Comment(seed, 3, 99, "zubberbot", At(2019, 1, 2));
  // The address differs in case from the one in the directory and must still lead to Bob.
  fx_.GitCommit(500, "Bob Ext <Bob@Ext.example>", At(2019, 4, 1));
  fx_.GitCommit(501, "Unknown Person <who@nowhere.example>", At(2019, 4, 1));
  auto* a = fx_.Issue(2, 11, "annemp", At(2019, 1, 5), true);
  Fixture::Event(a, 10, "closed", 11, At(2019, 2, 1));                // employee, 2019q1
  Fixture::Event(a, 11, "reopened", 11, At(2019, 2, 2));
  Fixture::Event(a, 12, "closed", 12, At(2019, 2, 3));                // external, 2019q1
  auto* b = fx_.Issue(3, 12, "bobext", At(2019, 4, 5), true);
  Fixture::Event(b, 20, "closed", 99, At(2019, 4, 6), Hex(500));     // bot: credited to Bob
  auto* d = fx_.Issue(4, 12, "bobext", At(2019, 7, 5), true);
  Fixture::Event(d, 30, "closed", 99, At(2019, 7, 6), Hex(777));     // bot, commit not in the corpus
  Fixture::Event(d, 31, "closed", 99, At(2019, 7, 7), Hex(501));     // bot, author unknown
  Fixture::Event(d, 32, "closed", 13, At(2019, 7, 8));                // stranger
  auto* open = fx_.Issue(5, 12, "bobext", At(2019, 10, 5));
  Fixture::Event(open, 40, "closed", 11, At(2019, 10, 6));            // the issue is open: not counted
  rt::testutil::LogCapture log;
  // In q1 both closes of issue 2 count, since it was closed, reopened and closed again: one
  // employee of two is 50%. In q2 the bot's close goes to Bob through commit 500. None of the
  // three closes in q3 can be credited, yet the quarter keeps its line, with NaN from 0 of 0. The
  // open issue gives q4 no line at all.
  EXPECT_EQ(Run(githubIssueCloseStats),
            "2019q1 closed issues: 2 closes (50.00% qrvl 1; ext 1), 2 unique people (1 qrvl, 1 ext)\n"
            "2019q2 closed issues: 1 closes (0.00% qrvl 0; ext 1), 1 unique people (0 qrvl, 1 ext)\n"
            "2019q3 closed issues: 0 closes (NaN% qrvl 0; ext 0), 0 unique people (0 qrvl, 0 ext)\n");
  EXPECT_EQ(log.Count("unknown closer email: \"who@nowhere.example\""), 1);
  EXPECT_EQ(log.Count("unknown closer email"), 1) << "the missing commit logs nothing";
}

TEST_F(ModesTest, GerritCLsByQuarter) {
  fx_.Change("zu", 1, "Ann Emp <Ann@quarvel.example>", At(2019, 1, 2), {"a"}, {{Account(1), At(2019, 1, 2)}});
  fx_.Change("zu", 2, "Bob Ext <bob@ext.example>", At(2019, 1, 3), {"a"}, {{Account(2), At(2019, 1, 3)}});
  fx_.Change("tools", 3, "New Hire <new@quarvel.example>", At(2019, 1, 4), {"a"}, {{Account(5), At(2019, 1, 4)}});
  fx_.Change("tools", 4, "New Hire <new@quarvel.example>", At(2019, 4, 4), {"a"}, {{Account(5), At(2019, 4, 4)}});
  fx_.Change("tools", 5, "Stranger <s@else.example>", At(2019, 4, 5), {"a"}, {{Account(6), At(2019, 4, 5)}});
  const std::string out = Run(gerritCLStats);
  // Commits and users are counted differently. New Hire is in no directory entry but has an
  // employee address, so q1 has 2 employees in 3 commits, 66.67%. Unique users are directory
  // people only, which leaves Ann and Bob in q1 and nobody in q2, hence NaN.
  EXPECT_EQ(out.substr(out.find("2019q1:")),
            "2019q1: 3 commits (66.67% 2 qrvl, 1 ext)\n"
            "2019q2: 2 commits (50.00% 1 qrvl, 1 ext)\n"
            "2019q1: 2 unique users (50.00% 1 qrvl, 1 ext)\n"
            "2019q2: 0 unique users (NaN% 0 qrvl, 0 ext)\n");
  // Each unknown address once, before the report, whatever its changes.
  EXPECT_EQ(out.substr(0, out.find("2019q1:")),
            absl::StrContains(out, "addPerson(\"New Hire\"") &&
                    out.find("New Hire") < out.find("Stranger")
                ? "addPerson(\"New Hire\", \"new@quarvel.example\")\naddPerson(\"Stranger\", \"s@else.example\")\n"
                : "addPerson(\"Stranger\", \"s@else.example\")\naddPerson(\"New Hire\", \"new@quarvel.example\")\n");

  Flags only;
  ASSERT_TRUE(only.projects.Set("zu").ok());
  rt::testutil::LogCapture log;
  // The filter takes the short project name, without the host. Both unknown authors and all q2
  // changes were in tools, so the addPerson lines and the q2 lines disappear with it. The skip is
  // logged once for the project, not once for each of its three changes.
  EXPECT_EQ(Run(gerritCLStats, only), "2019q1: 2 commits (50.00% 1 qrvl, 1 ext)\n2019q1: 2 unique users (50.00% 1 qrvl, 1 ext)\n");
  EXPECT_EQ(log.Count("skipping project " + corpex::ZuGitHost() + "/tools"), 1);
}

TEST_F(ModesTest, WorkshopStats) {
  absl::TimeZone denver;
  ASSERT_TRUE(absl::LoadTimeZone("America/Denver", &denver));
  // The cut-off is midnight in Denver, 06:00 UTC on that day. The changes below are placed
  // relative to it, so they stay on the intended side whatever the zone of the machine.
  const absl::Time cutoff = absl::FromCivil(absl::CivilSecond(2017, 7, 15, 0, 0, 0), denver);
  // Without the registration issue: no registrations, nothing counted.
  fx_.Change("zu", 1, "A <a@x>", cutoff, {"a"}, {{Account(7), cutoff}});
  EXPECT_EQ(Run(workshopStats), "Number of registrations: 0\n");

  auto* reg = fx_.Issue(21017, 11, "annemp", cutoff - absl::Hours(48));
  // A registration is a comment whose text is a review account number. Surrounding blanks are
  // ignored, and the second 8 adds nothing even though another user wrote it, so three comments
  // make 2 registrations.
  Fixture::Comment(reg, 1, 21, "seven", cutoff - absl::Hours(24), " 7 \n");
  Fixture::Comment(reg, 2, 22, "eight", cutoff - absl::Hours(24), "8");
  Fixture::Comment(reg, 3, 23, "eight-again", cutoff - absl::Hours(23), "8");
  // 7 had a change at the cut-off: known. 8 is new, with three changes.
  fx_.Change("zu", 2, "A <a@x>", cutoff + absl::Hours(1), {"a"}, {{Account(7), cutoff + absl::Hours(1)}}, "merged");
  fx_.Change("zu", 3, "B <b@x>", cutoff + absl::Hours(1), {"a"}, {{Account(8), cutoff + absl::Hours(1)}}, "merged");
  fx_.Change("zu", 4, "B <b@x>", cutoff + absl::Hours(2), {"a"}, {{Account(8), cutoff + absl::Hours(2)}});
  fx_.Change("tools", 5, "B <b@x>", cutoff + absl::Hours(3), {"a"}, {{Account(8), cutoff + absl::Hours(3)}});
  fx_.Change("net", 6, "A <a@x>", cutoff + absl::Hours(3), {"a"}, {{Account(7), cutoff + absl::Hours(3)}});
  fx_.Change("text", 7, "C <c@x>", cutoff + absl::Hours(3), {"a"}, {{Account(9), cutoff + absl::Hours(3)}});
  // Change 1, exactly at the cut-off, is not in the totals but makes account 7 a known
  // contributor. In zu that leaves changes 2, 3 and 4 opened and 2 and 3 merged; the new
  // contributor, account 8, has 3 and 4 opened and 3 merged. The projects net and text, without a
  // change by a new contributor, get no section.
  EXPECT_EQ(Run(workshopStats),
            "Number of registrations: 2\n"
            "tools:\n\tTotal Opened CLs: 1\n\tTotal Merged CLs: 0\n\tNew Contributors Opened CLs: 1\n\tNew Contributors Merged CLs: 0\n"
            "zu:\n\tTotal Opened CLs: 3\n\tTotal Merged CLs: 2\n\tNew Contributors Opened CLs: 2\n\tNew Contributors Merged CLs: 1\n");
}

TEST_F(ModesTest, RangeStats) {
  const absl::Time from = At(2019, 1, 1, 0), to = At(2019, 12, 31, 0);
  Flags f;
  f.from.t = from;
  f.to.t = to;
  // Issues: created at the bounds are not counted; comments and events by
  // others count once per issue; bots and the author never.
  auto* i1 = fx_.Issue(1, 11, "annemp", from);
  Fixture::Comment(i1, 1, 12, "bobext", At(2019, 2, 1));
  Fixture::Comment(i1, 2, 12, "bobext", At(2019, 2, 2));
  Fixture::Comment(i1, 3, 11, "annemp", At(2019, 2, 2));
  Fixture::Comment(i1, 4, 19, "zubot", At(2019, 2, 2));
  Fixture::Event(i1, 5, "labeled", 12, At(2019, 2, 3));
  auto* i2 = fx_.Issue(2, 12, "bobext", At(2019, 3, 1));
  Fixture::Comment(i2, 6, 11, "annemp", to);  // at the bound: not counted
  // The login is not in the directory, so the issue is credited to nobody and logged with its
  // address instead.
  fx_.Issue(3, 14, "ghost", At(2019, 3, 1));
  fx_.Issue(4, 11, "annemp", to);

  // Changes: 21 files (only its creation counts), 20 files (in full), vendor
  // paths only (ranked with 0).
  std::vector<std::string> twenty, twentyOne;
  // The files are spread over d0, d1 and d2 in turn. The first twenty still touch all three, which
  // gives Bob 20 files and 3 directories below.
  for (int k = 0; k < 21; k++) twentyOne.push_back(absl::StrCat("d", k % 3, "/f", k));
  twenty.assign(twentyOne.begin(), twentyOne.begin() + 20);
  fx_.Change("zu", 1, "Ann Emp <ann@quarvel.example>", At(2019, 5, 1), twentyOne,
             {{Account(1), At(2019, 5, 1)}, {Account(2), At(2019, 5, 2)}}, "merged");
  // Ann's two messages lie exactly on the two bounds and still give her one change commented on,
  // unlike an issue comment at the bound. Bob's entry is on his own change and account 9 is the
  // bot, so neither counts.
  fx_.Change("zu", 2, "Bob Ext <bob@ext.example>", At(2019, 5, 1), twenty,
             {{Account(2), At(2019, 5, 1)}, {Account(1), from}, {Account(1), to}, {Account(9), At(2019, 5, 3)}}, "merged");
  // A vendor directory is recognised both at the start of a path and further inside it.
  fx_.Change("zu", 3, "Cat Ext <cat@ext.example>", At(2019, 5, 1), {"vendor/x/a.zu", "lib/vendor/b"},
             {{Account(3), At(2019, 5, 1)}}, "merged");
  // Created after the range, so it adds neither to Cat's created changes nor to the files edited,
  // although it is merged.
  fx_.Change("zu", 4, "Cat Ext <cat@ext.example>", At(2020, 5, 1), {"top.zu"}, {{Account(3), At(2020, 5, 1)}}, "merged");
  rt::testutil::LogCapture log;
  EXPECT_EQ(Run(rangeStats, f),
            "CLs created:\n     1 Ann Emp\n     1 Bob Ext\n     1 Cat Ext\n\n"
            "Unique non-self CLs commented on:\n     1 Ann Emp\n\n"
            "GitHub issues created:\n     1 Bob Ext\n\n"
            "Unique GitHub issues commented on:\n     1 Bob Ext\n\n"
            "Unique GitHub issues acted on:\n     1 Bob Ext\n\n"
            "Unique files edited:\n    20 Bob Ext\n     0 Cat Ext\n\n"
            "Unique directories edited:\n     3 Bob Ext\n     0 Cat Ext\n\n");
  EXPECT_EQ(log.Count("No owner for https://zu.example/issue/3 (\"ghost\")"), 1);
}

TEST_F(ModesTest, IdentityModesAgainstTheStandIns) {
  // GitHub: commits of zuorg/zu by page; teams of zuorg/zu.
  namespace gh = platform::github;
  gh::Fixture g;
  g.users = {{11, "annemp"}, {12, "bobext"}, {13, "newbie"}, {14, "zubberbot"}, {15, "AnnOther"}};
  g.tokens["tok"] = {"annemp", 5000};
  gh::Repo zu{.owner = "zuorg", .name = "zu", .issues = {}, .labels = {}, .milestones = {}};
  zu.commits = {{.sha = Hex(1), .login = "annemp", .author_name = "Ann Emp", .author_email = "ann@quarvel.example"},
                {.sha = Hex(2), .login = "newbie", .author_name = "New Bie", .author_email = "nb@x"},
                {.sha = Hex(3), .login = "newbie", .author_name = "New Bie", .author_email = "nb2@x"},
                {.sha = Hex(4), .login = "", .author_name = "Nobody", .author_email = "no@x"},
                {.sha = Hex(5), .login = "bobext", .author_name = "Bob Ext", .author_email = "bob@elsewhere.example"}};
  zu.teams = {1, 2};
  g.teams = {{1, "zubbers", "zubbers", {"annemp", "ZubberBot"}}, {2, "zu-approvers", "zu-approvers", {"annemp", "bobext"}}};
  g.repos.push_back(zu);
  gh::StandIn::Options o;
  o.fixture = g;
  auto s = gh::StandIn::Start(o);
  ASSERT_TRUE(s.ok()) << s.status();
  github_api_ = (*s)->URL();
  ASSERT_TRUE(rt::MkdirAll(home_.path() + "/keys").ok());
  // Blanks around the content are dropped, and the part after the colon is the token sent to
  // GitHub; the quota check on "tok" below depends on that.
  ASSERT_TRUE(rt::WriteFile(home_.path() + "/keys/github-read-org", " someone:tok \n").ok());

  // Ann's address is known, so her commit prints nothing. The second address of newbie is passed
  // over once the first has been printed, and the commit without a login is skipped. Bob's login
  // is known but this address is not, so he is printed too.
  EXPECT_EQ(Run(findGithubEmails),
            "addPerson(\"New Bie\", \"nb@x\", \"@newbie\")\n"
            "addPerson(\"Bob Ext\", \"bob@elsewhere.example\", \"@bobext\")\n");
  EXPECT_EQ((*s)->Remaining("tok"), 5000 - 499) << "pages 1 to 499, empty ones too";

  snapshot_ = "\n@annemp\nannemp Owner\nAnn Emp\n\n@BobExt\nBobExt\nBob Ext\n";
  rt::testutil::LogCapture log;
  // This mode reports through the log and prints nothing. In the snapshot just the words starting
  // with @ are read as logins, and BobExt matches bobext despite its case. The team member
  // ZubberBot is missing from the directory but does not stop the mode, as stranger does in the
  // next test.
  EXPECT_EQ(Run(githubGroups, {}), "");
  EXPECT_EQ(log.Count("Approvers 2016-12-13: 2: 1 qrvl, 1 ext"), 1) << absl::StrJoin(log.Lines(), "|");
  EXPECT_EQ(log.Count("Approvers        cur: 2: 1 qrvl, 1 ext"), 1);

  // The review server: groups and their members; account details.
  auto review = gerrit::gerrittest::Server::Start({.cookie_name = "o", .cookie_value = "git-stats=1"});
  ASSERT_TRUE(review.ok());
  ASSERT_TRUE(rt::WriteFile(home_.path() + "/.gitcookies", "127.0.0.1\tFALSE\t/\tfalse\t2147483647\to\tgit-stats=1\n").ok());
  gerrit_url_ = (*review)->URL();
  (*review)->AddGroup("zubbers", {.ID = "g1"}, {{.NumericID = 1, .Name = "Ann Emp"}, {.NumericID = 2, .Email = "bob@ext.example"},
                                              {.NumericID = 7, .Name = "Nova Member", .Email = "nova@x"}});
  (*review)->AddGroup("approvers", {.ID = "g2"}, {{.NumericID = 8, .Name = "Who", .Email = "who@x"}});
  (*review)->AddGroup("other", {.ID = "g3"}, {{.NumericID = 1, .Name = "Ann Emp"}});
  // Groups come out in order of name, and "other" is left out. A member whom the directory lacks
  // is printed as an addPerson line and not counted, so zubbers has 2 of its 3 members and
  // approvers 0 of 1. Member 1 has no address and member 2 no name, and both are still found.
  EXPECT_EQ(Run(gerritGroups),
            "addPerson(\"Who\", \"who@x\")\nGroup approvers: 0 total (0 quarvelers, 0 external)\n"
            "addPerson(\"Nova Member\", \"nova@x\")\nGroup zubbers: 2 total (1 quarvelers, 1 external)\n");

  (*review)->AddAccount({.NumericID = 7, .Name = "Nova Member", .Email = "nova@x"});
  fx_.Change("zu", 1, "N <nova@x>", At(2019, 1, 1), {"a"},
             {{Account(7), At(2019, 1, 1)}, {Account(1), At(2019, 1, 2)}, {Account(7), At(2019, 1, 3)},
              {Account(8), At(2019, 1, 4)}, {"Other <5@elsewhere>", At(2019, 1, 4)}});
  rt::testutil::LogCapture log2;
  // Account 7 wrote twice and is printed once, account 1 is already known, and the identity of
  // another server is passed over. Account 8 has no details on the review server: the failed
  // lookup is logged and the mode carries on.
  EXPECT_EQ(Run(findGerritZubbers), "addPerson(\"Nova Member\", \"nova@x\", \"7@gerrittest\")\n");
  EXPECT_EQ(log2.Count("Looking up 8@gerrittest: "), 1);
  EXPECT_EQ(log2.Count("find gerrit zubbers"), 1);
}

TEST_F(ModesTest, GroupsSurviveAMissingTeamAndFailuresStop) {
  namespace gh = platform::github;
  gh::Fixture g;
  g.users = {{11, "annemp"}, {13, "stranger"}};
  g.tokens["t0"] = {"annemp", 100};
  gh::Repo zu{.owner = "zuorg", .name = "zu", .issues = {}, .labels = {}, .milestones = {}};
  zu.teams = {1};
  g.teams = {{1, "zubbers", "zubbers", {"annemp"}}};
  g.repos.push_back(zu);
  gh::StandIn::Options o;
  o.fixture = g;
  auto s = gh::StandIn::Start(o);
  ASSERT_TRUE(s.ok());
  github_api_ = (*s)->URL();
  ASSERT_TRUE(rt::MkdirAll(home_.path() + "/keys").ok());
  ASSERT_TRUE(rt::WriteFile(home_.path() + "/keys/github-read-org", "u:t0").ok());
  // No "zu-approvers" team: the current count is 0.
  rt::StringWriter w;
  {
    rt::testutil::LogCapture log;
    statsClient c(Flags{}, {.dir = &dir_, .out = &w, .github_api = github_api_, .home = home_.path(),
                            .approvers_snapshot = "\n@annemp\nannemp Owner\nAnn Emp\n"});
    githubGroups(c);
    EXPECT_EQ(log.Count("Approvers 2016-12-13: 1: 1 qrvl, 0 ext"), 1);
    EXPECT_EQ(log.Count("Approvers        cur: 0: 0 qrvl, 0 ext"), 1);
  }
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // A snapshot login the directory lacks stops the program.
  statsClient bad(Flags{}, {.dir = &dir_, .out = &w, .github_api = github_api_, .home = home_.path(),
                            .approvers_snapshot = "@annemp @Nobody"});
  // In the threadsafe style the child process runs this test again from its start up to this
  // statement, so all the setup above must be repeatable. The snapshot has both logins on one
  // line, which shows that they are split at blanks and not at line ends.
  EXPECT_EXIT(githubGroups(bad), ::testing::ExitedWithCode(1), "failed to find github person \"@Nobody\"");
  // A token file without a colon stops it too.
  ASSERT_TRUE(rt::WriteFile(home_.path() + "/keys/github-read-org", "justatoken").ok());
  statsClient noColon(Flags{}, {.dir = &dir_, .out = &w, .github_api = github_api_, .home = home_.path()});
  EXPECT_EXIT(githubGroups(noColon), ::testing::ExitedWithCode(1),
              "Expected token file .*/keys/github-read-org to be of form <username>:<token>");
  // Puts the valid token file back; otherwise the GitHub clients below would stop at the token and
  // not at the failure each of them is meant to show.
  ASSERT_TRUE(rt::WriteFile(home_.path() + "/keys/github-read-org", "u:t0").ok());

  // A team member the directory lacks stops the program before any count.
  g.teams[0].members.push_back("stranger");
  gh::StandIn::Options o2;
  o2.fixture = g;
  auto s2 = gh::StandIn::Start(o2);
  ASSERT_TRUE(s2.ok());
  // The one login in the snapshot is known, so the stop can come only from the team's members.
  statsClient member(Flags{}, {.dir = &dir_, .out = &w, .github_api = (*s2)->URL(), .home = home_.path(),
                               .approvers_snapshot = "@annemp"});
  EXPECT_EXIT(githubGroups(member), ::testing::ExitedWithCode(1), "failed to find github person \"@stranger\"");

  // A failing GitHub or review server stops the mode with its failure.
  (*s2)->SetAbuse(true);
  statsClient failing(Flags{}, {.dir = &dir_, .out = &w, .github_api = (*s2)->URL(), .home = home_.path()});
  // The prefix names the page that failed; here it is the first, so no commit has been handled
  // yet.
  EXPECT_EXIT(findGithubEmails(failing), ::testing::ExitedWithCode(1), "page 1: ");
  auto review = gerrit::gerrittest::Server::Start({.cookie_name = "o", .cookie_value = "v"});
  ASSERT_TRUE(review.ok());
  // The cookie matches the server's value, so the mode gets past signing in and the failure is the
  // 500 set for the groups request.
  ASSERT_TRUE(rt::WriteFile(home_.path() + "/.gitcookies", "127.0.0.1\tFALSE\t/\tfalse\t2147483647\to\tv\n").ok());
  (*review)->SetAnswer("GET", "/groups/", 500, "down");
  statsClient groups(Flags{}, {.dir = &dir_, .out = &w, .gerrit_url = (*review)->URL(), .home = home_.path()});
  EXPECT_EXIT(gerritGroups(groups), ::testing::ExitedWithCode(1), "Gerrit.GetGroups: HTTP status 500");
  EXPECT_EQ(w.str(), "") << "nothing printed where a mode stops";
}

}  // namespace
}  // namespace zubberstats
