// The release page ("/release"): the burndown of the current release
// milestone, the open issues of every open release milestone grouped by the
// directories their titles name, the pending changes grouped the same way,
// the pending proposals and the issues closed in the last week.
//
// updateReleaseData rebuilds the page's data from the corpus; it only
// reads the corpus (the caller holds the lock that guards it) and never
// fails on what the corpus holds. The data keeps copies of what the page
// shows, not pointers into the corpus, so it stays valid when the corpus is
// replaced by a fresh load.
#ifndef ZU_DASHLYN_RELEASE_H_
#define ZU_DASHLYN_RELEASE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "corpex/corpus.h"
#include "corpex/gerrit.h"
#include "corpex/github.h"
#include "runtime/json/json.h"
#include "runtime/template/template.h"

namespace dashlyn {

// The milestone whose burndown the page draws, and the day it starts.
inline constexpr char kCurrentMilestone[] = "Zu1.15";
absl::Time curMilestoneStart();  // 2020-02-21 00:00:00 UTC

// A pending change as the page lists it.
struct gerritCL {
  int32_t Number = 0;
  std::string Project;  // "server/project"
  std::string Subject;
  std::string NoPrefixTitle;  // the subject without its directory prefix
  bool Closed = false;        // an "R=close" annotation is in force
  std::string Milestone;      // the milestone an "R=" annotation names
  std::string ReviewURL;
};

// An issue as the page lists it.
struct releaseIssue {
  int32_t Number = 0;
  std::string Title;
  std::string Milestone;  // title; "" for none
  bool Closed = false;
  bool PullRequest = false;
  bool ReleaseBlocker = false;  // carries "release-blocker"
  bool Performance = false;     // carries "Performance"
  bool EarlyInCycle = false;    // carries "early-in-cycle"
  std::string URL;
};

struct item {
  bool HasIssue = false;
  releaseIssue Issue;
  std::vector<gerritCL> CLs;
  bool FirstPerformance = false;

  bool ReleaseBlocker() const { return HasIssue && Issue.ReleaseBlocker; }
  bool CurrentBlocker() const { return HasIssue && Issue.Milestone == kCurrentMilestone && Issue.ReleaseBlocker; }
  bool EarlyInCycle() const { return HasIssue && !Issue.ReleaseBlocker && Issue.EarlyInCycle; }
  // The sort key's text: the issue's title, else the first change's subject.
  const std::string& summary() const;
};

struct group {
  std::string Dir;
  std::vector<item> Items;
};

struct section {
  std::string Title;
  int Count = 0;
  std::vector<group> Groups;
};

struct releaseData {
  std::string LastUpdated;
  std::vector<section> Sections;
  std::string BurndownJSON;  // inserted into the page's script as it is
  bool dirty = false;
  rt::tmpl::Value value;  // releaseValue of the rest, made by the rebuild
};

struct milestone {
  std::string title;
  int major = 0;
  int minor = 0;
};

struct burndownEntry {
  std::string DateStr;  // "MM-DD"
  int Open = 0;
  int Blockers = 0;
};
struct burndownData {
  std::string Milestone;
  std::vector<burndownEntry> Entries;
};
// The page's script reads {"milestone", "entries": [{"dateStr", "open", "blockers"}]}.
RT_JSON_RECORD(burndownEntry, Field("dateStr", &R::DateStr), Field("open", &R::Open), Field("blockers", &R::Blockers));
RT_JSON_RECORD(burndownData, Field("milestone", &R::Milestone), Field("entries", &R::Entries));

// Release blockers first, then items without "Performance", then by
// summary in byte order.
bool itemLess(const item& a, const item& b);

// The open milestones of repo whose titles are release milestones
// ("Zu1.N", "Zu1.N.P", "Zu1.NBeta1"), by major, minor, then title.
std::vector<milestone> allMilestones(const corpex::GitHubRepo& repo);

// The change's link on its review server: the project site's short link on
// the repository host, "https://<name>-review.<domain>/N" on another host
// of the review-hosting domain, else "".
std::string ReviewURL(const corpex::GerritCL& cl);

// t in UTC in the classic Unix date form ("Sun Mar  1 17:00:00 UTC 2020").
std::string unixDate(absl::Time t);

// Rebuilds d from the corpus (repo is its main repository, or null) as of
// now; clears dirty.
void updateReleaseData(releaseData* d, const corpex::Corpus& c, const corpex::GitHubRepo* repo, absl::Time now);

// The page's template data: LastUpdated, Sections (each Title, Count and
// Groups of Dir and Items: HasIssue, Issue, CLs, FirstPerformance,
// ReleaseBlocker, CurrentBlocker, EarlyInCycle), BurndownJSON (script data).
rt::tmpl::Value releaseValue(const releaseData& d);

}  // namespace dashlyn

#endif  // ZU_DASHLYN_RELEASE_H_
