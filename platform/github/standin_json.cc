// The GitHub stand-in's records as GitHub writes them in JSON.
#include "platform/github/standin_impl.h"

namespace platform::github {

using standin_internal::AddExtra;
using standin_internal::IssueLabelsJSON;
using standin_internal::TimeJSON;
using standin_internal::UserJSON;
using standin_internal::Value;

// A webhook body's common part: the action, the repository, the sender.
Value StandIn::Impl::HookJSON(const Repo& r, const std::string& action, const std::string& login) const {
  // The caller must hold mu at least shared, since the sender's id is read from user_ids. An empty
  // login makes the sender null, and a login without an id gets id 0.
  Value hook = Value::object();
  hook["action"] = action;
  Value repo = Value::object();
  repo["full_name"] = r.owner + "/" + r.name;
  repo["name"] = r.name;
  hook["repository"] = repo;
  hook["sender"] = UserJSON(user_ids, login);
  return hook;
}

// The comment's own address uses its id alone, without the issue number, while issue_url uses the
// issue's number rather than its id.
Value StandIn::Impl::CommentJSON(const Repo& r, const Issue& i, const Comment& cm) const {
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

// The repo argument is the "owner/name" key of the events map and also goes straight into the
// addresses below. An issue with no entry gives an empty array, not null. Events come out in their
// stored order.
Value StandIn::Impl::EventsJSON(const std::string& repo, int64_t number) const {
  Value list = Value::array();
  auto it = events.find({repo, number});
  if (it == events.end()) return list;
  for (const Event& e : it->second) {
    Value v = Value::object();
    v["id"] = e.id;
    v["event"] = e.event;
    v["actor"] = UserJSON(user_ids, e.actor);
    v["created_at"] = TimeJSON(e.created);
    // Details that do not apply to an event are left out altogether, unlike commit_id below, which
    // is present as null.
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
    // Chosen by the kind of event rather than by non-empty fields, so a "renamed" event has its
    // rename member even if one of the titles is empty.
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
    // Zero means no team. The event stores just the id, so the slug comes from the fixture's
    // present teams; an id that matches none of them yields an object without a slug.
    if (e.requested_team != 0) {
      Value t = Value::object();
      t["id"] = e.requested_team;
      for (const Team& x : fx.teams) {
        if (x.id == e.requested_team) t["slug"] = x.slug;
      }
      v["requested_team"] = t;
    }
    v["commit_id"] = e.commit_id.empty() ? Value() : Value(e.commit_id);
    v["commit_url"] =
        e.commit_id.empty() ? Value() : Value(absl::StrCat(url, "/repos/", repo, "/commits/", e.commit_id));
    if (e.dismissed_review != 0) {
      Value d = Value::object();
      d["state"] = e.dismissed_state;
      d["review_id"] = e.dismissed_review;
      d["dismissal_message"] = e.dismissal_message.empty() ? Value() : Value(e.dismissal_message);
      v["dismissed_review"] = d;
    }
    v["url"] = absl::StrCat(url, "/repos/", repo, "/issues/events/", e.id);
    v["node_id"] = absl::StrCat("IE_", e.id);
    // This has to come last: extra members overwrite those of the same name set above. With
    // {"commit_id":"abc"} the null commit_id becomes "abc". Text that is not a JSON object is
    // logged and the event stays as built.
    AddExtra(v, e.extra_json);
    list.push_back(v);
  }
  return list;
}

// Like EventsJSON, this gives an empty array when the map has no entry for the number. The reviews
// come from the reviews map, not from the Issue record.
Value StandIn::Impl::ReviewsJSON(const Repo& r, int64_t number) const {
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
    // Merged after the other members so that the fixture can replace any of them.
    AddExtra(v, rv.extra_json);
    list.push_back(v);
  }
  return list;
}

// The comments of an issue as a listing asks for them: since (updated at
// or after), sort and direction. False for a bad since.
bool StandIn::Impl::CommentsJSON(const Repo& r, const Issue& i, const rt::http::Values& q, Value* out) const {
  *out = Value::array();
  // Without a since parameter the bound lies before every time, so the filter below keeps all
  // comments.
  absl::Time since = absl::InfinitePast();
  if (std::string s = q.Get("since"); !s.empty()) {
    absl::StatusOr<absl::Time> t = rt::json::ParseTime(s);
    // The output is already an empty array here, so the caller has to look at the result to tell a
    // bad since from an issue without comments.
    if (!t.ok()) return false;
    since = *t;
  }
  auto it = comments.find({r.owner + "/" + r.name, i.number});
  if (it == comments.end()) return true;
  // Pointers avoid copying the comments for the sort. They point into the guarded map, so they
  // hold only while the caller keeps mu.
  std::vector<const Comment*> v;
  for (const Comment& cm : it->second) {
    // The filter goes by the update time whichever sort is asked for, and a comment updated
    // exactly at since is kept.
    if (cm.updated >= since) v.push_back(&cm);
  }
  const bool byUpdated = q.Get("sort") == "updated";
  const bool desc = q.Get("direction") == "desc";
  // Equal times fall back to the id, in the same direction, so that pages cut from this list are
  // steady. Comments 7 and 9 created at the same moment come as 7, 9 when ascending and as 9, 7
  // when descending. A sort other than "updated" means by creation, and a direction other than
  // "desc" means ascending.
  std::stable_sort(v.begin(), v.end(), [&](const Comment* a, const Comment* b) {
    absl::Time ta = byUpdated ? a->updated : a->created, tb = byUpdated ? b->updated : b->created;
    if (ta != tb) return desc ? ta > tb : ta < tb;
    return desc ? a->id > b->id : a->id < b->id;
  });
  for (const Comment* cm : v) out->push_back(CommentJSON(r, i, *cm));
  return true;
}

// With full set, the issue also says who closed it; the rest is the same in both forms.
Value StandIn::Impl::IssueJSON(const Repo& r, const Issue& i, bool full) const {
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
  // Stays null unless a milestone of the repository has the issue's number. The explicit test for
  // 0 keeps an issue without a milestone from matching a record whose number was left at 0.
  Value ms;
  for (const Milestone& m : r.milestones) {
    if (i.milestone != 0 && m.number == i.milestone) ms = MilestoneJSON(r, m);
  }
  v["milestone"] = ms;
  v["created_at"] = TimeJSON(i.created);
  v["updated_at"] = TimeJSON(i.updated);
  v["closed_at"] = TimeJSON(i.closed_at);
  // The member is present only on pull requests, which share the issue record and its numbering,
  // so its presence tells the two apart.
  if (i.pull_request) {
    Value pr = Value::object();
    pr["url"] = absl::StrCat(url, "/repos/", r.owner, "/", r.name, "/pulls/", i.number);
    v["pull_request"] = pr;
  }
  v["body"] = i.body;
  if (full) v["closed_by"] = UserJSON(user_ids, i.closed_by);
  return v;
}

// The id comes from the record itself, not from user_ids as in UserJSON, so this reads no state
// guarded by mu.
Value StandIn::Impl::FullUserJSON(const User& u) const {
  Value v = Value::object();
  v["login"] = u.Login;
  v["id"] = u.ID;
  v["type"] = "User";
  v["name"] = u.Name.empty() ? Value() : Value(u.Name);
  return v;
}

Value StandIn::Impl::TeamJSON(const Team& t) const {
  Value v = Value::object();
  v["id"] = t.id;
  // A team without a name is shown under its slug, so the name is empty only when both are.
  v["name"] = t.name.empty() ? t.slug : t.name;
  v["slug"] = t.slug;
  v["url"] = absl::StrCat(url, "/teams/", t.id);
  // The braces are a URI template sent literally, for the client to expand.
  v["members_url"] = absl::StrCat(url, "/teams/", t.id, "/members{/member}");
  return v;
}

Value StandIn::Impl::CommitJSON(const Repo& r, const Commit& c) const {
  // One person object serves as both author and committer, as the record keeps a single name,
  // email and date. This is the identity written in the commit; the outer author and committer are
  // the account, null when the commit has no login.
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

Value StandIn::Impl::MilestoneJSON(const Repo& r, const Milestone& m) const {
  Value v = Value::object();
  // The address is built from the number, which is also what an issue's milestone field refers to,
  // not from the id.
  v["url"] = absl::StrCat(url, "/repos/", r.owner, "/", r.name, "/milestones/", m.number);
  v["id"] = m.id;
  v["number"] = m.number;
  v["title"] = m.title;
  v["state"] = m.closed ? "closed" : "open";
  return v;
}

// The record holds only the head branch's name, so the caller passes in the commit it points at;
// SyncPullRefsLocked returns such tips by pull request number.
Value StandIn::Impl::PullJSON(const Repo& r, const Issue& i, const std::string& head_sha) const {
  Value v = Value::object();
  v["url"] = absl::StrCat(url, "/repos/", r.owner, "/", r.name, "/pulls/", i.number);
  v["id"] = i.id;
  v["number"] = i.number;
  v["title"] = i.title;
  // An empty body is null here, whereas IssueJSON writes the same record's body as an empty
  // string.
  v["body"] = i.body.empty() ? Value() : Value(i.body);
  v["state"] = i.closed ? "closed" : "open";
  v["html_url"] = absl::StrCat(url, "/", r.owner, "/", r.name, "/pull/", i.number);
  v["user"] = UserJSON(user_ids, i.user);
  v["created_at"] = TimeJSON(i.created);
  v["updated_at"] = TimeJSON(i.updated);
  // Head and base both get this one object, so a pull request is always between two branches of
  // the same repository.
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

}  // namespace platform::github
