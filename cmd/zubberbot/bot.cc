/*
 * Runs the bot's task table and carries out the writes its tasks ask for. The program sets the
 * clients and calls SetCorpus, then doTasks hands the Bot to one task after another, and the tasks
 * call back into the label, milestone, comment and issue operations here. The corpus can lag
 * behind the servers, so label removals, comments and new issues are also checked against the live
 * data before anything is sent. Under dry_run the operations stop before the sending request,
 * though some still read.
 */
#include "cmd/zubberbot/bot.h"

#include <cstdio>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/strip.h"
#include "corpex/githubpoll.h"
#include "runtime/format.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace zubberbot {

namespace {

settings::String kSiteHost("zubberbot.site_host", "zu.example",
                           "host of the project's site: short issue links and the wiki");
settings::String kGerritURL("zubberbot.gerrit_url", "https://zu-review.zu.example",
                            "base URL of the project's review server");
settings::String kGitHubWebHost("zubberbot.github_web_host", "github.example",
                                "host of GitHub's web pages, in the addresses of issues of other repositories");

using platform::github::LabelRecord;
using platform::github::Page;

// The issues service over the REST client.
class clientIssues : public issuesService {
 public:
  explicit clientIssues(platform::github::Client* c) : c_(c) {}
  absl::StatusOr<Page<LabelRecord>> AddLabelsToIssue(const rt::Context& ctx, const std::string& owner,
                                                     const std::string& repo, int32_t number,
                                                     const std::vector<std::string>& labels) override {
    return c_->AddLabelsToIssue(ctx, owner, repo, number, labels);
  }
  absl::StatusOr<Page<LabelRecord>> ListLabelsByIssue(const rt::Context& ctx, const std::string& owner,
                                                      const std::string& repo, int32_t number, int page,
                                                      int per_page) override {
    // The REST client takes paging as query parameters, so both numbers go out as strings.
    rt::http::Values q;
    q.Set("page", std::to_string(page));
    q.Set("per_page", std::to_string(per_page));
    return c_->ListLabelsByIssue(ctx, owner, repo, number, q);
  }
  absl::StatusOr<platform::github::Response> RemoveLabelForIssue(const rt::Context& ctx, const std::string& owner,
                                                                 const std::string& repo, int32_t number,
                                                                 const std::string& label) override {
    return c_->RemoveLabelForIssue(ctx, owner, repo, number, label);
  }

 private:
  platform::github::Client* c_;
};

// The main repository: the fixed target of milestone edits and new issues, and the one whose
// issues get the short link in progress lines.
const corpex::GitHubRepoID kZuRepo{"zuorg", "zu"};

}  // namespace

// Only the number reaches GitHub; the name serves the progress line that setMilestone prints.
// Constants at namespace scope are local to a source file by default, and the extern declaration
// in bot.h is what makes these visible to the task files.
const milestone proposal{30, "Proposal"};
const milestone unreleased{22, "Unreleased"};
const milestone unplanned{6, "Unplanned"};
const milestone gcczu{23, "Gcczu"};
const milestone vzu{71, "vzu"};

// Allocated once and never freed, so the reference stays valid even while other statics are
// destroyed at exit. It is a signal and not a failure: the walks here drop their result, and a
// task that returned it would show up among the errors of doTasks.
const absl::Status& errStopIteration() {
  static const absl::Status* s = new absl::Status(absl::CancelledError("stop iteration"));
  return *s;
}

std::string siteHost() { return kSiteHost.Get(); }
std::string shortIssueLink(int64_t number) { return absl::StrCat(siteHost(), "/issue/", number); }
std::string githubWebHost() { return kGitHubWebHost.Get(); }
std::string gerritURL() { return kGerritURL.Get(); }

// Project "zu" and number 123 give "zu~123".
std::string gerritChange::ID() const { return absl::StrFormat("%s~%d", project, num); }
// Orders by project, then by number, which is the strict order std::set needs for deletedChanges.
// It agrees with operator==: two changes are equal exactly when neither is less.
bool gerritChange::operator<(const gerritChange& o) const {
  return project != o.project ? project < o.project : num < o.num;
}

std::unique_ptr<issuesService> NewIssuesService(platform::github::Client* c) {
  return std::make_unique<clientIssues>(c);
}

bool gardenIssues(const corpex::GitHubRepoID& id) {
  return id.Owner == "zuorg" && (id.Repo == "zu" || id.Repo == "vscode-zu");
}

// The position in this list is the run order. The name is both what only_run must equal and the
// prefix of the task's error, so renaming an entry changes what a user has to type. The list is
// built on the first call and kept for the life of the process.
const std::vector<task>& tasks() {
  static const std::vector<task>* t = new std::vector<task>{
      {"kicktrain", getOffKickTrain},
      {"unwait-release", unwaitRelease},
      {"label build issues", labelBuildIssues},
      {"label mobile issues", labelMobileIssues},
      {"label tools issues", labelToolsIssues},
      {"label zusite issues", labelZusiteIssues},
      {"label proposals", labelProposals},
      {"handle tessel issues", handleTesselIssues},
      {"open cherry pick issues", openCherryPickIssues},
      {"close cherry pick issues", closeCherryPickIssues},
      {"set subrepo milestones", setSubrepoMilestones},
      {"set misc milestones", setMiscMilestones},
      {"apply minor release milestones", setMinorMilestones},
      {"update needs", updateNeeds},
      {"freeze old issues", freezeOldIssues},
      {"label documentation issues", labelDocumentationIssues},
      {"close stale WaitingForInfo", closeStaleWaitingForInfo},
      {"apply labels from comments", applyLabelsFromComments},
      {"abandon scratch reviews", abandonScratchReviews},
      {"assign reviewers to CLs", assignReviewersToCLs},
      {"access", whoNeedsAccess},
      {"cl2issue", cl2issue},
      {"congratulate new contributors", congratulateNewContributors},
      {"un-wait CLs", unwaitCLs},
  };
  return *t;
}

// Replaces null options by the process-wide defaults, so that clock() can dereference its pointer
// unchecked. The clients and the corpus are not set here; the caller fills them in before the
// first pass.
Bot::Bot(Options o) : o_(std::move(o)) {
  if (o_.clock == nullptr) o_.clock = &rt::RealClock();
  if (o_.people == nullptr) o_.people = &zubbers::Default();
}

void Bot::print(const std::string& s) const {
  if (o_.out) {
    o_.out(s);
    return;
  }
  fputs(s.c_str(), stdout);
  // Standard output to a pipe or file is buffered in blocks; flushing shows each progress line as
  // soon as it is printed.
  fflush(stdout);
}

// Looks the repository up before changing anything, so a null corpus, or one without zuorg/zu,
// leaves the earlier pair in place. zurepo points into the corpus, which is why both are replaced
// together and the shared pointer must be held.
absl::Status Bot::SetCorpus(std::shared_ptr<corpex::Corpus> c) {
  const corpex::GitHubRepo* r = c && c->GitHub() ? c->GitHub()->Repo("zuorg", "zu") : nullptr;
  if (r == nullptr) return absl::NotFoundError("Failed to find Zu repo in Corpus.");
  corpus = std::move(c);
  zurepo = r;
  return absl::OkStatus();
}

std::vector<absl::Status> Bot::doTasks(const rt::Context& ctx) {
  std::vector<absl::Status> errs;
  for (const task& t : tasks()) {
    // A name that matches no task runs nothing and yields an empty error list, the same result as
    // a pass without failures.
    if (!o_.only_run.empty() && o_.only_run != t.name) continue;
    absl::Status s = t.fn(*this, ctx);
    // A failed task does not stop the ones after it. The code is kept and the name put in front: a
    // task "access" failing with "denied" gives "access: denied".
    if (!s.ok()) errs.push_back(absl::Status(s.code(), absl::StrCat(t.name, ": ", s.message())));
  }
  return errs;
}

// ---- Writes ----

void Bot::printIssue(const std::string& task, const corpex::GitHubRepoID& repo, const corpex::GitHubIssue& gi) {
  std::string name = task;
  if (o_.dry_run) name += " [dry-run]";
  // Prints the header only when it differs from the last one, so two issues getting the same label
  // in a row share one header with two indented lines. The dry-run mark is part of the comparison.
  if (name != lastTask_) {
    print(name + "\n");
    lastTask_ = name;
  }
  std::string addr = repo == kZuRepo ? shortIssueLink(gi.Number)
                                     : absl::StrCat(githubWebHost(), "/", repo.Owner, "/", repo.Repo, "/issues/",
                                                    gi.Number);
  print(absl::StrCat("\t", addr, "  ", gi.Title, "\n"));
}

// Skips the labels the corpus already shows on the issue and sends the rest in one request. The
// progress lines come before the dry_run test, so a dry run shows what would be added.
absl::Status Bot::addLabels(const rt::Context& ctx, const corpex::GitHubRepoID& repo, const corpex::GitHubIssue& gi,
                            const std::vector<std::string>& labels) {
  std::vector<std::string> toAdd;
  for (const std::string& l : labels) {
    if (gi.HasLabel(l)) {
      rt::log::Printf("Issue %d already has label %s; no need to send request to add it", gi.Number, rt::Quote(l));
      continue;
    }
    printIssue("label-" + l, repo, gi);
    toAdd.push_back(l);
  }
  if (o_.dry_run || toAdd.empty()) return absl::OkStatus();
  return is->AddLabelsToIssue(ctx, repo.Owner, repo.Repo, gi.Number, toAdd).status();
}

// Works in two steps: the corpus decides whether a request is worth making, then GitHub's current
// list decides which labels go. For labels A and B, with A in the corpus but only B left on
// GitHub, the call removes B.
absl::Status Bot::removeLabels(const rt::Context& ctx, const corpex::GitHubRepoID& repo,
                               const corpex::GitHubIssue& gi, const std::vector<std::string>& labels) {
  bool needed = false;
  for (const std::string& l : labels) {
    if (gi.HasLabel(l)) {
      printIssue("label-" + l, repo, gi);
      needed = true;
    } else {
      rt::log::Printf("Issue %d (in corpex) does not have label %s; no need to send request to remove it", gi.Number,
                      rt::Quote(l));
    }
  }
  // When the corpus shows none of the labels, not even the listing request is made.
  if (o_.dry_run || !needed) return absl::OkStatus();
  absl::StatusOr<std::vector<std::string>> current = labelsForIssue(ctx, repo, *is, gi.Number);
  if (!current.ok()) return current.status();
  for (const std::string& name : *current) {
    if (std::find(labels.begin(), labels.end(), name) == labels.end()) continue;
    // A removal that fails is logged and the loop goes on to the next label, so the caller still
    // gets OK. Only a failed listing is returned as an error.
    if (absl::Status s = removeLabelFromIssue(ctx, repo, *is, gi.Number, name); !s.ok()) {
      rt::log::Printf("Could not remove label %s from issue %d: %s", rt::Quote(name), gi.Number, s.message());
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<std::string>> labelsForIssue(const rt::Context& ctx, const corpex::GitHubRepoID& repo,
                                                        issuesService& is, int32_t number) {
  auto page = is.ListLabelsByIssue(ctx, repo.Owner, repo.Repo, number, 1, 100);
  if (!page.ok()) {
    return absl::Status(page.status().code(),
                        absl::StrCat("could not list labels for ", repo.String(), "#", number, ": ",
                                     page.status().message()));
  }
  std::vector<std::string> names;
  for (const LabelRecord& l : page->items) names.push_back(l.Name);
  return names;
}

absl::Status removeLabelFromIssue(const rt::Context& ctx, const corpex::GitHubRepoID& repo, issuesService& is,
                                  int32_t number, const std::string& label) {
  // A person may take the label off between the listing and this call, and the result wanted is
  // then already there.
  absl::Status s = is.RemoveLabelForIssue(ctx, repo.Owner, repo.Repo, number, label).status();
  if (platform::github::ErrorStatus(s) == 404) return absl::OkStatus();  // gone already
  return s;
}

// Does not compare the issue's present milestone, so the caller decides whether the edit is
// needed.
absl::Status Bot::setMilestone(const rt::Context& ctx, const corpex::GitHubIssue& gi, const milestone& m) {
  printIssue("milestone-" + m.Name, kZuRepo, gi);
  if (o_.dry_run) return absl::OkStatus();
  return ghc->EditIssue(ctx, kZuRepo.Owner, kZuRepo.Repo, gi.Number, {.milestone = m.Number, .state = std::nullopt})
      .status();
}

absl::Status Bot::addGitHubComment(const rt::Context& ctx, const corpex::GitHubRepo& repo, int32_t number,
                                   const std::string& msg) {
  // Stays at the default time, the Unix epoch, when the corpus lacks the issue or it has no
  // comments. The epoch therefore means "not set" below, and the query then covers all comments.
  absl::Time since;
  if (const corpex::GitHubIssue* gi = repo.Issue(number)) {
    bool found = false;
    (void)gi->ForeachComment([&](const corpex::GitHubComment& c) {
      // Each comment overwrites the time, so after a full walk it is that of the last comment
      // visited, where the live query takes over.
      since = c.Updated;
      // Looks for msg anywhere in the body, so a comment that quotes it also counts as posted.
      // This keeps repeated passes from posting the same text again.
      if (absl::StrContains(c.Body, msg)) {
        found = true;
        return errStopIteration();
      }
      return absl::OkStatus();
    });
    if (found) return absl::OkStatus();
  }
  // GitHub serves at most 100 comments a page: read on while there is a
  // next page, so that a match beyond the first page is seen.
  rt::http::Values q;
  q.Set("per_page", "100");
  if (since != absl::Time()) q.Set("since", rt::json::FormatTime(since));
  for (int page = 1; page != 0;) {
    q.Set("page", std::to_string(page));
    auto got = ghc->ListComments(ctx, repo.ID().Owner, repo.ID().Repo, number, q);
    if (!got.ok()) return got.status();
    for (const platform::github::CommentRecord& c : got->items) {
      if (absl::StrContains(c.Body.value_or(""), msg)) return absl::OkStatus();
    }
    // Goes on only to a higher page number. On the last page next is 0, which ends the loop, and a
    // next page that did not advance would end it too instead of looping forever.
    page = got->response.next > page ? got->response.next : 0;
  }
  // Tested after the reads, so a dry run logs only the comments that a real run would post.
  if (o_.dry_run) {
    rt::log::Printf("[dry-run] would add comment to %s/%s/issues/%d: %s", githubWebHost(), repo.ID().String(), number,
                    msg);
    return absl::OkStatus();
  }
  return ghc->CreateComment(ctx, repo.ID().Owner, repo.ID().Repo, number, msg).status();
}

absl::StatusOr<int32_t> Bot::createGitHubIssue(const rt::Context& ctx, const std::string& title,
                                               const std::string& body, const std::vector<std::string>& labels,
                                               absl::Time baseEvent) {
  // GitHub numbers issues from 1, so 0 can stand for "not found".
  int32_t found = 0;
  (void)zurepo->ForeachIssue([&](const corpex::GitHubIssue& gi) {
    if (gi.Title != title) return absl::OkStatus();
    found = gi.Number;
    return errStopIteration();
  });
  if (found != 0) return found;
  // More than a page of issues may have changed since the base time: read
  // on while there is a next page, so that an issue made by an earlier,
  // interrupted pass is found and not made twice.
  rt::http::Values q;
  // Closed issues count as well. GitHub lists only open ones by default, and an issue already
  // closed would then be created a second time.
  q.Set("state", "all");
  q.Set("since", rt::json::FormatTime(baseEvent));
  q.Set("per_page", "100");
  for (int page = 1; page != 0;) {
    q.Set("page", std::to_string(page));
    auto listed = ghc->ListIssues(ctx, kZuRepo.Owner, kZuRepo.Repo, q);
    if (!listed.ok()) return listed.status();
    for (const platform::github::IssueRecord& i : listed->items) {
      // The title must match exactly, as in the corpus walk above; body and labels are not
      // compared.
      if (i.Title == title) return static_cast<int32_t>(i.Number);
    }
    page = listed->response.next > page ? listed->response.next : 0;
  }
  if (o_.dry_run) {
    rt::log::Printf("[dry-run] would create issue with title %s and labels %s\n%s", title, rt::FormatList(labels),
                    body);
    // A made-up number lets the calling task carry on as if the issue existed.
    return 4242;
  }
  auto made = ghc->CreateIssue(ctx, kZuRepo.Owner, kZuRepo.Repo, {.title = title, .body = body, .labels = labels});
  if (!made.ok()) return made.status();
  return static_cast<int32_t>(made->first.Number);
}

absl::Status Bot::closeGitHubIssue(const rt::Context& ctx, const corpex::GitHubRepoID& repo, int32_t number) {
  if (o_.dry_run) {
    rt::log::Printf("[dry-run] would close %s", shortIssueLink(number));
    return absl::OkStatus();
  }
  // The milestone is left unset, so the edit names only the state.
  return ghc->EditIssue(ctx, repo.Owner, repo.Repo, number, {.milestone = std::nullopt, .state = "closed"}).status();
}

absl::Status Bot::addGerritComment(const rt::Context& ctx, const std::string& changeID, const std::string& comment,
                                   const gerritCommentOpts* opts) {
  // Returns before any read, unlike addGitHubComment, so a dry run logs the comment even if the
  // change already has it.
  if (o_.dry_run) {
    rt::log::Printf("[dry-run] would add comment to %s/cl/%s: %s", siteHost(), changeID, comment);
    return absl::OkStatus();
  }
  // Stands in for null options, so the code below can use opts without further tests.
  static const gerritCommentOpts empty;
  if (opts == nullptr) opts = &empty;
  // Gerrit leaves both parts out unless asked: the messages are needed for the duplicate check and
  // the current revision for the default target of the review.
  auto change = gerrit->GetChange(ctx, changeID,
                                  ::gerrit::QueryChangesOpt{.Fields = {"MESSAGES", "CURRENT_REVISION"}});
  if (!change.ok()) return change.status();
  for (const auto& m : (*change)->Messages) {
    // Gerrit puts a line such as "Patch Set 2:" before a posted message, so the text is searched
    // for within it and not compared whole.
    if (absl::StrContains(m.Message, comment)) return absl::OkStatus();
    // An earlier wording also counts as posted, so rewording a comment does not make the bot post
    // it again on old changes.
    for (const std::string& p : opts->OldPhrases) {
      if (absl::StrContains(m.Message, p)) return absl::OkStatus();
    }
  }
  std::string rev = opts->Version.empty() ? (*change)->CurrentRevision : opts->Version;
  ::gerrit::ReviewInput in;
  in.Message = comment;
  return gerrit->SetReview(ctx, changeID, rev, in);
}

// Trims first, so a newline at the end does not leave an empty quote line: "a\nb\n" becomes ">
// a\n> b". Blank text gives a lone "> ".
std::string blockqoute(const std::string& text) {
  std::string t(absl::StripAsciiWhitespace(text));
  return "> " + absl::StrReplaceAll(t, {{"\n", "\n> "}});
}

}  // namespace zubberbot
