// zubberbot gardens the project's issues and review changes: one pass runs
// an ordered table of tasks over the corpus, each finding one condition and
// repairing it on GitHub or the review server.
//
//   zubberbot::Bot b(opts);
//   b.ghc = ...; b.gerrit = ...; b.mc = ...; b.is = ...;
//   b.SetCorpus(corpus);                       // must hold zuorg/zu
//   for (const absl::Status& e : b.doTasks(ctx)) ...
//
// Every write goes through the operations below: each prints a progress
// line, asks the corpus first and sends nothing that would change nothing,
// and under dry_run writes nothing. A task never undoes a person's label
// or milestone decision.
//
// One thread runs a Bot: the passes, the tasks one after another and the
// corpus updates between passes. Only the release cache has a lock.
#ifndef ZU_CMD_ZUBBERBOT_BOT_H_
#define ZU_CMD_ZUBBERBOT_BOT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "corpex/corpexd/apipb/client.h"
#include "corpex/corpus.h"
#include "corpex/github.h"
#include "dashlyn/owners/owners.h"
#include "gerrit/client.h"
#include "internal/zubbers/zubbers.h"
#include "platform/github/client.h"
#include "runtime/http/client.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace zubberbot {

// A GitHub milestone of the main repository.
struct milestone {
  int64_t Number = 0;  // what an issue edit sends
  std::string Name;
};
extern const milestone proposal, unreleased, unplanned, gcczu, vzu;

// The GitHub user id of the bot's own account (the actor of its own label
// removals), and the ids of the main repository's three "Needs" labels.
inline constexpr int64_t zubberbotGitHubID = 8566911;
inline constexpr int64_t needsDecisionID = 373401956;
inline constexpr int64_t needsFixID = 373399998;
inline constexpr int64_t needsInvestigationID = 373402289;

// The value tasks return to end a corpus walk early.
const absl::Status& errStopIteration();

// The project's site host ("zubberbot.site_host"), its short issue link
// ("<host>/issue/<n>"), and GitHub's web host ("zubberbot.github_web_host").
std::string siteHost();
std::string shortIssueLink(int64_t number);
std::string githubWebHost();
// The review server's base URL ("zubberbot.gerrit_url"), and the developer
// dashboard's host, whose owners service names reviewers
// ("zubberbot.dashboard_host").
std::string gerritURL();
std::string dashboardHost();

// A change across review projects: "project~num", which the review server
// takes as a change id.
struct gerritChange {
  std::string project;
  int32_t num = 0;
  std::string ID() const;
  std::string String() const { return ID(); }
  bool operator<(const gerritChange& o) const;
  bool operator==(const gerritChange& o) const { return project == o.project && num == o.num; }
};

// The label operations of the GitHub issues API that the label writes use.
class issuesService {
 public:
  virtual ~issuesService() = default;
  virtual absl::StatusOr<platform::github::Page<platform::github::LabelRecord>> AddLabelsToIssue(
      const rt::Context& ctx, const std::string& owner, const std::string& repo, int32_t number,
      const std::vector<std::string>& labels) = 0;
  // One page (page numbers from 1; per_page at most 100).
  virtual absl::StatusOr<platform::github::Page<platform::github::LabelRecord>> ListLabelsByIssue(
      const rt::Context& ctx, const std::string& owner, const std::string& repo, int32_t number, int page,
      int per_page) = 0;
  virtual absl::StatusOr<platform::github::Response> RemoveLabelForIssue(const rt::Context& ctx,
                                                                         const std::string& owner,
                                                                         const std::string& repo, int32_t number,
                                                                         const std::string& label) = 0;
};

// The issues service of a GitHub client (which must outlive it).
std::unique_ptr<issuesService> NewIssuesService(platform::github::Client* c);

// The options of a review comment: texts whose presence in an earlier
// message means it was posted already, and the revision to comment on
// (empty: the current one).
struct gerritCommentOpts {
  std::vector<std::string> OldPhrases;
  std::string Version;
};

// The one author who opted out of automatic reviewers.
const std::set<std::string>& defaultAssignReviewersOptOut();

class Bot;
// A task: the record and the pass's context; its error is the task's.
using taskFn = std::function<absl::Status(Bot&, const rt::Context&)>;
struct task {
  std::string name;
  taskFn fn;
};
// The tasks in run order.
const std::vector<task>& tasks();

// Whether a repository is one whose issues are gardened: zuorg/zu and
// zuorg/vscode-zu.
bool gardenIssues(const corpex::GitHubRepoID& id);

class Bot {
 public:
  struct Options {
    bool dry_run = false;
    std::string only_run{};  // non-empty: run only the task of this name
    rt::Clock* clock = nullptr;  // null: the real clock
    // Where progress lines and reports go; null: standard output.
    std::function<void(const std::string&)> out{};
    // The contributor directory; null: the process-wide one.
    const zubbers::Directory* people = nullptr;
  };
  explicit Bot(Options o);
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;

  // The clients (the program's, or a test's); is reaches ghc's labels.
  std::shared_ptr<platform::github::Client> ghc;
  std::shared_ptr<gerrit::Client> gerrit;
  std::shared_ptr<apipb::CorpexServiceClient> mc;
  std::shared_ptr<issuesService> is;
  // The client of the owners service; null: the process-wide default.
  std::shared_ptr<rt::http::Client> http;

  // The corpus and its zuorg/zu; replaced together.
  std::shared_ptr<corpex::Corpus> corpus;
  const corpex::GitHubRepo* zurepo = nullptr;
  // Sets both; an error when the corpus lacks zuorg/zu
  // ("Failed to find Zu repo in Corpus.").
  absl::Status SetCorpus(std::shared_ptr<corpex::Corpus> c);

  // Changes known to be deleted on the review server.
  std::set<gerritChange> deletedChanges;
  // Authors (by e-mail address) whose changes never get reviewers from the
  // bot.
  std::set<std::string> assignReviewersOptOut = defaultAssignReviewersOptOut();
  // E-mail addresses of change authors known not to be new; made on first
  // use, kept across corpus reloads.
  std::optional<std::set<std::string>> knownContributors;

  // Runs the table once; the errors of the tasks that failed, each
  // "name: error".
  std::vector<absl::Status> doTasks(const rt::Context& ctx);
  // Forgets the last task header printed, so that the next write prints it.
  void ClearLastTask() { lastTask_.clear(); }

  const Options& options() const { return o_; }
  rt::Clock& clock() const { return *o_.clock; }
  void print(const std::string& s) const;

  // ---- Writes ----
  absl::Status addLabels(const rt::Context& ctx, const corpex::GitHubRepoID& repo, const corpex::GitHubIssue& gi,
                         const std::vector<std::string>& labels);
  absl::Status addLabel(const rt::Context& ctx, const corpex::GitHubRepoID& repo, const corpex::GitHubIssue& gi,
                        const std::string& label) {
    return addLabels(ctx, repo, gi, {label});
  }
  absl::Status removeLabels(const rt::Context& ctx, const corpex::GitHubRepoID& repo, const corpex::GitHubIssue& gi,
                            const std::vector<std::string>& labels);
  absl::Status removeLabel(const rt::Context& ctx, const corpex::GitHubRepoID& repo, const corpex::GitHubIssue& gi,
                           const std::string& label) {
    return removeLabels(ctx, repo, gi, {label});
  }
  // Always edits zuorg/zu.
  absl::Status setMilestone(const rt::Context& ctx, const corpex::GitHubIssue& gi, const milestone& m);
  // Posts msg unless a comment of the issue (in the corpus, or on GitHub
  // after the corpus's newest) contains it.
  absl::Status addGitHubComment(const rt::Context& ctx, const corpex::GitHubRepo& repo, int32_t number,
                                const std::string& msg);
  // An issue of zuorg/zu titled title: one the corpus has, or GitHub lists
  // as updated since baseEvent, else a new one (4242 under dry_run).
  absl::StatusOr<int32_t> createGitHubIssue(const rt::Context& ctx, const std::string& title, const std::string& body,
                                            const std::vector<std::string>& labels, absl::Time baseEvent);
  absl::Status closeGitHubIssue(const rt::Context& ctx, const corpex::GitHubRepoID& repo, int32_t number);
  absl::Status addGerritComment(const rt::Context& ctx, const std::string& changeID, const std::string& comment,
                                const gerritCommentOpts* opts = nullptr);
  // The task header (once per run of one task's writes) and the issue line.
  void printIssue(const std::string& task, const corpex::GitHubRepoID& repo, const corpex::GitHubIssue& gi);

  // ---- Release series ----
  // The supported series oldest first, then the upcoming one; cached for
  // an hour.
  absl::StatusOr<std::vector<std::string>> getMajorReleases(const rt::Context& ctx);
  absl::StatusOr<milestone> getMinorMilestoneForMajor(const std::string& series) const;
  // Runs action when the corpus's copy of change cl is current (its newest
  // meta commit is the review server's newest message); else logs and
  // returns OK.
  absl::Status onLatestCL(const rt::Context& ctx, const corpex::GerritCL& cl,
                          const std::function<absl::Status()>& action);

  // For tests: whether the release cache is fresh.
  absl::Time releasesUpdated() const {
    absl::MutexLock l(&releases_.mu);
    return releases_.lastUpdate;
  }

 private:
  Options o_;
  std::string lastTask_;
  struct {
    mutable absl::Mutex mu;
    absl::Time lastUpdate ABSL_GUARDED_BY(mu);
    std::vector<std::string> major ABSL_GUARDED_BY(mu);
  } releases_;
};

// The label reads and removal behind removeLabels: the names on GitHub's
// first page of 100; a removal answered 404 counts as done.
absl::StatusOr<std::vector<std::string>> labelsForIssue(const rt::Context& ctx, const corpex::GitHubRepoID& repo,
                                                        issuesService& is, int32_t number);
absl::Status removeLabelFromIssue(const rt::Context& ctx, const corpex::GitHubRepoID& repo, issuesService& is,
                                  int32_t number, const std::string& label);
// Every line of text (trimmed) as a Markdown quote line.
std::string blockqoute(const std::string& text);

// ---- The tasks ----
absl::Status getOffKickTrain(Bot& b, const rt::Context& ctx);
absl::Status labelBuildIssues(Bot& b, const rt::Context& ctx);
absl::Status labelMobileIssues(Bot& b, const rt::Context& ctx);
absl::Status labelToolsIssues(Bot& b, const rt::Context& ctx);
absl::Status labelZusiteIssues(Bot& b, const rt::Context& ctx);
absl::Status labelProposals(Bot& b, const rt::Context& ctx);
absl::Status handleTesselIssues(Bot& b, const rt::Context& ctx);
absl::Status openCherryPickIssues(Bot& b, const rt::Context& ctx);
absl::Status closeCherryPickIssues(Bot& b, const rt::Context& ctx);
absl::Status setSubrepoMilestones(Bot& b, const rt::Context& ctx);
absl::Status setMiscMilestones(Bot& b, const rt::Context& ctx);
absl::Status setMinorMilestones(Bot& b, const rt::Context& ctx);
absl::Status updateNeeds(Bot& b, const rt::Context& ctx);
absl::Status freezeOldIssues(Bot& b, const rt::Context& ctx);
absl::Status labelDocumentationIssues(Bot& b, const rt::Context& ctx);

absl::Status applyLabelsFromComments(Bot& b, const rt::Context& ctx);

// One label command of an issue text: add or remove label (lower case as
// parsed; the repository's spelling once matched), written at created;
// noop when it must not be carried out.
struct labelCommand {
  std::string action;
  std::string label;
  absl::Time created;
  bool noop = false;
};
// The commands of a text, in text order.
std::vector<labelCommand> labelCommandsFromBody(const std::string& body, absl::Time created);
// One command per label of text (labels are cut at punctuation).
std::vector<labelCommand> labelCommands(const std::string& text, const std::string& action, absl::Time created);
// The labels to add and to remove once opposing commands cancel, without
// the protected ones.
std::pair<std::vector<std::string>, std::vector<std::string>> mutationsFromCommands(
    const std::vector<labelCommand>& cmds);
bool labelChangeBlacklisted(const std::string& label, const std::string& action);

absl::Status closeStaleWaitingForInfo(Bot& b, const rt::Context& ctx);
absl::Status unwaitRelease(Bot& b, const rt::Context& ctx);
absl::Status unwaitCLs(Bot& b, const rt::Context& ctx);

// The project site's short change link ("<site host>/cl/<n>").
std::string shortChangeLink(int64_t number);
// The host under which the corpus keeps the project's review projects.
std::string repoHost();
// Calls fn for each review project of the corpus on repoHost(), in no
// particular order, until it returns an error.
absl::Status foreachRepoHostProject(Bot& b, const std::function<absl::Status(corpex::GerritProject*)>& fn);
// t plus one calendar month in UTC, overflowing days carried into the next
// month (31 January plus a month is 3 March in a common year).
absl::Time addCalendarMonth(absl::Time t);

absl::Status cl2issue(Bot& b, const rt::Context& ctx);
absl::Status congratulateNewContributors(Bot& b, const rt::Context& ctx);
// The greeting posted on a first change, then an earlier wording; either
// on a change means it was greeted.
const std::vector<std::string>& congratulatoryMessages();
// Changes made before this are never greeted.
extern const absl::Time congratsEpoch;

absl::Status abandonScratchReviews(Bot& b, const rt::Context& ctx);

// Gives open changes without human reviewers their code owners as
// reviewers (primary owners) and CCs (secondary ones), or the hashtag
// "no-owners" when the owners service names none. Failures are logged and
// only end the current change; the task always succeeds.
absl::Status assignReviewersToCLs(Bot& b, const rt::Context& ctx);
// Whether the change has, or may have, a reviewer or CC other than the
// bots: the metadata first, then the review server's list (a failed read
// counts as yes; a 404 marks the change deleted).
bool humanReviewersOnChange(Bot& b, const rt::Context& ctx, const gerritChange& change, const corpex::GerritCL& cl);
// Whether a metadata commit names a reviewer or CC other than the bots.
bool humanReviewersInMetas(const std::vector<corpex::GerritMeta*>& metas);
// The owners service's entries for paths (those that matched a key), under
// a 10-second limit. An answer other than 200, one that does not decode and
// one that carries an error are errors.
absl::StatusOr<std::vector<owners::Entry>> getCodeOwners(Bot& b, const rt::Context& ctx,
                                                          const std::vector<std::string>& paths);
// The primary owners of all entries, and the secondary ones that are
// primary for none, each once and without the author.
owners::Entry mergeOwnersEntries(const std::vector<owners::Entry>& entries, const std::string& authorEmail);
absl::Status whoNeedsAccess(Bot& b, const rt::Context& ctx);

// The title and history rules the tasks share.
bool isDocumentationTitle(const std::string& title);
bool isTesselTitle(const std::string& title);
bool isZu2Issue(const corpex::GitHubIssue& gi);
bool zubberbotRemovedLabel(const corpex::GitHubIssue& gi, const std::string& label);
std::string canonicalLabelName(const std::string& name);
// The excluded packages of "set subrepo milestones".
const std::vector<std::string>& excludedSubrepoPackages();
// The tessel comment.
std::string tesselComment();

}  // namespace zubberbot

#endif  // ZU_CMD_ZUBBERBOT_BOT_H_
