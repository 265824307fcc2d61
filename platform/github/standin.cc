#include "platform/github/standin.h"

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

namespace platform::github {

namespace {

using rt::json::Value;

struct Limit {
  int limit = 0, remaining = 0;
  absl::Time reset;
};

Value UserJSON(const std::map<std::string, int64_t>& ids, const std::string& login) {
  if (login.empty()) return Value();
  Value u = Value::object();
  u["login"] = login;
  auto it = ids.find(login);
  u["id"] = it == ids.end() ? int64_t{0} : it->second;
  u["type"] = "User";
  return u;
}

Value LabelJSON(const Label& l) {
  Value v = Value::object();
  v["id"] = l.id;
  v["name"] = l.name;
  return v;
}

// The labels on issue i of r.
Value IssueLabelsJSON(const Repo& r, const Issue& i) {
  Value out = Value::array();
  for (int64_t id : i.labels) {
    for (const Label& l : r.labels) {
      if (l.id == id) out.push_back(LabelJSON(l));
    }
  }
  return out;
}

// The page and page size a listing asks for (defaults 1 and 30, at most 100).
void PageOf(const rt::http::Values& q, int64_t* page, int64_t* per) {
  if (!absl::SimpleAtoi(q.Get("page"), page) || *page < 1) *page = 1;
  if (!absl::SimpleAtoi(q.Get("per_page"), per) || *per < 1) *per = 30;
  *per = std::min<int64_t>(*per, 100);
}

Value TimeJSON(absl::Time t) { return t == absl::Time() ? Value() : Value(rt::json::FormatTime(t)); }

// Adds the members of a fixture's extra JSON object to v (numbers as they
// are written there).
void AddExtra(Value& v, const std::string& extra) {
  if (extra.empty()) return;
  absl::StatusOr<Value> x = rt::json::Parse(extra, rt::json::ParseOptions{.number_text = true});
  if (!x.ok() || !x->is_object()) {
    rt::log::Printf("github stand-in: extra members %s: not a JSON object", extra);
    return;
  }
  for (auto& [k, e] : x->items()) v[k] = std::move(e);
}

}  // namespace

struct StandIn::Impl {
  rt::Clock* clock = nullptr;
  std::string url;
  std::unique_ptr<rt::http::Server> srv;
  rt::TaskGroup serving;

  std::string webhook_url, webhook_secret;
  std::unique_ptr<rt::http::Client> webhook_client;
  std::function<void()> on_change;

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

  Limit& LimitLocked(const std::string& token) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    absl::Time now = clock->Now();
    auto [it, fresh] = limits.try_emplace(token);
    Limit& l = it->second;
    if (fresh || now >= l.reset) {
      l.limit = token.empty() ? fx.anonymous_limit : fx.tokens.at(token).limit;
      l.remaining = l.limit;
      l.reset = now + absl::Hours(1);
    }
    return l;
  }

  const Repo* RepoLocked(const std::string& owner, const std::string& name) const ABSL_SHARED_LOCKS_REQUIRED(mu) {
    for (const Repo& r : fx.repos) {
      if (r.owner == owner && r.name == name) return &r;
    }
    return nullptr;
  }

  Repo* MutableRepoLocked(const std::string& owner, const std::string& name) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (Repo& r : fx.repos) {
      if (r.owner == owner && r.name == name) return &r;
    }
    return nullptr;
  }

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
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    absl::Time now = clock->Now();
    std::vector<Event> made;
    auto event = [&](const std::string& what) -> Event& {
      Event e;
      e.id = next_event++;
      e.event = what;
      e.actor = login;
      e.created = now;
      made.push_back(e);
      return made.back();
    };
    std::string action, hook_event = "issues";
    bool body_changed = false;
    Value label, comment;
    absl::StatusOr<Value> in = body.empty() ? absl::StatusOr<Value>(Value()) : rt::json::Parse(body);
    if (!in.ok()) return {400, R"({"message":"Problems parsing JSON"})", "", ""};
    if (seg.size() == 6 && method == "PATCH") {
      action = "edited";
      if (const Value* t = in->find("title"); t && t->is_string() && t->str() != i.title) {
        Event& e = event("renamed");
        e.rename_from = i.title;
        e.rename_to = t->str();
        i.title = t->str();
      }
      if (const Value* b = in->find("body"); b && b->is_string() && b->str() != i.body) {
        i.body = b->str();
        body_changed = true;
      }
      if (const Value* ms = in->find("milestone")) {
        int64_t num = ms->is_number() ? ms->get<int64_t>() : 0;
        const Milestone* to = nullptr;
        for (const Milestone& m : r.milestones) {
          if (num != 0 && m.number == num) to = &m;
        }
        if (num != 0 && to == nullptr) return {422, R"({"message":"Validation Failed"})", "", ""};
        if (num != i.milestone) {
          for (const Milestone& m : r.milestones) {
            if (i.milestone != 0 && m.number == i.milestone) event("demilestoned").milestone = m.title;
          }
          if (to != nullptr) event("milestoned").milestone = to->title;
          i.milestone = num;
        }
      }
      if (const Value* st = in->find("state"); st && st->is_string()) {
        bool closed = st->str() == "closed";
        if (closed != i.closed) {
          i.closed = closed;
          action = closed ? "closed" : "reopened";
          event(action);
          i.closed_at = closed ? now : absl::Time();
          i.closed_by = closed ? login : "";
        }
      }
    } else if (seg.size() >= 7 && seg[6] == "labels" && (method == "POST" || method == "DELETE")) {
      std::vector<std::string> names;
      if (method == "DELETE" && seg.size() == 8) {
        names.push_back(seg[7]);
      } else {
        const Value* list = in->is_object() ? in->find("labels") : &*in;
        if (list != nullptr) {
          for (const Value& n : *list) {
            if (n.is_string()) names.push_back(n.str());
          }
        }
      }
      for (const std::string& name : names) {
        const Label* l = nullptr;
        for (const Label& x : r.labels) {
          if (x.name == name) l = &x;
        }
        if (l == nullptr) {
          if (method == "DELETE") return {404, R"({"message":"Label does not exist"})", "", ""};
          r.labels.push_back({static_cast<int64_t>(100000 + r.labels.size()), name});
          l = &r.labels.back();
        }
        bool has = std::find(i.labels.begin(), i.labels.end(), l->id) != i.labels.end();
        if (method == "POST" && !has) {
          i.labels.push_back(l->id);
          event("labeled").label = name;
          action = "labeled";
          label = LabelJSON(*l);
        } else if (method == "DELETE" && has) {
          std::erase(i.labels, l->id);
          event("unlabeled").label = name;
          action = "unlabeled";
          label = LabelJSON(*l);
        }
      }
    } else if (seg.size() == 7 && seg[6] == "comments" && method == "POST") {
      const Value* b = in->is_object() ? in->find("body") : nullptr;
      if (b == nullptr || !b->is_string()) return {422, R"({"message":"Validation Failed"})", "", ""};
      Comment cm;
      cm.id = next_comment++;
      cm.user = login;
      cm.body = b->str();
      cm.created = cm.updated = now;
      comments[{r.owner + "/" + r.name, i.number}].push_back(cm);
      event("commented");
      action = "created";
      hook_event = "issue_comment";
      comment = CommentJSON(r, i, cm);
    } else if (seg.size() == 7 && seg[6] == "lock" && (method == "PUT" || method == "DELETE")) {
      bool lock = method == "PUT";
      if (lock != i.locked) {
        i.locked = lock;
        action = lock ? "locked" : "unlocked";
        event(action);
      }
    } else {
      return {404, R"({"message":"Not Found"})", "", ""};
    }
    WriteResult out;
    out.changed = !made.empty() || body_changed;
    if (!made.empty()) {
      i.updated = now;
      auto& list = events[{r.owner + "/" + r.name, i.number}];
      list.insert(list.end(), made.begin(), made.end());
    }
    if (seg.size() >= 7 && seg[6] == "lock") {
      out.status = 204;
    } else if (seg.size() >= 7 && seg[6] == "comments") {
      out.status = 201;
      out.body = rt::json::Marshal(comment);
    } else if (seg.size() >= 7 && seg[6] == "labels") {
      out.body = rt::json::Marshal(IssueLabelsJSON(r, i));
    } else {
      out.body = rt::json::Marshal(IssueJSON(r, i, true));
    }
    if (!made.empty() && !webhook_url.empty()) {
      Value hook = HookJSON(r, action, login);
      hook["issue"] = IssueJSON(r, i, true);
      if (!label.is_null()) hook["label"] = label;
      if (!comment.is_null()) hook["comment"] = comment;
      out.webhook = rt::json::Marshal(hook);
      out.hook_event = hook_event;
    }
    return out;
  }

  // A webhook body's common part: the action, the repository, the sender.
  Value HookJSON(const Repo& r, const std::string& action, const std::string& login) const
      ABSL_SHARED_LOCKS_REQUIRED(mu) {
    Value hook = Value::object();
    hook["action"] = action;
    Value repo = Value::object();
    repo["full_name"] = r.owner + "/" + r.name;
    repo["name"] = r.name;
    hook["repository"] = repo;
    hook["sender"] = UserJSON(user_ids, login);
    return hook;
  }

  Value CommentJSON(const Repo& r, const Issue& i, const Comment& cm) const ABSL_SHARED_LOCKS_REQUIRED(mu) {
    Value v = Value::object();
    v["id"] = cm.id;
    v["url"] = absl::StrCat(url, "/repos/", r.owner, "/", r.name, "/issues/comments/", cm.id);
    v["issue_url"] = absl::StrCat(url, "/repos/", r.owner, "/", r.name, "/issues/", i.number);
    v["user"] = UserJSON(user_ids, cm.user);
    v["body"] = cm.body;
    v["created_at"] = TimeJSON(cm.created);
    v["updated_at"] = TimeJSON(cm.updated);
    return v;
  }

  // POST .../issues by login: a new open issue numbered after every issue
  // and pull request of r, with its labels (made when r lacks them).
  // A new pull request from a branch of the git side: an issue (as
  // CreateIssueLocked makes one) marked as a pull request.
  WriteResult CreatePullLocked(Repo& r, const std::string& login, const std::string& body)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    absl::StatusOr<Value> in = rt::json::Parse(body.empty() ? "{}" : body);
    if (!in.ok() || !in->is_object()) return {400, R"({"message":"Problems parsing JSON"})", "", ""};
    const Value* head = in->find("head");
    const Value* base = in->find("base");
    if (head == nullptr || !head->is_string() || head->str().empty() || r.git_dir.empty()) {
      return {422, R"({"message":"Validation Failed"})", "", ""};
    }
    rt::Command c({"git", "--git-dir", r.git_dir, "rev-parse", "--verify", "--quiet", "refs/heads/" + head->str()});
    std::string out;
    if (!c.CombinedOutput(&out).ok()) return {422, R"({"message":"Validation Failed"})", "", ""};
    Value issue = Value::object();
    if (const Value* t = in->find("title")) issue["title"] = *t;
    if (const Value* b = in->find("body")) issue["body"] = *b;
    WriteResult res = CreateIssueLocked(r, login, rt::json::Marshal(issue));
    if (res.status != 201) return res;
    Issue& i = r.issues.back();
    i.pull_request = true;
    i.head_branch = head->str();
    if (base != nullptr && base->is_string() && !base->str().empty()) i.base_branch = base->str();
    std::map<int64_t, std::string> heads = SyncPullRefsLocked(r);
    res.body = rt::json::Marshal(PullJSON(r, i, heads[i.number]));
    return res;
  }

  WriteResult CreateIssueLocked(Repo& r, const std::string& login, const std::string& body)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    absl::StatusOr<Value> in = rt::json::Parse(body.empty() ? "{}" : body);
    if (!in.ok() || !in->is_object()) return {400, R"({"message":"Problems parsing JSON"})", "", ""};
    const Value* title = in->find("title");
    if (title == nullptr || !title->is_string() || title->str().empty()) {
      return {422, R"({"message":"Validation Failed"})", "", ""};
    }
    absl::Time now = clock->Now();
    Issue i;
    int64_t id = 1;
    for (const Issue& x : r.issues) {
      i.number = std::max(i.number, x.number);
      id = std::max(id, x.id);
    }
    i.number++;
    i.id = id + 1;
    i.title = title->str();
    if (const Value* b = in->find("body"); b != nullptr && b->is_string()) i.body = b->str();
    i.user = login;
    i.created = i.updated = now;
    auto& evs = events[{r.owner + "/" + r.name, i.number}];
    if (const Value* ls = in->find("labels"); ls != nullptr && ls->is_array()) {
      for (const Value& n : *ls) {
        if (!n.is_string()) continue;
        const Label* l = nullptr;
        for (const Label& x : r.labels) {
          if (x.name == n.str()) l = &x;
        }
        if (l == nullptr) {
          r.labels.push_back({static_cast<int64_t>(100000 + r.labels.size()), n.str()});
          l = &r.labels.back();
        }
        if (std::find(i.labels.begin(), i.labels.end(), l->id) != i.labels.end()) continue;
        i.labels.push_back(l->id);
        Event e;
        e.id = next_event++;
        e.event = "labeled";
        e.actor = login;
        e.created = now;
        e.label = l->name;
        evs.push_back(e);
      }
    }
    r.issues.push_back(i);
    WriteResult out;
    out.status = 201;
    out.changed = true;
    out.body = rt::json::Marshal(IssueJSON(r, r.issues.back(), true));
    if (!webhook_url.empty()) {
      Value hook = HookJSON(r, "opened", login);
      hook["issue"] = IssueJSON(r, r.issues.back(), true);
      out.webhook = rt::json::Marshal(hook);
    }
    return out;
  }

  // A write to the milestones of r by login (POST .../milestones, PATCH
  // .../milestones/N): creating or changing one bumps its updated time.
  WriteResult MilestoneWriteLocked(Repo& r, const std::string& login, const std::string& method,
                                   const std::vector<std::string>& seg, const std::string& body)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    absl::StatusOr<Value> in = rt::json::Parse(body.empty() ? "{}" : body);
    if (!in.ok() || !in->is_object()) return {400, R"({"message":"Problems parsing JSON"})", "", ""};
    const Value* title = in->find("title");
    const Value* state = in->find("state");
    Milestone* m = nullptr;
    std::string action;
    if (seg.size() == 5 && method == "POST") {
      if (title == nullptr || !title->is_string() || title->str().empty()) {
        return {422, R"({"message":"Validation Failed"})", "", ""};
      }
      for (const Milestone& x : r.milestones) {
        if (x.title == title->str()) return {422, R"({"message":"Validation Failed"})", "", ""};
      }
      int64_t number = 1, id = 7000;
      for (const Milestone& x : r.milestones) {
        number = std::max(number, x.number + 1);
        id = std::max(id, x.id + 1);
      }
      r.milestones.push_back({id, number, title->str(), false, absl::Time()});
      m = &r.milestones.back();
      action = "created";
    } else if (seg.size() == 6 && method == "PATCH") {
      int64_t n = 0;
      for (Milestone& x : r.milestones) {
        if (absl::SimpleAtoi(seg[5], &n) && x.number == n) m = &x;
      }
      if (m == nullptr) return {404, R"({"message":"Not Found"})", "", ""};
      action = "edited";
    } else {
      return {404, R"({"message":"Not Found"})", "", ""};
    }
    if (title != nullptr && title->is_string() && !title->str().empty()) m->title = title->str();
    if (state != nullptr && state->is_string()) {
      bool closed = state->str() == "closed";
      if (closed != m->closed && action == "edited") action = closed ? "closed" : "opened";
      m->closed = closed;
    }
    m->updated = clock->Now();
    WriteResult out;
    out.changed = true;
    out.status = method == "POST" ? 201 : 200;
    out.body = rt::json::Marshal(MilestoneJSON(r, *m));
    if (!webhook_url.empty()) {
      Value hook = HookJSON(r, action, login);
      hook["milestone"] = MilestoneJSON(r, *m);
      out.webhook = rt::json::Marshal(hook);
      out.hook_event = "milestone";
    }
    return out;
  }

  Value EventsJSON(const std::string& repo, int64_t number) const ABSL_SHARED_LOCKS_REQUIRED(mu) {
    Value list = Value::array();
    auto it = events.find({repo, number});
    if (it == events.end()) return list;
    for (const Event& e : it->second) {
      Value v = Value::object();
      v["id"] = e.id;
      v["event"] = e.event;
      v["actor"] = UserJSON(user_ids, e.actor);
      v["created_at"] = TimeJSON(e.created);
      if (!e.label.empty()) {
        Value l = Value::object();
        l["name"] = e.label;
        v["label"] = l;
      }
      if (!e.milestone.empty()) {
        Value m = Value::object();
        m["title"] = e.milestone;
        v["milestone"] = m;
      }
      if (e.event == "renamed") {
        Value rn = Value::object();
        rn["from"] = e.rename_from;
        rn["to"] = e.rename_to;
        v["rename"] = rn;
      }
      if (!e.assignee.empty()) v["assignee"] = UserJSON(user_ids, e.assignee);
      if (!e.assigner.empty()) v["assigner"] = UserJSON(user_ids, e.assigner);
      if (!e.requested_reviewer.empty()) v["requested_reviewer"] = UserJSON(user_ids, e.requested_reviewer);
      if (!e.review_requester.empty()) v["review_requester"] = UserJSON(user_ids, e.review_requester);
      if (e.requested_team != 0) {
        Value t = Value::object();
        t["id"] = e.requested_team;
        for (const Team& x : fx.teams) {
          if (x.id == e.requested_team) t["slug"] = x.slug;
        }
        v["requested_team"] = t;
      }
      v["commit_id"] = e.commit_id.empty() ? Value() : Value(e.commit_id);
      v["commit_url"] = e.commit_id.empty() ? Value() : Value(absl::StrCat(url, "/repos/", repo, "/commits/", e.commit_id));
      if (e.dismissed_review != 0) {
        Value d = Value::object();
        d["state"] = e.dismissed_state;
        d["review_id"] = e.dismissed_review;
        d["dismissal_message"] = e.dismissal_message.empty() ? Value() : Value(e.dismissal_message);
        v["dismissed_review"] = d;
      }
      v["url"] = absl::StrCat(url, "/repos/", repo, "/issues/events/", e.id);
      v["node_id"] = absl::StrCat("IE_", e.id);
      AddExtra(v, e.extra_json);
      list.push_back(v);
    }
    return list;
  }

  Value ReviewsJSON(const Repo& r, int64_t number) const ABSL_SHARED_LOCKS_REQUIRED(mu) {
    Value list = Value::array();
    auto it = reviews.find({r.owner + "/" + r.name, number});
    if (it == reviews.end()) return list;
    for (const Review& rv : it->second) {
      std::string pr = absl::StrCat(url, "/repos/", r.owner, "/", r.name, "/pulls/", number);
      Value v = Value::object();
      v["id"] = rv.id;
      v["node_id"] = absl::StrCat("PRR_", rv.id);
      v["user"] = UserJSON(user_ids, rv.user);
      v["body"] = rv.body;
      v["state"] = rv.state;
      v["html_url"] = absl::StrCat(pr, "#pullrequestreview-", rv.id);
      v["pull_request_url"] = pr;
      v["author_association"] = rv.author_association;
      Value links = Value::object();
      links["html"]["href"] = v["html_url"];
      links["pull_request"]["href"] = pr;
      v["_links"] = links;
      v["submitted_at"] = TimeJSON(rv.submitted);
      v["commit_id"] = rv.commit_id.empty() ? Value() : Value(rv.commit_id);
      AddExtra(v, rv.extra_json);
      list.push_back(v);
    }
    return list;
  }

  // The comments of an issue as a listing asks for them: since (updated at
  // or after), sort and direction. False for a bad since.
  bool CommentsJSON(const Repo& r, const Issue& i, const rt::http::Values& q, Value* out) const
      ABSL_SHARED_LOCKS_REQUIRED(mu) {
    *out = Value::array();
    absl::Time since = absl::InfinitePast();
    if (std::string s = q.Get("since"); !s.empty()) {
      absl::StatusOr<absl::Time> t = rt::json::ParseTime(s);
      if (!t.ok()) return false;
      since = *t;
    }
    auto it = comments.find({r.owner + "/" + r.name, i.number});
    if (it == comments.end()) return true;
    std::vector<const Comment*> v;
    for (const Comment& cm : it->second) {
      if (cm.updated >= since) v.push_back(&cm);
    }
    const bool byUpdated = q.Get("sort") == "updated";
    const bool desc = q.Get("direction") == "desc";
    std::stable_sort(v.begin(), v.end(), [&](const Comment* a, const Comment* b) {
      absl::Time ta = byUpdated ? a->updated : a->created, tb = byUpdated ? b->updated : b->created;
      if (ta != tb) return desc ? ta > tb : ta < tb;
      return desc ? a->id > b->id : a->id < b->id;
    });
    for (const Comment* cm : v) out->push_back(CommentJSON(r, i, *cm));
    return true;
  }

  // PATCH .../issues/comments/ID: a new body and update time for the
  // comment, and a later updated_at for its issue.
  WriteResult CommentEditLocked(Repo& r, const std::string& login, const std::string& id,
                                const std::string& body) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    absl::StatusOr<Value> in = rt::json::Parse(body.empty() ? "{}" : body);
    if (!in.ok() || !in->is_object()) return {400, R"({"message":"Problems parsing JSON"})", "", ""};
    const Value* b = in->find("body");
    if (b == nullptr || !b->is_string()) return {422, R"({"message":"Validation Failed"})", "", ""};
    int64_t n = 0;
    if (!absl::SimpleAtoi(id, &n)) return {404, R"({"message":"Not Found"})", "", ""};
    for (auto& [key, list] : comments) {
      if (key.first != r.owner + "/" + r.name) continue;
      for (Comment& cm : list) {
        if (cm.id != n) continue;
        Issue* issue = nullptr;
        for (Issue& i : r.issues) {
          if (i.number == key.second) issue = &i;
        }
        if (issue == nullptr) break;
        cm.body = b->str();
        cm.updated = clock->Now();
        issue->updated = cm.updated;
        WriteResult out;
        out.changed = true;
        out.body = rt::json::Marshal(CommentJSON(r, *issue, cm));
        if (!webhook_url.empty()) {
          Value hook = HookJSON(r, "edited", login);
          hook["issue"] = IssueJSON(r, *issue, true);
          hook["comment"] = CommentJSON(r, *issue, cm);
          out.webhook = rt::json::Marshal(hook);
          out.hook_event = "issue_comment";
        }
        return out;
      }
    }
    return {404, R"({"message":"Not Found"})", "", ""};
  }

  // POST .../pulls/N/reviews and .../pulls/N/requested_reviewers.
  WriteResult PullWriteLocked(Repo& r, Issue& i, const std::string& login, const std::string& what,
                              const std::string& body) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    absl::StatusOr<Value> in = rt::json::Parse(body.empty() ? "{}" : body);
    if (!in.ok() || !in->is_object()) return {400, R"({"message":"Problems parsing JSON"})", "", ""};
    const absl::Time now = clock->Now();
    const std::string key = r.owner + "/" + r.name;
    WriteResult out;
    out.changed = true;
    Value hook;
    if (what == "reviews") {
      static const std::map<std::string, std::string> kStates = {
          {"APPROVE", "APPROVED"}, {"REQUEST_CHANGES", "CHANGES_REQUESTED"}, {"COMMENT", "COMMENTED"}};
      const Value* ev = in->find("event");
      auto st = kStates.find(ev != nullptr && ev->is_string() ? ev->str() : "COMMENT");
      if (st == kStates.end()) return {422, R"({"message":"Validation Failed"})", "", ""};
      Review rv;
      rv.id = next_review++;
      rv.user = login;
      rv.state = st->second;
      if (const Value* b = in->find("body"); b != nullptr && b->is_string()) rv.body = b->str();
      if (const Value* c = in->find("commit_id"); c != nullptr && c->is_string()) rv.commit_id = c->str();
      rv.author_association = "MEMBER";
      rv.submitted = now;
      reviews[{key, i.number}].push_back(rv);
      out.body = rt::json::Marshal(ReviewsJSON(r, i.number).elems().back());
      hook = HookJSON(r, "submitted", login);
      hook["review"] = ReviewsJSON(r, i.number).elems().back();
      out.hook_event = "pull_request_review";
    } else {
      std::vector<Event> made;
      auto request = [&](std::string reviewer, int64_t team) {
        Event e;
        e.id = next_event++;
        e.event = "review_requested";
        e.actor = login;
        e.created = now;
        e.review_requester = login;
        e.requested_reviewer = std::move(reviewer);
        e.requested_team = team;
        made.push_back(std::move(e));
      };
      if (const Value* rs = in->find("reviewers")) {
        for (const Value& x : *rs) {
          if (!x.is_string() || !user_ids.count(x.str())) return {422, R"({"message":"Validation Failed"})", "", ""};
          request(x.str(), 0);
        }
      }
      if (const Value* ts = in->find("team_reviewers")) {
        for (const Value& x : *ts) {
          const Team* t = nullptr;
          for (const Team& y : fx.teams) {
            if (x.is_string() && y.slug == x.str()) t = &y;
          }
          if (t == nullptr) return {422, R"({"message":"Validation Failed"})", "", ""};
          request("", t->id);
        }
      }
      auto& list = events[{key, i.number}];
      list.insert(list.end(), made.begin(), made.end());
      out.status = 201;
      hook = HookJSON(r, "review_requested", login);
      out.hook_event = "pull_request";
    }
    i.updated = now;
    if (out.body.empty()) out.body = rt::json::Marshal(IssueJSON(r, i, true));
    if (!webhook_url.empty()) {
      hook["pull_request"] = IssueJSON(r, i, true);
      out.webhook = rt::json::Marshal(hook);
    } else {
      out.hook_event.clear();
    }
    return out;
  }

  void Deliver(const std::string& event, const std::string& body) {
    rt::http::Request req = rt::http::NewRequest(rt::Background(), "POST", webhook_url, body);
    req.header.Set("Content-Type", "application/json");
    req.header.Set("X-GitHub-Event", event);
    req.header.Set("X-Hub-Signature",
                   "sha256=" + rt::HexEncode(rt::HMAC(rt::DigestKind::kSHA256, webhook_secret, body)));
    auto res = webhook_client->Do(req);
    if (!res.ok()) {
      rt::log::Printf("github stand-in: webhook to %s: %s", webhook_url, res.status().message());
      return;
    }
    (void)(*res)->ReadBody();
  }

  Value IssueJSON(const Repo& r, const Issue& i, bool full) const ABSL_SHARED_LOCKS_REQUIRED(mu) {
    std::string api = absl::StrCat(url, "/repos/", r.owner, "/", r.name, "/issues/", i.number);
    Value v = Value::object();
    v["url"] = api;
    v["id"] = i.id;
    v["number"] = i.number;
    v["title"] = i.title;
    v["user"] = UserJSON(user_ids, i.user);
    v["labels"] = IssueLabelsJSON(r, i);
    v["state"] = i.closed ? "closed" : "open";
    v["locked"] = i.locked;
    Value assignees = Value::array();
    for (const std::string& a : i.assignees) assignees.push_back(UserJSON(user_ids, a));
    v["assignees"] = assignees;
    Value ms;
    for (const Milestone& m : r.milestones) {
      if (i.milestone != 0 && m.number == i.milestone) ms = MilestoneJSON(r, m);
    }
    v["milestone"] = ms;
    v["created_at"] = TimeJSON(i.created);
    v["updated_at"] = TimeJSON(i.updated);
    v["closed_at"] = TimeJSON(i.closed_at);
    if (i.pull_request) {
      Value pr = Value::object();
      pr["url"] = absl::StrCat(url, "/repos/", r.owner, "/", r.name, "/pulls/", i.number);
      v["pull_request"] = pr;
    }
    v["body"] = i.body;
    if (full) v["closed_by"] = UserJSON(user_ids, i.closed_by);
    return v;
  }

  Value FullUserJSON(const User& u) const {
    Value v = Value::object();
    v["login"] = u.Login;
    v["id"] = u.ID;
    v["type"] = "User";
    v["name"] = u.Name.empty() ? Value() : Value(u.Name);
    return v;
  }

  Value TeamJSON(const Team& t) const {
    Value v = Value::object();
    v["id"] = t.id;
    v["name"] = t.name.empty() ? t.slug : t.name;
    v["slug"] = t.slug;
    v["url"] = absl::StrCat(url, "/teams/", t.id);
    v["members_url"] = absl::StrCat(url, "/teams/", t.id, "/members{/member}");
    return v;
  }

  Value CommitJSON(const Repo& r, const Commit& c) const ABSL_SHARED_LOCKS_REQUIRED(mu) {
    Value person = Value::object();
    person["name"] = c.author_name;
    person["email"] = c.author_email;
    person["date"] = TimeJSON(c.date);
    Value commit = Value::object();
    commit["author"] = person;
    commit["committer"] = person;
    commit["message"] = c.message;
    Value v = Value::object();
    v["sha"] = c.sha;
    v["url"] = absl::StrCat(url, "/repos/", r.owner, "/", r.name, "/commits/", c.sha);
    v["commit"] = commit;
    v["author"] = UserJSON(user_ids, c.login);
    v["committer"] = UserJSON(user_ids, c.login);
    return v;
  }

  Value MilestoneJSON(const Repo& r, const Milestone& m) const {
    Value v = Value::object();
    v["url"] = absl::StrCat(url, "/repos/", r.owner, "/", r.name, "/milestones/", m.number);
    v["id"] = m.id;
    v["number"] = m.number;
    v["title"] = m.title;
    v["state"] = m.closed ? "closed" : "open";
    return v;
  }

  // The git side's repository of a path "/O/R.git/...", with its mount
  // point; null when the path names none.
  const Repo* GitRepoLocked(const std::string& path, std::string* root) const ABSL_SHARED_LOCKS_REQUIRED(mu) {
    std::vector<std::string> seg = absl::StrSplit(path, '/');
    if (seg.size() < 4 || !seg[0].empty() || !absl::EndsWith(seg[2], ".git")) return nullptr;
    const Repo* repo = RepoLocked(seg[1], seg[2].substr(0, seg[2].size() - 4));
    if (repo == nullptr || repo->git_dir.empty()) return nullptr;
    *root = "/" + seg[1] + "/" + seg[2];
    return repo;
  }

  // Points refs/pull/N/head of every pull request with a head branch at
  // that branch's tip; the tip by number.
  std::map<int64_t, std::string> SyncPullRefsLocked(const Repo& r) const ABSL_SHARED_LOCKS_REQUIRED(mu) {
    std::map<int64_t, std::string> heads;
    if (r.git_dir.empty()) return heads;
    for (const Issue& i : r.issues) {
      if (!i.pull_request || i.head_branch.empty()) continue;
      std::string out;
      rt::Command c({"git", "--git-dir", r.git_dir, "rev-parse", "--verify", "--quiet", "refs/heads/" + i.head_branch});
      if (!c.CombinedOutput(&out).ok()) continue;
      std::string sha(absl::StripAsciiWhitespace(out));
      rt::Command u({"git", "--git-dir", r.git_dir, "update-ref", absl::StrCat("refs/pull/", i.number, "/head"), sha});
      std::string uout;
      if (absl::Status st = u.CombinedOutput(&uout); !st.ok()) {
        rt::log::Printf("github stand-in: update-ref of pull %d: %s %s", i.number, st.message(), uout);
      }
      heads[i.number] = sha;
    }
    return heads;
  }

  Value PullJSON(const Repo& r, const Issue& i, const std::string& head_sha) const ABSL_SHARED_LOCKS_REQUIRED(mu) {
    Value v = Value::object();
    v["url"] = absl::StrCat(url, "/repos/", r.owner, "/", r.name, "/pulls/", i.number);
    v["id"] = i.id;
    v["number"] = i.number;
    v["title"] = i.title;
    v["body"] = i.body.empty() ? Value() : Value(i.body);
    v["state"] = i.closed ? "closed" : "open";
    v["html_url"] = absl::StrCat(url, "/", r.owner, "/", r.name, "/pull/", i.number);
    v["user"] = UserJSON(user_ids, i.user);
    v["created_at"] = TimeJSON(i.created);
    v["updated_at"] = TimeJSON(i.updated);
    Value repo = Value::object();
    repo["name"] = r.name;
    repo["full_name"] = absl::StrCat(r.owner, "/", r.name);
    Value owner = Value::object();
    owner["login"] = r.owner;
    repo["owner"] = owner;
    repo["git_url"] = absl::StrCat(url, "/", r.owner, "/", r.name, ".git");
    Value head = Value::object();
    head["ref"] = i.head_branch;
    head["sha"] = head_sha;
    head["repo"] = repo;
    Value base = Value::object();
    base["ref"] = i.base_branch;
    base["repo"] = repo;
    v["head"] = head;
    v["base"] = base;
    return v;
  }

  void Serve(rt::http::ResponseWriter& w, rt::http::Request& r) {
    std::string webhook, hook_event;
    {
      std::string root, dir;
      {
        absl::MutexLock l(&mu);
        if (const Repo* gr = GitRepoLocked(r.url.path, &root); gr != nullptr) {
          SyncPullRefsLocked(*gr);
          dir = gr->git_dir;
        }
      }
      if (!dir.empty()) {
        rt::http::CGIHandler git{.path = "git",
                                 .args = {"http-backend"},
                                 .dir = dir,
                                 .env = {"GIT_PROJECT_ROOT=" + dir, "GIT_HTTP_EXPORT_ALL=1", "GIT_CONFIG_COUNT=1",
                                         "GIT_CONFIG_KEY_0=http.receivepack", "GIT_CONFIG_VALUE_0=true"},
                                 .root = root};
        git.ServeHTTP(w, r);
        return;
      }
    }
    bool changed;
    {
      absl::MutexLock l(&mu);
      const size_t before = writes.size();
      ServeLocked(w, r, &webhook, &hook_event);
      changed = writes.size() != before;
    }
    if (changed && on_change) on_change();
    if (!webhook.empty()) Deliver(hook_event, webhook);
  }

  void ServeLocked(rt::http::ResponseWriter& w, rt::http::Request& r, std::string* webhook, std::string* hook_event)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    requests++;
    if (r.method == "GET") requests_to[r.url.path.substr(r.url.path.rfind('/') + 1)]++;
    absl::Time now = clock->Now();
    w.header().Set("Date", rt::http::FormatHTTPDate(now, date_form));
    auto fail = [&](int status, const std::string& msg) {
      Value v = Value::object();
      v["message"] = msg;
      v["documentation_url"] = status == 403 && abuse ? "https://docs.github.example/rest/overview/resources-in-the-rest-api/v3/#abuse-rate-limits"
                                                   : "https://docs.github.example/rest";
      w.header().Set("Content-Type", "application/json; charset=utf-8");
      w.WriteHeader(status);
      (void)w.Write(rt::json::Marshal(v));
    };
    // The caller.
    std::string token;
    std::string auth = r.header.Get("Authorization");
    for (const char* scheme : {"token ", "Bearer ", "bearer "}) {
      if (absl::StartsWith(auth, scheme)) token = auth.substr(strlen(scheme));
    }
    if (!auth.empty() && (token.empty() || !fx.tokens.count(token))) return fail(401, "Bad credentials");
    if (abuse) {
      if (retry_after > absl::ZeroDuration()) {
        w.header().Set("Retry-After", std::to_string(absl::ToInt64Seconds(retry_after)));
      }
      return fail(403, "You have exceeded a secondary rate limit and have been temporarily blocked from content "
                       "creation. Please retry your request again later.");
    }
    Limit& lim = LimitLocked(token);
    auto rateHeaders = [&] {
      w.header().Set("X-RateLimit-Limit", std::to_string(lim.limit));
      w.header().Set("X-RateLimit-Remaining", std::to_string(lim.remaining));
      w.header().Set("X-RateLimit-Reset", std::to_string(absl::ToUnixSeconds(lim.reset)));
      w.header().Set("X-RateLimit-Used", std::to_string(lim.limit - lim.remaining));
    };
    std::string reqBody;
    if (r.body != nullptr) reqBody = rt::ReadAllAtMost(*r.body, 1 << 20).value_or("");

    std::string path = r.url.path;
    rt::http::Values q = r.url.Query();
    if (path == "/rate_limit") {
      Value core = Value::object();
      core["limit"] = lim.limit;
      core["remaining"] = lim.remaining;
      core["reset"] = absl::ToUnixSeconds(lim.reset);
      core["used"] = lim.limit - lim.remaining;
      Value res = Value::object();
      res["core"] = core;
      Value v = Value::object();
      v["resources"] = res;
      v["rate"] = core;
      rateHeaders();
      w.header().Set("Content-Type", "application/json; charset=utf-8");
      (void)w.Write(rt::json::Marshal(v));
      return;
    }
    if (lim.remaining <= 0) {
      rateHeaders();
      std::string who = token.empty() ? r.remote_addr.substr(0, r.remote_addr.rfind(':')) : fx.tokens.at(token).login;
      return fail(403, absl::StrCat("API rate limit exceeded for ", who, "."));
    }

    std::vector<std::string> seg = absl::StrSplit(path, '/');  // "", "repos", O, R[, kind[, N]]
    Value body;
    bool list = true, paged = false;
    int64_t total = 0;
    absl::Time modified;
    if (r.method == "GET" && seg.size() == 3 && (seg[1] == "user" || seg[1] == "users")) {
      const User* u = nullptr;
      for (const User& x : fx.users) {
        if (seg[1] == "users" ? x.Login == seg[2] : std::to_string(x.ID) == seg[2]) u = &x;
      }
      if (u == nullptr) return (lim.remaining--, rateHeaders(), fail(404, "Not Found"));
      return Answer(w, r, q, path, lim, rateHeaders, FullUserJSON(*u), false, false, 0, modified);
    }
    if (r.method == "GET" && seg.size() == 4 && seg[1] == "teams" && seg[3] == "members") {
      const Team* t = nullptr;
      for (const Team& x : fx.teams) {
        if (std::to_string(x.id) == seg[2]) t = &x;
      }
      if (t == nullptr) return (lim.remaining--, rateHeaders(), fail(404, "Not Found"));
      body = Value::array();
      for (const std::string& m : t->members) body.push_back(UserJSON(user_ids, m));
      return Answer(w, r, q, path, lim, rateHeaders, body, true, false, 0, modified);
    }
    if (seg.size() < 4 || seg[1] != "repos") return fail(404, "Not Found");
    const Repo* repo = RepoLocked(seg[2], seg[3]);
    if (repo == nullptr) return fail(404, "Not Found");
    if (r.method == "GET" && seg.size() >= 5 && (seg[4] == "commits" || seg[4] == "teams")) {
      if (seg[4] == "teams" && seg.size() == 5) {
        body = Value::array();
        for (int64_t id : repo->teams) {
          for (const Team& t : fx.teams) {
            if (t.id == id) body.push_back(TeamJSON(t));
          }
        }
      } else if (seg[4] == "commits" && seg.size() == 5) {
        body = Value::array();
        for (const Commit& c : repo->commits) body.push_back(CommitJSON(*repo, c));
      } else if (seg[4] == "commits" && seg.size() == 6) {
        const Commit* found = nullptr;
        int matches = 0;
        for (const Commit& c : repo->commits) {
          if (seg[5].size() >= 4 && absl::StartsWith(c.sha, seg[5])) {
            found = &c;
            matches++;
          }
        }
        if (matches != 1) {
          lim.remaining--;
          rateHeaders();
          return fail(matches > 1 ? 422 : 404, "No commit found for SHA: " + seg[5]);
        }
        body = CommitJSON(*repo, *found);
        list = false;
      } else {
        return fail(404, "Not Found");
      }
      return Answer(w, r, q, path, lim, rateHeaders, body, list, false, 0, modified);
    }
    if (seg.size() == 4) {
      Value v = Value::object();
      v["id"] = int64_t{1};
      v["name"] = repo->name;
      v["full_name"] = absl::StrCat(repo->owner, "/", repo->name);
      Value owner = Value::object();
      owner["login"] = repo->owner;
      v["owner"] = owner;
      v["url"] = absl::StrCat(url, "/repos/", repo->owner, "/", repo->name);
      lim.remaining--;
      rateHeaders();
      w.header().Set("Content-Type", "application/json; charset=utf-8");
      (void)w.Write(rt::json::Marshal(v));
      return;
    }

    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->method == r.method && absl::StartsWith(path, it->prefix)) {
        int status = it->status;
        if (--it->n <= 0) failures.erase(it);
        lim.remaining--;
        rateHeaders();
        return fail(status, status == 422 ? "Validation Failed" : status == 404 ? "Not Found" : "Server Error");
      }
    }
    if (r.method != "GET") {
      if (token.empty()) return fail(401, "Requires authentication");
      int64_t n = 0;
      Repo* mr = MutableRepoLocked(seg[2], seg[3]);
      auto answer = [&](const WriteResult& res) {
        w.header().Set("Content-Type", "application/json; charset=utf-8");
        w.WriteHeader(res.status);
        if (!res.body.empty()) (void)w.Write(res.body);
        *webhook = res.webhook;
        *hook_event = res.hook_event;
        if (res.changed) writes.push_back(absl::StrCat(r.method, " ", path, " ", reqBody));
      };
      if (seg.size() == 5 && seg[4] == "pulls" && r.method == "POST") {
        lim.remaining--;
        rateHeaders();
        return answer(CreatePullLocked(*mr, fx.tokens.at(token).login, reqBody));
      }
      if (seg.size() == 5 && seg[4] == "issues" && r.method == "POST") {
        lim.remaining--;
        rateHeaders();
        return answer(CreateIssueLocked(*mr, fx.tokens.at(token).login, reqBody));
      }
      if (seg.size() == 7 && seg[4] == "issues" && seg[5] == "comments" && r.method == "PATCH") {
        lim.remaining--;
        rateHeaders();
        return answer(CommentEditLocked(*mr, fx.tokens.at(token).login, seg[6], reqBody));
      }
      if (seg.size() == 7 && seg[4] == "pulls" && (seg[6] == "reviews" || seg[6] == "requested_reviewers") &&
          r.method == "POST") {
        Issue* pr = nullptr;
        for (Issue& i : mr->issues) {
          if (absl::SimpleAtoi(seg[5], &n) && i.number == n && !i.deleted && i.pull_request) pr = &i;
        }
        lim.remaining--;
        rateHeaders();
        if (pr == nullptr) return fail(404, "Not Found");
        return answer(PullWriteLocked(*mr, *pr, fx.tokens.at(token).login, seg[6], reqBody));
      }
      if (seg.size() >= 5 && seg[4] == "milestones") {
        lim.remaining--;
        rateHeaders();
        return answer(MilestoneWriteLocked(*mr, fx.tokens.at(token).login, r.method, seg, reqBody));
      }
      Issue* mi = nullptr;
      if (seg.size() >= 6 && seg[4] == "issues" && absl::SimpleAtoi(seg[5], &n)) {
        for (Issue& i : mr->issues) {
          if (i.number == n && !i.deleted) mi = &i;
        }
      }
      lim.remaining--;
      rateHeaders();
      if (mi == nullptr) return fail(404, "Not Found");
      return answer(WriteLocked(*mr, *mi, fx.tokens.at(token).login, r.method, seg, reqBody));
    }

    if (seg[4] == "issues" && seg.size() == 7 && seg[6] == "comments") {
      int64_t n = 0;
      if (!absl::SimpleAtoi(seg[5], &n)) return fail(404, "Not Found");
      body = Value::array();
      const Issue* found = nullptr;
      for (const Issue& i : repo->issues) {
        if (i.number == n) found = &i;
      }
      if (found != nullptr && !CommentsJSON(*repo, *found, q, &body)) {
        return (lim.remaining--, rateHeaders(), fail(422, "Validation Failed"));
      }
    } else if (seg[4] == "issues" && seg.size() == 7 && seg[6] == "labels") {
      int64_t n = 0;
      const Issue* found = nullptr;
      if (absl::SimpleAtoi(seg[5], &n)) {
        for (const Issue& i : repo->issues) {
          if (i.number == n && !i.deleted) found = &i;
        }
      }
      if (found == nullptr) return (lim.remaining--, rateHeaders(), fail(404, "Not Found"));
      body = IssueLabelsJSON(*repo, *found);
    } else if (seg[4] == "pulls" && seg.size() == 6) {
      list = false;
      int64_t n = 0;
      const Issue* found = nullptr;
      for (const Issue& i : repo->issues) {
        if (absl::SimpleAtoi(seg[5], &n) && i.number == n && i.pull_request && !i.deleted) found = &i;
      }
      if (found == nullptr) return (lim.remaining--, rateHeaders(), fail(404, "Not Found"));
      std::map<int64_t, std::string> heads = SyncPullRefsLocked(*repo);
      body = PullJSON(*repo, *found, heads[found->number]);
      modified = found->updated;
    } else if (seg[4] == "pulls" && seg.size() == 7 && seg[6] == "reviews") {
      int64_t n = 0;
      const Issue* found = nullptr;
      for (const Issue& i : repo->issues) {
        if (absl::SimpleAtoi(seg[5], &n) && i.number == n && i.pull_request) found = &i;
      }
      if (found == nullptr) return (lim.remaining--, rateHeaders(), fail(404, "Not Found"));
      body = ReviewsJSON(*repo, n);
    } else if (seg[4] == "issues" && seg.size() == 7 && seg[6] == "events") {
      int64_t n = 0;
      if (!absl::SimpleAtoi(seg[5], &n)) return fail(404, "Not Found");
      body = EventsJSON(seg[2] + "/" + seg[3], n);
    } else if (seg[4] == "issues" && seg.size() == 6) {
      list = false;
      int64_t n = 0;
      const Issue* found = nullptr;
      if (absl::SimpleAtoi(seg[5], &n)) {
        for (const Issue& i : repo->issues) {
          if (i.number == n) found = &i;
        }
      }
      if (found == nullptr) return (lim.remaining--, rateHeaders(), fail(404, "Not Found"));
      if (found->deleted) return (lim.remaining--, rateHeaders(), fail(410, "This issue was deleted"));
      body = IssueJSON(*repo, *found, true);
      modified = found->updated;
    } else if (seg[4] == "issues" && seg.size() == 5) {
      std::string state = q.Get("state").empty() ? "open" : q.Get("state");
      absl::Time since = absl::InfinitePast();
      if (std::string sq = q.Get("since"); !sq.empty()) {
        absl::StatusOr<absl::Time> t = rt::json::ParseTime(sq);
        if (!t.ok()) return (lim.remaining--, rateHeaders(), fail(422, "Validation Failed"));
        since = *t;
      }
      std::vector<const Issue*> v;
      for (const Issue& i : repo->issues) {
        if (i.deleted || i.updated < since) continue;
        if (state != "all" && (state == "closed") != i.closed) continue;
        v.push_back(&i);
      }
      bool byCreated = q.Get("sort") == "created";
      bool asc = q.Get("direction") == "asc";
      std::stable_sort(v.begin(), v.end(), [&](const Issue* a, const Issue* b) {
        absl::Time ta = byCreated ? a->created : a->updated, tb = byCreated ? b->created : b->updated;
        if (ta != tb) return asc ? ta < tb : ta > tb;
        return asc ? a->number < b->number : a->number > b->number;
      });
      // Only the asked-for page is rendered.
      int64_t page = 1, per = 30;
      PageOf(q, &page, &per);
      total = static_cast<int64_t>(v.size());
      body = Value::array();
      for (int64_t k = (page - 1) * per; k < std::min(total, page * per); k++) {
        body.push_back(IssueJSON(*repo, *v[k], false));
      }
      for (const Issue* i : v) modified = std::max(modified, i->updated);
      paged = true;
    } else if (seg[4] == "labels" && seg.size() == 5) {
      body = Value::array();
      for (const Label& l : repo->labels) body.push_back(LabelJSON(l));
    } else if (seg[4] == "milestones" && seg.size() == 5) {
      std::string state = q.Get("state").empty() ? "open" : q.Get("state");
      body = Value::array();
      for (const Milestone& m : repo->milestones) {
        if (state != "all" && (state == "closed") != m.closed) continue;
        body.push_back(MilestoneJSON(*repo, m));
        modified = std::max(modified, m.updated);
      }
    } else {
      return fail(404, "Not Found");
    }
    Answer(w, r, q, path, lim, rateHeaders, body, list, paged, total, modified);
  }

  // Writes a read's answer: a list cut to its page (unless paged already)
  // with "Link", the ETag (304 and no charge when it matches) and the rate.
  template <typename RateHeaders>
  void Answer(rt::http::ResponseWriter& w, rt::http::Request& r, const rt::http::Values& q, const std::string& path,
              Limit& lim, const RateHeaders& rateHeaders, Value body, bool list, bool paged, int64_t total,
              absl::Time modified) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (list) {
      int64_t page = 1, per = 30;
      PageOf(q, &page, &per);
      if (!paged) {
        total = static_cast<int64_t>(body.size());
        Value pageBody = Value::array();
        for (int64_t k = (page - 1) * per; k < std::min(total, page * per); k++) pageBody.push_back(body[k]);
        body = pageBody;
      }
      int64_t last = std::max<int64_t>(1, (total + per - 1) / per);
      auto link = [&](int64_t p, const char* rel) {
        rt::http::Values lq = q;
        lq.Set("page", std::to_string(p));
        lq.Set("per_page", std::to_string(per));
        return absl::StrCat("<", url, path, "?", lq.Encode(), ">; rel=\"", rel, "\"");
      };
      std::vector<std::string> links;
      if (page < last) {
        links.push_back(link(page + 1, "next"));
        links.push_back(link(last, "last"));
      }
      if (page > 1) {
        links.push_back(link(1, "first"));
        links.push_back(link(page - 1, "prev"));
      }
      if (!links.empty()) w.header().Set("Link", absl::StrJoin(links, ", "));
    }
    std::string text = rt::json::Marshal(body);
    std::string etag = absl::StrCat("\"", rt::DigestHex(rt::DigestKind::kSHA256, text), "\"");
    w.header().Set("ETag", etag);
    w.header().Set("Cache-Control", "private, max-age=60, s-maxage=60");
    if (modified != absl::Time()) w.header().Set("Last-Modified", rt::http::FormatHTTPDate(modified));
    if (r.header.Get("If-None-Match") == etag) {
      rateHeaders();  // not charged
      w.WriteHeader(304);
      return;
    }
    lim.remaining--;
    rateHeaders();
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    (void)w.Write(text);
  }
};

absl::StatusOr<std::unique_ptr<StandIn>> StandIn::Start(Options o) {
  std::unique_ptr<StandIn> s(new StandIn());
  auto impl = std::make_shared<Impl>();
  impl->clock = o.clock != nullptr ? o.clock : &rt::RealClock();
  impl->webhook_url = o.webhook_url;
  impl->webhook_secret = o.webhook_secret;
  impl->on_change = std::move(o.on_change);
  rt::http::ClientOptions co;
  co.tls.root_cas_pem = o.webhook_roots_pem;
  impl->webhook_client = std::make_unique<rt::http::Client>(co);
  {
    absl::MutexLock l(&impl->mu);
    impl->fx = std::move(o.fixture);
    impl->date_form = o.date_form;
    for (const User& u : impl->fx.users) impl->user_ids[u.Login] = u.ID;
    // The issues' timelines go where writes add to them.
    for (Repo& r : impl->fx.repos) {
      for (Issue& i : r.issues) {
        const std::pair<std::string, int64_t> key{r.owner + "/" + r.name, i.number};
        for (const Comment& c : i.comments) impl->next_comment = std::max(impl->next_comment, c.id + 1);
        for (const Event& e : i.events) impl->next_event = std::max(impl->next_event, e.id + 1);
        for (const Review& v : i.reviews) impl->next_review = std::max(impl->next_review, v.id + 1);
        if (!i.comments.empty()) impl->comments[key] = std::move(i.comments);
        if (!i.events.empty()) impl->events[key] = std::move(i.events);
        if (!i.reviews.empty()) impl->reviews[key] = std::move(i.reviews);
        i.comments.clear();
        i.events.clear();
        i.reviews.clear();
      }
    }
  }
  rt::http::ServerOptions so;
  if (o.tls) {
    auto cfg = std::make_shared<rt::tls::Config>();
    cfg->certificates.push_back(*o.tls);
    so.tls = cfg;
  }
  auto ln = rt::net::Listen("tcp", o.listen);
  if (!ln.ok()) return ln.status();
  impl->url = absl::StrCat(o.tls ? "https://" : "http://", (*ln)->Addr());
  Impl* p = impl.get();
  impl->srv = std::make_unique<rt::http::Server>([p](rt::http::ResponseWriter& w, rt::http::Request& r) { p->Serve(w, r); },
                                                 so);
  std::shared_ptr<rt::net::Listener> shared(std::move(*ln));
  if (absl::Status st = impl->serving.Spawn([p, shared] { p->srv->ServeShared(shared).IgnoreError(); }); !st.ok()) {
    return st;
  }
  s->impl_ = std::move(impl);
  return s;
}

StandIn::~StandIn() {
  if (impl_ == nullptr) return;
  impl_->srv->Close();
  impl_->serving.Wait();
}

std::string StandIn::URL() const { return impl_->url; }

void StandIn::SetRemaining(const std::string& token, int remaining, absl::Time reset) {
  absl::MutexLock l(&impl_->mu);
  Limit& lim = impl_->LimitLocked(token);
  lim.remaining = remaining;
  lim.reset = reset;
}

int StandIn::Remaining(const std::string& token) const {
  absl::MutexLock l(&impl_->mu);
  return impl_->LimitLocked(token).remaining;
}

bool StandIn::DeleteIssue(const std::string& owner, const std::string& repo, int64_t number) {
  absl::MutexLock l(&impl_->mu);
  Repo* r = impl_->MutableRepoLocked(owner, repo);
  if (r == nullptr) return false;
  for (Issue& i : r->issues) {
    if (i.number == number && !i.deleted) {
      i.deleted = true;
      return true;
    }
  }
  return false;
}

void StandIn::SetAbuse(bool on, absl::Duration retry_after) {
  absl::MutexLock l(&impl_->mu);
  impl_->abuse = on;
  impl_->retry_after = retry_after;
}

int StandIn::Requests() const {
  absl::MutexLock l(&impl_->mu);
  return impl_->requests;
}

void StandIn::FailNext(const std::string& method, const std::string& path_prefix, int status, int n) {
  absl::MutexLock l(&impl_->mu);
  impl_->failures.push_back({method, path_prefix, status, n});
}

std::vector<std::string> StandIn::Writes() const {
  absl::MutexLock l(&impl_->mu);
  return impl_->writes;
}

int StandIn::RequestsTo(const std::string& suffix) const {
  absl::MutexLock l(&impl_->mu);
  std::string last = suffix.substr(suffix.rfind('/') + 1);
  auto it = impl_->requests_to.find(last);
  return it == impl_->requests_to.end() ? 0 : it->second;
}

Fixture StandIn::Snapshot() const {
  absl::MutexLock l(&impl_->mu);
  Fixture fx = impl_->fx;
  for (Repo& r : fx.repos) {
    for (Issue& i : r.issues) {
      const std::pair<std::string, int64_t> key{r.owner + "/" + r.name, i.number};
      if (auto it = impl_->comments.find(key); it != impl_->comments.end()) i.comments = it->second;
      if (auto it = impl_->events.find(key); it != impl_->events.end()) i.events = it->second;
      if (auto it = impl_->reviews.find(key); it != impl_->reviews.end()) i.reviews = it->second;
    }
  }
  return fx;
}

void StandIn::SetDateForm(rt::http::HTTPDateForm form) {
  absl::MutexLock l(&impl_->mu);
  impl_->date_form = form;
}

}  // namespace platform::github
