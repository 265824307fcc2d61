// A GitHub REST client: the reads the corpus's poller makes (a
// repository's issues, milestones and labels by page, one issue, an issue's
// comments) and the issue writes the bots make (labels, milestone and
// state, locks, comments, new issues) and a milestone's state.
//
//   platform::github::Client gh({.base_url = "https://api.github.com", .token = token});
//   auto page = gh.ListIssues(ctx, "zu", "zu", {{"state", "all"}, {"page", "1"}});
//   for (const auto& i : page->items) ...; page->response.next ...
//
// Every answer's "Link" gives the page numbers and its "X-RateLimit-*" the
// rate. An answer outside 200-299 is one of three errors: the rate-limit
// error (403 with "X-RateLimit-Remaining: 0"; IsRateLimit gives the rate
// and its reset), the abuse-detection error (403 whose documentation URL
// ends in "/v3/#abuse-rate-limits"; AbuseRetryAfter gives "Retry-After"),
// or the error response (ErrorStatus gives the HTTP status). Safe for use
// by many tasks at once.
#ifndef ZU_PLATFORM_GITHUB_CLIENT_H_
#define ZU_PLATFORM_GITHUB_CLIENT_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "platform/github/records.h"
#include "runtime/context.h"
#include "runtime/http/http.h"

namespace platform::github {

// GitHub's records as the poller reads them; a missing value reads as 0,
// empty, the zero time or false.
struct LabelRecord {
  int64_t ID = 0;
  std::string Name;
};
struct MilestoneRecord {
  int64_t ID = 0;
  int64_t Number = 0;
  std::string Title, State;
};
struct IssueRecord {
  int64_t ID = 0;
  bool HasNumber = false;  // the record carried a number
  int64_t Number = 0;
  std::string State;  // "closed" for a closed issue
  bool Locked = false;
  std::string Title, Body;
  std::optional<::platform::github::User> User, ClosedBy;
  std::vector<LabelRecord> Labels;
  std::vector<::platform::github::User> Assignees;
  absl::Time CreatedAt, UpdatedAt, ClosedAt;
  std::optional<MilestoneRecord> Milestone;
  bool PullRequest = false;  // the record has a pull-request link block
};

// A repository's commit: its hash, its git author and the account GitHub
// links to it (none when it links none).
struct CommitRecord {
  std::string SHA;
  std::string AuthorName, AuthorEmail;  // of the git commit
  std::optional<::platform::github::User> Author;
};
// A pull request's full record (the members a bot that imports it reads).
struct PullRequestRecord {
  int64_t ID = 0, Number = 0;
  std::string Title, Body, HTMLURL, State;
  std::string HeadSHA, BaseRef;                         // head.sha, base.ref
  std::string BaseOwner, BaseName, BaseGitURL;          // base.repo: owner.login, name, git_url
};
struct TeamRecord {
  int64_t ID = 0;
  std::string Name, Slug;
};

// A comment as GitHub sent it: each member absent when missing or of
// another kind (a time that is no RFC 3339 text is absent too; an author
// counts only with a numeric id).
struct CommentRecord {
  std::optional<int64_t> ID;
  std::optional<std::string> Body;
  std::optional<::platform::github::User> User;
  std::optional<absl::Time> CreatedAt, UpdatedAt;
};

struct Rate {
  int Limit = 0, Remaining = 0;
  std::optional<absl::Time> Reset;
};

// What an answer says besides its items.
struct Response {
  int status = 0;
  rt::http::Header header;
  int next = 0, prev = 0, first = 0, last = 0;  // page numbers, 0: none
  Rate rate;
};
// The page numbers of a "Link" value (entries that do not parse are
// skipped) and the rate of the headers.
void ParseLinks(const std::string& link, Response* r);
Rate ParseRate(const rt::http::Header& h);

template <typename T>
struct Page {
  std::vector<T> items;
  Response response;
};

// The error kinds.
bool IsRateLimit(const absl::Status& s, Rate* rate = nullptr);
std::optional<absl::Duration> AbuseRetryAfter(const absl::Status& s);  // set also without the header: 0
bool IsAbuse(const absl::Status& s);
int ErrorStatus(const absl::Status& s);  // the HTTP status of an error response; 0 for other errors
// The check of an answer to a request for url: OK for a status in
// 200-299, else the error kind that the status, headers and body make.
absl::Status CheckResponse(const std::string& method, const std::string& url, int status,
                           const rt::http::Header& header, const std::string& body);

// Sends one request; the transport stack (token, limiter, cache) is the
// caller's. Default: the runtime's default client.
using Transport = std::function<absl::StatusOr<std::unique_ptr<rt::http::Response>>(rt::http::Request&)>;

class Client {
 public:
  struct Options {
    std::string base_url;  // "https://api.github.com", no trailing slash
    std::string token{};   // "Authorization: Bearer ..." when not empty
    Transport transport{}; // null: the default client
  };
  explicit Client(Options o);

  absl::StatusOr<Page<IssueRecord>> ListIssues(const rt::Context& ctx, const std::string& owner,
                                               const std::string& repo, const rt::http::Values& q);
  absl::StatusOr<Page<MilestoneRecord>> ListMilestones(const rt::Context& ctx, const std::string& owner,
                                                       const std::string& repo, const rt::http::Values& q);
  absl::StatusOr<Page<LabelRecord>> ListLabels(const rt::Context& ctx, const std::string& owner,
                                               const std::string& repo, const rt::http::Values& q);
  // GET /repos/O/R/commits, /repos/O/R/teams and /teams/ID/members, one page each.
  absl::StatusOr<Page<CommitRecord>> ListCommits(const rt::Context& ctx, const std::string& owner,
                                                 const std::string& repo, const rt::http::Values& q);
  absl::StatusOr<Page<TeamRecord>> ListTeams(const rt::Context& ctx, const std::string& owner,
                                             const std::string& repo, const rt::http::Values& q);
  absl::StatusOr<Page<User>> ListTeamMembers(const rt::Context& ctx, int64_t team, const rt::http::Values& q);
  absl::StatusOr<std::pair<IssueRecord, Response>> GetIssue(const rt::Context& ctx, const std::string& owner,
                                                            const std::string& repo, int64_t number);
  // GET /repos/O/R/pulls/N; a non-empty etag goes as "If-None-Match", and
  // a 304 answer gives an empty record with the response's status 304.
  absl::StatusOr<std::pair<PullRequestRecord, Response>> GetPullRequest(const rt::Context& ctx,
                                                                        const std::string& owner,
                                                                        const std::string& repo, int64_t number,
                                                                        const std::string& etag = "");
  // GET /repos/O/R/issues/N/comments with the query q ("since", "sort",
  // "direction", "per_page", ...).
  absl::StatusOr<Page<CommentRecord>> ListComments(const rt::Context& ctx, const std::string& owner,
                                                   const std::string& repo, int64_t number, const rt::http::Values& q);
  // One page of the labels on an issue (q: page, per_page).
  absl::StatusOr<Page<LabelRecord>> ListLabelsByIssue(const rt::Context& ctx, const std::string& owner,
                                                      const std::string& repo, int64_t number,
                                                      const rt::http::Values& q);

  // --- Writes (a token needed). ---
  // Adds the named labels; the issue's labels afterwards.
  absl::StatusOr<Page<LabelRecord>> AddLabelsToIssue(const rt::Context& ctx, const std::string& owner,
                                                     const std::string& repo, int64_t number,
                                                     const std::vector<std::string>& labels);
  absl::StatusOr<Response> RemoveLabelForIssue(const rt::Context& ctx, const std::string& owner,
                                               const std::string& repo, int64_t number, const std::string& label);
  // What an issue edit sets; fields left empty are not sent.
  struct IssueEdit {
    std::optional<int64_t> milestone{};  // a milestone number
    std::optional<std::string> state{};  // "open" or "closed"
  };
  absl::StatusOr<std::pair<IssueRecord, Response>> EditIssue(const rt::Context& ctx, const std::string& owner,
                                                             const std::string& repo, int64_t number,
                                                             const IssueEdit& edit);
  // Locks the conversation (no lock reason).
  absl::StatusOr<Response> LockIssue(const rt::Context& ctx, const std::string& owner, const std::string& repo,
                                     int64_t number);
  absl::StatusOr<std::pair<CommentRecord, Response>> CreateComment(const rt::Context& ctx, const std::string& owner,
                                                                   const std::string& repo, int64_t number,
                                                                   const std::string& body);
  struct NewIssue {
    std::string title{}, body{};
    std::vector<std::string> labels{};
    std::optional<int64_t> milestone{};  // a milestone number; none: not sent
  };
  absl::StatusOr<std::pair<IssueRecord, Response>> CreateIssue(const rt::Context& ctx, const std::string& owner,
                                                               const std::string& repo, const NewIssue& issue);
  // PATCH /repos/O/R/milestones/N: what a milestone edit sets; fields left
  // empty are not sent.
  struct MilestoneEdit {
    std::optional<std::string> state{};  // "open" or "closed"
  };
  absl::StatusOr<std::pair<MilestoneRecord, Response>> EditMilestone(const rt::Context& ctx, const std::string& owner,
                                                                     const std::string& repo, int64_t number,
                                                                     const MilestoneEdit& edit);

 private:
  // The answer's body and record, or the error kind of a failed answer.
  absl::StatusOr<std::pair<std::string, Response>> get(const rt::Context& ctx, const std::string& path,
                                                       const rt::http::Values& q) {
    return do_(ctx, "GET", path, q, "");
  }
  absl::StatusOr<std::pair<std::string, Response>> do_(const rt::Context& ctx, const std::string& method,
                                                       const std::string& path, const rt::http::Values& q,
                                                       const std::string& body,
                                                       const std::string& if_none_match = "");
  Options o_;
};

}  // namespace platform::github

#endif  // ZU_PLATFORM_GITHUB_CLIENT_H_
