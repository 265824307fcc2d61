/*
 * Finds post-submit builds still to be done and hands them to c.startBuild. findWorkLoop runs
 * findWork on each tick; findWork fetches the dashboard's grid and turns empty cells into builder
 * and revision pairs, leaving out those that the builder table or repository rules exclude. Each
 * pair goes through addWorkDetail, which starts it if mayBuildRev agrees. No queue is kept between
 * passes: what is held back now is simply worked out again from the next grid.
 */
#include "cmd/coordinator/discovery.h"

#include <algorithm>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "cmd/coordinator/buildtable.h"
#include "dashboard/builders.h"
#include "internal/coordinator/pool/pool.h"
#include "repos/repos.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/timer.h"
#include "settings/settings.h"

namespace coordinator {

namespace {

settings::Duration kFindWorkPeriodSetting("coordinator.find_work_period", kFindWorkPeriod,
                                          "time between two passes of post-submit work discovery",
                                          absl::Milliseconds(1));

absl::Duration findWorkPeriod() { return kFindWorkPeriodSetting.Get(); }

// Null for a name not in the table. The pointer is borrowed from the table's entry and must not
// outlive it.
const dashboard::BuildConfig* builder(const std::string& name) {
  auto& b = dashboard::Builders();
  auto it = b.find(name);
  return it == b.end() ? nullptr : it->second.get();
}

}  // namespace

std::string builderRevText(const buildzu::BuilderRev& br) {
  return absl::StrCat("{", br.Name, " ", br.Rev, " ", br.SubName, " ", br.SubRev, "}");
}

// Unset callbacks differ in effect: without isBuilding or wasSkipped nothing is blocked, but
// without reverseCanBuild no reverse builder may build. A maxBuilds of 0 or less means no limit.
bool mayBuildRev(const FindWorkConfig& c, const buildzu::BuilderRev& br) {
  if (c.isBuilding && c.isBuilding(br)) return false;
  if (c.wasSkipped && c.wasSkipped(br)) return false;
  if (br.IsSubrepo()) {
    const repos::Repo* r = repos::FindByGerritProject(br.SubName);
    if (r == nullptr || r->ImportPath.empty() || !r->CoordinatorCanBuild) return false;
  }
  const dashboard::BuildConfig* conf = builder(br.Name);
  if (conf == nullptr) {
    if (c.unknownBuilderLimiter && c.unknownBuilderLimiter->TryTake()) rt::log::Printf("unknown builder %s", rt::Quote(br.Name));
    return false;
  }
  if (c.maxBuilds > 0 && c.numCurrentBuilds && c.numCurrentBuilds() >= c.maxBuilds) return false;
  if (conf->IsReverse()) {
    if (!c.reverseCanBuild || !c.reverseCanBuild(conf->HostType)) return false;
  }
  return true;
}

void addWorkDetail(const FindWorkConfig& c, const buildzu::BuilderRev& br, const commitDetail& d) {
  // mayBuildRev asks this too, but leaving here keeps a build that is already running from
  // producing a "may not build" line.
  if (c.isBuilding && c.isBuilding(br)) return;
  if (mayBuildRev(c, br)) {
    absl::Status s = c.startBuild ? c.startBuild(br, d) : absl::UnavailableError("builds are not part of this build");
    if (!s.ok()) rt::log::Printf("Bad build work params %s: %s", builderRevText(br), std::string(s.message()));
    return;
  }
  // Unknown builders are left out because mayBuildRev has its own line for them. TryTake comes
  // last, so a token is spent only when the line is written.
  if (c.staging && builder(br.Name) != nullptr && c.mayNotBuildLimiter && c.mayNotBuildLimiter->TryTake()) {
    rt::log::Printf("may not build %s; skipping", builderRevText(br));
  }
}

absl::Status findWork(const rt::Context& ctx, const FindWorkConfig& c) {
  types::BuildStatus bs;
  rt::http::Values args;
  args.Set("mode", "json");
  args.Set("branch", "mixed");
  if (auto s = dash(ctx, c.dash, "GET", "", args, std::nullopt, &bs); !s.ok()) return s;

  absl::flat_hash_set<std::string> knownToDashboard(bs.Builders.begin(), bs.Builders.end());
  absl::flat_hash_map<std::string, std::string> commitTime, commitBranch;
  absl::flat_hash_set<std::string> seenSubrepo;
  std::vector<std::string> zuRevs;  // master revisions of the main repository, grid order

  auto add = [&](const buildzu::BuilderRev& br) {
    commitDetail d;
    auto find = [](const absl::flat_hash_map<std::string, std::string>& m, const std::string& k) {
      auto it = m.find(k);
      return it == m.end() ? std::string() : it->second;
    };
    d.CommitTime = find(commitTime, br.Rev);
    if (br.IsSubrepo()) {
      std::string sub = find(commitTime, br.SubRev);
      // Dates are compared as text, which follows time order while they share one layout such as
      // 2026-12-01T10:00:00Z. A toolchain commit of 2026-12-01 and a sub-repository commit of
      // 2026-11-30 give 2026-12-01. A revision not recorded so far gives "", which sorts before
      // any date.
      if (sub > d.CommitTime) d.CommitTime = sub;
      d.Branch = find(commitBranch, br.SubRev);
    } else {
      d.Branch = find(commitBranch, br.Rev);
    }
    addWorkDetail(c, br, d);
  };

  const std::string rpcReview = repos::Project(repos::Role::kRPCReview);
  for (const types::BuildRevision& br : bs.Revisions) {
    const repos::Repo* repo = repos::FindByGerritProject(br.Repo);
    if (repo == nullptr || !repo->CoordinatorCanBuild || br.Repo == rpcReview) continue;
    commitTime[br.Revision] = br.Date;
    commitBranch[br.Revision] = br.Branch;
    bool awaitSnapshot = false;
    if (br.Repo == repos::kMainProject) {
      if (br.Branch == "master") zuRevs.push_back(br.Revision);
    } else {
      // True just for a repository's first row in the grid, so later rows of the same repository
      // start without a snapshot.
      awaitSnapshot = seenSubrepo.insert(br.Repo).second;
    }
    // Cells belong to builders by position, so lengths must agree; a longer row would read past
    // the end of bs.Builders below.
    if (br.Results.size() != bs.Builders.size()) {
      return absl::InvalidArgumentError("bogus JSON response from dashboard: results is too long.");
    }
    for (size_t i = 0; i < br.Results.size(); i++) {
      if (!br.Results[i].empty()) continue;
      const std::string& name = bs.Builders[i];
      const dashboard::BuildConfig* conf = builder(name);
      if (conf == nullptr || conf->IsTryOnly() || !conf->buildsRepoAtAll(br.Repo, br.Branch, br.ZuBranch)) continue;
      buildzu::BuilderRev item;
      item.Name = name;
      if (br.Repo == repos::kMainProject) {
        item.Rev = br.Revision;
      } else {
        item.Rev = br.ZuRevision;
        item.SubName = br.Repo;
        item.SubRev = br.Revision;
        // With no snapshotExists set the snapshot counts as absent, and the item is passed over
        // unless the builder has SkipSnapshot.
        if (awaitSnapshot && !conf->SkipSnapshot && !(c.snapshotExists && c.snapshotExists(ctx, item))) continue;
      }
      add(item);
    }
  }

  // Builders the grid does not list yet get every master revision shown.
  for (const auto& [name, conf] : dashboard::Builders()) {
    if (knownToDashboard.contains(name)) continue;
    if (conf->IsTryOnly() || !conf->buildsRepoAtAll(repos::kMainProject, "master", "master")) continue;
    // Offered again on each pass until the grid lists the builder; addWorkDetail drops those
    // already running.
    for (const std::string& rev : zuRevs) add({.Name = name, .Rev = rev});
  }
  return absl::OkStatus();
}

void findWorkLoop(const rt::Context& parent, const FindWorkConfig& c, rt::Clock& clock) {
  // Read once, so a changed setting does not reach a loop that is already running.
  const absl::Duration period = findWorkPeriod();
  rt::Ticker t(period, clock);
  while (true) {
    if (!t.Wait(parent)) return;
    // Passes run one after another in this loop, so the limit of four periods keeps a slow
    // dashboard from holding up discovery for good.
    auto [ctx, cancel] = rt::WithTimeout(parent, 4 * period, clock);
    if (auto s = findWork(ctx, c); !s.ok()) {
      rt::log::Printf("failed to find new work: %s", std::string(s.message()));
    }
    cancel();
  }
}

}  // namespace coordinator
