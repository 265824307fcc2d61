/*
 * Builds the data of the release page from the corpus and turns it into a template value.
 * updateReleaseData first indexes open changes by issue number and by directory, and the open
 * issues of open milestones by directory. From these it fills the burndown, then the sections for
 * milestones, pending changes, proposals and closed issues. The template value is made last,
 * because releaseValue reads the sections, date and burndown already stored in the same
 * releaseData.
 */
#include "dashlyn/release.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "dashlyn/server.h"
#include "dashlyn/titles.h"
#include "re2/re2.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "settings/settings.h"

namespace dashlyn {

namespace {

// The number is appended directly, so an overriding value needs its own final slash.
settings::String kChangeLink("dashlyn.change_link_base", "https://zu.example/cl/",
                             "the project site's short link to a change (the change number is added)");

constexpr absl::Duration kClosedWindow = absl::Hours(180);

// The groups are the number after "Zu1.", the optional dotted part, the digits of that part, and a
// suffix that must start with a capital letter. "Zu1.15Early" matches and "Zu1.15-x" does not.
const RE2& milestoneRE() {
  static const RE2 re(R"(^Zu1\.(\d+)(|\.(\d+))(|[A-Z].*)$)");
  return re;
}

// (?m) lets ^ match at the start of a line within the message. The greedy group ends at the last
// word boundary of that line, so "R=close." yields "close".
const RE2& annotationRE() {
  static const RE2 re(R"((?m)^R=(.+)\b)");
  return re;
}

bool milestoneOpen(const corpex::GitHubMilestone* m) {
  return !corpex::IsUnknown(m) && !m->IsNone() && !m->Closed;
}

releaseIssue issueOf(const corpex::GitHubIssue& i) {
  releaseIssue r;
  r.Number = i.Number;
  r.Title = i.Title;
  if (!corpex::IsUnknown(i.Milestone) && !i.Milestone->IsNone()) r.Milestone = i.Milestone->Title;
  r.Closed = i.Closed;
  r.PullRequest = i.PullRequest;
  r.ReleaseBlocker = i.HasLabel("release-blocker");
  r.Performance = i.HasLabel("Performance");
  r.EarlyInCycle = i.HasLabel("early-in-cycle");
  r.URL = issueBaseURL() + std::to_string(i.Number);
  return r;
}

// The "R=" annotations of the change's messages, oldest first: a "close"
// holds until a message of a later patch set; the last milestone named wins.
void annotate(const corpex::GerritCL& cl, gerritCL* g) {
  bool closed = false;
  int32_t closedVersion = 0;
  for (const auto& m : cl.Messages) {
    if (m == nullptr) continue;
    // Tested before the annotation is looked for, so a message without one also reopens the
    // change. After a close on patch set 2, another message on 2 keeps it closed and one on 3
    // clears it.
    if (closed && m->Version > closedVersion) closed = false;
    std::string text;
    // PartialMatch takes the first "R=" line, so a later one in the same message is not seen.
    if (!RE2::PartialMatch(m->Message, annotationRE(), &text)) continue;
    if (text == "close" || text == "closed") {
      closed = true;
      closedVersion = m->Version;
    } else if (RE2::FullMatch(text, milestoneRE())) {
      g->Milestone = text;
    }
  }
  g->Closed = closed;
}

void sortItems(std::vector<item>& items) { std::sort(items.begin(), items.end(), itemLess); }

// The issue's items, each with the changes that name it.
item itemOf(const corpex::GitHubIssue& i, const std::map<int32_t, std::vector<gerritCL>>& clsByIssue) {
  item it;
  it.HasIssue = true;
  it.Issue = issueOf(i);
  if (auto f = clsByIssue.find(i.Number); f != clsByIssue.end()) it.CLs = f->second;
  return it;
}

}  // namespace

// Midnight UTC, the first point of the burndown. The burndown counts the issues of
// kCurrentMilestone from this date, so the two should be changed together.
absl::Time curMilestoneStart() { return absl::FromCivil(absl::CivilSecond(2020, 2, 21, 0, 0, 0), absl::UTCTimeZone()); }

const std::string& item::summary() const {
  // The method returns a reference, so the empty result has to be a static; the other results live
  // no longer than the item.
  static const std::string none;
  if (HasIssue) return Issue.Title;
  return CLs.empty() ? none : CLs.front().Subject;
}

// Release blockers come first, then items without the Performance label, then those with it, and
// by summary within each. updateReleaseData relies on this order to place FirstPerformance. Items
// that tie may come out in either order, as std::sort is not stable.
bool itemLess(const item& a, const item& b) {
  if (a.ReleaseBlocker() != b.ReleaseBlocker()) return a.ReleaseBlocker();
  const bool pa = a.HasIssue && a.Issue.Performance, pb = b.HasIssue && b.Issue.Performance;
  if (pa != pb) return !pa;
  return a.summary() < b.summary();
}

std::vector<milestone> allMilestones(const corpex::GitHubRepo& repo) {
  std::vector<milestone> out;
  repo.ForeachMilestone([&](const corpex::GitHubMilestone& m) {
        std::string major, point;
        // The nullptr skips the group that holds the dot. "Zu1.15.3" gives major "15" and point
        // "3"; "Zu1.15" leaves point empty, so minor stays 0.
        if (m.Closed || !RE2::FullMatch(m.Title, milestoneRE(), &major, nullptr, &point)) return absl::OkStatus();
        milestone ms{.title = m.Title, .major = 0, .minor = 0};
        // The numbers are digits; one too long for an int counts as the largest.
        if (!absl::SimpleAtoi(major, &ms.major)) ms.major = INT32_MAX;
        if (!point.empty() && !absl::SimpleAtoi(point, &ms.minor)) ms.minor = INT32_MAX;
        out.push_back(std::move(ms));
        return absl::OkStatus();
      })
      .IgnoreError();
  std::sort(out.begin(), out.end(), [](const milestone& a, const milestone& b) {
    return std::tie(a.major, a.minor, a.title) < std::tie(b.major, b.minor, b.title);
  });
  return out;
}

std::string ReviewURL(const corpex::GerritCL& cl) {
  if (cl.Project == nullptr) return "";
  const std::string server = cl.Project->Server();
  if (server == corpex::ZuGitHost()) return kChangeLink.Get() + std::to_string(cl.Number);
  const std::string suffix = "." + corpex::GitDomain();
  if (server.size() > suffix.size() && absl::EndsWith(server, suffix)) {
    return absl::StrCat("https://", server.substr(0, server.size() - suffix.size()), "-review", suffix, "/", cl.Number);
  }
  return "";
}

// "UTC" is literal text in the format, so the zone argument must stay UTC. The milestone start
// prints as "Fri Feb 21 00:00:00 UTC 2020".
std::string unixDate(absl::Time t) { return absl::FormatTime("%a %b %e %H:%M:%S UTC %Y", t, absl::UTCTimeZone()); }

void updateReleaseData(releaseData* d, const corpex::Corpus& c, const corpex::GitHubRepo* repo, absl::Time now) {
  // Pending changes, by the issues they name and by their directories.
  std::map<int32_t, std::vector<gerritCL>> clsByIssue;
  std::map<std::string, std::vector<gerritCL>> clsByDir;
  if (const corpex::Gerrit* g = c.Gerrit(); g != nullptr) {
    std::vector<const corpex::GerritProject*> projects;
    g->ForeachProjectUnsorted([&](corpex::GerritProject* p) {
       projects.push_back(p);
       return absl::OkStatus();
     }).IgnoreError();
    // The projects arrive unsorted; sorting them keeps the order of projects within each list of
    // changes the same from one update to the next.
    std::sort(projects.begin(), projects.end(), [](const auto* a, const auto* b) {
      return a->ServerSlashProject() < b->ServerSlashProject();
    });
    for (const corpex::GerritProject* p : projects) {
      const std::string root = projectRoot(*p);
      p->ForeachOpenCL([&](corpex::GerritCL* cl) {
         const std::string subject = cl->Subject();
         if (absl::StartsWith(subject, "[dev.")) return absl::OkStatus();
         auto [paths, title] = ParsePrefixedChangeTitle(root, subject);
         gerritCL g;
         g.Number = cl->Number;
         g.Project = p->ServerSlashProject();
         g.Subject = subject;
         g.NoPrefixTitle = title;
         g.ReviewURL = ReviewURL(*cl);
         annotate(*cl, &g);
         for (const corpex::GitHubIssueRef& ref : cl->GitHubIssueRefs) clsByIssue[ref.Number].push_back(g);
         for (const std::string& path : paths) clsByDir[path].push_back(g);
         return absl::OkStatus();
       }).IgnoreError();
    }
  }

  // Open issues of open milestones by directory, and the current milestone.
  std::vector<const corpex::GitHubIssue*> current;
  std::map<std::string, std::vector<const corpex::GitHubIssue*>> issuesByDir;
  if (repo != nullptr) {
    repo->ForeachIssue([&](const corpex::GitHubIssue& i) {
          if (!milestoneOpen(i.Milestone)) return absl::OkStatus();
          // Taken before the Closed test, because the burndown needs closed issues too, for the
          // days when they were still open.
          if (i.Milestone->Title == kCurrentMilestone) current.push_back(&i);
          if (i.Closed) return absl::OkStatus();
          std::vector<std::string> dirs = titleDirs(i.Title);
          // An issue with no directory in its title goes under "", which sorts first in the map.
          if (dirs.empty()) dirs.push_back("");
          for (const std::string& dir : dirs) issuesByDir[dir].push_back(&i);
          return absl::OkStatus();
        })
        .IgnoreError();
  }

  // The burndown: one entry per day since the milestone's start.
  burndownData bd{.Milestone = kCurrentMilestone, .Entries = {}};
  // Each entry is a snapshot at midnight UTC. An issue created on 21 February at 10:00 and closed
  // on the 22nd at 09:00 is missing from 02-21, counted in 02-22 and gone from 02-23. A time equal
  // to t still counts as open. If now is not after the start, there are no entries.
  for (absl::Time t = curMilestoneStart(); t < now; t += absl::Hours(24)) {
    burndownEntry e;
    for (const corpex::GitHubIssue* i : current) {
      if (i->Created > t) continue;
      if (i->Closed && i->ClosedAt < t) continue;
      ++e.Open;
      if (i->HasLabel("release-blocker")) ++e.Blockers;
    }
    const absl::CivilDay day = absl::ToCivilDay(t, absl::UTCTimeZone());
    e.DateStr = absl::StrFormat("%02d-%02d", day.month(), day.day());
    bd.Entries.push_back(std::move(e));
  }
  d->BurndownJSON = rt::json::Marshal(bd) + "\n";

  d->Sections.clear();
  // A section per open release milestone.
  if (repo != nullptr) {
    for (const milestone& ms : allMilestones(*repo)) {
      // A milestone with no open issues still gets a section, with Count 0, while a directory with
      // none is dropped below.
      section s{.Title = ms.title, .Count = 0, .Groups = {}};
      for (const auto& [dir, issues] : issuesByDir) {
        std::vector<item> items;
        for (const corpex::GitHubIssue* i : issues) {
          // Milestone can be read without another check, since issuesByDir holds only issues that
          // passed milestoneOpen.
          if (i->Milestone->Title != ms.title) continue;
          items.push_back(itemOf(*i, clsByIssue));
          // An issue filed under two directories adds two, one for each group.
          ++s.Count;
        }
        if (items.empty()) continue;
        sortItems(items);
        // After the sort, the first item with Performance and without ReleaseBlocker begins the
        // performance run. Blockers that also carry the label are passed over, because they sit at
        // the top.
        for (item& it : items) {
          if (it.Issue.Performance && !it.Issue.ReleaseBlocker) {
            it.FirstPerformance = true;
            break;
          }
        }
        s.Groups.push_back({.Dir = dir, .Items = std::move(items)});
      }
      d->Sections.push_back(std::move(s));
    }
  }
  // Pending changes.
  {
    section s{.Title = "Pending CLs", .Count = 0, .Groups = {}};
    for (const auto& [dir, cls] : clsByDir) {
      // The changes of a directory share one item that has no issue; a change in two directories
      // is counted twice.
      item it;
      it.CLs = cls;
      s.Count += static_cast<int>(cls.size());
      s.Groups.push_back({.Dir = dir, .Items = {std::move(it)}});
    }
    d->Sections.push_back(std::move(s));
  }
  // Pending proposals and the issues closed in the last week.
  std::vector<item> proposals, closed;
  const absl::Time cutoff = now - kClosedWindow;
  if (repo != nullptr) {
    repo->ForeachIssue([&](const corpex::GitHubIssue& i) {
          if (i.NotExist) return absl::OkStatus();
          if (!i.Closed && (i.HasLabel("Proposal") || absl::StartsWith(i.Title, "proposal:"))) {
            proposals.push_back(itemOf(i, clsByIssue));
          }
          if (i.Closed && i.Updated > cutoff) {
            // Built without itemOf, so closed issues are listed without the changes that name
            // them.
            item it;
            it.HasIssue = true;
            it.Issue = issueOf(i);
            closed.push_back(std::move(it));
          }
          return absl::OkStatus();
        })
        .IgnoreError();
  }
  sortItems(proposals);
  sortItems(closed);
  // The sizes must be read before the vectors are moved from below.
  const int np = static_cast<int>(proposals.size()), nc = static_cast<int>(closed.size());
  d->Sections.push_back({.Title = "Pending Proposals", .Count = np, .Groups = {{.Dir = "", .Items = std::move(proposals)}}});
  d->Sections.push_back({.Title = "Closed Last Week", .Count = nc, .Groups = {{.Dir = "", .Items = std::move(closed)}}});

  d->LastUpdated = unixDate(now);
  d->value = releaseValue(*d);
  d->dirty = false;
}

namespace {

// The keys are plain strings that templates look up, so renaming one here means renaming it there
// too.
rt::tmpl::Value clValue(const gerritCL& g) {
  return rt::tmpl::Value::Record({{"Number", g.Number},
                                  {"Project", g.Project},
                                  {"Subject", g.Subject},
                                  {"NoPrefixTitle", g.NoPrefixTitle},
                                  {"Closed", g.Closed},
                                  {"Milestone", g.Milestone},
                                  {"ReviewURL", g.ReviewURL}});
}

rt::tmpl::Value issueValue(const releaseIssue& i) {
  return rt::tmpl::Value::Record({{"Number", i.Number},
                                  {"Title", i.Title},
                                  {"Milestone", i.Milestone},
                                  {"Closed", i.Closed},
                                  {"PullRequest", i.PullRequest},
                                  {"URL", i.URL}});
}

}  // namespace

rt::tmpl::Value releaseValue(const releaseData& d) {
  rt::tmpl::List sections;
  for (const section& s : d.Sections) {
    rt::tmpl::List groups;
    for (const group& g : s.Groups) {
      rt::tmpl::List items;
      for (const item& it : g.Items) {
        rt::tmpl::List cls;
        for (const gerritCL& c : it.CLs) cls.push_back(clValue(c));
        // Without an issue, Issue is an empty Value, so a template should test HasIssue before
        // reading its fields.
        items.push_back(rt::tmpl::Value::Record({{"HasIssue", it.HasIssue},
                                                 {"Issue", it.HasIssue ? issueValue(it.Issue) : rt::tmpl::Value()},
                                                 {"CLs", rt::tmpl::Value(std::move(cls))},
                                                 {"FirstPerformance", it.FirstPerformance},
                                                 {"ReleaseBlocker", it.ReleaseBlocker()},
                                                 {"CurrentBlocker", it.CurrentBlocker()},
                                                 {"EarlyInCycle", it.EarlyInCycle()}}));
      }
      groups.push_back(rt::tmpl::Value::Record({{"Dir", g.Dir}, {"Items", rt::tmpl::Value(std::move(items))}}));
    }
    sections.push_back(rt::tmpl::Value::Record(
        {{"Title", s.Title}, {"Count", s.Count}, {"Groups", rt::tmpl::Value(std::move(groups))}}));
  }
  // BurndownJSON is already encoded JSON, so it goes in as SafeJS and not as a plain string.
  return rt::tmpl::Value::Record({{"LastUpdated", d.LastUpdated},
                                  {"Sections", rt::tmpl::Value(std::move(sections))},
                                  {"BurndownJSON", rt::tmpl::SafeJS{d.BurndownJSON}}});
}

}  // namespace dashlyn
