// One pass of every task over a corpus that needs no write: ISSUES issues
// (zuorg/zu and zuorg/vscode-zu) and CHANGES review changes, each of the
// kinds the tasks look at, all already as the tasks want them. Prints the
// corpus load time, the pass's wall time, memory, and the requests the
// pass sent to GitHub (none expected), to the review server (only reviewer
// lists of changes whose metadata name no person) and to the owners
// service (none expected); fails when anything was written.
//
//   zubberbot_benchmark [-issues N] [-changes N]     (default 50000 10000)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "cmd/zubberbot/bot.h"
#include "cmd/zubberbot/testing_mirror.h"
#include "corpex/corpexd/apipb/testing_server.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "gerrit/standin/standin.h"
#include "platform/github/standin.h"
#include "runtime/clock.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/testing_bench.h"
#include "settings/settings.h"

namespace {

using zubberbot::testutil::MergedChange;
using zubberbot::testutil::MetaUpdate;

const absl::Time kNow = absl::FromUnixSeconds(1795000000);  // 2026-11-18

void SetTime(google::protobuf::Timestamp* ts, absl::Time t) { ts->set_seconds(absl::ToUnixSeconds(t)); }

struct Label {
  int64_t id;
  const char* name;
};
constexpr Label kNeedsFix{373399998, "NeedsFix"}, kTools{13, "Tools"}, kDocumentation{15, "Documentation"},
    kProposal{17, "Proposal"}, kBuilders{11, "Builders"}, kFrozen{19, "FrozenDueToAge"},
    kWaiting{24, "WaitingForInfo"};

struct Milestone {
  int64_t id, number;
  const char* title;
};
constexpr Milestone kUnplanned{1006, 6, "Unplanned"}, kUnreleased{1022, 22, "Unreleased"},
    kProposalMS{1030, 30, "Proposal"};

// The issues: ten kinds in turn, each already labelled, milestoned, locked
// or linked as the tasks would have it. links[n] names the recent changes
// that mention issue n (each has its "mentions this issue" comment).
void AddIssues(corpex::Corpus& c, int n, const std::map<int, std::vector<int>>& links) {
  // One counter serves events and comments of all issues, so no two of them share an ID.
  int64_t nextID = 1;
  for (int i = 1; i <= n; i++) {
    corpexpb::Mutation m;
    corpexpb::GithubIssueMutation* im = m.mutable_github_issue();
    im->set_owner("zuorg");
    // Numbers run on across both repositories, so each number exists in just one of them: 25 and
    // 50 are in vscode-zu, 26 is in zu.
    im->set_repo(i % 25 == 0 ? "vscode-zu" : "zu");
    im->set_number(i);
    im->set_id(1000000 + i);
    im->mutable_user()->set_id(2);
    im->mutable_user()->set_login("bob");
    // Between 30 and 329 days ago: issue 300 is 30 days old, issue 299 is 329.
    const absl::Time created = kNow - absl::Hours(24 * (30 + i % 300));
    SetTime(im->mutable_created(), created);
    SetTime(im->mutable_updated(), created + absl::Hours(24));
    auto label = [&](const Label& l) {
      auto* a = im->add_add_label();
      a->set_id(l.id);
      a->set_name(l.name);
    };
    auto milestone = [&](const Milestone& ms) {
      im->set_milestone_id(ms.id);
      im->set_milestone_num(ms.number);
      im->set_milestone_title(ms.title);
    };
    auto event = [&](const std::string& type, const Label& l, absl::Time at) {
      auto* e = im->add_event();
      e->set_id(nextID++);
      e->set_event_type(type);
      e->set_actor_id(1);
      SetTime(e->mutable_created(), at);
      e->mutable_label()->set_id(l.id);
      e->mutable_label()->set_name(l.name);
    };
    auto comment = [&](int64_t user, const std::string& body, absl::Time at) {
      auto* cm = im->add_comment();
      cm->set_id(nextID++);
      cm->mutable_user()->set_id(user);
      cm->mutable_user()->set_login(user == 1 ? "alice" : "bob");
      cm->set_body(body);
      SetTime(cm->mutable_created(), at);
      SetTime(cm->mutable_updated(), at);
    };
    im->set_body("What happened, and how to make it happen again.");
    // The last digit of the number picks the kind, so ten issues are enough to have each kind
    // once. Numbers ending in 0 are the crash issues, which main relies on when it links changes
    // to issues.
    switch (i % 10) {
      case 0:
        im->set_title(absl::StrCat("runtime: crash ", i));
        label(kNeedsFix);
        milestone(kUnplanned);
        event("labeled", kNeedsFix, created + absl::Hours(1));
        break;
      case 1:
        im->set_title(absl::StrCat("x/tools/cmd/stringer: thing ", i));
        label(kTools);
        milestone(kUnreleased);
        break;
      case 2:
        im->set_title(absl::StrCat("doc: fix typo ", i));
        label(kDocumentation);
        milestone(kUnplanned);
        break;
      case 3:  // closed long ago, frozen
        im->set_title(absl::StrCat("net: old ", i));
        im->mutable_closed()->set_val(true);
        im->mutable_locked()->set_val(true);
        label(kFrozen);
        SetTime(im->mutable_updated(), kNow - absl::Hours(24 * 500));
        break;
      case 4:  // closed recently
        im->set_title(absl::StrCat("os: fixed ", i));
        im->mutable_closed()->set_val(true);
        SetTime(im->mutable_updated(), kNow - absl::Hours(24 * 20));
        break;
      case 5:
        im->set_title(absl::StrCat("proposal: idea ", i));
        label(kProposal);
        milestone(kProposalMS);
        break;
      case 6:
        im->set_title(absl::StrCat("x/yard: flaky ", i));
        label(kBuilders);
        milestone(kUnreleased);
        break;
      // Ten days is less than a calendar month, so closeStaleWaitingForInfo must walk the events
      // and then leave the issue open.
      case 7:  // waiting ten days
        im->set_title(absl::StrCat("io: which version ", i));
        label(kWaiting);
        milestone(kUnplanned);
        event("labeled", kWaiting, kNow - absl::Hours(24 * 10));
        break;
      // The label event comes an hour after the command, and the issue carries the label, so the
      // history shows the request as met.
      case 8:  // a label command carried out already
        im->set_title(absl::StrCat("sync: race ", i));
        label(kNeedsFix);
        milestone(kUnplanned);
        comment(1, "@zubberbot please add NeedsFix", created + absl::Hours(2));
        event("labeled", kNeedsFix, created + absl::Hours(3));
        break;
      case 9:
        im->set_title(absl::StrCat("x/net/h2: a pull request ", i));
        im->set_pull_request(true);
        break;
    }
    // Bob also opened the issue. On a waiting issue this comment is older than the label, set ten
    // days ago, so it doesn't pass for the author's answer.
    comment(2, "It fails on my machine too.", created + absl::Hours(5));
    if (auto it = links.find(i); it != links.end()) {
      for (int cl : it->second) {
        // Each linking change needs its own comment, with its own number, or the pass would have a
        // mention to write.
        comment(8566911, absl::StrFormat("Change zu.example/cl/%d mentions this issue: `runtime: change %d`", cl, cl),
                created + absl::Hours(6));
      }
    }
    // The whole issue, with its labels, events and comments, goes in as a single mutation.
    c.addMutation(m);
  }
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("zubberbot_benchmark");
  int issues = 50000, changes = 10000;
  flags.Int(&issues, "issues", 50000, "issues in the corpus (at least 10)");
  flags.Int(&changes, "changes", 10000, "review changes in the corpus (at least 50)");
  flags.Parse(argc, argv);
  // Must come before the corpus is built: fewer than 10 issues would make issues / 10 zero, and
  // the choice of an issue below takes a remainder by it. Fifty changes are enough to hold one
  // whose metadata names only the bots (number 9).
  if (issues < 10 || changes < 50) {
    std::fprintf(stderr, "zubberbot_benchmark: -issues must be at least 10 and -changes at least 50\n");
    return 2;
  }
  // Matches the "@srv" ending of the account addresses in the meta commits made below.
  settings::Set("zubberbot.gerrit_server_id", "srv");
  settings::Set("zubberbot.dashboard_host", "127.0.0.1:1");  // never asked
  // Drops what the tasks log, so the report holds only the figures printed here.
  rt::log::SetOutput([](std::string_view) {});

  // The peers: GitHub with the two repositories and no issues (the pass
  // must not ask it anything), the review server, the release list.
  platform::github::StandIn::Options go;
  go.fixture.users = {{8566911, "zubot"}, {1, "alice"}, {2, "bob"}};
  go.fixture.tokens["t-bot"] = {"zubot", 1000000};
  for (const char* name : {"zu", "vscode-zu"}) {
    platform::github::Repo r;
    r.owner = "zuorg";
    r.name = name;
    go.fixture.repos.push_back(r);
  }
  auto gh = platform::github::StandIn::Start(std::move(go));
  auto review = gerrit::gerrittest::Server::Start({.username = "zubot.zu.example", .password = "pw"});
  apipb::testing::TestServer rpc;
  // All three are checked before the first use, since the code below dereferences gh and review
  // without asking again.
  if (!gh.ok() || !review.ok() || !rpc.ok()) {
    std::fprintf(stderr, "peers did not start\n");
    return 1;
  }
  apipb::testing::Fixture rf;
  rf.releases = zubberbot::testutil::SeedReleases();
  rpc.Set(rf);

  // The load time also takes in the few changes and reviewer lists given to the review server in
  // the loop.
  const absl::Time loadStart = absl::Now();
  auto corpus = std::make_shared<corpex::Corpus>();
  // The changes: seven in ten merged long ago, the rest open; every author
  // has several (nobody is new); open ones name a person as reviewer, but
  // one in fifty names only the bots (the review server lists a person);
  // some wait for their author, some are recent and linked from their
  // issue already; recent scratch changes.
  std::map<int, std::vector<int>> links;
  int listed = 0;
  const std::string human = "Reviewer: Pat Person <77@srv>\n";
  for (int j = 1; j <= changes; j++) {
    // With 10000 changes there are 2000 authors with five changes each; change 4321 belongs to Dev
    // 321, whose account is 1321@srv. Owner accounts start at 1000, so none is the reviewer 77.
    const int author = j % std::max(2, changes / 5);
    MergedChange c;
    c.num = j;
    c.branch = "master";
    // The test for scratch comes first: change 60 divides by both 20 and 3 and is a scratch
    // change.
    c.project = j % 20 == 0 ? "scratch" : j % 3 == 0 ? "tools" : "zu";
    c.author = absl::StrFormat("Dev %d <dev%d@example.com>", author, author);
    c.owner = absl::StrCat(1000 + author, "@srv");
    // One letter and 39 hex digits make a 40-digit hash. The letters a to d keep the patch set and
    // up to three meta commits of a change apart, and the number keeps changes apart.
    c.commitHex = absl::StrFormat("a%039x", j);
    c.metaHex = absl::StrFormat("b%039x", j);
    // Yields multiples of 10 from 10 up to the issue count. With 50000 issues, change 7 points to
    // issue 80 and change 5000 wraps round to issue 10.
    const int issue = 10 * (1 + j % (issues / 10));  // a "runtime: crash" issue
    c.msg = absl::StrFormat("runtime: change %d\n\nFixes #%d\n\nChange-Id: I%040x\n", j, issue, j);
    const std::string meta2 = absl::StrFormat("c%039x", j);
    auto update = [&](const std::string& footer, absl::Time at) {
      c.more.push_back(
          MetaUpdate{meta2, "77@srv", at, "Update patch set 1\n\nPatch Set 1:\n\nPatch-set: 1\n" + footer});
    };
    // Has to precede the test on the last digit: scratch numbers are multiples of 20, end in 0,
    // and would otherwise be made merged changes.
    if (c.project == "scratch") {
      c.status = "new";
      c.commitTime = kNow - absl::Hours(24 * 3);
      links[issue].push_back(j);
    } else if (j % 10 < 7) {
      c.status = "merged";
      // Merged 60 to 359 days ago, and not entered in links, so no mention is written on the
      // issue.
      c.commitTime = kNow - absl::Hours(24 * (60 + j % 300));
    } else {
      c.status = "new";
      // Numbers ending in 7 are five days old and linked; the other open changes are 40 to 139
      // days old and not linked.
      const bool recent = j % 10 == 7;
      c.commitTime = kNow - absl::Hours(24 * (recent ? 5 : 40 + j % 100));
      if (recent) links[issue].push_back(j);
      // Numbers 9, 59, 109 and so on. The review server must know the change and its reviewer,
      // because the metadata names only a bot and the pass has to ask.
      if (j % 50 == 9) {
        update("Reviewer: Zubot <5976@srv>\n", c.commitTime + absl::Hours(1));
        gerrit::ChangeInfo ci;
        ci.ID = absl::StrCat(c.project, "~", j);
        ci.ChangeNumber = j;
        ci.Project = c.project;
        ci.Status = "NEW";
        (*review)->AddChange(ci);
        gerrit::ReviewerInfo r;
        r.NumericID = 77;
        (*review)->SetReviewers(ci.ID, {r});
        // Each of these changes accounts for one expected request; the exit status compares this
        // count with the requests seen.
        listed++;
      } else if (j % 10 == 8) {
        // The tag and the update after it both come from 77@srv, not from the owner, so unwaitCLs
        // finds no reply and keeps the tag.
        c.more.push_back(MetaUpdate{meta2, "77@srv", c.commitTime + absl::Hours(1),
                                    zubberbot::testutil::HashtagMeta("wait-author", "", "wait-author")});
        c.more.push_back(MetaUpdate{absl::StrFormat("d%039x", j), "77@srv", c.commitTime + absl::Hours(2),
                                    "Update patch set 1\n\nPatch Set 1:\n\nPatch-set: 1\n" + human});
      } else {
        update(human, c.commitTime + absl::Hours(1));
      }
    }
    // The null log means that the mutations go to the corpus alone.
    if (absl::Status s = zubberbot::testutil::AddChange(*corpus, nullptr, c); !s.ok()) {
      std::fprintf(stderr, "change %d: %s\n", j, std::string(s.message()).c_str());
      return 1;
    }
  }
  // Comes after the loop, when links is complete; an issue built earlier would miss the comments
  // for later changes.
  AddIssues(*corpus, issues, links);
  const absl::Duration load = absl::Now() - loadStart;
  const std::string rssLoaded = rt::testutil::ProcStatus("VmRSS");

  rt::FakeClock clock(kNow);
  std::string out;
  zubberbot::Bot b({.dry_run = false, .only_run = "", .clock = &clock,
                    .out = [&out](const std::string& s) { out += s; }, .people = nullptr});
  b.ghc = std::make_shared<platform::github::Client>(
      platform::github::Client::Options{.base_url = (*gh)->URL(), .token = "t-bot", .transport = nullptr});
  b.is = zubberbot::NewIssuesService(b.ghc.get());
  b.gerrit = gerrit::NewClient((*review)->URL(), gerrit::BasicAuth("zubot.zu.example", "pw"));
  b.mc = apipb::NewCorpexServiceClient(rpc.InsecureChannel());
  if (absl::Status s = b.SetCorpus(corpus); !s.ok()) {
    std::fprintf(stderr, "%s\n", std::string(s.message()).c_str());
    return 1;
  }
  (*review)->ClearRequests();
  // The review server's record was just cleared; for GitHub the earlier requests are subtracted
  // instead.
  const int ghBefore = (*gh)->Requests();

  // The table's tasks in order, as a pass runs them, each timed.
  std::vector<absl::Status> errs;
  std::vector<std::pair<absl::Duration, std::string>> times;
  const absl::Time start = absl::Now();
  for (const zubberbot::task& t : zubberbot::tasks()) {
    const absl::Time t0 = absl::Now();
    // A failed task doesn't stop the pass: its error is kept under the task's name, and the rest
    // are still run and timed.
    if (absl::Status s = t.fn(b, rt::Background()); !s.ok()) errs.push_back(rt::Prefix(t.name, s));
    times.emplace_back(absl::Now() - t0, t.name);
  }
  const absl::Duration pass = absl::Now() - start;
  // Sorting through reverse iterators puts the slowest task first.
  std::sort(times.rbegin(), times.rend());

  const int ghRequests = (*gh)->Requests() - ghBefore;
  const size_t reviewRequests = (*review)->Requests().size();
  const size_t writes = (*gh)->Writes().size() + (*review)->Reviews().size();
  std::printf("zubberbot pass, %d issues, %d changes: corpus built in %s (VmRSS %s)\n", issues, changes,
              absl::FormatDuration(load).c_str(), rssLoaded.c_str());
  // VmHWM is the peak of the whole process, so it covers the building of the corpus as well as the
  // pass.
  std::printf("  all %zu tasks: %.1f ms wall; VmRSS %s, VmHWM %s\n", zubberbot::tasks().size(),
              absl::ToDoubleMilliseconds(pass), rt::testutil::ProcStatus("VmRSS").c_str(),
              rt::testutil::ProcStatus("VmHWM").c_str());
  std::printf("  slowest:");
  for (size_t i = 0; i < 4 && i < times.size(); i++) {
    std::printf(" %s %.1f ms%s", times[i].second.c_str(), absl::ToDoubleMilliseconds(times[i].first),
                i + 1 < 4 ? ";" : "\n");
  }
  std::printf("  GitHub requests %d, review-server requests %zu (reviewer lists of %d changes whose metadata name "
              "only the bots), writes %zu, task errors %zu\n",
              ghRequests, reviewRequests, listed, writes, errs.size());
  for (const absl::Status& e : errs) std::fprintf(stderr, "%s\n", std::string(e.message()).c_str());
  if (!out.empty()) std::fprintf(stderr, "progress lines (writes planned):\n%s", out.c_str());
  // The reviewer-list count must match exactly: with 10000 changes it is 200, and 199 fails as 201
  // does. A progress line alone also fails the run, even when no write followed.
  return errs.empty() && writes == 0 && ghRequests == 0 && out.empty() &&
                 reviewRequests == static_cast<size_t>(listed)
             ? 0
             : 1;
}
