#include "corpex/github.h"

#include <algorithm>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/tables.h"
#include "runtime/format.h"
#include "runtime/log.h"

namespace corpex {

namespace {

// The records of m in the order less gives; a snapshot taken before the
// first callback.
template <typename T, typename Less>
std::vector<const T*> sorted(const std::map<int64_t, std::unique_ptr<T>>& m, Less less) {
  std::vector<const T*> v;
  v.reserve(m.size());
  for (const auto& [id, r] : m) v.push_back(r.get());
  std::stable_sort(v.begin(), v.end(), less);
  return v;
}

template <typename T>
bool byTimeThenID(const T* a, const T* b) {
  if (a->Created != b->Created) return a->Created < b->Created;
  return a->ID < b->ID;
}

// The years 1 to 9999 in Unix seconds.
constexpr int64_t kMinSeconds = -62135596800, kMaxSeconds = 253402300799;

// A timestamp message as a time; false outside the years 1 to 9999.
bool convertTime(const google::protobuf::Timestamp& t, absl::Time* out) {
  if (t.seconds() < kMinSeconds || t.seconds() > kMaxSeconds || t.nanos() < 0 || t.nanos() > 999999999) return false;
  *out = absl::FromUnixSeconds(t.seconds()) + absl::Nanoseconds(t.nanos());
  return true;
}

// As its seconds and nanoseconds say, whatever the range.
absl::Time looseTime(const google::protobuf::Timestamp& t) {
  return absl::FromUnixSeconds(t.seconds()) + absl::Nanoseconds(t.nanos());
}

// The time of a message that must convert: a broken invariant otherwise.
absl::Time mustTime(const google::protobuf::Timestamp& t) {
  absl::Time out;
  if (!convertTime(t, &out)) {
    rt::log::Fatalf("timestamp: seconds:%d nanos:%d outside the years 1 to 9999", t.seconds(), t.nanos());
  }
  return out;
}

}  // namespace

void processMutation(GitHubLabel* l, const corpexpb::GithubLabel& m) {
  if (l->ID == 0) rt::log::Fatal("bogus label ID 0");
  if (l->ID != m.id()) rt::log::Fatalf("label ID = %d != mutation ID = %d", l->ID, m.id());
  if (!m.name().empty()) l->Name = m.name();
}

void processMutation(GitHubMilestone* ms, const corpexpb::GithubMilestone& m) {
  if (ms->ID == 0) rt::log::Fatal("bogus milestone ID 0");
  if (ms->ID != m.id()) rt::log::Fatalf("milestone ID = %d != mutation ID = %d", ms->ID, m.id());
  if (!m.title().empty()) ms->Title = m.title();
  if (m.number() != 0) ms->Number = static_cast<int32_t>(m.number());
  if (m.has_closed()) ms->Closed = m.closed().val();
}

const GitHubMilestone* noMilestone() {
  static const GitHubMilestone* none = new GitHubMilestone{.ID = -1, .Title = "", .Number = 0, .Closed = false};
  return none;
}

bool GitHubMilestone::IsNone() const { return this == noMilestone(); }

absl::Time createdOf(const GitHubIssue* i) { return i == nullptr ? absl::Time() : i->Created; }
absl::Time updatedOf(const GitHubIssue* i) { return i == nullptr ? absl::Time() : i->Updated; }
absl::Time closedAtOf(const GitHubIssue* i) { return i == nullptr ? absl::Time() : i->ClosedAt; }

absl::Status GitHubIssue::ForeachComment(const CommentFn& fn) const {
  for (const GitHubComment* c : sorted(comments, byTimeThenID<GitHubComment>)) {
    if (absl::Status s = fn(*c); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::Status GitHubIssue::ForeachEvent(const EventFn& fn) const {
  for (const GitHubIssueEvent* e : sorted(events, byTimeThenID<GitHubIssueEvent>)) {
    if (absl::Status s = fn(*e); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::Status GitHubIssue::ForeachReview(const ReviewFn& fn) const {
  if (!PullRequest) return absl::OkStatus();
  for (const GitHubReview* r :
       sorted(reviews, [](const GitHubReview* a, const GitHubReview* b) { return a->Created < b->Created; })) {
    if (absl::Status s = fn(*r); !s.ok()) return s;
  }
  return absl::OkStatus();
}

bool GitHubIssue::HasEvent(const std::string& type) const {
  return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.second->Type == type; });
}

bool GitHubIssue::HasLabel(const std::string& name) const {
  return std::any_of(Labels.begin(), Labels.end(), [&](const auto& l) { return l.second->Name == name; });
}

bool GitHubIssue::HasLabelID(int64_t id) const { return Labels.count(id) > 0; }

absl::Time GitHubIssue::LastModified() const { return eventMaxTime > Updated ? eventMaxTime : Updated; }

const GitHubIssue* GitHubRepo::Issue(int32_t number) const {
  auto it = issues_.find(number);
  return it == issues_.end() ? nullptr : it->second.get();
}

absl::Status GitHubRepo::ForeachIssue(const std::function<absl::Status(const GitHubIssue&)>& fn) const {
  std::vector<const GitHubIssue*> v;
  v.reserve(issues_.size());
  for (const auto& [n, i] : issues_) v.push_back(i.get());  // the map is in ascending number
  for (const GitHubIssue* i : v) {
    if (absl::Status s = fn(*i); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::Status GitHubRepo::ForeachLabel(const std::function<absl::Status(const GitHubLabel&)>& fn) const {
  for (const auto& [id, l] : labels_) {
    if (absl::Status s = fn(*l); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::Status GitHubRepo::ForeachMilestone(const std::function<absl::Status(const GitHubMilestone&)>& fn) const {
  for (const auto& [id, m] : milestones_) {
    if (absl::Status s = fn(*m); !s.ok()) return s;
  }
  return absl::OkStatus();
}

GitHubIssue* GitHubRepo::issueOrCreate(int32_t number) {
  std::unique_ptr<GitHubIssue>& i = issues_[number];
  if (i == nullptr) {
    i = std::make_unique<GitHubIssue>();
    i->Number = number;
  }
  return i.get();
}

GitHubLabel* GitHubRepo::getOrCreateLabel(int64_t id) {
  std::unique_ptr<GitHubLabel>& l = labels_[id];
  if (l == nullptr) l = std::make_unique<GitHubLabel>(GitHubLabel{.ID = id, .Name = ""});
  return l.get();
}

GitHubMilestone* GitHubRepo::getOrCreateMilestone(int64_t id) {
  std::unique_ptr<GitHubMilestone>& m = milestones_[id];
  if (m == nullptr) m = std::make_unique<GitHubMilestone>(GitHubMilestone{.ID = id, .Title = "", .Number = 0, .Closed = false});
  return m.get();
}

absl::Status GitHub::ForeachRepo(const std::function<absl::Status(const GitHubRepo&)>& fn) const {
  std::vector<const GitHubRepo*> v;
  v.reserve(repos_.size());
  for (const auto& [id, r] : repos_) v.push_back(r.get());  // the map is in owner, name order
  for (const GitHubRepo* r : v) {
    if (absl::Status s = fn(*r); !s.ok()) return s;
  }
  return absl::OkStatus();
}

const GitHubRepo* GitHub::Repo(const std::string& owner, const std::string& name) const {
  auto it = repos_.find(GitHubRepoID{owner, name});
  return it == repos_.end() ? nullptr : it->second.get();
}

GitHubRepo* GitHub::getOrCreateRepo(const GitHubRepoID& id) {
  if (!id.Valid()) return nullptr;
  std::unique_ptr<GitHubRepo>& r = repos_[id];
  if (r == nullptr) r = std::make_unique<GitHubRepo>(this, id);
  return r.get();
}

GitHubUser* GitHub::getOrCreateUserID(int64_t id) {
  if (id == 0) return nullptr;
  std::unique_ptr<GitHubUser>& u = users_[id];
  if (u == nullptr) u = std::make_unique<GitHubUser>(GitHubUser{.ID = id, .Login = ""});
  return u.get();
}

GitHubUser* GitHub::getOrCreateUserFromProto(const corpexpb::GithubUser& m) {
  std::unique_ptr<GitHubUser>& u = users_[m.id()];
  if (u == nullptr) {
    u = std::make_unique<GitHubUser>(GitHubUser{.ID = m.id(), .Login = m.login()});
  } else if (!m.login().empty() && m.login() != u->Login) {
    u->Login = m.login();
  }
  return u.get();
}

GitHubTeam* GitHub::getOrCreateTeam(const corpexpb::GithubTeam& m) {
  std::unique_ptr<GitHubTeam>& t = teams_[m.id()];
  if (t == nullptr) t = std::make_unique<GitHubTeam>(GitHubTeam{.ID = m.id(), .Slug = ""});
  if (!m.slug().empty()) t->Slug = m.slug();
  return t.get();
}

void GitHub::processGithubMutation(const corpexpb::GithubMutation& m) {
  GitHubRepo* r = getOrCreateRepo({m.owner(), m.repo()});
  if (r == nullptr) {
    rt::log::Printf("bogus Owner/Repo %s/%s in mutation: %s", rt::Quote(m.owner()), rt::Quote(m.repo()),
                    m.ShortDebugString());
    return;
  }
  for (const corpexpb::GithubLabel& l : m.labels()) {
    if (l.id() == 0) rt::log::Fatal("zero id");
    processMutation(r->getOrCreateLabel(l.id()), l);
  }
  for (const corpexpb::GithubMilestone& ms : m.milestones()) {
    if (ms.id() == 0) rt::log::Fatal("zero id");
    processMutation(r->getOrCreateMilestone(ms.id()), ms);
  }
}

std::vector<const GitHubUser*> GitHub::setAssigneesFromProto(const std::vector<const GitHubUser*>& current,
                                                             const corpexpb::GithubIssueMutation& m) {
  std::vector<const GitHubUser*> out = current;
  absl::flat_hash_set<int64_t> have;
  for (const GitHubUser* u : current) have.insert(u->ID);
  for (const corpexpb::GithubUser& a : m.assignees()) {
    if (have.contains(a.id())) {
      if (!a.login().empty()) getOrCreateUserFromProto(a);  // the one record: its login
      continue;
    }
    if (debug_) rt::log::Printf("adding assignee %s", rt::Quote(a.login()));
    out.push_back(getOrCreateUserFromProto(a));
    have.insert(a.id());
  }
  absl::flat_hash_set<int64_t> del(m.deleted_assignees().begin(), m.deleted_assignees().end());
  std::erase_if(out, [&](const GitHubUser* u) { return del.contains(u->ID); });
  return out;
}

std::unique_ptr<GitHubIssueEvent> GitHubRepo::newGithubEvent(const corpexpb::GithubIssueEvent& m) {
  GitHub* gh = github_;
  auto e = std::make_unique<GitHubIssueEvent>();
  e->ID = m.id();
  e->Type = m.event_type();
  e->From = m.rename_from();
  e->To = m.rename_to();
  e->Actor = gh->getOrCreateUserID(m.actor_id());
  e->Assignee = gh->getOrCreateUserID(m.assignee_id());
  e->Assigner = gh->getOrCreateUserID(m.assigner_id());
  e->Reviewer = gh->getOrCreateUserID(m.reviewer_id());
  e->ReviewRequester = gh->getOrCreateUserID(m.review_requester_id());
  if (m.has_team_reviewer()) e->TeamReviewer = gh->getOrCreateTeam(m.team_reviewer());
  if (m.has_created()) e->Created = looseTime(m.created());
  if (!m.other_json().empty()) rt::log::Printf("Unknown JSON in log: %s", m.other_json());
  if (m.has_label()) e->Label = m.label().name();
  if (m.has_milestone()) e->Milestone = m.milestone().title();
  if (m.has_commit()) {
    e->CommitID = m.commit().commit_id();
    if (!m.commit().owner().empty() && !m.commit().repo().empty()) {
      e->CommitURL = absl::StrCat(GitHubAPIBase(), "/repos/", m.commit().owner(), "/", m.commit().repo(), "/commits/",
                                  m.commit().commit_id());
    }
  }
  if (m.has_dismissed_review()) {
    e->DismissedReview = GitHubDismissedReviewEvent{.ReviewID = m.dismissed_review().review_id(),
                                                    .State = m.dismissed_review().state(),
                                                    .DismissalMessage = m.dismissed_review().dismissal_message()};
  }
  return e;
}

std::unique_ptr<GitHubReview> GitHubRepo::newGithubReview(const corpexpb::GithubReview& m) {
  auto r = std::make_unique<GitHubReview>();
  r->ID = m.id();
  r->Actor = github_->getOrCreateUserID(m.actor_id());
  r->ActorAssociation = m.actor_association();
  r->CommitID = m.commit_id();
  r->Body = m.body();
  r->State = m.state();
  if (m.has_created()) r->Created = looseTime(m.created());
  if (!m.other_json().empty()) {
    rt::log::Printf("Unknown JSON in log: %s", m.other_json());
    r->OtherJSON = m.other_json();
  }
  return r;
}

void GitHub::processGithubIssueMutation(const corpexpb::GithubIssueMutation& m) {
  GitHubRepo* r = getOrCreateRepo({m.owner(), m.repo()});
  if (r == nullptr) {
    rt::log::Printf("bogus Owner/Repo %s/%s in mutation: %s", rt::Quote(m.owner()), rt::Quote(m.repo()),
                    m.ShortDebugString());
    return;
  }
  if (m.number() == 0) {
    rt::log::Printf("bogus zero Number in mutation: %s", m.ShortDebugString());
    return;
  }
  GitHubIssue* gi;
  if (auto it = r->issues().find(m.number()); it != r->issues().end()) {
    gi = it->second.get();
  } else {
    gi = r->issueOrCreate(m.number());
    gi->ID = m.id();
    if (m.not_exist()) {
      gi->NotExist = true;
      return;
    }
    if (!m.has_created()) rt::log::Fatal("github issue mutation without a creation time");
    gi->Created = mustTime(m.created());
  }
  gi->NotExist = m.not_exist();
  if (gi->NotExist) return;
  // An issue first known as missing has no creation time: the first
  // message that brings one sets it (else each poll would send it again).
  if (gi->Created == absl::Time() && m.has_created()) gi->Created = mustTime(m.created());
  if (m.has_updated()) gi->Updated = mustTime(m.updated());
  if (m.has_closed_at()) gi->ClosedAt = mustTime(m.closed_at());
  if (m.has_user()) gi->User = getOrCreateUserFromProto(m.user());
  if (m.no_milestone()) {
    gi->Milestone = noMilestone();
  } else if (m.milestone_id() != 0) {
    GitHubMilestone* ms = r->getOrCreateMilestone(m.milestone_id());
    corpexpb::GithubMilestone pm;
    pm.set_id(m.milestone_id());
    pm.set_title(m.milestone_title());
    pm.set_number(m.milestone_num());
    processMutation(ms, pm);
    gi->Milestone = ms;
  }
  if (m.has_closed_by()) gi->ClosedBy = getOrCreateUserFromProto(m.closed_by());
  if (m.has_closed()) gi->Closed = m.closed().val();
  if (m.has_locked()) gi->Locked = m.locked().val();
  if (m.pull_request()) gi->PullRequest = true;
  if (m.assignees_size() > 0 || m.deleted_assignees_size() > 0) gi->Assignees = setAssigneesFromProto(gi->Assignees, m);
  if (!m.body().empty()) gi->Body = m.body();
  if (m.has_body_change()) gi->Body = m.body_change().val();
  if (!m.title().empty()) gi->Title = m.title();
  if (m.remove_label_size() > 0 || m.add_label_size() > 0) {
    for (int64_t id : m.remove_label()) gi->Labels.erase(id);
    for (const corpexpb::GithubLabel& l : m.add_label()) {
      if (l.id() == 0) rt::log::Fatal("zero id");
      GitHubLabel* lb = r->getOrCreateLabel(l.id());
      processMutation(lb, l);
      gi->Labels[l.id()] = lb;
    }
  }
  for (const corpexpb::GithubIssueCommentMutation& cm : m.comment()) {
    if (cm.id() == 0) {
      rt::log::Printf("Ignoring bogus comment mutation lacking Id: %s", cm.ShortDebugString());
      continue;
    }
    std::unique_ptr<GitHubComment>& c = gi->comments[cm.id()];
    if (c == nullptr) {
      c = std::make_unique<GitHubComment>();
      c->ID = cm.id();
    }
    if (cm.has_user()) c->User = getOrCreateUserFromProto(cm.user());
    if (cm.has_created()) c->Created = looseTime(cm.created());
    if (cm.has_updated()) c->Updated = looseTime(cm.updated());
    if (!cm.body().empty()) c->Body = cm.body();
  }
  absl::Time t;
  if (m.has_comment_status() && m.comment_status().has_server_date() && convertTime(m.comment_status().server_date(), &t)) {
    gi->commentsSyncedAsOf = t;
  }
  for (const corpexpb::GithubIssueEvent& em : m.event()) {
    if (em.id() == 0) {
      rt::log::Printf("Ignoring bogus event mutation lacking Id: %s", em.ShortDebugString());
      continue;
    }
    std::unique_ptr<GitHubIssueEvent> e = r->newGithubEvent(em);
    if (e->Created > gi->eventMaxTime) gi->eventMaxTime = e->Created;
    gi->events[em.id()] = std::move(e);
  }
  if (m.has_event_status() && m.event_status().has_server_date() && convertTime(m.event_status().server_date(), &t)) {
    gi->eventsSyncedAsOf = t;
  }
  for (const corpexpb::GithubReview& rm : m.review()) {
    if (rm.id() == 0) {
      rt::log::Printf("Ignoring bogus review mutation lacking Id: %s", rm.ShortDebugString());
      continue;
    }
    std::unique_ptr<GitHubReview> rv = r->newGithubReview(rm);
    if (rv->Created > gi->eventMaxTime) gi->eventMaxTime = rv->Created;
    gi->reviews[rm.id()] = std::move(rv);
  }
  if (m.has_review_status() && m.review_status().has_server_date() && convertTime(m.review_status().server_date(), &t)) {
    gi->reviewsSyncedAsOf = t;
  }
}

}  // namespace corpex
