// The activity feed of a contribution workshop: participants register by
// commenting their review-server account number on the workshop issue of
// the main repository; their registration and their changes on the review
// server become scored activities, served as JSON at "/_/activities".
//
// The feed lives in memory and only grows; update runs on every pass of the
// corpus loop. Scoring is a function of what the corpus shows, not of when
// a pass saw it: each change scores each of its activities at most once
// ("CREATE_CHANGE" once however many patch sets follow, "MERGE_CHANGE" once
// the change is merged, whether or not the merge made a new commit), and
// each registration comment is read once.
//
// A claim of an account is checked against the contributor directory: an
// account the directory links to a GitHub user goes to that user alone
// (whoever claimed it before), a GitHub user the directory links to other
// review-server accounts cannot claim this one, and an account the
// directory does not know stays with its first claimant.
//
// The feed is not locked: the caller holds dashlyn's cMu (for writing
// around update, for reading around the readers) and the corpus model
// stays still while it does.
#ifndef ZU_DASHLYN_ACTIVITIES_H_
#define ZU_DASHLYN_ACTIVITIES_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/time/time.h"
#include "corpex/corpus.h"
#include "corpex/github.h"
#include "runtime/json/json.h"

namespace zubbers {
class Directory;
struct Person;
}

namespace dashlyn {

// The workshop issue of the main repository.
constexpr int32_t kWorkshopIssue = 27373;

// A point in time with the UTC offset it was written with: RFC 3339 in
// JSON, "Z" for a zero offset, the fraction of a second only when nonzero.
struct zonedTime {
  absl::Time time;
  int offset = 0;  // seconds east of UTC
};
std::string formatZonedTime(const zonedTime& t);
void RtJsonWrite(rt::json::Writer& w, const zonedTime& t);
absl::Status RtJsonRead(const rt::json::Value& v, zonedTime* out);

struct activity {
  std::string Type;   // "REGISTER", "CREATE_CHANGE", "AMEND_CHANGE", "MERGE_CHANGE"
  zonedTime Created;
  std::string User;   // the participant's GitHub login
  int64_t Points = 0;
};

// The points of an activity type; 0 for a type not in the table.
int64_t pointsPerActivity(std::string_view type);

// The reply of "/_/activities".
struct activitiesReply {
  std::vector<activity> activities;
  int64_t totalPoints = 0;
};

RT_JSON_RECORD(activity, Field("type", &R::Type), Field("created", &R::Created), Field("gitHubUser", &R::User),
               Field("points", &R::Points));
RT_JSON_RECORD(activitiesReply, Field("activities", &R::activities), Field("totalPoints", &R::totalPoints));

// The reply as the standard encoder writes it, with one newline at the end.
std::string marshalActivities(const activitiesReply& r);

class activityFeed {
 public:
  // dir: the contributor directory claims are checked against (null: the
  // process-wide one).
  explicit activityFeed(const zubbers::Directory* dir = nullptr) : dir_(dir) {}

  // One run over c: reads the new registration comments and scores the
  // registered participants' changes. A missing repository or workshop
  // issue is logged and changes nothing.
  void update(const corpex::Corpus& c);

  // The activities created after cutoff, in feed order, with the total of
  // the whole feed.
  activitiesReply since(absl::Time cutoff) const;

  const std::map<int64_t, corpex::GitHubUser>& userMapping() const { return userMapping_; }
  const std::vector<activity>& activities() const { return activities_; }
  int64_t totalPoints() const { return totalPoints_; }

 private:
  // The registrations of one run, appended to *out.
  void readRegistrations(const corpex::GitHubIssue& issue, absl::Time cutoff, std::vector<activity>* out);
  // Whether user may claim account (logged when not).
  bool mayClaim(int64_t account, const corpex::GitHubUser& user);
  // The directory's person with this review-server account number.
  const zubbers::Person* personOfAccount(int64_t account);
  const zubbers::Directory& dir() const;

  const zubbers::Directory* dir_;
  std::map<int64_t, corpex::GitHubUser> userMapping_;
  std::vector<activity> activities_;
  int64_t totalPoints_ = 0;
  absl::flat_hash_set<int64_t> readComments_;
  bool accountIndexed_ = false;
  absl::flat_hash_map<int64_t, const zubbers::Person*> accountOwner_;
  // Per change ("server/project" and number): the activity types scored.
  absl::flat_hash_map<std::string, uint8_t> scored_;
};

}  // namespace dashlyn

#endif  // ZU_DASHLYN_ACTIVITIES_H_
