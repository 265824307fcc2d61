// A local stand-in for GitHub's REST API, for the corpus's GitHub poller
// and its tests: the read side of issues, pull requests, labels and
// milestones of a fixture of repositories, with GitHub's paging, caching
// headers and per-token rate limits.
//
//   platform::github::StandIn::Options o;
//   o.fixture = fixture;           // repositories, users, tokens
//   auto gh = platform::github::StandIn::Start(o);
//   ... (*gh)->URL() + "/repos/zu/zu/issues?state=all&per_page=100" ...
//
// Paths: GET /repos/O/R/issues (state=open|closed|all, sort=created|updated,
// direction=asc|desc, page, per_page: default 30, at most 100), GET
// /repos/O/R/issues/N (404 for an unknown number, 410 for a deleted
// issue), GET /repos/O/R/labels, GET /repos/O/R/milestones (state=...), GET
// /rate_limit. Every answer carries "Date", "ETag", "Cache-Control" and
// the "X-RateLimit-*" figures of its token; lists carry "Link" and
// "Last-Modified". A request with a matching "If-None-Match" is answered
// 304 and not charged. A token's limit at zero gives 403 "API rate limit
// exceeded for LOGIN."; SetAbuse makes the next answers the abuse 403, with
// "Retry-After" when given. Tokens come in "Authorization: token T" or
// "Bearer T"; an unknown one gets 401, none is the anonymous caller.
// Timeline: GET /repos/O/R/issues/N/comments (since: updated at or after
// it, sort=created|updated, direction=asc|desc, page, per_page), GET
// /repos/O/R/issues/N/events and GET /repos/O/R/pulls/N/reviews (page,
// per_page), each from the fixture's records and those writes made; events
// and reviews carry GitHub's members and whatever extra members the
// fixture gives them.
// Commits, users and teams: GET /repos/O/R/commits (paged, newest first)
// and /repos/O/R/commits/SHA (a full or abbreviated hash; 404 for an
// unknown one, 422 for an ambiguous one), each with its git author and the
// linked account as "author" (null when none); GET /user/ID and
// /users/LOGIN (404 for an unknown one); GET /repos/O/R/teams and
// /teams/ID/members (paged).
// GET /repos/O/R/issues takes "since" too; GET /repos/O/R/issues/N/labels
// lists an issue's labels by page.
// GET /repos/O/R/issues also filters by "milestone" (a number, "none" or
// "*").
// Writes (a token needed): POST /repos/O/R/issues ({"title", "body",
// "labels", "milestone"}: a new issue by the token's user), PATCH /repos/O/R/issues/N
// (title, body, state),
// POST /repos/O/R/issues/N/labels (["name", ...] or {"labels": [...]}),
// DELETE /repos/O/R/issues/N/labels/NAME, PUT and DELETE
// /repos/O/R/issues/N/lock, POST /repos/O/R/issues/N/comments ({"body"};
// read back with GET), and the milestone of an issue through its PATCH
// ({"milestone": number or null}); each bumps the issue's updated_at,
// records a timeline event with the token's user as actor (GET
// /repos/O/R/issues/N/events) and sends the webhook ("issues", or
// "issue_comment" for a comment). POST /repos/O/R/milestones ({"title",
// "state"}) and PATCH /repos/O/R/milestones/N create and change milestones,
// bump their update time (the listing's "Last-Modified") and send a
// "milestone" webhook. PATCH /repos/O/R/issues/comments/ID ({"body"})
// edits a comment; POST /repos/O/R/pulls/N/reviews ({"body", "event":
// "APPROVE", "REQUEST_CHANGES" or "COMMENT", "commit_id"}) submits a review
// and POST /repos/O/R/pulls/N/requested_reviewers ({"reviewers": [login],
// "team_reviewers": [slug]}) records a "review_requested" event per
// reviewer; each bumps the issue's updated_at. The "Date" of every answer is
// in the form Options or SetDateForm picks. Methods may be called from many
// tasks at once.
// Pull requests and git: a repository with a git_dir is served to git over
// smart HTTP (fetch and push, anonymous) through `git http-backend` at
// URL()/O/R.git, the pull request's "git_url"; each pull request with a
// head branch has refs/pull/N/head at that branch's tip. GET
// /repos/O/R/pulls/N gives the pull request (number, id, title, body,
// html_url, state, head {ref, sha}, base {ref, repo {name, owner, git_url}}),
// and POST /repos/O/R/pulls ({"title", "body", "head", "base"}) opens one
// by the token's user from a branch pushed to the git side.
#ifndef ZU_PLATFORM_GITHUB_STANDIN_H_
#define ZU_PLATFORM_GITHUB_STANDIN_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "platform/github/records.h"
#include "runtime/clock.h"
#include "runtime/http/http.h"
#include "runtime/net/tls.h"

namespace platform::github {

// A commit of a repository: its git author, and the account GitHub links
// to it (by the author's address), if any.
struct Commit {
  std::string sha;            // 40 hex digits
  std::string login{};        // the linked account; "": none (answered null)
  std::string author_name{}, author_email{};
  absl::Time date{};
  std::string message{};
};

struct Label {
  int64_t id = 0;
  std::string name;
};

struct Milestone {
  int64_t id = 0;
  int64_t number = 0;
  std::string title;
  bool closed = false;
  absl::Time updated{};
};

// A team of the organisation, with access to the repositories that list it.
struct Team {
  int64_t id = 0;
  std::string slug;
  std::string name{};                  // "": the slug
  std::vector<std::string> members{};  // logins
};

// A timeline event of the fixture or one the stand-in recorded for a
// write. Users are logins; empty fields are left out of the answer.
struct Event {
  int64_t id = 0;
  // Writes record "labeled", "unlabeled", "renamed", "closed", "reopened",
  // "locked", "unlocked", "commented", "milestoned", "demilestoned",
  // "review_requested".
  std::string event;
  std::string actor;  // the token's user
  absl::Time created;
  std::string label;            // label events
  std::string milestone;        // milestone events: its title
  std::string rename_from, rename_to;
  std::string assignee, assigner;                    // assignment events
  std::string requested_reviewer, review_requester;  // review requests
  int64_t requested_team = 0;                        // an id of Fixture::teams
  std::string commit_id;                             // also gives "commit_url"
  int64_t dismissed_review = 0;                      // review dismissals
  std::string dismissed_state, dismissal_message;
  // Members GitHub may add later: a JSON object text whose members are
  // added to the event's as they stand.
  std::string extra_json;
};

// A comment of the fixture or one a write added.
struct Comment {
  int64_t id = 0;
  std::string user;  // login
  std::string body;
  absl::Time created, updated;
};

// A pull-request review of the fixture or one a write submitted.
struct Review {
  int64_t id = 0;
  std::string user;   // login
  std::string state;  // "APPROVED", "CHANGES_REQUESTED", "COMMENTED", "DISMISSED"
  std::string body, commit_id;
  std::string author_association = "NONE";
  absl::Time submitted;
  std::string extra_json;  // as Event's
};

struct Issue {
  int64_t id = 0;
  int64_t number = 0;
  std::string title, body;
  bool closed = false, locked = false, pull_request = false;
  bool deleted = false;  // answered 410
  std::string user;      // login
  std::vector<std::string> assignees;
  std::vector<int64_t> labels;
  int64_t milestone = 0;  // its number; 0: none
  absl::Time created, updated, closed_at;
  std::string closed_by;
  // The timeline it starts with (reviews for pull requests only).
  std::vector<Comment> comments;
  std::vector<Event> events;
  std::vector<Review> reviews;
  // A pull request's branches in its repository's git side: the head
  // branch (refs/pull/N/head follows it) and the target branch.
  std::string head_branch{};
  std::string base_branch = "master";
};

struct Repo {
  std::string owner, name;
  std::vector<Issue> issues;
  std::vector<Label> labels;
  std::vector<Milestone> milestones;
  std::vector<Commit> commits{};  // newest first, as listings give them
  std::vector<int64_t> teams{};   // ids of the teams with access
  // A bare repository served as the repository's git side (empty: none).
  std::string git_dir{};
};

struct Token {
  std::string login;  // whose token
  int limit = 5000;   // requests an hour
};

struct Fixture {
  std::vector<User> users;
  std::vector<Team> teams;
  std::map<std::string, Token> tokens;  // by token text
  std::vector<Repo> repos;
  int anonymous_limit = 60;
};

class StandIn {
 public:
  struct Options {
    Fixture fixture;
    std::string listen = "127.0.0.1:0";  // loopback
    // Serves HTTPS with this certificate (else plain HTTP).
    std::optional<rt::tls::Certificate> tls;
    rt::Clock* clock = nullptr;  // "Date", limits' resets, writes' times; null: the real one
    // Where each write is announced as a webhook delivery ("issues" event,
    // body signed with webhook_secret in "X-Hub-Signature: sha256=...");
    // none when empty. Each delivery is made once its write is answered.
    std::string webhook_url;
    std::string webhook_secret;
    // Trust roots for an https webhook URL (PEM; empty: the system's).
    std::string webhook_roots_pem;
    rt::http::HTTPDateForm date_form = rt::http::HTTPDateForm::kIMF;
    // Called after each write that changed something, once it is answered
    // (not under the stand-in's lock: it may call Snapshot), before its
    // webhook is sent; writes of many tasks may call it at once.
    std::function<void()> on_change{};
  };
  static absl::StatusOr<std::unique_ptr<StandIn>> Start(Options o);
  ~StandIn();  // stops serving
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // "https://127.0.0.1:PORT" (or http).
  std::string URL() const;
  // Sets the remaining requests of a token ("" the anonymous caller) and
  // when its window resets.
  void SetRemaining(const std::string& token, int remaining, absl::Time reset);
  int Remaining(const std::string& token) const;
  // Marks the issue deleted (answered 410, left out of listings); false
  // when there is no such issue.
  bool DeleteIssue(const std::string& owner, const std::string& repo, int64_t number);
  // From now on every request gets the abuse 403 (with "Retry-After" when
  // retry_after > 0), until SetAbuse(false).
  void SetAbuse(bool on, absl::Duration retry_after = absl::ZeroDuration());
  // Requests answered (304s included).
  int Requests() const;
  // GET requests answered whose path ends in suffix ("/events",
  // "/comments").
  int RequestsTo(const std::string& suffix) const;
  // The next n requests of method whose path begins with path_prefix are
  // answered status (with GitHub's error body) and change nothing.
  void FailNext(const std::string& method, const std::string& path_prefix, int status, int n = 1);
  // Every write that changed something, in order: "METHOD PATH BODY" (the
  // request's body as sent; empty for none). Writes that changed nothing
  // (a label already there, a lock already held) are left out.
  std::vector<std::string> Writes() const;
  void SetDateForm(rt::http::HTTPDateForm form);
  // The fixture as the writes so far left it (each issue's comments, events
  // and reviews in it again): given to Start, it serves the same records.
  Fixture Snapshot() const;

 private:
  StandIn() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::github

#endif  // ZU_PLATFORM_GITHUB_STANDIN_H_
