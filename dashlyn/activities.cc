/*
 * Keeps a points feed for a workshop run through a GitHub issue. Comments on the issue tie
 * review-server account numbers to GitHub users, and changes owned by those accounts then earn
 * points for being created, amended and merged. An update reads registrations before changes, so a
 * newly registered user's changes count in the same pass, and it remembers read comments and
 * scored steps so that later passes do not repeat them. The server updates the feed under the
 * exclusive lock on cMu and answers requests under the shared one, returning entries newer than a
 * given time as JSON.
 */
#include "dashlyn/activities.h"

#include <algorithm>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "corpex/gerrit.h"
#include "dashlyn/server.h"
#include "internal/zubbers/zubbers.h"
#include "runtime/format.h"
#include "runtime/log.h"

namespace dashlyn {
namespace {

constexpr char kRegister[] = "REGISTER";
constexpr char kCreateChange[] = "CREATE_CHANGE";
constexpr char kAmendChange[] = "AMEND_CHANGE";
constexpr char kMergeChange[] = "MERGE_CHANGE";

// The bits of scored_ per change.
constexpr uint8_t kScoredCreate = 1, kScoredAmend = 2, kScoredMerge = 4;

// A time without a zone gets offset 0. The offset affects only how the time is printed;
// comparisons use the instant.
zonedTime zoned(const corpex::GitTime& t) {
  return {.time = t.Time, .offset = t.Zone != nullptr ? t.Zone->Offset : 0};
}

// The first run of decimal digits of body; false when it has none. A run
// too long for a number gives *n = -1.
bool firstNumber(std::string_view body, int64_t* n) {
  size_t i = 0;
  while (i < body.size() && !absl::ascii_isdigit(static_cast<unsigned char>(body[i]))) ++i;
  if (i == body.size()) return false;
  size_t j = i;
  while (j < body.size() && absl::ascii_isdigit(static_cast<unsigned char>(body[j]))) ++j;
  // The run holds digits only, so the conversion can fail only by overflow. No digit run yields -1
  // by itself, since a minus sign is skipped as a non-digit: "-5" gives 5.
  if (!absl::SimpleAtoi(absl::string_view(body.data() + i, j - i), n)) *n = -1;
  return true;
}

// The account numbers among a person's review-server identities (the
// addresses whose local part is all digits).
std::vector<int64_t> accountsOf(const zubbers::Person& p) {
  std::vector<int64_t> out;
  for (const std::string& e : p.Emails) {
    size_t at = e.find('@');
    int64_t n = 0;
    // An empty local part must be skipped here, because all_of below is true for an empty range.
    if (at == 0 || at == std::string::npos) continue;
    // SimpleAtoi alone would also accept a sign or surrounding spaces, so the digits are checked
    // first.
    if (!std::all_of(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(at),
                     [](unsigned char ch) { return absl::ascii_isdigit(ch); })) {
      continue;
    }
    if (absl::SimpleAtoi(absl::string_view(e.data(), at), &n)) out.push_back(n);
  }
  return out;
}

// GitHub logins are case-insensitive.
bool sameLogin(std::string_view a, std::string_view b) {
  return absl::AsciiStrToLower(std::string(a)) == absl::AsciiStrToLower(std::string(b));
}

}  // namespace

// The offset is in seconds east of UTC: noon UTC with offset 7200 prints as 14:00:00+02:00.
// Fractions of a second are kept in full.
std::string formatZonedTime(const zonedTime& t) {
  if (t.offset == 0) return rt::json::FormatTime(t.time);
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E*S%Ez", t.time, absl::FixedTimeZone(t.offset));
}

void RtJsonWrite(rt::json::Writer& w, const zonedTime& t) { w.String(formatZonedTime(t)); }

// A null leaves *out as it was. The zone is not kept on reading: the offset becomes 0, though the
// instant is preserved.
absl::Status RtJsonRead(const rt::json::Value& v, zonedTime* out) {
  if (v.is_null()) return absl::OkStatus();
  auto t = rt::json::ParseTime(v.is_string() ? v.str() : "");
  if (!t.ok()) return t.status();
  *out = {.time = *t, .offset = 0};
  return absl::OkStatus();
}

int64_t pointsPerActivity(std::string_view type) {
  static const std::pair<std::string_view, int64_t> kTable[] = {
      {kRegister, 1}, {kCreateChange, 2}, {kAmendChange, 2}, {kMergeChange, 3}};
  for (const auto& [t, p] : kTable) {
    if (t == type) return p;
  }
  return 0;
}

const zubbers::Directory& activityFeed::dir() const { return dir_ != nullptr ? *dir_ : zubbers::Default(); }

const zubbers::Person* activityFeed::personOfAccount(int64_t account) {
  // The index is built on the first lookup and never refreshed. If two persons list the same
  // account, emplace keeps the first one.
  if (!accountIndexed_) {
    accountIndexed_ = true;
    for (const zubbers::Person* p : dir().Persons()) {
      for (int64_t n : accountsOf(*p)) accountOwner_.emplace(n, p);
    }
  }
  auto it = accountOwner_.find(account);
  return it != accountOwner_.end() ? it->second : nullptr;
}

// The checks run from strongest to weakest evidence. An owner whose directory entry has a GitHub
// login settles the claim either way; an owner without one falls through to the later checks.
bool activityFeed::mayClaim(int64_t account, const corpex::GitHubUser& user) {
  auto refuse = [&](const std::string& why) {
    rt::log::Printf("activities: %s cannot claim review-server account %d: %s", user.Login, account, why);
    return false;
  };
  // What the directory knows decides, for both sides of the claim.
  if (const zubbers::Person* owner = personOfAccount(account); owner != nullptr && !owner->GitHub.empty()) {
    if (!sameLogin(owner->GitHub, user.Login)) return refuse("the contributor directory links it to another user");
    return true;
  }
  // Stops a user whose directory entry lists account 10, say, from claiming account 20.
  if (const zubbers::Person* p = dir().GetPerson("@" + absl::AsciiStrToLower(user.Login));
      p != nullptr && !accountsOf(*p).empty()) {
    return refuse("the contributor directory links them to other accounts");
  }
  // Unknown to the directory: the first claim holds.
  if (auto it = userMapping_.find(account); it != userMapping_.end() && it->second.ID != user.ID) {
    return refuse("already claimed by " + it->second.Login);
  }
  return true;
}

void activityFeed::readRegistrations(const corpex::GitHubIssue& issue, absl::Time cutoff,
                                     std::vector<activity>* out) {
  issue.ForeachComment([&](const corpex::GitHubComment& cm) {
         if (cm.Created <= cutoff || readComments_.contains(cm.ID)) return absl::OkStatus();
         int64_t account = 0;
         // A comment without a number ends the walk of this run.
         if (!firstNumber(cm.Body, &account)) return absl::CancelledError();
         // Recorded before the checks below, so a refused or unusable claim is not tried again on
         // later passes.
         readComments_.insert(cm.ID);
         if (account < 0 || cm.User == nullptr || cm.User->Login.empty()) return absl::OkStatus();
         if (!mayClaim(account, *cm.User)) return absl::OkStatus();
         userMapping_[account] = *cm.User;
         out->push_back({.Type = kRegister,
                         .Created = {.time = cm.Created, .offset = 0},
                         .User = cm.User->Login,
                         .Points = pointsPerActivity(kRegister)});
         return absl::OkStatus();
       })
      .IgnoreError();
}

// The caller must hold cMu exclusively. If the repository or the issue is missing, the feed is
// left unchanged.
void activityFeed::update(const corpex::Corpus& c) {
  const corpex::GitHubRepo* repo = c.GitHub() != nullptr ? c.GitHub()->Repo("zuorg", "zu") : nullptr;
  if (repo == nullptr) {
    rt::log::Printf("s.corpus.GitHub().Repo(\"zuorg\", \"zu\") = nil");
    return;
  }
  const corpex::GitHubIssue* issue = repo->Issue(kWorkshopIssue);
  if (issue == nullptr) {
    rt::log::Printf("repo.Issue(%d) = nil", kWorkshopIssue);
    return;
  }
  const absl::Time cutoff = activities_.empty() ? issue->Created : activities_.back().Created.time;
  std::vector<activity> added;
  readRegistrations(*issue, cutoff, &added);

  // Changes: each scores each of its activities once, from the workshop's
  // start on, whatever pass first sees them.
  const absl::Time start = issue->Created;
  if (const corpex::Gerrit* g = c.Gerrit(); g != nullptr && !userMapping_.empty()) {
    g->ForeachProjectUnsorted([&](corpex::GerritProject* p) {
       return p->ForeachCLUnsorted([&](corpex::GerritCL* cl) {
         if (!(cl->Commit->CommitTime.Time > start)) return absl::OkStatus();
         auto owner = userMapping_.find(cl->OwnerID());
         if (owner == userMapping_.end()) return absl::OkStatus();
         // Change numbers are qualified by server and project to keep the keys distinct. A new key
         // starts at 0, meaning nothing scored yet. The reference stays valid because nothing else
         // is inserted into scored_ while it is in use.
         uint8_t& done = scored_[absl::StrCat(p->ServerSlashProject(), "#", cl->Number)];
         const std::string& login = owner->second.Login;
         // The bits make each step count once per change across passes. A change first seen at
         // version 1 earns 2 points and leaves done at 1; seen again as merged at version 3, it
         // earns 2 + 3 more and done becomes 7.
         auto add = [&](const char* type, uint8_t bit, zonedTime at) {
           if (done & bit) return;
           done |= bit;
           added.push_back({.Type = type, .Created = at, .User = login, .Points = pointsPerActivity(type)});
         };
         add(kCreateChange, kScoredCreate, zoned(cl->Metas.front()->Commit->CommitTime));
         if (cl->Version > 1) add(kAmendChange, kScoredAmend, zoned(cl->Commit->CommitTime));
         if (cl->Status == "merged") add(kMergeChange, kScoredMerge, zoned(cl->Commit->CommitTime));
         return absl::OkStatus();
       });
     }).IgnoreError();
  }
  // An amendment and a merge found together carry the same time, and the stable sort keeps them in
  // that order. Only this pass's entries are sorted, so the whole feed need not be in time order.
  std::stable_sort(added.begin(), added.end(),
                   [](const activity& a, const activity& b) { return a.Created.time < b.Created.time; });
  for (activity& a : added) {
    totalPoints_ += a.Points;
    activities_.push_back(std::move(a));
  }
}

std::string marshalActivities(const activitiesReply& r) { return rt::json::Marshal(r) + "\n"; }

// The scan covers the whole list and does not stop early, as a later pass may append older
// entries. The total counts all activities, not just those returned: with entries of 2 and 3
// points and a cutoff between them, one entry comes back with a total of 5.
activitiesReply activityFeed::since(absl::Time cutoff) const {
  activitiesReply r{.activities = {}, .totalPoints = totalPoints_};
  for (const activity& a : activities_) {
    if (a.Created.time > cutoff) r.activities.push_back(a);
  }
  return r;
}

// ---- The server's feed ----

void server::updateActivities() {
  absl::MutexLock l(&cMu);
  if (corpus_ != nullptr) activities_.update(*corpus_);
}

void server::handleActivities(rt::http::ResponseWriter& w, rt::http::Request& r) {
  int64_t since = 0;
  // SimpleAtoi leaves its output unspecified on failure, so it is reset. A missing or malformed
  // value thus means the Unix epoch.
  if (!absl::SimpleAtoi(r.FormValue("since"), &since)) since = 0;
  // Whole seconds, truncated toward zero.
  const absl::Time cutoff = absl::FromUnixSeconds(since / 1000);
  activitiesReply reply;
  {
    // The reply is copied under the lock and written after its release, so a slow client does not
    // hold up updates.
    absl::ReaderMutexLock l(&cMu);
    reply = activities_.since(cutoff);
  }
  w.header().Set("Content-Type", "application/json");
  if (absl::Status st = w.Write(marshalActivities(reply)); !st.ok()) {
    rt::log::Printf("Encode(%s) = %s",
                    rt::FormatRecord({{"Activities", absl::StrCat(reply.activities.size(), " activities")},
                                      {"TotalPoints", absl::StrCat(reply.totalPoints)}}),
                    st.message());
  }
}

}  // namespace dashlyn
