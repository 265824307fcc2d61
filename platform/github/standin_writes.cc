// The GitHub stand-in's writes: issues, comments, milestones, pull requests
// and their reviews, each with its events and webhook.
#include "platform/github/standin_impl.h"

namespace platform::github {

using standin_internal::IssueLabelsJSON;
using standin_internal::LabelJSON;
using standin_internal::Value;

// Applies one write to issue i. The path decides the branch: .../issues/2 has six elements in seg,
// .../issues/2/labels seven, with the sub-resource in seg[6] and a label name in seg[7]. A branch
// changes the issue and collects its events in made; the common tail then stamps the issue, stores
// the events and builds the reply and the webhook text. Nothing is sent from here.
StandIn::Impl::WriteResult StandIn::Impl::WriteLocked(Repo& r, Issue& i, const std::string& login,
                                                      const std::string& method, const std::vector<std::string>& seg,
                                                      const std::string& body) {
  absl::Time now = clock->Now();
  std::vector<Event> made;
  // The returned reference points into made and is good only until the next call, which may move
  // the vector's elements. Callers fill in the extra field at once.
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
  // An empty body counts as a null value instead of a parse error, since lock and label removal
  // come without one.
  absl::StatusOr<Value> in = body.empty() ? absl::StatusOr<Value>(Value()) : rt::json::Parse(body);
  if (!in.ok()) return {400, R"({"message":"Problems parsing JSON"})", "", ""};
  if (seg.size() == 6 && method == "PATCH") {
    action = "edited";
    // Setting the title it already has makes no event, and so no later updated time and no
    // webhook.
    if (const Value* t = in->find("title"); t && t->is_string() && t->str() != i.title) {
      Event& e = event("renamed");
      e.rename_from = i.title;
      e.rename_to = t->str();
      i.title = t->str();
    }
    if (const Value* b = in->find("body"); b && b->is_string() && b->str() != i.body) {
      i.body = b->str();
      // A new body has no timeline event, so this flag is what marks the write as a change.
      body_changed = true;
    }
    if (const Value* ms = in->find("milestone")) {
      // Null or a non-number gives 0, which stands for no milestone and so clears the present one.
      int64_t num = ms->is_number() ? ms->get<int64_t>() : 0;
      const Milestone* to = nullptr;
      for (const Milestone& m : r.milestones) {
        if (num != 0 && m.number == num) to = &m;
      }
      if (num != 0 && to == nullptr) return {422, R"({"message":"Validation Failed"})", "", ""};
      // Going from one milestone to another makes two events, demilestoned with the old title and
      // then milestoned with the new.
      if (num != i.milestone) {
        for (const Milestone& m : r.milestones) {
          if (i.milestone != 0 && m.number == i.milestone) event("demilestoned").milestone = m.title;
        }
        if (to != nullptr) event("milestoned").milestone = to->title;
        i.milestone = num;
      }
    }
    if (const Value* st = in->find("state"); st && st->is_string()) {
      // A string other than closed counts as open.
      bool closed = st->str() == "closed";
      if (closed != i.closed) {
        i.closed = closed;
        // Replaces edited, so a request that changes both title and state is announced by its
        // state change.
        action = closed ? "closed" : "reopened";
        event(action);
        i.closed_at = closed ? now : absl::Time();
        i.closed_by = closed ? login : "";
      }
    }
  } else if (seg.size() >= 7 && seg[6] == "labels" && (method == "POST" || method == "DELETE")) {
    std::vector<std::string> names;
    // A DELETE can name one label in the path; otherwise the names come from the body, either a
    // bare array or an object with a labels member.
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
        // A label the repository lacks is made on the spot. Its id is 100000 plus the count before
        // it is added: with two labels present it gets 100002. The pointer is taken again
        // afterwards because the vector may have moved.
        r.labels.push_back({static_cast<int64_t>(100000 + r.labels.size()), name});
        l = &r.labels.back();
      }
      bool has = std::find(i.labels.begin(), i.labels.end(), l->id) != i.labels.end();
      // Adding a label that is already there does nothing. Several new labels give one event each
      // but share one webhook, which shows the last of them.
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
    // Comments are kept apart from the issue, under the repository's full name and the issue
    // number. CommentEditLocked finds them again by that key.
    comments[{r.owner + "/" + r.name, i.number}].push_back(cm);
    // Without this event the tail would leave updated alone and build no webhook.
    event("commented");
    action = "created";
    hook_event = "issue_comment";
    comment = CommentJSON(r, i, cm);
  } else if (seg.size() == 7 && seg[6] == "lock" && (method == "PUT" || method == "DELETE")) {
    bool lock = method == "PUT";
    // Locking a locked issue records nothing but still answers 204.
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
    // Must come before the issue is turned into JSON below, or the reply and the webhook would
    // show the old time.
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
  // A write that made no event is not announced, nor is there a webhook text when no URL is set.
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

// POST .../issues by login: a new open issue numbered after every issue
// and pull request of r, with its labels (made when r lacks them).
// A new pull request from a branch of the git side: an issue (as
// CreateIssueLocked makes one) marked as a pull request.
StandIn::Impl::WriteResult StandIn::Impl::CreatePullLocked(Repo& r, const std::string& login, const std::string& body) {
  // An empty body is read as {}, so it fails below for want of a head with 422 and not as bad JSON
  // with 400.
  absl::StatusOr<Value> in = rt::json::Parse(body.empty() ? "{}" : body);
  if (!in.ok() || !in->is_object()) return {400, R"({"message":"Problems parsing JSON"})", "", ""};
  const Value* head = in->find("head");
  const Value* base = in->find("base");
  if (head == nullptr || !head->is_string() || head->str().empty() || r.git_dir.empty()) {
    return {422, R"({"message":"Validation Failed"})", "", ""};
  }
  // Asks git whether the branch exists before anything is created. The refs/heads/ prefix keeps a
  // tag or a bare hash from passing as a branch.
  rt::Command c({"git", "--git-dir", r.git_dir, "rev-parse", "--verify", "--quiet", "refs/heads/" + head->str()});
  std::string out;
  if (!c.CombinedOutput(&out).ok()) return {422, R"({"message":"Validation Failed"})", "", ""};
  // Hands on just the title and the body; their checks are left to CreateIssueLocked, whose
  // refusal is returned as it stands.
  Value issue = Value::object();
  if (const Value* t = in->find("title")) issue["title"] = *t;
  if (const Value* b = in->find("body")) issue["body"] = *b;
  WriteResult res = CreateIssueLocked(r, login, rt::json::Marshal(issue));
  if (res.status != 201) return res;
  // Relies on CreateIssueLocked appending the new issue at the end.
  Issue& i = r.issues.back();
  i.pull_request = true;
  i.head_branch = head->str();
  if (base != nullptr && base->is_string() && !base->str().empty()) i.base_branch = base->str();
  // Runs after head_branch is set, since the new pull request's ref depends on it. The reply made
  // for a plain issue is then replaced by one with the head's hash, which is empty if the map has
  // no entry for this number.
  std::map<int64_t, std::string> heads = SyncPullRefsLocked(r);
  res.body = rt::json::Marshal(PullJSON(r, i, heads[i.number]));
  return res;
}

// Builds the issue in a local value and appends it at the end, after the checks that can refuse
// it, so a 4xx reply leaves the repository as it was.
StandIn::Impl::WriteResult StandIn::Impl::CreateIssueLocked(Repo& r, const std::string& login,
                                                            const std::string& body) {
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
    // Takes the highest number, not the count, so gaps don't lead to reuse: 1, 2 and 5 are
    // followed by 6. In an empty repository the first issue gets number 1 and id 2.
    i.number = std::max(i.number, x.number);
    id = std::max(id, x.id);
  }
  i.number++;
  i.id = id + 1;
  i.title = title->str();
  if (const Value* b = in->find("body"); b != nullptr && b->is_string()) i.body = b->str();
  // Null means no milestone, but a value that is not a number, or an unknown number, is refused.
  if (const Value* ms = in->find("milestone"); ms != nullptr && !ms->is_null()) {
    const int64_t num = ms->is_number() ? ms->get<int64_t>() : 0;
    bool known = false;
    for (const Milestone& m : r.milestones) known = known || (num != 0 && m.number == num);
    if (!known) return {422, R"({"message":"Validation Failed"})", "", ""};
    i.milestone = num;
  }
  i.user = login;
  i.created = i.updated = now;
  // Looked up after the last check, so a refused request leaves no empty entry behind.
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
      // A name given twice is attached once and makes one event.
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
StandIn::Impl::WriteResult StandIn::Impl::MilestoneWriteLocked(Repo& r, const std::string& login,
                                                               const std::string& method,
                                                               const std::vector<std::string>& seg,
                                                               const std::string& body) {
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
      // A title may be used once in a repository, so creating it again is refused.
      if (x.title == title->str()) return {422, R"({"message":"Validation Failed"})", "", ""};
    }
    // The first milestone gets number 1 and id 7000. Later ones get one more than the highest:
    // after number 1 comes 2.
    int64_t number = 1, id = 7000;
    for (const Milestone& x : r.milestones) {
      number = std::max(number, x.number + 1);
      id = std::max(id, x.id + 1);
    }
    r.milestones.push_back({id, number, title->str(), false, absl::Time()});
    // Taken after push_back, which may move the elements.
    m = &r.milestones.back();
    action = "created";
  } else if (seg.size() == 6 && method == "PATCH") {
    int64_t n = 0;
    for (Milestone& x : r.milestones) {
      // A segment that isn't a number matches nothing, so it ends in the same 404 as an unknown
      // number.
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
    // Only an edit has its action replaced, so a milestone created as closed is still announced as
    // created. Reopening one is called opened here, where an issue uses reopened.
    if (closed != m->closed && action == "edited") action = closed ? "closed" : "opened";
    m->closed = closed;
  }
  // Set on every accepted write, even one that leaves title and state as they were.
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

// PATCH .../issues/comments/ID: a new body and update time for the
// comment, and a later updated_at for its issue.
StandIn::Impl::WriteResult StandIn::Impl::CommentEditLocked(Repo& r, const std::string& login, const std::string& id,
                                                            const std::string& body) {
  absl::StatusOr<Value> in = rt::json::Parse(body.empty() ? "{}" : body);
  if (!in.ok() || !in->is_object()) return {400, R"({"message":"Problems parsing JSON"})", "", ""};
  const Value* b = in->find("body");
  if (b == nullptr || !b->is_string()) return {422, R"({"message":"Validation Failed"})", "", ""};
  int64_t n = 0;
  if (!absl::SimpleAtoi(id, &n)) return {404, R"({"message":"Not Found"})", "", ""};
  // The path gives a comment id without its issue, so the lists of all the repository's issues are
  // walked, and the key of the matching list tells which issue to update.
  for (auto& [key, list] : comments) {
    if (key.first != r.owner + "/" + r.name) continue;
    for (Comment& cm : list) {
      if (cm.id != n) continue;
      Issue* issue = nullptr;
      for (Issue& i : r.issues) {
        if (i.number == key.second) issue = &i;
      }
      // A comment whose issue is not in the repository is not edited, and the search ends in 404.
      if (issue == nullptr) break;
      cm.body = b->str();
      cm.updated = clock->Now();
      // Comment and issue get the very same time, and both are set before the JSON is built. No
      // timeline event is made for an edit.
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
StandIn::Impl::WriteResult StandIn::Impl::PullWriteLocked(Repo& r, Issue& i, const std::string& login,
                                                          const std::string& what, const std::string& body) {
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
    // A missing or non-string event is taken as COMMENT. One outside the three known words, such
    // as MERGE, gives 422.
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
    // Renders the stored review through the listing's own code and takes the last entry, the one
    // just added, so the reply has the same form as a later read.
    out.body = rt::json::Marshal(ReviewsJSON(r, i.number).elems().back());
    hook = HookJSON(r, "submitted", login);
    hook["review"] = ReviewsJSON(r, i.number).elems().back();
    out.hook_event = "pull_request_review";
  } else {
    // Requests are gathered first and stored once all the names have proved known, so one unknown
    // name means that none is recorded. Event ids already drawn are not given back.
    std::vector<Event> made;
    // A call sets one of the two: request("ann", 0) for a user, request("", 55) for a team.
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
  // A review has filled the body already; a request for reviewers answers with the issue itself,
  // after its time was updated.
  if (out.body.empty()) out.body = rt::json::Marshal(IssueJSON(r, i, true));
  if (!webhook_url.empty()) {
    hook["pull_request"] = IssueJSON(r, i, true);
    out.webhook = rt::json::Marshal(hook);
  } else {
    // Both branches set the event name without looking at the URL, so it is taken back when there
    // is nowhere to send it.
    out.hook_event.clear();
  }
  return out;
}

// Posts one webhook to webhook_url. A failed send is logged and dropped without another try, so
// the write it announces stands, and the receiver's status code is not looked at.
void StandIn::Impl::Deliver(const std::string& event, const std::string& body) {
  rt::http::Request req = rt::http::NewRequest(rt::Background(), "POST", webhook_url, body);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("X-GitHub-Event", event);
  // The signature covers the very bytes that are sent, so the body must not be changed after this
  // point.
  req.header.Set("X-Hub-Signature",
                 "sha256=" + rt::HexEncode(rt::HMAC(rt::DigestKind::kSHA256, webhook_secret, body)));
  auto res = webhook_client->Do(req);
  if (!res.ok()) {
    rt::log::Printf("github stand-in: webhook to %s: %s", webhook_url, res.status().message());
    return;
  }
  (void)(*res)->ReadBody();
}

}  // namespace platform::github
