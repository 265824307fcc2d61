// The GitHub part of the corpus: for each repository its issues and pull
// requests (with their comments, timeline events and reviews), labels and
// milestones; users and teams are shared by all repositories, one record
// per GitHub id.
//
//   const corpex::GitHubRepo* r = gh.Repo("zu", "zu");
//   r->ForeachIssue([](const corpex::GitHubIssue& i) { ...; return absl::OkStatus(); });
//
// The records are owned by the GitHub part and live as long as it; readers
// get references and must not change them. Nothing is ever removed: an
// issue GitHub no longer has stays, marked NotExist. None of the calls
// takes a lock: a reader that walks the model while the corpus may change
// holds the corpus read lock around the walk, and the iterators are not for
// use while a mutation is applied.
#ifndef ZU_CORPEX_GITHUB_H_
#define ZU_CORPEX_GITHUB_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "platform/github/client.h"
#include "platform/github/records.h"
#include "runtime/context.h"

namespace google::protobuf {
class Timestamp;
}  // namespace google::protobuf

namespace corpexpb {
class GithubUser;
class GithubTeam;
class GithubLabel;
class GithubMilestone;
class GithubMutation;
class GithubIssueMutation;
class GithubIssueEvent;
class GithubReview;
}  // namespace corpexpb

namespace corpex {

class Corpus;
class GitHub;
class GitHubRepo;

// A user of the model: only the number is known until a record names it.
using GitHubUser = platform::github::User;

struct GitHubTeam {
  int64_t ID = 0;
  std::string Slug;
};

struct GitHubLabel {
  int64_t ID = 0;
  std::string Name;
};

struct GitHubMilestone {
  int64_t ID = 0;
  std::string Title;
  int32_t Number = 0;
  bool Closed = false;

  // Whether this is the shared no-milestone record (noMilestone()).
  bool IsNone() const;
};

// Applies a label or milestone message: the ids must be equal and non-zero
// (else the program stops: a broken invariant); a non-empty name or title
// and a non-zero number replace the stored ones, a present closed sets
// Closed.
void processMutation(GitHubLabel* l, const corpexpb::GithubLabel& m);
void processMutation(GitHubMilestone* ms, const corpexpb::GithubMilestone& m);

// The shared record of an issue known to have no milestone.
const GitHubMilestone* noMilestone();
// Whether an issue's milestone reference is unknown (none at all).
inline bool IsUnknown(const GitHubMilestone* m) { return m == nullptr; }

struct GitHubComment {
  int64_t ID = 0;
  const GitHubUser* User = nullptr;
  absl::Time Created, Updated;
  std::string Body;
};

struct GitHubDismissedReviewEvent {
  int64_t ReviewID = 0;
  std::string State;
  std::string DismissalMessage;
};

// One timeline event; which fields are set depends on Type.
struct GitHubIssueEvent {
  int64_t ID = 0;
  std::string Type;
  // Fields without a place below, as JSON object text: set only by the
  // corpus server's event parser; empty in records built from mutations.
  std::string OtherJSON;
  absl::Time Created;
  const GitHubUser* Actor = nullptr;
  std::string Label;                     // label events: the name at the time
  const GitHubUser* Assignee = nullptr;  // assignment events
  const GitHubUser* Assigner = nullptr;
  std::string Milestone;  // milestone events: the title at the time
  std::string From, To;   // rename events
  std::string CommitID, CommitURL;
  const GitHubUser* Reviewer = nullptr;  // review-request events
  const GitHubTeam* TeamReviewer = nullptr;
  const GitHubUser* ReviewRequester = nullptr;
  std::optional<GitHubDismissedReviewEvent> DismissedReview;
};

struct GitHubReview {
  int64_t ID = 0;
  const GitHubUser* Actor = nullptr;
  std::string Body, State, CommitID, ActorAssociation;
  absl::Time Created;
  std::string OtherJSON;
};

// One issue or pull request (GitHub numbers both in one sequence).
class GitHubIssue {
 public:
  int64_t ID = 0;  // 0 when the log never carried it
  int32_t Number = 0;
  bool NotExist = false;  // GitHub has no issue under this number
  bool Closed = false;
  bool Locked = false;
  bool PullRequest = false;
  const GitHubUser* User = nullptr;
  std::vector<const GitHubUser*> Assignees;  // in the order they were added
  absl::Time Created, Updated;
  absl::Time ClosedAt;  // zero when never closed
  const GitHubUser* ClosedBy = nullptr;
  std::string Title, Body;
  // nullptr: not known yet; noMilestone(): known to have none.
  const GitHubMilestone* Milestone = nullptr;
  std::map<int64_t, const GitHubLabel*> Labels;  // on the issue now

  using CommentFn = std::function<absl::Status(const GitHubComment&)>;
  using EventFn = std::function<absl::Status(const GitHubIssueEvent&)>;
  using ReviewFn = std::function<absl::Status(const GitHubReview&)>;
  // In ascending creation time, equal times by ascending id; each stops
  // at the callback's first error and returns it.
  absl::Status ForeachComment(const CommentFn& fn) const;
  absl::Status ForeachEvent(const EventFn& fn) const;
  // Pull requests only (nothing for a plain issue), in ascending creation
  // time.
  absl::Status ForeachReview(const ReviewFn& fn) const;
  bool HasEvent(const std::string& type) const;
  bool HasLabel(const std::string& name) const;  // exact, case-sensitive
  bool HasLabelID(int64_t id) const;
  // The later of Updated and the newest event's or review's time.
  absl::Time LastModified() const;

  // --- For the pollers and mutation application. ---
  // Complete as of a time later than Updated (or the issue does not exist).
  bool commentsSynced() const { return NotExist || commentsSyncedAsOf > Updated; }
  bool eventsSynced() const { return NotExist || eventsSyncedAsOf > Updated; }
  bool reviewsSynced() const { return NotExist || reviewsSyncedAsOf > Updated; }

  absl::Time commentsSyncedAsOf, eventsSyncedAsOf, reviewsSyncedAsOf;
  absl::Time eventMaxTime;
  std::map<int64_t, std::unique_ptr<GitHubComment>> comments;
  std::map<int64_t, std::unique_ptr<GitHubIssueEvent>> events;
  std::map<int64_t, std::unique_ptr<GitHubReview>> reviews;
};

// The differ's time getters: the field, or the zero time without an issue.
absl::Time createdOf(const GitHubIssue* i);
absl::Time updatedOf(const GitHubIssue* i);
absl::Time closedAtOf(const GitHubIssue* i);

// GitHub's records as the differ reads them: the REST client's.
using GitHubAPIUser = platform::github::User;
using GitHubAPILabel = platform::github::LabelRecord;
using GitHubAPIMilestone = platform::github::MilestoneRecord;
using GitHubAPIIssue = platform::github::IssueRecord;

// The issue differ: the change that brings the model's issue (nullptr: not
// yet in the model) to GitHub's record, or nullptr when they agree. The
// twelve comparisons run in a fixed order; with verbose each one that
// finds a change logs "Issue %d changed: %v". What GitHub sent that the
// model cannot hold (a time outside the years 1 to 9999, a label id 0) is
// InvalidArgument: the poller logs it and skips the issue. The caller holds
// the corpus read lock.
absl::StatusOr<std::unique_ptr<corpexpb::GithubIssueMutation>> Diff(const GitHubRepo& repo, const GitHubIssue* mi,
                                                                    const GitHubAPIIssue& gi, bool verbose = false);
// The user message that brings m (nullptr: none) to g: nullptr without g,
// or when the logins agree (ids are not compared).
std::unique_ptr<corpexpb::GithubUser> newGithubUserProto(const GitHubUser* m, const GitHubAPIUser* g);
// Appends to out's assignees the GitHub assignees that are new, or whose
// login changed, in GitHub's order.
void newAssignees(const std::vector<const GitHubUser*>& model, const std::vector<GitHubAPIUser>& github,
                  corpexpb::GithubIssueMutation* out);
// The label or milestone message that brings the model's (nullptr: none)
// to GitHub's, or nullptr when they agree.
std::unique_ptr<corpexpb::GithubLabel> GenMutationDiff(const GitHubLabel* m, const GitHubAPILabel& g);
std::unique_ptr<corpexpb::GithubMilestone> GenMutationDiff(const GitHubMilestone* m, const GitHubAPIMilestone& g);
// The messages of model records (times left out that do not convert).
void Proto(const GitHubIssueEvent& e, corpexpb::GithubIssueEvent* out);
void Proto(const GitHubReview& r, corpexpb::GithubReview* out);
// A time as a message; false outside the years 1 to 9999.
bool toTimestamp(absl::Time t, google::protobuf::Timestamp* out);

// One GitHub issue that a commit message names: the repository record of
// the corpus's GitHub part (one per owner and name, so equal references
// share it) and the number.
struct GitHubIssueRef {
  const GitHubRepo* Repo = nullptr;
  int32_t Number = 0;
  bool operator==(const GitHubIssueRef& o) const { return Repo == o.Repo && Number == o.Number; }
  template <typename H>
  friend H AbslHashValue(H h, const GitHubIssueRef& r) {
    return H::combine(std::move(h), static_cast<const void*>(r.Repo), r.Number);
  }
  // "owner/repo#12".
  std::string String() const;
};

// A repository's name; a map key.
struct GitHubRepoID {
  std::string Owner, Repo;
  bool Valid() const { return !Owner.empty() && !Repo.empty(); }
  std::string String() const { return Owner + "/" + Repo; }
  bool operator<(const GitHubRepoID& o) const { return std::tie(Owner, Repo) < std::tie(o.Owner, o.Repo); }
  bool operator==(const GitHubRepoID& o) const { return Owner == o.Owner && Repo == o.Repo; }
};

class GitHubRepo {
 public:
  GitHubRepo(GitHub* gh, GitHubRepoID id) : github_(gh), id_(std::move(id)) {}
  GitHubRepo(const GitHubRepo&) = delete;
  GitHubRepo& operator=(const GitHubRepo&) = delete;

  const GitHubRepoID& ID() const { return id_; }
  // Leader mode: mirrors the repository from GitHub with token (see
  // githubpoll.h). With loop false one poll and its result; otherwise
  // polls until ctx ends (its error) or a poll fails because ctx ended.
  absl::Status sync(const rt::Context& ctx, const std::string& token, bool loop);
  // Issues marked NotExist too; nullptr for an unknown number.
  const GitHubIssue* Issue(int32_t number) const;
  // Every issue and pull request (NotExist ones too) by ascending number.
  absl::Status ForeachIssue(const std::function<absl::Status(const GitHubIssue&)>& fn) const;
  // In no particular order.
  absl::Status ForeachLabel(const std::function<absl::Status(const GitHubLabel&)>& fn) const;
  absl::Status ForeachMilestone(const std::function<absl::Status(const GitHubMilestone&)>& fn) const;

  // --- For mutation application. ---
  GitHub* github() const { return github_; }
  // The issue with number, made (with only its number) when missing.
  GitHubIssue* issueOrCreate(int32_t number);
  // The label or milestone with id, made with only its id when missing.
  GitHubLabel* getOrCreateLabel(int64_t id);
  GitHubMilestone* getOrCreateMilestone(int64_t id);
  std::map<int32_t, std::unique_ptr<GitHubIssue>>& issues() { return issues_; }
  // The numbers below the highest one that have no issue record, in
  // ascending order (NotExist ones have a record). Takes the corpus read
  // lock when the part belongs to a corpus.
  std::vector<int32_t> missingIssues() const;
  // The records a timeline event or review message gives (users and teams
  // found or made; other_json of an event logged and dropped, of a review
  // logged and kept).
  std::unique_ptr<GitHubIssueEvent> newGithubEvent(const corpexpb::GithubIssueEvent& m);
  std::unique_ptr<GitHubReview> newGithubReview(const corpexpb::GithubReview& m);

 private:
  GitHub* github_;
  GitHubRepoID id_;
  std::map<int32_t, std::unique_ptr<GitHubIssue>> issues_;
  std::map<int64_t, std::unique_ptr<GitHubMilestone>> milestones_;
  std::map<int64_t, std::unique_ptr<GitHubLabel>> labels_;
};

class GitHub {
 public:
  explicit GitHub(Corpus* c) : c_(c) {}
  GitHub(const GitHub&) = delete;
  GitHub& operator=(const GitHub&) = delete;

  // Every repository by owner, then name (byte order); stops at the
  // callback's first error and returns it.
  absl::Status ForeachRepo(const std::function<absl::Status(const GitHubRepo&)>& fn) const;
  // nullptr when the repository is not there.
  const GitHubRepo* Repo(const std::string& owner, const std::string& name) const;

  // --- For mutation application. ---
  Corpus* corpus() const { return c_; }
  // The repository, made when missing; nullptr for an invalid id.
  GitHubRepo* getOrCreateRepo(const GitHubRepoID& id);
  // The user with id, made with an empty login when unknown; nullptr for 0.
  GitHubUser* getOrCreateUserID(int64_t id);
  // The user of a message: made when unknown; a non-empty login that
  // differs replaces the stored one. (Id 0 is not special here.)
  GitHubUser* getOrCreateUserFromProto(const corpexpb::GithubUser& u);
  // The team of a message: made when unknown; a non-empty slug replaces
  // the stored one.
  GitHubTeam* getOrCreateTeam(const corpexpb::GithubTeam& t);

  // Applies a repository's label and milestone definitions, and a change
  // to one issue, as every corpus replaying the log does. Bogus names and
  // numbers are logged and skipped; broken invariants (a zero label id, an
  // issue's first message without a creation time) stop the program.
  void processGithubMutation(const corpexpb::GithubMutation& m);
  void processGithubIssueMutation(const corpexpb::GithubIssueMutation& m);
  // The assignee merge: current, with the users of m's assignees appended
  // (those already there only get a non-empty login), less the ids of its
  // deleted_assignees.
  std::vector<const GitHubUser*> setAssigneesFromProto(const std::vector<const GitHubUser*>& current,
                                                       const corpexpb::GithubIssueMutation& m);
  void SetDebug(bool on) { debug_ = on; }

 private:
  bool debug_ = false;
  Corpus* c_;
  std::map<int64_t, std::unique_ptr<GitHubUser>> users_;
  std::map<int64_t, std::unique_ptr<GitHubTeam>> teams_;
  std::map<GitHubRepoID, std::unique_ptr<GitHubRepo>> repos_;
};

}  // namespace corpex

#endif  // ZU_CORPEX_GITHUB_H_
