// Test-only: the corpus dashlyn's pages are built from, made the way the
// deployment makes it: corpexd follows the review-server stand-in (projects
// "zu", "tools" and "skyclient" on the repository host) and the GitHub
// stand-in (repository "zuorg/zu"), woken by the event relay the review
// server tells of each push and review, and writes its log; dashlyn loads
// that log through the public loader.
//
//   dashlyn::testutil::Corpus fx;
//   ASSERT_TRUE(fx.Start(tmp.path()).ok());
//   dashlyn::server s(fx.ServerOptions(tmp.path() + "/templates"));
//   ASSERT_TRUE(s.initCorpus(ctx).ok());
//   ... fx.Vote(kRob, "zu", 108, "Code-Review", 1) ...
//
// The fixture (every name and address invented):
// - "now" is kNow (fx.clock(), a rt::FakeClock), 2020-03-10 12:00 UTC; the
//   review server writes its reviews at that clock's time.
// - Milestones: Zu1.14, Zu1.14.3, Zu1.15 (the current one), Zu1.16 (open,
//   without issues), Zu1.13 (closed), Zu2 and Unplanned.
// - Issues (kIssue*): blockers, an issue under two directories, titles
//   without a colon and over two lines, a pull request with a milestone,
//   proposals, issues closed 5 and 8 days ago, one closed at noon, one in a
//   closed milestone, and the workshop issue 27373 with its registration
//   comments ('I am 1001', '1002 here', 'hello', '1003').
// - Changes (kCL*), see the constants below: "R=close" then a later patch
//   set, "R=Zu1.15.", "R=closed", "R=someone", votes (Code-Review +2,
//   TryBot-Result -1, a 0), hashtags, reviewer, CC and removal footers, work
//   in progress, "DO NOT REVIEW" and "do not review", "[dev." and "a:b"
//   subjects, a three-patch-set merged change, an abandoned one, one whose
//   only messages are the bots', a change of an excluded project and one
//   in the deleted-change set.
//
// Not thread-safe; the stand-ins and corpexd serve until the fixture is
// destroyed.
#ifndef ZU_DASHLYN_TESTING_CORPUS_H_
#define ZU_DASHLYN_TESTING_CORPUS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "dashlyn/server.h"
#include "internal/zubbers/zubbers.h"
#include "runtime/clock.h"

namespace gerrit::gerrittest {
class Server;
}
namespace platform::github {
class StandIn;
}
namespace eventrelay::testing {
class LoopbackRelay;
}
namespace corpexd::testutil {
struct Following;
}
namespace settings {
class ScopedOverride;
}
namespace rt::testutil {
class ScopedEnv;
}

namespace dashlyn::testutil {

// "now" of the fixture.
absl::Time Now();  // 2020-03-10 12:00:00 UTC

// Review-server accounts ("<id>@gerrittest" in meta commits).
inline constexpr int64_t kAnn = 1001;  // "Ann Author" <ann@zu.example>, GitHub "annauthor"
inline constexpr int64_t kRob = 1002;  // "Rob Reviewer" <rob@zu.example>, GitHub "robrev"
inline constexpr int64_t kCat = 1003;  // "Cat Copied" <cat@zu.example>, GitHub "catcc"
inline constexpr int64_t kBen = 1004;  // "Ben Builder" <ben@tools.example>, not registered
inline constexpr int64_t kZuBot = 5976;     // the project's bot (its identity a setting)
inline constexpr int64_t kVannaBot = 6010;  // the pull-request mirroring bot
// The review server's instance identifier in account identities.
inline constexpr char kServerID[] = "gerrittest";

// GitHub issues of "zuorg/zu".
inline constexpr int32_t kIssueTwoDirs = 1;      // "cmd/vet, net/mail: ...", Zu1.15, release-blocker
inline constexpr int32_t kIssuePerf = 2;         // "net/http: ...", Zu1.15, Performance
inline constexpr int32_t kIssueNoColon = 3;      // no ":", Zu1.15
inline constexpr int32_t kIssueClosedNoon = 4;   // Zu1.15, closed 2020-03-01 12:00, updated 5 days ago
inline constexpr int32_t kIssuePoint = 5;        // Zu1.14.3, release-blocker
inline constexpr int32_t kIssueOld = 6;          // Zu1.14, early-in-cycle
inline constexpr int32_t kIssueProposal = 7;     // "proposal: ...", no milestone
inline constexpr int32_t kIssueProposalLabel = 8;  // label Proposal, milestone Unplanned
inline constexpr int32_t kIssueClosed8Days = 9;  // Zu1.15, closed, updated 8 days ago
inline constexpr int32_t kIssueZu2 = 10;         // milestone Zu2
inline constexpr int32_t kIssueClosedMilestone = 11;  // open, milestone Zu1.13 (closed)
inline constexpr int32_t kIssuePull = 12;        // a pull request, Zu1.15
inline constexpr int32_t kIssueFixed = 13;       // Zu1.15; changes kCLClosedThenOpen and kCLMilestone name it
inline constexpr int32_t kIssueTwoLines = 14;    // title "cmd/go\nnet: second line", Zu1.15, Performance
inline constexpr int32_t kIssueBlockerPerf = 15; // Zu1.15, release-blocker and Performance, "cmd/vet: ..."
inline constexpr int32_t kWorkshopIssue = 27373;

// Changes of project "zu" (root "") unless said otherwise.
inline constexpr int32_t kCLClosed = 101;           // Ann; PS2 message "R=close": closed
inline constexpr int32_t kCLClosedThenOpen = 102;   // Ann; PS2 "R=close", then a PS3 message; Fixes #13
inline constexpr int32_t kCLMilestone = 103;        // Ann; "R=Zu1.15."; CR+2 Rob, TryBot-Result-1 bot, CR 0 Cat; Fixes #13
inline constexpr int32_t kCLDevBranch = 104;        // "[dev.link] cmd/link: z"
inline constexpr int32_t kCLNoPrefix = 105;         // subject "a:b"
inline constexpr int32_t kCLWIP = 106;              // work in progress
inline constexpr int32_t kCLWaitRelease = 107;      // hashtag "wait-release"
inline constexpr int32_t kCLDoNotReview = 108;      // "DO NOT REVIEW" in its message
inline constexpr int32_t kCLLowerDoNotReview = 109; // "do not review": listed
inline constexpr int32_t kCLMerged = 110;           // Ann; three patch sets, merged
inline constexpr int32_t kCLAbandoned = 111;        // abandoned
inline constexpr int32_t kCLBotsOnly = 112;         // uploaded by the mirroring bot, a message of the project bot
inline constexpr int32_t kCLReviewers = 113;        // Rob reviewer, Cat reviewer then CC, Ben removed, Ann (owner) reviewer
inline constexpr int32_t kCLRSomeone = 114;         // "R=someone", then "R=closed"; CR-1 Cat, CR-2 Ben, TryBot-Result+1 bot
inline constexpr int32_t kCLTools = 5;              // project "tools": "cmd/guru: fix", Ben
inline constexpr int32_t kCLToolsDeleted = 95201;   // project "tools", in the deleted-change set
inline constexpr int32_t kCLSkyclient = 7;          // project "skyclient" (excluded)

class Corpus {
 public:
  Corpus();
  ~Corpus();
  Corpus(const Corpus&) = delete;
  Corpus& operator=(const Corpus&) = delete;

  // Builds the repositories under dir, starts the stand-ins, the relay and
  // corpexd, and returns once corpexd's log holds the first polls of every
  // project and of GitHub. Also points this process's public corpus loader
  // at that log (settings, the user cache under dir) and the bot identity
  // settings at the fixture's bots, until the fixture is destroyed.
  absl::Status Start(const std::string& dir);

  // "http://127.0.0.1:PORT/logs".
  const std::string& LogsURL() const { return logs_; }
  // The environment a program that reads the log runs with (the loader's
  // log URL, HOME and the cache directory), besides the bot settings.
  std::map<std::string, std::string> ReaderEnv() const;
  rt::FakeClock& clock() { return clock_; }
  gerrit::gerrittest::Server& review() { return *review_; }
  platform::github::StandIn& github() { return *github_; }
  // The contributor directory of the fixture's people (names, addresses,
  // review-server identities, GitHub handles).
  const zubbers::Directory& people() const { return *people_; }
  // What corpexd logged so far.
  std::string CorpexdLog() const;

  // A server over the fixture: templates from templateDir, static files
  // from staticDir, "now" from clock(), the fixture's directory.
  server::Options ServerOptions(const std::string& templateDir, const std::string& staticDir = "");

  // Posts a vote (and a message) as account on change of project through
  // the review server's REST interface, then waits until corpexd has
  // logged the new meta commit.
  absl::Status Vote(int64_t account, const std::string& project, int32_t change, const std::string& label, int value,
                    const std::string& message = "");

 private:
  absl::Status buildRepos(const std::string& dir);
  absl::Status startGitHub();

  std::string dir_, logs_;
  rt::FakeClock clock_;
  std::unique_ptr<zubbers::Directory> people_;
  std::unique_ptr<eventrelay::testing::LoopbackRelay> relay_;
  std::unique_ptr<gerrit::gerrittest::Server> review_;
  std::unique_ptr<platform::github::StandIn> github_;
  std::unique_ptr<corpexd::testutil::Following> corpexd_;
  std::vector<std::unique_ptr<settings::ScopedOverride>> overrides_;
  std::unique_ptr<rt::testutil::ScopedEnv> env_;
};

}  // namespace dashlyn::testutil

#endif  // ZU_DASHLYN_TESTING_CORPUS_H_
