// notesmith: the cutoff, the marker, the package, the candidate rules and
// both outputs; then the program against a corpexd that follows a review
// server's project holding marked changes.
#include "cmd/notesmith/notesmith.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "cmd/eventrelay/testing_relay.h"
#include "corpex/testing_corpexd.h"
#include "corpex/testing_review_repo.h"
#include "gerrit/standin/standin.h"
#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/testing_poll.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace notesmith {
namespace {

// Builds times in UTC, the zone Cutoff computes in, so expectations do not depend on the machine's
// zone.
absl::Time T(int y, int m, int d, int h = 0, int min = 0, int s = 0) {
  return absl::FromCivil(absl::CivilSecond(y, m, d, h, min, s), absl::UTCTimeZone());
}

// Covers both sides of a boundary: at 1 August 2020, 00:00:00, the answer is still February, and
// one second later it is August. The January case checks that the cycle begun in August carries
// over the turn of the year.
TEST(Notesmith, Cutoff) {
  struct Case {
    absl::Time now, want;
  } cases[] = {
      {T(2020, 5, 21), T(2020, 2, 1)},
      {T(2020, 8, 1), T(2020, 2, 1)},  // strictly before now
      {T(2020, 8, 1, 0, 0, 1), T(2020, 8, 1)},
      {T(2021, 1, 31, 23, 59), T(2020, 8, 1)},
      {T(2021, 2, 1, 12), T(2021, 2, 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(Cutoff(c.now), c.want) << absl::FormatTime(c.now);
}

// Pairs each message with the note and package expected from it. The cases with an empty note
// matter most: a marker without a value, in the commit or in the first review message that has
// one, hides a proper marker that comes later.
TEST(Notesmith, MarkerSubjectAndPackage) {
  struct Case {
    std::string msg;
    std::vector<std::string> reviews;
    std::string note, pkg;
  } cases[] = {
      {"net/http: faster\n\nNOTESMITH=yes\n", {}, "yes", "net/http"},
      {"os: x\n\nNOTESMITHS=new Open flags\nmore\n", {}, "new Open flags", "os"},
      // The commit mentions the marker without a value: the reviews are not asked.
      {"os: x\n\nNOTESMITH\n", {"Patch Set 1:\n\nNOTESMITH=yes"}, "", "os"},
      {"os, io: both\n", {"Uploaded patch set 1.", "Patch Set 1:\n\nNOTESMITH=y"}, "y", "os, io"},
      // The first review message that mentions it decides.
      {"io: x\n", {"NOTESMITH maybe later", "NOTESMITH=yes"}, "", "io"},
      {"no colon here", {}, "", "?\?"},
      {"fmt: plain", {"nothing"}, "", "fmt"},
  };
  for (const auto& c : cases) {
    // Neither clNotesmith nor clPackage looks at the number, status or time, so any values do
    // here.
    CL cl{.Number = 1, .Status = "merged", .Msg = c.msg, .CommitTime = absl::Now(), .Messages = c.reviews};
    EXPECT_EQ(clNotesmith(cl), c.note) << c.msg;
    EXPECT_EQ(clPackage(cl), c.pkg) << c.msg;
  }
  CL one{.Msg = "single line"};
  EXPECT_EQ(clSubject(one), "single line");
}

// Feeds one table with changes that each probe a rule of Add, Sort or the renderers, then compares
// both outputs in full, so a change in spacing or order shows up too. Number 30 is added before 20
// to give Sort something to do.
TEST(Notesmith, CandidatesAndOutputs) {
  const absl::Time cutoff = T(2020, 2, 1);
  const absl::Time in = T(2020, 3, 1);
  auto cl = [&](int32_t n, const std::string& msg, const std::string& status = "merged", absl::Time at = absl::Time()) {
    // A default absl::Time means that no time was given and is replaced by one month after the
    // cutoff, so such changes pass the time check.
    return CL{.Number = n, .Status = status, .Msg = msg, .CommitTime = at == absl::Time() ? in : at, .Messages = {}};
  };
  Table t;
  // Names 12345, which drops that change, and must leave 1234 listed although its digits begin the
  // same way.
  const std::string exclude = "<p>see CL 12345 for details</p>";
  for (const CL& c : std::vector<CL>{
           cl(30, "net/http: keep <alive> & more\n\nNOTESMITH=yes"),
           cl(20, "net/http: second\n\nNOTESMITH=HTTP/2 by default"),
           cl(40, "cmd/zu: new flag\n\nNOTESMITH=-x --> flag"),
           cl(41, "cmd: top level\n\nNOTESMITH=yes"),
           cl(50, "fix everything\n\nNOTESMITH=yes"),
           cl(60, "a\" onmouseover=\"x: evil\n\nNOTESMITH=yes"),
           cl(70, "os: abandoned\n\nNOTESMITH=yes", "abandoned"),
           cl(71, "os: open\n\nNOTESMITH=yes", "new"),
           cl(72, "os: old\n\nNOTESMITH=yes", "merged", T(2020, 1, 31, 23, 59, 59)),
           cl(73, "os: at the cutoff\n\nNOTESMITH=yes", "merged", cutoff),
           cl(12345, "os: excluded\n\nNOTESMITH=yes"),
           // "CL 12345" does not name change 1234.
           cl(1234, "os: listed\n\nNOTESMITH=yes"),
           cl(74, "os: no note"),
       }) {
    Add(&t, c, cutoff, exclude);
  }
  Sort(&t);
  // CLLink(0) ends in "/cl/0"; cutting the last character leaves the prefix to which numbers are
  // appended. The expectations therefore hold for whatever link base is configured.
  const std::string base = CLLink(0).substr(0, CLLink(0).size() - 1);
  // Packages appear in byte order: "?" sorts before letters, and "cmd" before "cmd/zu". Changes
  // 70, 71, 72, 12345 and 74 are absent for their status (the first two), time, exclusion and
  // missing note respectively.
  EXPECT_EQ(Text(t), absl::StrCat("?\?\n  ", base, "50: fix everything\n",  //
                                  "a\" onmouseover=\"x\n  ", base, "60: a\" onmouseover=\"x: evil\n",
                                  "cmd\n  ", base, "41: cmd: top level\n",  //
                                  "cmd/zu\n  ", base, "40: -x --> flag: cmd/zu: new flag\n",
                                  "net/http\n  ", base, "20: HTTP/2 by default: net/http: second\n  ", base,
                                  "30: net/http: keep <alive> & more\n",
                                  "os\n  ", base, "73: os: at the cutoff\n  ", base, "1234: os: listed\n"));
  // Change 40 shows up just once, in the leading comment, with its "-->" broken up so that it
  // cannot close that comment. Change 41, under plain "cmd", gets a normal entry. The package with
  // quotes in its name checks that the id and href values are not ended early, and that its prefix
  // is still cut from the subject, leaving "evil".
  EXPECT_EQ(HTML(t),
            absl::StrCat("<!-- CL 40: ", base, "40: -x &#45;&#45;&gt; flag: cmd/zu: new flag -->\n",
                         "<dl id=\"?\?\"><dt><a href=\"/pkg/?\?/\">?\?</a></dt>\n  <dd>\n",
                         "    <p><!-- CL 50 -->\n      TODO: <a href=\"", base, "50\">", base,
                         "50</a>: fix everything\n    </p>\n\n</dl><!-- ?\? -->\n\n",
                         "<dl id=\"a&#34; onmouseover=&#34;x\"><dt><a href=\"/pkg/a&#34; onmouseover=&#34;x/\">a&#34; "
                         "onmouseover=&#34;x</a></dt>\n  <dd>\n",
                         "    <p><!-- CL 60 -->\n      TODO: <a href=\"", base, "60\">", base,
                         "60</a>: evil\n    </p>\n\n</dl><!-- a&#34; onmouseover=&#34;x -->\n\n",
                         "<dl id=\"cmd\"><dt><a href=\"/pkg/cmd/\">cmd</a></dt>\n  <dd>\n",
                         "    <p><!-- CL 41 -->\n      TODO: <a href=\"", base, "41\">", base,
                         "41</a>: top level\n    </p>\n\n</dl><!-- cmd -->\n\n",
                         "<dl id=\"net/http\"><dt><a href=\"/pkg/net/http/\">net/http</a></dt>\n  <dd>\n",
                         "    <p><!-- CL 20 -->\n      TODO: <a href=\"", base, "20\">", base,
                         "20</a>: second\n    </p>\n\n",
                         "    <p><!-- CL 30 -->\n      TODO: <a href=\"", base, "30\">", base,
                         "30</a>: keep &lt;alive&gt; &amp; more\n    </p>\n\n</dl><!-- net/http -->\n\n",
                         "<dl id=\"os\"><dt><a href=\"/pkg/os/\">os</a></dt>\n  <dd>\n",
                         "    <p><!-- CL 73 -->\n      TODO: <a href=\"", base, "73\">", base,
                         "73</a>: at the cutoff\n    </p>\n\n",
                         "    <p><!-- CL 1234 -->\n      TODO: <a href=\"", base, "1234\">", base,
                         "1234</a>: listed\n    </p>\n\n</dl><!-- os -->\n\n"));
  // An empty table renders as nothing, with no page frame around it.
  Table none;
  EXPECT_EQ(Text(none), "");
  EXPECT_EQ(HTML(none), "");
}

// A change of the review repository: its patch set (committed at the
// repository's current time), the upload message, review messages, and its
// status.
void AddChange(corpex::testutil::ReviewRepo& r, int n, const std::string& msg, const std::string& status,
               const std::vector<std::string>& reviews = {}) {
  // Needs refs/heads/master to exist in the repository, so a first commit must have been pushed
  // there before any change is added.
  std::string base = r.git.Run(r.dir, {"rev-parse", "refs/heads/master"});
  std::string c = r.Commit(absl::StrCat("f", n), "x\n", msg + "\n\nChange-Id: I" + std::string(39, 'c') + "d", base);
  // Gerrit's ref layout: the last two digits of the number, padded with a zero, then the number
  // and the patch set. Change 101 becomes refs/changes/01/101/1.
  r.SetRef(absl::StrFormat("refs/changes/%02d/%d/1", n % 100, n), c);
  // The record names the commit by its hash, so it can be written only after the commit is made.
  r.Meta(n, absl::StrCat("Update patch set 1\n\nUploaded patch set 1.\n\nPatch-set: 1\nBranch: refs/heads/master\n"
                         "Status: new\nCommit: ", c, "\nTag: autogenerated:gerrit:newPatchSet"));
  for (const auto& m : reviews) r.Meta(n, "Update patch set 1\n\nPatch Set 1:\n\n" + m + "\n\nPatch-set: 1");
  // The upload record already says "new", so an open change needs no further record.
  if (status != "new") r.Meta(n, "Update patch set 1\n\nChange has been " + status + ".\n\nPatch-set: 1\nStatus: " + status);
}

// Runs the built program end to end: git repositories feed a review server, corpexd follows that
// server and serves a log, and notesmith reads the log through its settings. Later steps reuse the
// state built by earlier ones, and the flag checks rely on the log having caught up in the polling
// step.
TEST(NotesmithProgram, AgainstACorpexdLog) {
  rt::testutil::TempDir t;
  const std::string bare = t.path() + "/zu.git", work = t.path() + "/work";
  corpex::testutil::Git git;
  // The bare repository is the one the review server uses; the work tree serves to give it a
  // master branch with one commit, which AddChange looks up.
  git.Run(t.path(), {"init", "-q", "--bare", "-b", "master", bare});
  git.Run(t.path(), {"init", "-q", "-b", "master", work});
  ASSERT_TRUE(rt::WriteFile(work + "/README", "one\n").ok());
  git.Run(work, {"add", "-A"});
  git.Run(work, {"commit", "-q", "-m", "first"});
  git.Run(work, {"push", "-q", bare, "master"});
  corpex::testutil::ReviewRepo changes(bare);
  // Add compares commit times with the cutoff, so the base time is set before the changes that are
  // to use it.
  changes.git.SetBaseTime(absl::ToUnixSeconds(absl::Now()) - 3600);
  AddChange(changes, 101, "net/http: keep <alive>\n\nNOTESMITH=yes", "merged");
  AddChange(changes, 102, "os: review marked", "merged", {"LGTM", "NOTESMITH=Open gains flags"});
  AddChange(changes, 103, "os: abandoned\n\nNOTESMITH=yes", "abandoned");
  AddChange(changes, 104, "io: open\n\nNOTESMITH=yes", "new");
  AddChange(changes, 105, "cmd/zu: quiet\n\nNOTESMITH=yes", "merged");
  AddChange(changes, 106, "fmt: unmarked", "merged");
  // Two hours before the cutoff, so change 107, merged and marked like 101, is left out for its
  // time alone.
  changes.git.SetBaseTime(absl::ToUnixSeconds(notesmith::Cutoff(absl::Now())) - 7200);
  AddChange(changes, 107, "os: before the cycle\n\nNOTESMITH=yes", "merged");

  // The event relay, told of each push by the review server.
  eventrelay::testing::LoopbackRelay relay;
  // The relay has to exist first, because its hook is handed over when the server starts.
  auto review = gerrit::gerrittest::Server::Start({.on_event = relay.GerritHook()});
  ASSERT_TRUE(review.ok()) << review.status();
  (*review)->SetGitRepo("zu", bare, /*push=*/true);
  corpex::testutil::Corpexd corpexd(t.path(), (*review)->URL(), {"-pubsub", relay.URL()});
  ASSERT_TRUE(corpexd.Start()) << corpexd.Log();

  // Home and cache lie in the temporary directory, which keeps the run apart from the user's own
  // files. The fixed link base lets the expected output be written out literally.
  std::vector<std::string> runEnv = {"HOME=" + t.path() + "/home", "XDG_CACHE_HOME=" + t.path() + "/cache",
                                     settings::EnvName("zudata.public_log_url") + "=" + corpexd.LogsURL(),
                                     settings::EnvName("notesmith.cl_base_url") + "=https://zu.example"};
  auto notesmith = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {rt::testutil::BinaryPath("notesmith")};
    argv.insert(argv.end(), args.begin(), args.end());
    return rt::testutil::RunProgram(argv, runEnv);
  };
  // Just 101, 102 and 105 qualify: 103 is abandoned, 104 still open, 106 has no marker and 107 is
  // too old.
  const std::string want =
      "cmd/zu\n  https://zu.example/cl/105: cmd/zu: quiet\n"
      "net/http\n  https://zu.example/cl/101: net/http: keep <alive>\n"
      "os\n  https://zu.example/cl/102: Open gains flags: os: review marked\n";
  // corpexd tells nobody when its first poll of the project is in the log:
  // the log is read again until the changes are in it.
  rt::testutil::RunResult r;
  // Each attempt runs the program anew and asks for the complete output, so a log holding some of
  // the changes counts as not ready. The result is kept outside the lambda so that the last
  // attempt can be printed on failure.
  bool got = rt::testutil::PollUntil(
      [&] {
        r = notesmith({});
        return r.code == 0 && r.out == want;
      },
      absl::Seconds(60));
  EXPECT_TRUE(got) << r.code << "\n" << r.out << r.err << corpexd.Log();

  auto html = notesmith({"-html"});
  EXPECT_EQ(html.code, 0) << html.err;
  // Change 105 is filed under "cmd/zu", so it comes out as a comment ahead of the first package
  // block, net/http.
  EXPECT_TRUE(absl::StartsWith(html.out, "<!-- CL 105: https://zu.example/cl/105: cmd/zu: quiet -->\n<dl id=\"net/http\">"))
      << html.out;
  EXPECT_TRUE(absl::StrContains(html.out, "</a>: keep &lt;alive&gt;\n")) << html.out;

  // The comma and the "<" after the numbers are not digits, so both mentions count and 102 alone
  // remains.
  ASSERT_TRUE(rt::WriteFile(t.path() + "/notes.html", "<p>CL 101, CL 105</p>").ok());
  auto excl = notesmith({"-exclude-from=" + t.path() + "/notes.html"});
  EXPECT_EQ(excl.out, "os\n  https://zu.example/cl/102: Open gains flags: os: review marked\n") << excl.err;

  // The exclusion file is read before the corpus is fetched, so a missing one ends the program
  // with code 1, no output and the file's name in the error.
  auto missing = notesmith({"-exclude-from=" + t.path() + "/nope.html"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(absl::StrContains(missing.err, "nope.html")) << missing.err;
}

}  // namespace
}  // namespace notesmith
