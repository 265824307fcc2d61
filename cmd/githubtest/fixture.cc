/*
 * Builds the records and the git side of a fixture repository, two halves tied together by git_dir
 * and the name of the pull request's branch. FarmFixture fills plain structs in memory from the
 * time it is given, without touching the disk or checking that git_dir exists. SeedGit runs git to
 * build the repository under a temporary name and renames it into place at the end. The program's
 * main calls SeedGit first and saves the records after it, so saved records imply a finished
 * repository.
 */
#include "cmd/githubtest/fixture.h"

#include <filesystem>
#include <vector>

#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/status.h"

namespace githubtest {

namespace {

using platform::github::Comment;
using platform::github::Event;
using platform::github::Issue;

// Issues refer to labels by these numbers, and the label table in FarmFixture gives each its text,
// so a new label needs an entry in both places.
constexpr int64_t kClaYes = 101, kNeedsFix = 102, kNeedsInvestigation = 103, kDocumentation = 104,
                  kWaitingForInfo = 105;
// An issue's milestone holds one of these values, not the 5001 or 5002 of the milestone table; 0
// means no milestone, as on the pull request.
constexpr int64_t kZu114 = 1, kZu115 = 2;

// args must not be empty, since args[0], the subcommand, opens the error message. What git printed
// follows it, because the exit status alone would not tell why it failed.
absl::Status Git(const std::vector<std::string>& args, const std::string& dir = "") {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  rt::Command c(argv);
  c.dir = dir;
  std::string out;
  if (absl::Status s = c.CombinedOutput(&out); !s.ok()) return rt::Prefix("git " + args[0] + ": " + out, s);
  return absl::OkStatus();
}

}  // namespace

platform::github::Fixture FarmFixture(absl::Time now, const std::string& git_dir) {
  platform::github::Fixture fx;
  fx.users = {{8566911, kBotLogin, "Zu Bot"},
              {2001, kDeveloperLogin, "Kai Lindqvist"},
              {2002, "alice", "Alice Example"},
              {2003, "bob", "Bob Example"}};
  platform::github::Repo zu;
  zu.owner = "zuorg";
  zu.name = "zu";
  zu.git_dir = git_dir;
  zu.labels = {{kClaYes, "cla: yes"},
               {kNeedsFix, "NeedsFix"},
               {kNeedsInvestigation, "NeedsInvestigation"},
               {kDocumentation, "Documentation"},
               {kWaitingForInfo, "WaitingForInfo"},
               {kHelpWantedLabelID, "help wanted"}};
  zu.milestones = {{5001, kZu114, "Zu1.14", false, now - absl::Hours(24 * 30)},
                   {5002, kZu115, "Zu1.15", false, now - absl::Hours(24 * 30)}};
  const absl::Time day = now - absl::Hours(24 * 3);
  // Derives id and times from n, so each issue needs a number of its own. Issue 1 gets id 9001, is
  // created 71 hours before now and updated half an hour later.
  auto issue = [&](int64_t n, std::string title, std::string user, std::vector<int64_t> labels, int64_t milestone) {
    Issue i;
    i.id = 9000 + n;
    i.number = n;
    i.title = std::move(title);
    i.user = std::move(user);
    i.labels = std::move(labels);
    i.milestone = milestone;
    i.created = day + absl::Hours(n);
    i.updated = i.created + absl::Minutes(30);
    return i;
  };
  auto event = [](int64_t id, std::string kind, std::string actor, absl::Time at) {
    Event e;
    e.id = id;
    e.event = std::move(kind);
    e.actor = std::move(actor);
    e.created = at;
    return e;
  };

  Issue race = issue(1, "cmd/zu: the fixture's tests fail with -race on linux/s390x", "alice",
                     {kNeedsInvestigation}, kZu114);
  race.body = "The farm's s390x builder fails the fixture's tests when they run with -race.";
  race.comments = {{7001, "bob", "I see it on arm64 too, once in ten runs.", race.created + absl::Minutes(10),
                    race.created + absl::Minutes(10)}};
  {
    // The event names the label by its text while the issue holds its number, so the two must be
    // changed together. The offsets of 20 and 21 minutes keep the events in order and before the
    // issue's updated time.
    Event e = event(6001, "labeled", "bob", race.created + absl::Minutes(20));
    e.label = "NeedsInvestigation";
    Event m = event(6002, "milestoned", "bob", race.created + absl::Minutes(21));
    m.milestone = "Zu1.14";
    race.events = {e, m};
  }
  Issue doc = issue(2, "doc: say how the farm's builders are named", "bob", {kDocumentation}, kZu115);
  doc.body = "The builders' names (linux-arm64-packet, linux-s390x-ibm) are explained nowhere.";
  {
    Event m = event(6003, "milestoned", "alice", doc.created + absl::Minutes(5));
    m.milestone = "Zu1.15";
    doc.events = {m};
  }
  Issue closed = issue(3, "cmd/zu: version prints nothing", kDeveloperLogin, {}, kZu114);
  closed.body = "zu version prints an empty line on the fixture toolchain.";
  closed.closed = true;
  // The closing time, the comment and the closed event all reuse the updated time, so none of them
  // is newer than the issue itself.
  closed.closed_at = closed.updated;
  closed.closed_by = "alice";
  closed.comments = {{7002, "alice", "Fixed on master.", closed.updated, closed.updated}};
  closed.events = {event(6004, "closed", "alice", closed.updated)};

  // The pull request whose branch holds a commit, with "cla: yes": the
  // import bot makes it a review change.
  Issue pr = issue(4, "fixture: a test of the farm's pull requests", kDeveloperLogin, {kClaYes}, 0);
  pr.body = "Adds a passing test to the fixture toolchain.";
  pr.pull_request = true;
  pr.head_branch = kPullBranch;
  {
    Event e = event(6005, "labeled", kBotLogin, pr.created + absl::Minutes(1));
    e.label = "cla: yes";
    pr.events = {e};
  }
  pr.comments = {{7003, "bob", "Thanks! The import bot takes it to review.", pr.created + absl::Minutes(15),
                  pr.created + absl::Minutes(15)}};
  // The developers' dashboard offers the help-wanted issues.
  Issue waiting = issue(5, "cmd/zu: a crash on an empty module file", "bob", {kWaitingForInfo, kHelpWantedLabelID},
                        kZu115);
  waiting.body = "zu build crashed once; no reproducer yet.";

  zu.issues = {race, doc, closed, pr, waiting};
  fx.repos = {zu};
  return fx;
}

absl::Status SeedGit(const std::string& seed_url, const std::string& git_dir) {
  const std::string tmp = git_dir + ".tmp", work = git_dir + ".work";
  RT_RETURN_IF_ERROR(rt::RemoveAll(tmp));
  RT_RETURN_IF_ERROR(rt::RemoveAll(work));
  RT_RETURN_IF_ERROR(Git({"clone", "-q", "--bare", seed_url, tmp}));
  // The working copy is cloned from tmp, not from seed_url, so its origin is tmp and the push
  // below never reaches the seed repository.
  RT_RETURN_IF_ERROR(Git({"clone", "-q", tmp, work}));
  RT_ASSIGN_OR_RETURN(std::string tests, rt::ReadFile(work + "/fixture/tests"));
  // Without the newline the new entry would be glued to an unterminated last line: "a 0" has to
  // become "a 0", then "farmpr 0" on its own line.
  if (!tests.empty() && tests.back() != '\n') tests += "\n";
  RT_RETURN_IF_ERROR(rt::WriteFile(work + "/fixture/tests", tests + "farmpr 0\n"));
  // The identity is passed on the command line, so the commit does not depend on the machine's git
  // configuration; -a picks up the changed file because it is already tracked.
  RT_RETURN_IF_ERROR(Git({"-c", "user.name=Kai Lindqvist", "-c", "user.email=kai@zu.example", "commit", "-qam",
                          "fixture: a test of the farm's pull requests"},
                         work));
  RT_RETURN_IF_ERROR(Git({"push", "-q", "origin", std::string("HEAD:refs/heads/") + kPullBranch}, work));
  RT_RETURN_IF_ERROR(rt::RemoveAll(work));
  // The old git_dir goes only once its replacement is complete, and it has to go, because a rename
  // onto a directory that is not empty fails. tmp is its sibling, which keeps the rename within
  // one parent directory.
  RT_RETURN_IF_ERROR(rt::RemoveAll(git_dir));
  std::error_code ec;
  std::filesystem::rename(tmp, git_dir, ec);
  if (ec) return rt::Errorf("rename %s: %s", tmp, ec.message());
  return absl::OkStatus();
}

}  // namespace githubtest
