#include "dashlyn/testing_corpus.h"

#include <filesystem>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "cmd/eventrelay/testing_relay.h"
#include "corpex/gerrit.h"
#include "corpex/corpexd/testing_corpexd.h"
#include "gerrit/auth.h"
#include "gerrit/client.h"
#include "gerrit/standin/review.h"
#include "gerrit/standin/standin.h"
#include "platform/github/standin.h"
#include "runtime/io.h"
#include "runtime/status.h"
#include "runtime/testing_env.h"
#include "settings/settings.h"

namespace dashlyn::testutil {
namespace {

namespace review = gerrit::gerrittest::review;
namespace gh = platform::github;

// A time in 2020, UTC, at 10:00 unless told otherwise: day(2, 24, 11) is 24 February at 11:00.
// Seconds are zero, so converting to whole Unix seconds for git loses nothing.
absl::Time day(int m, int d, int h = 10, int min = 0) {
  return absl::FromCivil(absl::CivilSecond(2020, m, d, h, min, 0), absl::UTCTimeZone());
}

struct Who {
  int64_t id;
  std::string name, email, login;
};

// The order matters: person falls back to the first entry, and githubFixture numbers its users in
// this order.
const Who kPeople[] = {
    {kAnn, "Ann Author", "ann@zu.example", "annauthor"},
    {kRob, "Rob Reviewer", "rob@zu.example", "robrev"},
    {kCat, "Cat Copied", "cat@zu.example", "catcc"},
    {kBen, "Ben Builder", "ben@tools.example", "benb"},
    {kZuBot, "Zu Bot", "zubot@zu.example", "zubot"},
    {kVannaBot, "Vanna Bot", "vannabot@zu.example", "vannabot"},
};

// An id that is not in the table yields the first entry, Ann, without an error, so a new account
// has to be added to kPeople before it is used. The reference points into the static table and
// stays valid.
const Who& person(int64_t id) {
  for (const Who& w : kPeople) {
    if (w.id == id) return w;
  }
  return kPeople[0];
}

// Serves both as the author of meta commits and as the login accounts of the review server, which
// keeps the two in agreement.
gerrit::AccountInfo account(int64_t id) {
  const Who& w = person(id);
  return gerrit::AccountInfo{.NumericID = w.id, .Name = w.name, .Email = w.email, .Username = w.login};
}

// The form used in reviewer footers, for example "Rob Reviewer <1002@gerrittest>". The part in
// brackets is also among the ids that the Corpus constructor gives the directory.
std::string identity(int64_t id) { return absl::StrCat(person(id).name, " <", id, "@", kServerID, ">"); }

// Writes changes into one bare repository the way the review server keeps
// them: patch-set commits on the master tip, meta commits by accounts.
class Changes {
 public:
  explicit Changes(std::string dir) : repo_(std::move(dir)) {}

  // Creates the root commit with git's plumbing commands, since a bare repository has no work tree
  // to commit from. It must run before any PatchSet, whose commits take base_ as their parent.
  absl::Status Init() {
    RT_RETURN_IF_ERROR(repo_.Git({"init", "-q", "--bare", "-b", "master"}).status());
    RT_ASSIGN_OR_RETURN(std::string blob, repo_.Git({"hash-object", "-w", "--stdin"}, "zu\n"));
    RT_ASSIGN_OR_RETURN(std::string tree, repo_.Git({"mktree"}, absl::StrCat("100644 blob ", trim(blob), "\tREADME\n")));
    RT_ASSIGN_OR_RETURN(std::string base, repo_.Git({"commit-tree", trim(tree), "-m", "initial"}, "", env("Srv", "srv@zu.example", day(1, 1))));
    base_ = trim(base);
    return repo_.Git({"update-ref", "refs/heads/master", base_}).status();
  }

  // Patch set ps of change n, its commit by author (owner of patch set 1)
  // with message, uploaded by uploader at when; extra footers go into the
  // meta commit.
  absl::Status PatchSet(int32_t n, int ps, int64_t author, int64_t uploader, absl::Time when, const std::string& message,
                        const std::string& footers = "", const std::string& branch = "master") {
    // An author of 0 stands for Ann. Other ids are looked up in kPeople; an author outside that
    // table needs PatchSetBy.
    const Who& a = author == 0 ? person(kAnn) : person(author);
    return PatchSetBy(n, ps, a.name, a.email, uploader, when, message, footers, branch);
  }
  absl::Status PatchSetBy(int32_t n, int ps, const std::string& name, const std::string& email, int64_t uploader,
                          absl::Time when, const std::string& message, const std::string& footers = "",
                          const std::string& branch = "master") {
    // Derived from the number alone, so all patch sets of a change carry the same Change-Id.
    // Change 101 gets "I" and 40 hex digits that end in 65.
    const std::string changeID = absl::StrFormat("I%040x", n);
    // The content names both the change and the patch set, such as "change 101 v2", so each patch
    // set has its own tree and thus its own commit hash even when the message is repeated.
    RT_ASSIGN_OR_RETURN(std::string blob, repo_.Git({"hash-object", "-w", "--stdin"}, absl::StrCat("change ", n, " v", ps, "\n")));
    RT_ASSIGN_OR_RETURN(std::string tree,
                        repo_.Git({"mktree"}, absl::StrCat("100644 blob ", trim(blob), "\tf", n, "\n")));
    const std::string msg = absl::StrCat(message, "\n\nChange-Id: ", changeID, "\n");
    // The parent is the master tip and not the previous patch set, as with an amended commit. The
    // message goes in on standard input, so its newlines need no quoting.
    RT_ASSIGN_OR_RETURN(std::string commit,
                        repo_.Git({"commit-tree", trim(tree), "-p", base_, "-F", "-"}, msg, env(name, email, when)));
    commit = trim(commit);
    // When the message has no newline, find returns npos and substr takes the whole text.
    const std::string subject = message.substr(0, message.find('\n'));
    std::string meta = review::PatchSetMeta(ps, commit, subject, branch, changeID);
    // Footers are appended as they stand, so callers pass whole lines with their newline, such as
    // "Work-in-progress: true\n".
    absl::StrAppend(&meta, footers);
    // For a change not written before, tips_[n] inserts an empty string, meaning there is no
    // earlier meta commit. On failure the macro returns before the tip is replaced, so tips_ keeps
    // the last commit that was written.
    RT_ASSIGN_OR_RETURN(review::MetaCommit m,
                        repo_.WriteMeta(n, tips_[n], meta, account(uploader), when, ps, commit));
    tips_[n] = m.hash;
    return absl::OkStatus();
  }
  // A meta commit of change n by who at when.
  absl::Status Meta(int32_t n, int64_t who, absl::Time when, const std::string& message) {
    // The message is taken verbatim, so the caller supplies the title, the body and the footer
    // paragraph. The new commit follows the change's current tip, which makes the order of calls
    // the order of the history.
    RT_ASSIGN_OR_RETURN(review::MetaCommit m, repo_.WriteMeta(n, tips_[n], message, account(who), when));
    tips_[n] = m.hash;
    return absl::OkStatus();
  }
  // A review (votes and a message) of patch set ps.
  absl::Status Review(int32_t n, int ps, int64_t who, absl::Time when, const std::map<std::string, int64_t>& labels,
                      const std::string& message) {
    return Meta(n, who, when, review::ReviewMeta(ps, labels, message));
  }

 private:
  // Git ends the hashes it prints with a newline, which would break the mktree input lines and the
  // later arguments. Only trailing spaces and newlines go; a string of nothing else becomes empty.
  static std::string trim(const std::string& s) {
    size_t e = s.find_last_not_of(" \n");
    return e == std::string::npos ? "" : s.substr(0, e + 1);
  }
  // Author and committer get the same identity and the same date, written as Unix seconds and a
  // zero offset. Fixing these and shutting out the system and user git configuration keeps the
  // commits independent of the machine and the time of the run.
  static std::vector<std::string> env(const std::string& name, const std::string& email, absl::Time when) {
    const std::string date = absl::StrCat(absl::ToUnixSeconds(when), " +0000");
    return {"GIT_AUTHOR_NAME=" + name,     "GIT_AUTHOR_EMAIL=" + email,          "GIT_AUTHOR_DATE=" + date,
            "GIT_COMMITTER_NAME=" + name,  "GIT_COMMITTER_EMAIL=" + email,       "GIT_COMMITTER_DATE=" + date,
            "GIT_CONFIG_NOSYSTEM=1",       "GIT_CONFIG_GLOBAL=/dev/null"};
  }

  review::Repo repo_;
  // Hash of the root commit, the parent of every patch set; empty until Init has run.
  std::string base_;
  // Hash of the newest meta commit of each change, on which the next one is built.
  std::map<int32_t, std::string> tips_;
};

// The calls for one change must stay in time order, since each meta commit is chained to the one
// before. Different changes have separate chains and can be reordered freely. The first error
// stops the writing.
absl::Status zuChanges(Changes& c) {
  // "R=close" on patch set 2 closes; a message on patch set 3 opens again.
  RT_RETURN_IF_ERROR(c.PatchSet(kCLClosed, 1, kAnn, kAnn, day(2, 22), "net/mail: fix parsing"));
  RT_RETURN_IF_ERROR(c.PatchSet(kCLClosed, 2, kAnn, kAnn, day(2, 23), "net/mail: fix parsing"));
  RT_RETURN_IF_ERROR(c.Review(kCLClosed, 2, kRob, day(2, 24), {}, "Superseded.\nR=close"));
  RT_RETURN_IF_ERROR(c.PatchSet(kCLClosedThenOpen, 1, kAnn, kAnn, day(2, 22, 11), "net/mail: handle groups\n\nFixes #13"));
  RT_RETURN_IF_ERROR(c.PatchSet(kCLClosedThenOpen, 2, kAnn, kAnn, day(2, 23, 11), "net/mail: handle groups\n\nFixes #13"));
  RT_RETURN_IF_ERROR(c.Review(kCLClosedThenOpen, 2, kRob, day(2, 24, 11), {}, "R=close"));
  RT_RETURN_IF_ERROR(c.PatchSet(kCLClosedThenOpen, 3, kAnn, kAnn, day(2, 25, 11), "net/mail: handle groups\n\nFixes #13"));
  RT_RETURN_IF_ERROR(c.Review(kCLClosedThenOpen, 3, kAnn, day(2, 25, 12), {}, "Done."));
  // A milestone annotation, votes of every kind.
  RT_RETURN_IF_ERROR(c.PatchSet(kCLMilestone, 1, kAnn, kAnn, day(2, 26), "cmd/vet: check printf wrappers\n\nFixes #13"));
  RT_RETURN_IF_ERROR(c.Review(kCLMilestone, 1, kRob, day(2, 27), {{"Code-Review", 2}}, "For the release.\nR=Zu1.15."));
  RT_RETURN_IF_ERROR(c.Review(kCLMilestone, 1, kZuBot, day(2, 27, 11), {{"TryBot-Result", -1}}, "1 of 2 TryBots failed."));
  // This goes through Meta, so the "Patch-set" and "Label" footers that Review would derive from
  // its arguments are spelled out here.
  RT_RETURN_IF_ERROR(c.Meta(kCLMilestone, kCat, day(2, 27, 12),
                            "Update patch set 1\n\nPatch Set 1: Code-Review+0\n\nPatch-set: 1\nLabel: Code-Review=0\n"));
  RT_RETURN_IF_ERROR(c.PatchSet(kCLDevBranch, 1, kAnn, kAnn, day(2, 26, 12), "[dev.link] cmd/link: z", "", "dev.link"));
  RT_RETURN_IF_ERROR(c.PatchSet(kCLNoPrefix, 1, kAnn, kAnn, day(2, 26, 13), "a:b"));
  RT_RETURN_IF_ERROR(c.PatchSet(kCLWIP, 1, kAnn, kAnn, day(2, 27, 9), "net/http: not ready", "Work-in-progress: true\n"));
  RT_RETURN_IF_ERROR(c.PatchSet(kCLWaitRelease, 1, kAnn, kAnn, day(2, 27, 10), "os: after the release"));
  // The hashtag arrives in a second meta commit, an hour after the upload, so it is not part of
  // the change's first state.
  RT_RETURN_IF_ERROR(c.Meta(kCLWaitRelease, kAnn, day(2, 27, 11),
                            "Update patch set 1\n\nHashtag added: wait-release\n\nPatch-set: 1\n"
                            "Hashtags: wait-release\n"));
  RT_RETURN_IF_ERROR(c.PatchSet(kCLDoNotReview, 1, kAnn, kAnn, day(2, 27, 12), "cmd/go: experiment\n\nDO NOT REVIEW"));
  RT_RETURN_IF_ERROR(
      c.PatchSet(kCLLowerDoNotReview, 1, kAnn, kAnn, day(2, 27, 13), "cmd/go: tidy the cache\n\nplease do not review lightly"));
  // Three patch sets, merged.
  RT_RETURN_IF_ERROR(c.PatchSet(kCLMerged, 1, kAnn, kAnn, day(2, 26, 9), "runtime: merged in three"));
  RT_RETURN_IF_ERROR(c.PatchSet(kCLMerged, 2, kAnn, kAnn, day(2, 28, 9), "runtime: merged in three"));
  RT_RETURN_IF_ERROR(c.PatchSet(kCLMerged, 3, kAnn, kAnn, day(3, 2, 9), "runtime: merged in three"));
  RT_RETURN_IF_ERROR(c.Review(kCLMerged, 3, kRob, day(3, 3, 9), {{"Code-Review", 2}}, ""));
  // The "Status: merged" footer is what records the merge; the sentence above it is message text.
  // The commit is dated an hour after Rob's vote, so the history reads upload, vote, merge.
  RT_RETURN_IF_ERROR(c.Meta(kCLMerged, kRob, day(3, 3, 10),
                            "Update patch set 3\n\nChange has been successfully merged by Rob Reviewer\n\n"
                            "Patch-set: 3\nStatus: merged\nSubmitted-with: OK\n"));
  RT_RETURN_IF_ERROR(c.PatchSet(kCLAbandoned, 1, kAnn, kAnn, day(2, 28, 10), "time: abandoned"));
  RT_RETURN_IF_ERROR(c.Meta(kCLAbandoned, kAnn, day(2, 29, 10), "Abandon\n\nAbandoned\n\nPatch-set: 1\nStatus: abandoned\n"));
  // A pull request imported by the mirroring bot, greeted by the project's bot.
  RT_RETURN_IF_ERROR(c.PatchSetBy(kCLBotsOnly, 1, "Gh Person", "gh@person.example", kVannaBot, day(3, 1, 9),
                                  "sync: from a pull request"));
  RT_RETURN_IF_ERROR(c.Review(kCLBotsOnly, 1, kZuBot, day(3, 1, 10), {}, "Congratulations on opening your first change."));
  // Reviewers and CCs: Cat is moved to CC, Ben removed; the owner and a
  // line without an address name nobody.
  RT_RETURN_IF_ERROR(c.PatchSet(kCLReviewers, 1, kAnn, kAnn, day(3, 2, 10), "net/mail: reviewers"));
  RT_RETURN_IF_ERROR(c.Meta(kCLReviewers, kAnn, day(3, 2, 11),
                            absl::StrCat("Update patch set 1\n\nPatch-set: 1\nReviewer: ", identity(kRob), "\nReviewer: ",
                                         identity(kCat), "\nReviewer: ", identity(kBen), "\nReviewer: ", identity(kAnn),
                                         "\nReviewer: nobody\n")));
  RT_RETURN_IF_ERROR(c.Meta(kCLReviewers, kAnn, day(3, 2, 12),
                            absl::StrCat("Update patch set 1\n\nPatch-set: 1\nCC: ", identity(kCat), "\nRemoved: ",
                                         identity(kBen), "\n")));
  RT_RETURN_IF_ERROR(c.PatchSet(kCLRSomeone, 1, kAnn, kAnn, day(3, 3, 10), "cmd/compile: annotated"));
  RT_RETURN_IF_ERROR(c.Review(kCLRSomeone, 1, kRob, day(3, 4, 10), {}, "R=someone"));
  RT_RETURN_IF_ERROR(c.Review(kCLRSomeone, 1, kRob, day(3, 5, 10), {}, "Not needed.\nR=closed"));
  RT_RETURN_IF_ERROR(c.Review(kCLRSomeone, 1, kCat, day(3, 5, 11), {{"Code-Review", -1}}, "Agreed."));
  RT_RETURN_IF_ERROR(c.Review(kCLRSomeone, 1, kBen, day(3, 5, 12), {{"Code-Review", -2}}, ""));
  RT_RETURN_IF_ERROR(c.Review(kCLRSomeone, 1, kZuBot, day(3, 5, 13), {{"TryBot-Result", 1}}, "TryBots are happy."));
  return absl::OkStatus();
}

// An open issue whose updated time equals its creation. The id is derived from the number, 700013
// for issue 13, so ids stay distinct as long as the numbers do. A milestone of 0 means none.
gh::Issue issue(int32_t n, const std::string& title, int64_t milestone, std::vector<int64_t> labels, absl::Time created,
                const std::string& user = "annauthor") {
  gh::Issue i;
  i.id = 700000 + n;
  i.number = n;
  i.title = title;
  i.user = user;
  i.labels = std::move(labels);
  i.milestone = milestone;
  i.created = i.updated = created;
  return i;
}

// Takes the issue by value and returns the closed copy. The closing time and the "closed" event
// must agree, so both come from at, whereas updated may be later: issue 4 closes on 1 March and is
// updated on 4 days after that, on 5 March.
gh::Issue closed(gh::Issue i, absl::Time at, absl::Time updated) {
  i.closed = true;
  i.closed_at = at;
  i.updated = updated;
  gh::Event e;
  e.id = 800000 + i.number;
  e.event = "closed";
  e.actor = "robrev";
  e.created = at;
  i.events.push_back(e);
  return i;
}

// Label and milestone numbers of the fixture.
constexpr int64_t kBlocker = 1, kEarly = 2, kPerf = 3, kProposal = 4;
// Issues refer to milestones by these numbers, so they have to match the entries of
// repo.milestones below.
constexpr int64_t kMs114 = 1, kMs1143 = 2, kMs115 = 3, kMs116 = 4, kMs113 = 5, kMsZu2 = 6, kMsUnplanned = 7;

gh::Fixture githubFixture() {
  gh::Fixture fx;
  int64_t uid = 11;
  // Ids run on from 11 in table order: Ann is 11, Rob 12, and the extra user after the six people
  // is 17.
  for (const Who& w : kPeople) fx.users.push_back({.ID = uid++, .Login = w.login, .Name = w.name});
  // This login is not in kPeople, so the contributor directory does not know it. It writes the
  // workshop comment that is not a registration.
  fx.users.push_back({.ID = uid++, .Login = "stranger", .Name = ""});
  // Start hands corpexd this same token; the two strings must be changed together.
  fx.tokens["t-corpexd"] = {"zubot", 100000};
  gh::Repo repo{.owner = "zuorg", .name = "zu", .issues = {}, .labels = {}, .milestones = {}};
  repo.labels = {{kBlocker, "release-blocker"},
                 {kEarly, "early-in-cycle"},
                 {kPerf, "Performance"},
                 {kProposal, "Proposal"},
                 {kHelpWantedLabelID, "help wanted"}};
  auto ms = [](int64_t n, const std::string& title, bool closed = false) {
    return gh::Milestone{.id = 9000 + n, .number = n, .title = title, .closed = closed, .updated = day(1, 15)};
  };
  repo.milestones = {ms(kMs114, "Zu1.14"), ms(kMs1143, "Zu1.14.3"), ms(kMs115, "Zu1.15"),
                     ms(kMs116, "Zu1.16"), ms(kMs113, "Zu1.13", true), ms(kMsZu2, "Zu2"),
                     ms(kMsUnplanned, "Unplanned")};
  // An alias into repo, which is copied into the fixture at the end, so every issue has to be
  // added before that copy.
  std::vector<gh::Issue>& is = repo.issues;
  is.push_back(issue(kIssueTwoDirs, "cmd/vet, net/mail: x", kMs115, {kBlocker}, day(2, 1)));
  is.push_back(issue(kIssuePerf, "net/http: slow handshake", kMs115, {kPerf}, day(2, 25)));
  is.push_back(issue(kIssueNoColon, "no colon in this title", kMs115, {}, day(2, 10)));
  is.push_back(closed(issue(kIssueClosedNoon, "runtime: closed at noon", kMs115, {}, day(2, 5)), day(3, 1, 12),
                      day(3, 5, 12)));
  is.push_back(issue(kIssuePoint, "cmd/compile: point release fix", kMs1143, {kBlocker}, day(2, 2)));
  is.push_back(issue(kIssueOld, "os: early one", kMs114, {kEarly}, day(1, 20)));
  is.push_back(issue(kIssueProposal, "proposal: add a thing", 0, {}, day(2, 3)));
  is.push_back(issue(kIssueProposalLabel, "spec: allow more", kMsUnplanned, {kProposal}, day(2, 4)));
  is.push_back(closed(issue(kIssueClosed8Days, "net/mail: old closed", kMs115, {}, day(2, 3)), day(2, 28, 9),
                      day(3, 2, 12)));
  is.push_back(issue(kIssueZu2, "zu2: far away", kMsZu2, {}, day(2, 6)));
  is.push_back(issue(kIssueClosedMilestone, "time: in a closed milestone", kMs113, {}, day(2, 7)));
  gh::Issue pr = issue(kIssuePull, "cmd/link: a pull request", kMs115, {}, day(2, 15));
  // Set before the push below, because push_back stores a copy.
  pr.pull_request = true;
  is.push_back(pr);
  is.push_back(issue(kIssueFixed, "net/mail: groups are lost", kMs115, {}, day(2, 12)));
  is.push_back(issue(kIssueTwoLines, "cmd/go\nnet: second line", kMs115, {kPerf}, day(2, 21, 6)));
  is.push_back(issue(kIssueBlockerPerf, "cmd/vet: slow and blocking", kMs115, {kBlocker, kPerf}, day(3, 5)));
  gh::Issue ws = issue(kWorkshopIssue, "workshop: register here", 0, {}, day(2, 20, 0), "robrev");
  int64_t cid = 990001;
  // Appends to ws through the reference capture and gives rising ids in call order. All comments
  // must be added before ws is copied into the list.
  auto comment = [&](const std::string& user, const std::string& body, absl::Time at) {
    ws.comments.push_back({.id = cid++, .user = user, .body = body, .created = at, .updated = at});
  };
  // The numbers in these texts are review-server account ids. Their order matters: Cat's "1003"
  // follows the text without a number, so it tests where the walk over the comments stops.
  comment("annauthor", "I am 1001", day(2, 21, 9));
  comment("robrev", "1002 here", day(2, 21, 10));
  comment("stranger", "hello", day(2, 21, 11));
  comment("catcc", "1003", day(2, 21, 12));
  // Keeps the issue's updated time level with its last comment.
  ws.updated = day(2, 21, 12);
  is.push_back(ws);
  fx.repos.push_back(repo);
  return fx;
}

}  // namespace

// Every date in the fixture lies before this moment; the latest is 5 March. Moving it shifts the
// ages that the issues and the daily charts rely on.
absl::Time Now() { return day(3, 10, 12); }

Corpus::Corpus() : clock_(Now()) {
  people_ = std::make_unique<zubbers::Directory>(std::vector<std::string>{"quarvel.example"});
  for (const Who& w : kPeople) {
    std::vector<std::string> ids = {w.name, w.email, absl::StrCat(w.id, "@", kServerID), "@" + w.login};
    if (w.id == kZuBot || w.id == kVannaBot) ids.push_back("*bot");
    people_->addPerson(ids);
  }
}

Corpus::~Corpus() {
  // corpexd first: it follows the stand-ins.
  corpexd_.reset();
  // The review server reports its events to the relay's hook, so it has to be gone before the
  // relay. The settings overrides and the environment are released after this body, when the
  // members are destroyed.
  review_.reset();
  github_.reset();
  relay_.reset();
}

// Each part needs the ones started before it. An error returns at once and leaves what was already
// started in the members, where the destructor shuts it down.
absl::Status Corpus::Start(const std::string& dir) {
  dir_ = dir;
  std::filesystem::create_directories(dir + "/cache");
  std::filesystem::create_directories(dir + "/corpexd");
  // Comes first because the review server takes the relay's hook as one of its options.
  relay_ = std::make_unique<eventrelay::testing::LoopbackRelay>();
  if (!relay_->ok()) return absl::InternalError("the event relay did not start");
  gerrit::gerrittest::Options o{.clock = &clock_, .on_event = relay_->GerritHook()};
  // Vote rebuilds the same password from the login, so both places must use one scheme.
  for (const Who& w : kPeople) o.users.push_back({"pw-" + w.login, account(w.id)});
  RT_ASSIGN_OR_RETURN(review_, gerrit::gerrittest::Server::Start(o));
  // The changes are written directly into the repositories before corpexd starts, so they are
  // already there at its first poll.
  for (const char* project : {"zu", "tools", "skyclient"}) {
    const std::string bare = absl::StrCat(dir, "/", project, ".git");
    Changes c(bare);
    RT_RETURN_IF_ERROR(rt::Prefix(absl::StrCat("making ", project), c.Init()));
    if (std::string(project) == "zu") {
      RT_RETURN_IF_ERROR(rt::Prefix("writing the changes of zu", zuChanges(c)));
    } else if (std::string(project) == "tools") {
      RT_RETURN_IF_ERROR(c.PatchSet(kCLTools, 1, kBen, kBen, day(3, 1, 14), "cmd/guru: fix"));
      RT_RETURN_IF_ERROR(c.PatchSet(kCLToolsDeleted, 1, kBen, kBen, day(3, 1, 15), "cmd/deleted: gone"));
    } else {
      RT_RETURN_IF_ERROR(c.PatchSet(kCLSkyclient, 1, kBen, kBen, day(3, 1, 16), "storage: retry"));
    }
    review_->SetGitRepo(project, bare, /*push=*/true);
  }
  gh::StandIn::Options go;
  go.fixture = githubFixture();
  RT_ASSIGN_OR_RETURN(github_, gh::StandIn::Start(go));

  corpexd_ = std::make_unique<corpexd::testutil::Following>();
  // Only "zu" is passed to Start as the main project; the other two have to be named here to be
  // followed.
  corpexd_->more_projects = {"tools", "skyclient"};
  // The workshop issue is numbered high: every number below it is asked
  // for once, without the production rate limit.
  corpexd_->extra_args = {"-pubsub", relay_->URL(), "-github-rate", "0"};
  RT_RETURN_IF_ERROR(rt::Prefix("starting corpexd", corpexd_->Start(dir + "/corpexd", review_->URL(), "zu",
                                                                   {.repo = "zuorg/zu", .api = github_->URL(),
                                                                    .token = "t-corpexd"})));
  for (const char* project : {"tools", "skyclient"}) {
    size_t at = 0;
    const std::string synced = absl::StrCat("gerrit ", corpex::ZuGitHost(), "/", project, ": synced");
    // The second wait begins at the position the first one reported, so a record written before
    // this project's sync line does not count. Each wait gives up after 60 seconds.
    if (!corpexd_->proc->err.WaitForText(synced, absl::Seconds(60), 0, &at) ||
        !corpexd_->proc->err.WaitForText("wrote record", absl::Seconds(60), at)) {
      return absl::DeadlineExceededError(absl::StrCat("corpexd logged no first poll of ", project));
    }
  }
  logs_ = corpexd_->logs;
  // Possible only now, since the log URL is known once corpexd runs. The bot identities take the
  // "id@server" form, such as "5976@gerrittest", which matches the meta commits.
  overrides_.push_back(std::make_unique<settings::ScopedOverride>(settings::ScopedOverride::Values{
      {"zudata.public_log_url", logs_},
      {"dashlyn.project_bot_identity", absl::StrCat(kZuBot, "@", kServerID)},
      {"dashlyn.mirror_bot_identity", absl::StrCat(kVannaBot, "@", kServerID)},
  }));
  env_ = std::make_unique<rt::testutil::ScopedEnv>(rt::testutil::ScopedEnv::Vars{{"XDG_CACHE_HOME", dir + "/cache"}});
  return absl::OkStatus();
}

// The overrides made in Start act on this process alone, so a child program gets the same values
// through environment variables. Call it after Start, because the directory and log URL are empty
// before that.
std::map<std::string, std::string> Corpus::ReaderEnv() const {
  return {{"HOME", dir_ + "/corpexd/home"},
          {"XDG_CACHE_HOME", dir_ + "/cache"},
          {settings::EnvName("zudata.public_log_url"), logs_},
          {settings::EnvName("dashlyn.project_bot_identity"), absl::StrCat(kZuBot, "@", kServerID)},
          {settings::EnvName("dashlyn.mirror_bot_identity"), absl::StrCat(kVannaBot, "@", kServerID)}};
}

// Gives an empty string while corpexd does not exist, so a test can print it even when Start
// failed early.
std::string Corpus::CorpexdLog() const { return corpexd_ && corpexd_->proc ? corpexd_->proc->err.Text() : ""; }

// The options carry plain pointers to the fixture's clock and directory, so the fixture must
// outlive any server made from them. An empty staticDir selects "static/" under the directory
// given to Start.
server::Options Corpus::ServerOptions(const std::string& templateDir, const std::string& staticDir) {
  server::Options o;
  o.templateDir = templateDir;
  o.staticDir = staticDir.empty() ? dir_ + "/static/" : staticDir;
  o.clock = &clock_;
  o.people = people_.get();
  return o;
}

// The review is addressed by change number alone; project serves only the error text.
absl::Status Corpus::Vote(int64_t who, const std::string& project, int32_t change, const std::string& label, int value,
                          const std::string& message) {
  const Who& w = person(who);
  auto client = gerrit::NewClient(review_->URL(), gerrit::BasicAuth(w.login, "pw-" + w.login));
  // Taken before the vote is posted, so the search below skips older lines about the same change
  // and cannot miss a quick reaction.
  const size_t before = corpexd_->proc->err.Text().size();
  gerrit::ReviewInput in{.Message = message, .Labels = {{label, value}}};
  RT_RETURN_IF_ERROR(client->SetReview(rt::Background(), std::to_string(change), "current", in));
  // corpexd, woken by the relay, logs the meta ref's move, then its record.
  size_t at = 0;
  // For change 109 the text sought is "Ref {CLNumber:109 Version:0} => ", where version 0 denotes
  // the meta ref. The position found then bounds the second wait, so only a record written after
  // the ref moved counts.
  if (!corpexd_->proc->err.WaitForText(absl::StrCat("Ref {CLNumber:", change, " Version:0} => "), absl::Seconds(60),
                                       before, &at)) {
    return absl::DeadlineExceededError(absl::StrCat("corpexd logged no new meta ref of ", project, " change ", change));
  }
  if (!corpexd_->proc->err.WaitForText("wrote record", absl::Seconds(60), at)) {
    return absl::DeadlineExceededError("corpexd wrote no record for the vote");
  }
  return absl::OkStatus();
}

}  // namespace dashlyn::testutil
