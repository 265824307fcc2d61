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
// Writes (a token needed): PATCH /repos/O/R/issues/N (title, body, state),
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
// "milestone" webhook. Methods may be called from many tasks at once.
#ifndef ZU_PLATFORM_GITHUB_STANDIN_H_
#define ZU_PLATFORM_GITHUB_STANDIN_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "platform/github/records.h"
#include "runtime/clock.h"
#include "runtime/net/tls.h"

namespace platform::github {


struct Label {
  int64_t id = 0;
  std::string name;
};

struct Milestone {
  int64_t id = 0;
  int64_t number = 0;
  std::string title;
  bool closed = false;
  absl::Time updated;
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
};

// A timeline event the stand-in recorded for a write.
struct Event {
  int64_t id = 0;
  // "labeled", "unlabeled", "renamed", "closed", "reopened", "locked",
  // "unlocked", "commented", "milestoned", "demilestoned"
  std::string event;
  std::string actor;  // the token's user
  absl::Time created;
  std::string label;            // label events
  std::string milestone;        // milestone events: its title
  std::string rename_from, rename_to;
};

// A comment a write added.
struct Comment {
  int64_t id = 0;
  std::string user;  // login
  std::string body;
  absl::Time created, updated;
};

struct Repo {
  std::string owner, name;
  std::vector<Issue> issues;
  std::vector<Label> labels;
  std::vector<Milestone> milestones;
};

struct Token {
  std::string login;  // whose token
  int limit = 5000;   // requests an hour
};

struct Fixture {
  std::vector<User> users;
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

 private:
  StandIn() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::github

#endif  // ZU_PLATFORM_GITHUB_STANDIN_H_
