/*
 * Applies logged mutation messages to the in-memory GitHub model, and works out which message is
 * needed when GitHub's own record differs from that model. Diff compares a model issue with an API
 * record and builds a message; processGithubIssueMutation applies such messages, so the two must
 * agree on what an absent, empty or zero field means. Users, teams, labels and milestones are
 * found or made by id and updated in place, because issues and events hold plain pointers to them.
 * The Foreach methods walk the result, and parseGithubRefs turns references in commit text into
 * repository records, making those that are missing.
 */
#include "corpex/github.h"

#include <algorithm>
#include <set>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/gerrit.h"
#include "corpex/tables.h"
#include "re2/re2.h"
#include "runtime/format.h"
#include "runtime/log.h"

namespace corpex {

namespace {

// The records of m in the order less gives; a snapshot taken before the
// first callback.
template <typename T, typename Less>
std::vector<const T*> sorted(const std::map<int64_t, std::unique_ptr<T>>& m, Less less) {
  // The vector holds pointers, not copies, so the records must outlive the walk. The map yields
  // them by ascending id and the sort is stable, so records that less calls equal stay in id
  // order; ForeachReview depends on this.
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
  // Nanos must be 0 to 999999999, so a negative fraction is refused too. On false, out is left as
  // it was, which lets a caller keep its earlier value.
  if (t.seconds() < kMinSeconds || t.seconds() > kMaxSeconds || t.nanos() < 0 || t.nanos() > 999999999) return false;
  *out = absl::FromUnixSeconds(t.seconds()) + absl::Nanoseconds(t.nanos());
  return true;
}

// As its seconds and nanoseconds say, whatever the range.
absl::Time looseTime(const google::protobuf::Timestamp& t) {
  // Used for comments, events and reviews, where an odd time must not stop the program. Proto
  // later leaves out such a time when it does not convert.
  return absl::FromUnixSeconds(t.seconds()) + absl::Nanoseconds(t.nanos());
}

// The time of a message that must convert: a broken invariant otherwise.
absl::Time mustTime(const google::protobuf::Timestamp& t) {
  // Used for an issue's own created, updated and closed times. Diff refuses to build a message
  // with such a time out of range, so meeting one here means the log broke that rule.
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
  // An empty name counts as not sent and keeps the stored one. The record is shared by the
  // repository's issues, so a rename here shows on each issue that carries the label.
  if (!m.name().empty()) l->Name = m.name();
}

void processMutation(GitHubMilestone* ms, const corpexpb::GithubMilestone& m) {
  if (ms->ID == 0) rt::log::Fatal("bogus milestone ID 0");
  if (ms->ID != m.id()) rt::log::Fatalf("milestone ID = %d != mutation ID = %d", ms->ID, m.id());
  if (!m.title().empty()) ms->Title = m.title();
  // Zero counts as not sent. Closed is a message with its own presence, so a sent false (reopened)
  // can be told from no word about it.
  if (m.number() != 0) ms->Number = static_cast<int32_t>(m.number());
  if (m.has_closed()) ms->Closed = m.closed().val();
}

const GitHubMilestone* noMilestone() {
  // Made once and never deleted, so pointers to it stay good until the program ends. IsNone
  // compares addresses, not the ID of -1, so a copy of this record would not count as none.
  static const GitHubMilestone* none = new GitHubMilestone{.ID = -1, .Title = "", .Number = 0, .Closed = false};
  return none;
}

bool GitHubMilestone::IsNone() const { return this == noMilestone(); }

// These accept nullptr so that Diff can compare a new issue's times without a branch for each
// field.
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
  // The comparison looks at Created alone; reviews with equal times come out by ascending id, from
  // the map's order and the stable sort.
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
  // Compares the label's present name, read through the shared record, in a linear scan. After a
  // rename the old name no longer matches, while HasLabelID still finds the label by its key.
  return std::any_of(Labels.begin(), Labels.end(), [&](const auto& l) { return l.second->Name == name; });
}

bool GitHubIssue::HasLabelID(int64_t id) const { return Labels.count(id) > 0; }

// eventMaxTime is raised by events and reviews but not by comments, so a comment moves this time
// only through the issue's Updated.
absl::Time GitHubIssue::LastModified() const { return eventMaxTime > Updated ? eventMaxTime : Updated; }

const GitHubIssue* GitHubRepo::Issue(int32_t number) const {
  auto it = issues_.find(number);
  return it == issues_.end() ? nullptr : it->second.get();
}

absl::Status GitHubRepo::ForeachIssue(const std::function<absl::Status(const GitHubIssue&)>& fn) const {
  std::vector<const GitHubIssue*> v;
  v.reserve(issues_.size());
  // The pointers are gathered first, so an issue added during the walk is not visited.
  // ForeachLabel and ForeachMilestone walk their maps directly and take no such snapshot.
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
  // The index operator puts an empty slot in the map, which is filled at once so that no reader
  // meets a null record. The record sits behind a unique_ptr, so its address stays the same as the
  // map grows.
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
  // The match is byte for byte, so "Zu/zu" and "zu/zu" are different keys. parseGithubRefs
  // lower-cases the names it reads before it looks them up.
  auto it = repos_.find(GitHubRepoID{owner, name});
  return it == repos_.end() ? nullptr : it->second.get();
}

GitHubRepo* GitHub::getOrCreateRepo(const GitHubRepoID& id) {
  // Tested before the map is indexed; otherwise an invalid name would leave an empty slot in
  // repos_, and ForeachRepo would dereference it.
  if (!id.Valid()) return nullptr;
  std::unique_ptr<GitHubRepo>& r = repos_[id];
  if (r == nullptr) r = std::make_unique<GitHubRepo>(this, id);
  return r.get();
}

GitHubUser* GitHub::getOrCreateUserID(int64_t id) {
  // Id 0 is how a message says that it names no user, so newGithubEvent can pass its optional ids
  // straight in and get nullptr for the missing ones.
  if (id == 0) return nullptr;
  std::unique_ptr<GitHubUser>& u = users_[id];
  // The login stays empty until getOrCreateUserFromProto meets the same id with a login. It fills
  // in this same record, so pointers handed out earlier see the name.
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
    // Checked before getOrCreateLabel, which would otherwise make a record under key 0. The
    // milestones below follow the same rule.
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
  // Works on a copy and returns it; only the shared user records change in place. With current ids
  // [1, 2], assignees [2, 3] and deleted [1]: 2 is known and at most gets a login, 3 is appended,
  // 1 is erased, which gives [2, 3].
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
    // Recorded at once, so an id listed twice in the message is added once.
    have.insert(a.id());
  }
  absl::flat_hash_set<int64_t> del(m.deleted_assignees().begin(), m.deleted_assignees().end());
  // Deletion comes last, so an id that is both assigned and deleted in one message ends up off the
  // list.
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
  // getOrCreateTeam has no test for id 0, so the presence check keeps an event without a team from
  // making an empty team record.
  if (m.has_team_reviewer()) e->TeamReviewer = gh->getOrCreateTeam(m.team_reviewer());
  if (m.has_created()) e->Created = looseTime(m.created());
  if (!m.other_json().empty()) rt::log::Printf("Unknown JSON in log: %s", m.other_json());
  if (m.has_label()) e->Label = m.label().name();
  if (m.has_milestone()) e->Milestone = m.milestone().title();
  if (m.has_commit()) {
    e->CommitID = m.commit().commit_id();
    // The URL is rebuilt from its parts and stays empty unless both names are there. Proto goes
    // the other way and takes owner and repo back out of the URL.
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
    // Kept here, unlike for events, so Proto writes a review's unknown fields back out.
    r->OtherJSON = m.other_json();
  }
  return r;
}

void GitHub::processGithubIssueMutation(const corpexpb::GithubIssueMutation& m) {
  // A message is partial: an absent field leaves the stored value alone. The order is existence
  // first, then the issue's own fields, then comments, events and reviews, each group followed by
  // the time up to which it is complete.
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
    // A not-exist mark needs no creation time, so it returns before the check below. The record
    // then holds little more than its number, but it keeps the number out of missingIssues.
    if (m.not_exist()) {
      gi->NotExist = true;
      return;
    }
    if (!m.has_created()) rt::log::Fatal("github issue mutation without a creation time");
    gi->Created = mustTime(m.created());
  }
  // An issue made before its id was known (a not-exist mark) takes the
  // first id a message brings.
  if (gi->ID == 0 && m.id() != 0) gi->ID = m.id();
  // Assigned from each message that gets here, so an ordinary message clears an earlier mark. A
  // not-exist message for a known issue sets the mark and returns, leaving the title, body and
  // other fields as they were.
  gi->NotExist = m.not_exist();
  if (gi->NotExist) return;
  // An issue first known as missing has no creation time: the first
  // message that brings one sets it (else each poll would send it again).
  if (gi->Created == absl::Time() && m.has_created()) gi->Created = mustTime(m.created());
  if (m.has_updated()) gi->Updated = mustTime(m.updated());
  if (m.has_closed_at()) gi->ClosedAt = mustTime(m.closed_at());
  if (m.has_user()) gi->User = getOrCreateUserFromProto(m.user());
  // Three cases: no_milestone stores the shared none record, a non-zero id stores that milestone,
  // and neither leaves the reference as it is, possibly still unknown.
  if (m.no_milestone()) {
    gi->Milestone = noMilestone();
  } else if (m.milestone_id() != 0) {
    GitHubMilestone* ms = r->getOrCreateMilestone(m.milestone_id());
    // Wraps the issue's milestone fields in a message so that processMutation applies its usual
    // rules: an empty title or zero number is ignored. Closed is left out, so the milestone's
    // stored state survives.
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
  // Applied after body, so it wins when both are sent. It can also set an empty body, which the
  // line above cannot; Diff therefore writes body_change.
  if (m.has_body_change()) gi->Body = m.body_change().val();
  if (!m.title().empty()) gi->Title = m.title();
  if (m.remove_label_size() > 0 || m.add_label_size() > 0) {
    // Removals come before additions, so an id in both lists ends up on the issue. Only the
    // issue's entry goes; the repository keeps its label record.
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
    // Comments are merged field by field into the stored record, so a message with only a new body
    // keeps the author and times. Events and reviews below are instead replaced whole.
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
  // The date is stored after the comments are in, and only if it converts; a bad one leaves the
  // earlier date. If a later message moves Updated up to or past it, commentsSynced turns false
  // again.
  if (m.has_comment_status() && m.comment_status().has_server_date() && convertTime(m.comment_status().server_date(), &t)) {
    gi->commentsSyncedAsOf = t;
  }
  for (const corpexpb::GithubIssueEvent& em : m.event()) {
    if (em.id() == 0) {
      rt::log::Printf("Ignoring bogus event mutation lacking Id: %s", em.ShortDebugString());
      continue;
    }
    std::unique_ptr<GitHubIssueEvent> e = r->newGithubEvent(em);
    // Must come before the move, which leaves e empty. The maximum only rises: replacing an event
    // by one with an earlier time does not lower it.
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
    // Reviews feed the same maximum as events, and again it is read before the move.
    if (rv->Created > gi->eventMaxTime) gi->eventMaxTime = rv->Created;
    gi->reviews[rm.id()] = std::move(rv);
  }
  if (m.has_review_status() && m.review_status().has_server_date() && convertTime(m.review_status().server_date(), &t)) {
    gi->reviewsSyncedAsOf = t;
  }
}

std::vector<int32_t> GitHubRepo::missingIssues() const {
  Corpus* c = github_ != nullptr ? github_->corpus() : nullptr;
  if (c != nullptr) c->RLock();
  std::vector<int32_t> out;
  // The map is ordered, so its last key is the highest number. With records 1, 2 and 5 the loop
  // tests 1 to 4 and returns [3, 4]; with no records highest is 0 and the loop does not run.
  int32_t highest = issues_.empty() ? 0 : issues_.rbegin()->first;
  for (int32_t n = 1; n < highest; n++) {
    if (!issues_.count(n)) out.push_back(n);
  }
  if (c != nullptr) c->RUnlock();
  return out;
}

bool toTimestamp(absl::Time t, google::protobuf::Timestamp* out) {
  // ToUnixSeconds rounds down, so the remainder is not negative even before 1970: a quarter second
  // before the epoch gives seconds -1 and nanos 750000000. Infinite times saturate and fail the
  // range check, leaving out untouched.
  int64_t s = absl::ToUnixSeconds(t);
  if (s < kMinSeconds || s > kMaxSeconds) return false;
  out->set_seconds(s);
  out->set_nanos(static_cast<int32_t>(absl::ToInt64Nanoseconds(t - absl::FromUnixSeconds(s))));
  return true;
}

namespace {

// A time comparison of the differ: whether it set the field.
absl::StatusOr<bool> diffTime(absl::Time model, absl::Time github, google::protobuf::Timestamp* field,
                              const char* what) {
  // A default absl::Time is the Unix epoch and serves here as the mark for no time. When GitHub
  // sends none there is no difference, so a time already in the model is not cleared; a reopened
  // issue keeps its ClosedAt.
  if (github == absl::Time() || github == model) return false;
  if (!toTimestamp(github, field)) {
    return absl::InvalidArgumentError(absl::StrCat("GitHub's ", what, " time ", absl::FormatTime(github),
                                                   " is outside the years 1 to 9999"));
  }
  return true;
}

}  // namespace

std::unique_ptr<corpexpb::GithubUser> newGithubUserProto(const GitHubUser* m, const GitHubAPIUser* g) {
  // Without a user from GitHub there is nothing to send, so a user the model already has stays.
  if (g == nullptr) return nullptr;
  if (m != nullptr && m->Login == g->Login) return nullptr;
  auto u = std::make_unique<corpexpb::GithubUser>();
  u->set_id(g->ID);
  u->set_login(g->Login);
  return u;
}

void newAssignees(const std::vector<const GitHubUser*>& model, const std::vector<GitHubAPIUser>& github,
                  corpexpb::GithubIssueMutation* out) {
  std::map<int64_t, const GitHubUser*> byID;
  // Handles additions and renames; Diff works out removals itself. With model {1: "a", 2: "b"} and
  // GitHub [1 "a", 2 "c", 3 "d"], 1 is skipped while 2 and 3 are sent. When applied, 2 gets its
  // new login without a second entry.
  for (const GitHubUser* u : model) byID[u->ID] = u;
  for (const GitHubAPIUser& g : github) {
    auto it = byID.find(g.ID);
    if (it != byID.end() && it->second->Login == g.Login) continue;
    corpexpb::GithubUser* u = out->add_assignees();
    u->set_id(g.ID);
    u->set_login(g.Login);
  }
}

std::unique_ptr<corpexpb::GithubLabel> GenMutationDiff(const GitHubLabel* m, const GitHubAPILabel& g) {
  if (m != nullptr && m->ID == g.ID && m->Name == g.Name) return nullptr;
  auto l = std::make_unique<corpexpb::GithubLabel>();
  l->set_id(g.ID);
  l->set_name(g.Name);
  return l;
}

std::unique_ptr<corpexpb::GithubMilestone> GenMutationDiff(const GitHubMilestone* m, const GitHubAPIMilestone& g) {
  // Comparing a missing milestone with default values spares a null test per field. A GitHub
  // milestone that has an empty title, number 0 and is open therefore gives no message.
  static const GitHubMilestone empty{};
  if (m == nullptr) m = &empty;
  std::unique_ptr<corpexpb::GithubMilestone> out;
  // Makes the message at the first difference, so out stays null when the fields agree. If only
  // the state went from open to closed, the result holds just the id and closed set to true.
  auto make = [&] {
    if (out == nullptr) {
      out = std::make_unique<corpexpb::GithubMilestone>();
      out->set_id(g.ID);
    }
  };
  if (m->Title != g.Title) {
    make();
    out->set_title(g.Title);
  }
  // Narrowed in the same way as processMutation narrows it, so a stored number compares equal to
  // the one it came from.
  if (static_cast<int32_t>(g.Number) != m->Number) {
    make();
    out->set_number(g.Number);
  }
  bool closed = g.State == "closed";
  if (closed != m->Closed) {
    make();
    out->mutable_closed()->set_val(closed);
  }
  return out;
}

void Proto(const GitHubIssueEvent& e, corpexpb::GithubIssueEvent* out) {
  out->set_id(e.ID);
  out->set_event_type(e.Type);
  out->set_rename_from(e.From);
  out->set_rename_to(e.To);
  if (!e.OtherJSON.empty()) out->set_other_json(e.OtherJSON);
  if (e.Created != absl::Time()) {
    // Converted into a local first, because mutable_created marks the field as present even if the
    // conversion then fails.
    google::protobuf::Timestamp t;
    if (toTimestamp(e.Created, &t)) *out->mutable_created() = t;
  }
  if (e.Actor) out->set_actor_id(e.Actor->ID);
  if (e.Assignee) out->set_assignee_id(e.Assignee->ID);
  if (e.Assigner) out->set_assigner_id(e.Assigner->ID);
  if (e.Reviewer) out->set_reviewer_id(e.Reviewer->ID);
  if (e.ReviewRequester) out->set_review_requester_id(e.ReviewRequester->ID);
  if (!e.Label.empty()) out->mutable_label()->set_name(e.Label);
  if (!e.Milestone.empty()) out->mutable_milestone()->set_title(e.Milestone);
  if (!e.CommitID.empty()) {
    corpexpb::GithubCommit* c = out->mutable_commit();
    c->set_commit_id(e.CommitID);
    std::string owner, repo;
    // newGithubEvent needs both names to rebuild the URL. If the pattern does not match, the
    // commit id goes out alone.
    if (re2::RE2::PartialMatch(e.CommitURL, rxGithubCommitURL(), &owner, &repo)) {
      c->set_owner(owner);
      c->set_repo(repo);
    }
  }
  if (e.TeamReviewer) {
    out->mutable_team_reviewer()->set_id(e.TeamReviewer->ID);
    out->mutable_team_reviewer()->set_slug(e.TeamReviewer->Slug);
  }
  if (e.DismissedReview) {
    corpexpb::GithubDismissedReviewEvent* d = out->mutable_dismissed_review();
    d->set_review_id(e.DismissedReview->ReviewID);
    d->set_state(e.DismissedReview->State);
    d->set_dismissal_message(e.DismissedReview->DismissalMessage);
  }
}

void Proto(const GitHubReview& r, corpexpb::GithubReview* out) {
  out->set_id(r.ID);
  out->set_body(r.Body);
  out->set_state(r.State);
  out->set_commit_id(r.CommitID);
  out->set_actor_association(r.ActorAssociation);
  if (!r.OtherJSON.empty()) out->set_other_json(r.OtherJSON);
  if (r.Created != absl::Time()) {
    google::protobuf::Timestamp t;
    if (toTimestamp(r.Created, &t)) *out->mutable_created() = t;
  }
  if (r.Actor) out->set_actor_id(r.Actor->ID);
}

absl::StatusOr<std::unique_ptr<corpexpb::GithubIssueMutation>> Diff(const GitHubRepo& repo, const GitHubIssue* mi,
                                                                    const GitHubAPIIssue& gi, bool verbose) {
  auto m = std::make_unique<corpexpb::GithubIssueMutation>();
  m->set_owner(repo.ID().Owner);
  m->set_repo(repo.ID().Repo);
  m->set_number(static_cast<int32_t>(gi.Number));
  m->set_pull_request(gi.PullRequest);
  // Set by report when a comparison finds a change. The repository, number and pull request flag
  // written above do not count, so a message holding nothing else is dropped at the end.
  bool any = false;
  // GitHub's id of the issue goes into the model with its first message
  // (or the first one after a not-exist mark made its record without it).
  // What the model cannot hold: a new issue's first message must carry its
  // creation time, and a milestone its id.
  if (mi == nullptr && gi.CreatedAt == absl::Time()) {
    return absl::InvalidArgumentError(absl::StrCat("GitHub's issue ", gi.Number, " has no creation time"));
  }
  // When applied, a milestone id of 0 reads as no word about the milestone, so the change would be
  // lost without a trace; it is refused here instead.
  if (gi.Milestone && gi.Milestone->ID == 0) {
    return absl::InvalidArgumentError(absl::StrCat("zero milestone ID on issue ", gi.Number));
  }
  const bool newID = gi.ID != 0 && (mi == nullptr || mi->ID == 0);
  if (newID) m->set_id(gi.ID);
  auto report = [&](bool changed, const char* name) {
    if (!changed) return;
    any = true;
    if (verbose) rt::log::Printf("Issue %d changed: %s", gi.Number, name);
  };
  absl::StatusOr<bool> t = diffTime(createdOf(mi), gi.CreatedAt, m->mutable_created(), "creation");
  if (!t.ok()) return t.status();
  // Passing mutable_created to diffTime already marked the field as present. Without the clear, an
  // unchanged time would go out as a timestamp of zero, which is 1970, and overwrite the model's.
  // The updated and closed_at fields need the same step.
  if (!*t) m->clear_created();
  report(*t, "diffCreatedAt");
  t = diffTime(updatedOf(mi), gi.UpdatedAt, m->mutable_updated(), "update");
  if (!t.ok()) return t.status();
  if (!*t) m->clear_updated();
  report(*t, "diffUpdatedAt");
  if (auto u = newGithubUserProto(mi ? mi->User : nullptr, gi.User ? &*gi.User : nullptr)) {
    *m->mutable_user() = *u;
    report(true, "diffUser");
  }
  if (mi == nullptr || mi->Body != gi.Body) {
    m->mutable_body_change()->set_val(gi.Body);
    report(true, "diffBody");
  }
  if (mi == nullptr || mi->Title != gi.Title) {
    m->set_title(gi.Title);
    // Applying a message ignores an empty title, so counting one as a change would yield a message
    // that leaves the model as it was.
    report(!gi.Title.empty(), "diffTitle");
  }
  {
    bool same = false;
    if (mi != nullptr && !IsUnknown(mi->Milestone)) {
      // Same means none on both sides, or a milestone on both with equal ids; its title and number
      // are not compared. A model milestone that is still unknown does not count as none, so
      // no_milestone is sent and the model learns it.
      same = (mi->Milestone->IsNone() && !gi.Milestone) || (gi.Milestone && !mi->Milestone->IsNone() && gi.Milestone->ID == mi->Milestone->ID);
    }
    if (!same) {
      if (!gi.Milestone) {
        m->set_no_milestone(true);
      } else {
        m->set_milestone_id(gi.Milestone->ID);
        m->set_milestone_num(gi.Milestone->Number);
        m->set_milestone_title(gi.Milestone->Title);
      }
      report(true, "diffMilestone");
    }
  }
  if (mi != nullptr) {
    newAssignees(mi->Assignees, gi.Assignees, m.get());
    // Finds who left: with model ids [1, 2] and GitHub ids [2, 3], 1 is not listed and is deleted,
    // while newAssignees has already added 3.
    std::set<int64_t> listed;
    for (const GitHubAPIUser& g : gi.Assignees) listed.insert(g.ID);
    for (const GitHubUser* u : mi->Assignees) {
      if (!listed.count(u->ID)) m->add_deleted_assignees(u->ID);
    }
    report(m->assignees_size() > 0 || m->deleted_assignees_size() > 0, "diffAssignees");
  } else {
    newAssignees({}, gi.Assignees, m.get());
    report(true, "diffAssignees");
  }
  bool closed = gi.State == "closed";
  if (mi == nullptr || mi->Closed != closed) {
    m->mutable_closed()->set_val(closed);
    report(true, "diffClosedState");
  }
  t = diffTime(closedAtOf(mi), gi.ClosedAt, m->mutable_closed_at(), "closing");
  if (!t.ok()) return t.status();
  if (!*t) m->clear_closed_at();
  report(*t, "diffClosedAt");
  if (auto u = newGithubUserProto(mi ? mi->ClosedBy : nullptr, gi.ClosedBy ? &*gi.ClosedBy : nullptr)) {
    *m->mutable_closed_by() = *u;
    report(true, "diffClosedBy");
  }
  // A new issue starts out unlocked in the model, so its lock state is sent only when it is
  // locked.
  if ((mi != nullptr && mi->Locked != gi.Locked) || (mi == nullptr && gi.Locked)) {
    m->mutable_locked()->set_val(gi.Locked);
    report(true, "diffLockedState");
  }
  {
    bool same = mi != nullptr && mi->Labels.size() == gi.Labels.size();
    // For a new issue same is already false, so the short circuit keeps the null mi from being
    // read. Only ids are compared; a renamed label is no change to the issue.
    for (const GitHubAPILabel& l : gi.Labels) same = same && mi->Labels.count(l.ID) > 0;
    if (!same) {
      std::map<int64_t, const GitHubAPILabel*> want;
      for (const GitHubAPILabel& l : gi.Labels) {
        // The model holds no label under id 0, since applying one stops the program. Such an id
        // therefore always makes same false and reaches this check.
        if (l.ID == 0) return absl::InvalidArgumentError(absl::StrCat("zero label ID on issue ", gi.Number));
        want[l.ID] = &l;
      }
      if (mi != nullptr) {
        for (const auto& [id, l] : mi->Labels) {
          // Erasing does two jobs: it tells whether GitHub still has the label, and it leaves in
          // want just the ones to add. With model {1, 2} and GitHub [2, 3], 1 is removed, 2
          // cancels out and 3 is added.
          if (want.erase(id) == 0) m->add_remove_label(id);
        }
      }
      for (const auto& [id, l] : want) {
        corpexpb::GithubLabel* a = m->add_add_label();
        a->set_id(id);
        a->set_name(l->Name);
      }
      report(m->remove_label_size() > 0 || m->add_label_size() > 0, "diffLabels");
    }
  }
  // A new issue has always reported its body by now, so its message goes out anyway. For a record
  // first made without an id, this report keeps a message whose one news is the id from being
  // dropped.
  if (newID && mi != nullptr) report(true, "diffID");
  if (!any) return std::unique_ptr<corpexpb::GithubIssueMutation>();
  return m;
}

std::string GitHubIssueRef::String() const {
  // A reference without a repository prints as just "#12".
  return absl::StrCat(Repo != nullptr ? Repo->ID().String() : std::string(), "#", Number);
}

std::vector<corpex::GitHubIssueRef> Corpus::parseGithubRefs(const std::string& gerritProj, std::string_view msg) {
  std::vector<corpex::GitHubIssueRef> out;
  size_t hash = msg.find('#');
  if (hash == std::string_view::npos) return out;
  // Cuts away the lines before the one with the first '#', but keeps that whole line because an
  // owner and repository may stand in front of the sign. For "fix\nsee a/b#7" the search starts at
  // "see". Without a newline it starts at 0.
  size_t nl = msg.rfind('\n', hash);
  msg = msg.substr(nl == std::string_view::npos ? 0 : nl + 1);
  re2::StringPiece in(msg.data(), msg.size());
  re2::StringPiece owner, repo, digits;
  while (RE2::FindAndConsume(&in, corpex::rxReferences(), &owner, &repo, &digits)) {
    // Finding references can change the corpus: it may make the GitHub part here and repository
    // records below. A caller must not treat this as a plain read.
    if (github == nullptr) github = std::make_unique<corpex::GitHub>(this);
    int32_t num = 0;
    // Fails when the digits do not fit in 32 bits, so a reference such as #99999999999 is skipped
    // and the search goes on.
    if (!absl::SimpleAtoi(absl::string_view(digits.data(), digits.size()), &num)) continue;
    corpex::GitHubRepoID id;
    if (owner.empty()) {
      // A bare number names no repository, so it counts only in messages of this one project; from
      // other projects it is skipped.
      if (gerritProj != absl::StrCat(corpex::ZuGitHost(), "/zu")) continue;
      id = {"zuorg", "zu"};
    } else {
      // Lower case makes "A/B#5" and "a/b#5" reach the same repository record. The duplicate test
      // below compares record pointers, so it would otherwise keep both.
      id = {absl::AsciiStrToLower(absl::string_view(owner.data(), owner.size())),
            absl::AsciiStrToLower(absl::string_view(repo.data(), repo.size()))};
    }
    corpex::GitHubIssueRef r{github->getOrCreateRepo(id), num};
    // A linear search keeps the references in the order of first mention and drops repeats.
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  return out;
}

}  // namespace corpex
