// Old scratch reviews, and the report of frequent authors without approver
// rights.
#include <algorithm>
#include <map>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "cmd/zubberbot/bot.h"
#include "runtime/log.h"
#include "runtime/status.h"

namespace zubberbot {

// Goes through the Gerrit projects, skips those not named "scratch", and abandons each open CL
// whose newest meta commit is more than seven days old. A CL listed in deletedChanges is passed
// over before its metas are read.
absl::Status abandonScratchReviews(Bot& b, const rt::Context& ctx) {
  const absl::Time cutoff = b.clock().Now() - absl::Hours(24 * 7);
  return foreachRepoHostProject(b, [&](corpex::GerritProject* p) {
    if (p->Project() != "scratch") return absl::OkStatus();
    return p->ForeachOpenCL([&](corpex::GerritCL* cl) -> absl::Status {
      if (b.deletedChanges.count({p->Project(), cl->Number})) return absl::OkStatus();
      // The last meta commit stands for the latest activity, whatever the CL's own age. One last
      // touched 8 days ago is closed, one touched 6 days ago stays.
      if (cl->Metas.back()->Commit->CommitTime.Time >= cutoff) return absl::OkStatus();
      const std::string link = shortChangeLink(cl->Number);
      if (b.options().dry_run) {
        rt::log::Printf("[dry-run] would've closed scratch CL %s ...", link);
        return absl::OkStatus();
      }
      rt::log::Printf("closing scratch CL %s ...", link);
      absl::Status s = b.gerrit->AbandonChange(ctx, std::to_string(cl->Number), "Auto-abandoning old scratch review.");
      // A 404 means the server no longer has the CL though the corpus still lists it. That counts
      // as done, so one vanished CL doesn't fail the task.
      if (!s.ok() && absl::StrContains(s.message(), "404 Not Found")) return absl::OkStatus();
      return s;
    });
  });
}

// Report only: it writes nothing to Gerrit, and does nothing unless only_run is set.
absl::Status whoNeedsAccess(Bot& b, const rt::Context& ctx) {
  if (b.options().only_run.empty()) return absl::OkStatus();
  std::map<int64_t, int> level;
  // The order matters: approvers come second, so a member of both groups ends at level 2 and is
  // left out below.
  for (const auto& [group, lvl] : {std::pair<const char*, int>{"may-start-trybots", 1}, {"approvers", 2}}) {
    auto members = b.gerrit->GetGroupMembers(ctx, group);
    if (!members.ok()) return members.status();
    for (const auto& a : *members) level[a.NumericID] = lvl;
  }
  const absl::Time cutoff = b.clock().Now() - absl::Hours(24 * 90);
  std::map<std::string, int> count;
  RT_RETURN_IF_ERROR(foreachRepoHostProject(b, [&](corpex::GerritProject* p) {
    return p->ForeachCLUnsorted([&](corpex::GerritCL* cl) {
      if (cl->Metas.back()->Commit->AuthorTime.Time < cutoff) return absl::OkStatus();
      const int64_t owner = cl->OwnerID();
      if (owner == -1) return absl::OkStatus();
      auto it = level.find(owner);
      const int lvl = it == level.end() ? 0 : it->second;
      if (lvl == 2) return absl::OkStatus();
      count[absl::StrFormat("only level %d: %s", lvl, cl->Commit->Author->String())]++;
      return absl::OkStatus();
    });
  }));
  std::vector<std::pair<std::string, int>> keys(count.begin(), count.end());
  // The keys arrive in map order and the sort is stable, so equal counts stay alphabetical and the
  // report is the same on each run.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  b.print("Number of CLs created in last 90 days | Access (0=none, 1=trybots) | Author\n");
  for (size_t i = 0; i < keys.size() && i < 21; i++) {
    // Counts fall from here on, so the first one below 3 ends the list.
    if (keys[i].second < 3) break;
    b.print(absl::StrFormat("%3d: %s\n", keys[i].second, keys[i].first));
  }
  return absl::OkStatus();
}

}  // namespace zubberbot
