// zubberstats against a running corpexd that follows the review-server
// stand-in and the GitHub stand-in: changes pushed with real git over two
// quarters by people of the sample directory and by an unknown employee,
// issues closed over three quarters, the corpus loaded from corpexd's log,
// account details from the review server (cookie-file login).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gerrit/standin/standin.h"
#include "corpex/corpexd/testing_corpexd.h"
#include "gtest/gtest.h"
#include "platform/github/standin.h"
#include "runtime/clock.h"
#include "runtime/io.h"
#include "runtime/testing_git.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace {

using rt::testutil::Git;

TEST(ZubberstatsE2E, ReviewModesOverCorpexdsLog) {
  rt::testutil::TempDir t;
  const std::string bare = t.path() + "/zu.git", work = t.path() + "/work";
  Git(t.path(), {"init", "-q", "-b", "master", "work"});
  Git(work, {"commit", "-q", "--allow-empty", "-m", "base"});
  Git(t.path(), {"clone", "-q", "--bare", "work", "zu.git"});

  rt::FakeClock clock(absl::FromCivil(absl::CivilSecond(2019, 1, 10, 12, 0, 0), absl::UTCTimeZone()));
  gerrit::gerrittest::Options o{.cookie_name = "o", .cookie_value = "git-stats=1", .clock = &clock};
  const gerrit::AccountInfo dev{.NumericID = 1001, .Name = "Dev One", .Email = "dev1@x.example", .Username = "dev"};
  o.users.push_back({"pw", dev});
  auto review = gerrit::gerrittest::Server::Start(o);
  ASSERT_TRUE(review.ok()) << review.status();
  gerrit::gerrittest::Server& srv = **review;
  srv.SetGitRepo("zu", bare, /*push=*/true);
  const std::string auth = "http.extraHeader=Authorization: Basic " + absl::Base64Escape("dev:pw");

  // Hana (an employee) and Ada in the first quarter, an unknown employee
  // address in the second.
  struct Change {
    std::string name, email;
    absl::Duration after;
  } changes[] = {
      {"Hana Sato", "hana@sato.example", absl::ZeroDuration()},
      {"Ada Vexley", "Ada@Vexley.example", absl::Hours(24 * 10)},
      {"New Hire", "new@quarvel.example", absl::Hours(24 * 90)},
  };
  int i = 0;
  for (const Change& c : changes) {
    clock.Advance(c.after);
    Git(work, {"checkout", "-q", "-B", absl::StrCat("c", i), "master"});
    ASSERT_TRUE(rt::WriteFile(absl::StrCat(work, "/f", i), "x\n").ok());
    Git(work, {"add", "-A"});
    Git(work, {"-c", "user.name=" + c.name, "-c", "user.email=" + c.email, "commit", "-q", "-m",
               absl::StrCat("change ", i, "\n\nChange-Id: I", std::string(39, 'a'), i)});
    Git(work, {"-c", auth, "push", "-q", srv.URL() + "/zu", "HEAD:refs/for/master"});
    i++;
  }

  // GitHub: closes over three quarters (an employee's, another's, the
  // bot's without its commit in the corpus, a stranger's). (The workshop's
  // registration issue, number 21017, would have corpexd ask for every
  // number below it; the workshop mode is tested over a corpus made of
  // mutations.)
  namespace gh = platform::github;
  gh::Fixture fx;
  fx.users = {{11, "hanasato"}, {12, "adavex"}, {13, "zubberbot"}, {14, "stranger"}};
  fx.tokens["t-bot"] = {"zubberbot", 5000};
  auto when = [](int m, int d) { return absl::FromCivil(absl::CivilSecond(2019, m, d, 12, 0, 0), absl::UTCTimeZone()); };
  auto issue = [&](int n, const std::string& user) {
    gh::Issue i;
    i.id = 5000 + n;
    i.number = n;
    i.title = absl::StrCat("issue ", n);
    i.user = user;
    i.closed = true;
    i.created = i.updated = when(1, 2);
    return i;
  };
  auto closedBy = [&](gh::Issue& i, int64_t id, const std::string& actor, absl::Time at, const std::string& commit = "") {
    gh::Event e;
    e.id = id;
    e.event = "closed";
    e.actor = actor;
    e.created = at;
    e.commit_id = commit;
    i.events.push_back(e);
    i.closed_at = i.updated = at;
  };
  gh::Repo repo{.owner = "zuorg", .name = "zu", .issues = {}, .labels = {}, .milestones = {}};
  gh::Issue i1 = issue(1, "adavex"), i2 = issue(2, "hanasato"), i3 = issue(3, "adavex");
  closedBy(i1, 71, "hanasato", when(2, 1));
  closedBy(i2, 72, "adavex", when(5, 1));
  closedBy(i2, 73, "zubberbot", when(5, 2), std::string(40, 'e'));
  closedBy(i3, 74, "stranger", when(8, 1));
  repo.issues = {i1, i2, i3};
  fx.repos.push_back(repo);
  gh::StandIn::Options go;
  go.fixture = fx;
  auto github = gh::StandIn::Start(go);
  ASSERT_TRUE(github.ok()) << github.status();

  corpexd::testutil::Following corpexd;
  absl::Status started =
      corpexd.Start(t.path(), srv.URL(), "zu", {.repo = "zuorg/zu", .api = (*github)->URL(), .token = "t-bot"});
  ASSERT_TRUE(started.ok()) << started.message().substr(0, 3000);
  const std::string logs = corpexd.logs;
  // zubberstats signs in to the review server with the cookie file.
  ASSERT_TRUE(
      rt::WriteFile(t.path() + "/home/.gitcookies", "127.0.0.1\tFALSE\t/\tfalse\t2147483647\to\tgit-stats=1\n").ok());

  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), rt::testutil::BinaryPath("zubberstats"));
    return rt::testutil::RunProgram(args, {"HOME=" + t.path() + "/home", "XDG_CACHE_HOME=" + t.path() + "/cache",
                                           settings::EnvName("zudata.public_log_url") + "=" + logs,
                                           settings::EnvName("zubberstats.gerrit_url") + "=" + srv.URL(),
                                           settings::EnvName("zubberstats.gerrit_server_id") + "=gerrittest"});
  };
  auto cls = run({"-mode", "gerrit-cls"});
  ASSERT_EQ(cls.code, 0) << cls.err;
  EXPECT_EQ(cls.out,
            "addPerson(\"New Hire\", \"new@quarvel.example\")\n"
            "2019q1: 2 commits (50.00% 1 qrvl, 1 ext)\n"
            "2019q2: 1 commits (100.00% 1 qrvl, 0 ext)\n"
            "2019q1: 2 unique users (50.00% 1 qrvl, 1 ext)\n"
            "2019q2: 0 unique users (NaN% 0 qrvl, 0 ext)\n");

  // The uploader's identity is no directory person: its account details
  // come from the review server.
  auto zubbers = run({"-mode", "find-gerrit-zubbers"});
  ASSERT_EQ(zubbers.code, 0) << zubbers.err;
  EXPECT_EQ(zubbers.out, "addPerson(\"Dev One\", \"dev1@x.example\", \"1001@gerrittest\")\n");

  auto range = run({"-mode", "range-stats", "-tz", "UTC", "-from", "2019-01-10T12:00", "-to", "2019-12-31"});
  ASSERT_EQ(range.code, 0) << range.err;
  EXPECT_TRUE(absl::StartsWith(range.out, "CLs created:\n     1 Ada Vexley\n\nUnique non-self CLs commented on:\n\n"))
      << "Hana's change was made at the range's start, not inside it\n"
      << range.out;

  auto closes = run({"-mode", "github-issue-close"});
  ASSERT_EQ(closes.code, 0) << closes.err;
  EXPECT_EQ(closes.out,
            "2019q1 closed issues: 1 closes (100.00% qrvl 1; ext 0), 1 unique people (1 qrvl, 0 ext)\n"
            "2019q2 closed issues: 1 closes (0.00% qrvl 0; ext 1), 1 unique people (0 qrvl, 1 ext)\n"
            "2019q3 closed issues: 0 closes (NaN% qrvl 0; ext 0), 0 unique people (0 qrvl, 0 ext)\n");

  auto projects = run({"-mode", "gerrit-cls", "-projects", "other"});
  ASSERT_EQ(projects.code, 0) << projects.err;
  EXPECT_EQ(projects.out, "");
  EXPECT_TRUE(absl::StrContains(projects.err, "skipping project zu.source.zu.example/zu")) << projects.err;
}

}  // namespace
