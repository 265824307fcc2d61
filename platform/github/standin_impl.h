// The GitHub stand-in's parts, shared by its files: the server's state and
// its answers to reads (standin.cc), its writes and webhooks
// (standin_writes.cc) and the JSON of its records (standin_json.cc). For
// those files only.
#ifndef ZU_PLATFORM_GITHUB_STANDIN_IMPL_H_
#define ZU_PLATFORM_GITHUB_STANDIN_IMPL_H_

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <algorithm>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "runtime/digest.h"
#include "runtime/hex.h"
#include "runtime/http/cgi.h"
#include "runtime/http/client.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/io.h"
#include "runtime/http/http.h"
#include "runtime/http/server.h"
#include "runtime/json/json.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"
#include "platform/github/standin.h"

namespace platform::github {
namespace standin_internal {

using Value = rt::json::Value;

struct Limit {
  int limit = 0, remaining = 0;
  absl::Time reset;
};

inline Value UserJSON(const std::map<std::string, int64_t>& ids, const std::string& login) {
  if (login.empty()) return Value();
  Value u = Value::object();
  u["login"] = login;
  auto it = ids.find(login);
  u["id"] = it == ids.end() ? int64_t{0} : it->second;
  u["type"] = "User";
  return u;
}

inline Value LabelJSON(const Label& l) {
  Value v = Value::object();
  v["id"] = l.id;
  v["name"] = l.name;
  return v;
}

// The labels on issue i of r.
inline Value IssueLabelsJSON(const Repo& r, const Issue& i) {
  Value out = Value::array();
  for (int64_t id : i.labels) {
    for (const Label& l : r.labels) {
      if (l.id == id) out.push_back(LabelJSON(l));
    }
  }
  return out;
}

// The page and page size a listing asks for (defaults 1 and 30, at most 100).
inline void PageOf(const rt::http::Values& q, int64_t* page, int64_t* per) {
  if (!absl::SimpleAtoi(q.Get("page"), page) || *page < 1) *page = 1;
  if (!absl::SimpleAtoi(q.Get("per_page"), per) || *per < 1) *per = 30;
  *per = std::min<int64_t>(*per, 100);
}

inline Value TimeJSON(absl::Time t) { return t == absl::Time() ? Value() : Value(rt::json::FormatTime(t)); }

// Adds the members of a fixture's extra JSON object to v (numbers as they
// are written there).
inline void AddExtra(Value& v, const std::string& extra) {
  if (extra.empty()) return;
  absl::StatusOr<Value> x = rt::json::Parse(extra, rt::json::ParseOptions{.number_text = true});
  if (!x.ok() || !x->is_object()) {
    rt::log::Printf("github stand-in: extra members %s: not a JSON object", extra);
    return;
  }
  for (auto& [k, e] : x->items()) v[k] = std::move(e);
}

}  // namespace standin_internal

struct StandIn::Impl {
  using Value = standin_internal::Value;
  using Limit = standin_internal::Limit;

  rt::Clock* clock = nullptr;
  std::string url;
  std::unique_ptr<rt::http::Server> srv;
  rt::TaskGroup serving;

  std::string webhook_url, webhook_secret;
  std::unique_ptr<rt::http::Client> webhook_client;
  std::function<void()> on_change;  // after each write that changed something

  mutable absl::Mutex mu;
  Fixture fx ABSL_GUARDED_BY(mu);
  std::map<std::pair<std::string, int64_t>, std::vector<Event>> events ABSL_GUARDED_BY(mu);  // by "O/R", number
  int64_t next_event ABSL_GUARDED_BY(mu) = 5000;
  std::map<std::pair<std::string, int64_t>, std::vector<Comment>> comments ABSL_GUARDED_BY(mu);  // as events
  int64_t next_comment ABSL_GUARDED_BY(mu) = 900000;
  std::map<std::pair<std::string, int64_t>, std::vector<Review>> reviews ABSL_GUARDED_BY(mu);  // as events
  int64_t next_review ABSL_GUARDED_BY(mu) = 800000;
  rt::http::HTTPDateForm date_form ABSL_GUARDED_BY(mu) = rt::http::HTTPDateForm::kIMF;
  std::map<std::string, int> requests_to ABSL_GUARDED_BY(mu);  // by the path's last segment
  std::map<std::string, int64_t> user_ids ABSL_GUARDED_BY(mu);
  std::map<std::string, Limit> limits ABSL_GUARDED_BY(mu);  // by token ("" anonymous)
  bool abuse ABSL_GUARDED_BY(mu) = false;
  absl::Duration retry_after ABSL_GUARDED_BY(mu);
  int requests ABSL_GUARDED_BY(mu) = 0;
  struct Failure {
    std::string method, prefix;
    int status = 0, n = 0;
  };
  std::vector<Failure> failures ABSL_GUARDED_BY(mu);
  std::vector<std::string> writes ABSL_GUARDED_BY(mu);

  Limit& LimitLocked(const std::string& token) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  const Repo* RepoLocked(const std::string& owner, const std::string& name) const ABSL_SHARED_LOCKS_REQUIRED(mu);

  Repo* MutableRepoLocked(const std::string& owner, const std::string& name) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // A write to issue i of r by login: its answer (status, body) and the
  // webhook body to send (empty: none).
  struct WriteResult {
    int status = 200;
    std::string body, webhook;
    std::string hook_event = "issues";  // X-GitHub-Event of the webhook
    bool changed = false;               // the write changed something
  };
  WriteResult WriteLocked(Repo& r, Issue& i, const std::string& login, const std::string& method,
                          const std::vector<std::string>& seg, const std::string& body)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // A webhook body's common part: the action, the repository, the sender.
  Value HookJSON(const Repo& r, const std::string& action, const std::string& login) const
      ABSL_SHARED_LOCKS_REQUIRED(mu);

  Value CommentJSON(const Repo& r, const Issue& i, const Comment& cm) const ABSL_SHARED_LOCKS_REQUIRED(mu);

  // POST .../issues by login: a new open issue numbered after every issue
  // and pull request of r, with its labels (made when r lacks them).
  // A new pull request from a branch of the git side: an issue (as
  // CreateIssueLocked makes one) marked as a pull request.
  WriteResult CreatePullLocked(Repo& r, const std::string& login, const std::string& body)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  WriteResult CreateIssueLocked(Repo& r, const std::string& login, const std::string& body)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // A write to the milestones of r by login (POST .../milestones, PATCH
  // .../milestones/N): creating or changing one bumps its updated time.
  WriteResult MilestoneWriteLocked(Repo& r, const std::string& login, const std::string& method,
                                   const std::vector<std::string>& seg, const std::string& body)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  Value EventsJSON(const std::string& repo, int64_t number) const ABSL_SHARED_LOCKS_REQUIRED(mu);

  Value ReviewsJSON(const Repo& r, int64_t number) const ABSL_SHARED_LOCKS_REQUIRED(mu);

  // The comments of an issue as a listing asks for them: since (updated at
  // or after), sort and direction. False for a bad since.
  bool CommentsJSON(const Repo& r, const Issue& i, const rt::http::Values& q, Value* out) const
      ABSL_SHARED_LOCKS_REQUIRED(mu);

  // PATCH .../issues/comments/ID: a new body and update time for the
  // comment, and a later updated_at for its issue.
  WriteResult CommentEditLocked(Repo& r, const std::string& login, const std::string& id,
                                const std::string& body) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // POST .../pulls/N/reviews and .../pulls/N/requested_reviewers.
  WriteResult PullWriteLocked(Repo& r, Issue& i, const std::string& login, const std::string& what,
                              const std::string& body) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  void Deliver(const std::string& event, const std::string& body);

  Value IssueJSON(const Repo& r, const Issue& i, bool full) const ABSL_SHARED_LOCKS_REQUIRED(mu);

  Value FullUserJSON(const User& u) const;

  Value TeamJSON(const Team& t) const;

  Value CommitJSON(const Repo& r, const Commit& c) const ABSL_SHARED_LOCKS_REQUIRED(mu);

  Value MilestoneJSON(const Repo& r, const Milestone& m) const;

  // The git side's repository of a path "/O/R.git/...", with its mount
  // point; null when the path names none.
  const Repo* GitRepoLocked(const std::string& path, std::string* root) const ABSL_SHARED_LOCKS_REQUIRED(mu);

  // Points refs/pull/N/head of every pull request with a head branch at
  // that branch's tip; the tip by number.
  std::map<int64_t, std::string> SyncPullRefsLocked(const Repo& r) const ABSL_SHARED_LOCKS_REQUIRED(mu);

  Value PullJSON(const Repo& r, const Issue& i, const std::string& head_sha) const ABSL_SHARED_LOCKS_REQUIRED(mu);

  void Serve(rt::http::ResponseWriter& w, rt::http::Request& r);

  void ServeLocked(rt::http::ResponseWriter& w, rt::http::Request& r, std::string* webhook, std::string* hook_event)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // Writes a read's answer: a list cut to its page (unless paged already)
  // with "Link", the ETag (304 and no charge when it matches) and the rate.
  template <typename RateHeaders>
  void Answer(rt::http::ResponseWriter& w, rt::http::Request& r, const rt::http::Values& q, const std::string& path,
              Limit& lim, const RateHeaders& rateHeaders, Value body, bool list, bool paged, int64_t total,
              absl::Time modified) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
};

}  // namespace platform::github

#endif  // ZU_PLATFORM_GITHUB_STANDIN_IMPL_H_
