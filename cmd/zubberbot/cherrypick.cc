// Release series, minor-release milestones and backport issues.
#include <map>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "cmd/zubberbot/bot.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/gerrit.h"
#include "runtime/log.h"

namespace zubberbot {

namespace {

const corpex::GitHubRepoID kZuRepo{"zuorg", "zu"};

}  // namespace

// Returns series such as "1.21", reversed from the server's order, with one extra entry at the
// end: the series after the server's first. The lock is held through the server call, so
// concurrent callers wait for one refresh instead of each sending their own. A failed call leaves
// the cache and its timestamp as they were, so the next call tries again.
absl::StatusOr<std::vector<std::string>> Bot::getMajorReleases(const rt::Context& ctx) {
  absl::MutexLock l(&releases_.mu);
  absl::Time now = clock().Now();
  if (releases_.lastUpdate + absl::Hours(1) > now) return releases_.major;
  // A limit on a call to another service: real time, as the call's
  // deadline is (the cache's age above is on the bot's clock).
  auto [tctx, cancel] = rt::WithTimeout(ctx, absl::Seconds(10));
  auto resp = mc->ListZuReleases(tctx, apipb::ListZuReleasesRequest());
  // Cancelled before the status check, so that the timeout is released on failure as well.
  cancel();
  if (!resp.ok()) return resp.status();
  std::vector<std::string> major;
  const auto& rs = (*resp)->releases();
  // If the server sends 1.22, 1.21, this loop gives 1.21, 1.22 and the next line appends 1.23.
  // openCherryPickIssues relies on that extra entry being last.
  for (int k = rs.size() - 1; k >= 0; k--) major.push_back(absl::StrFormat("%d.%d", rs[k].major(), rs[k].minor()));
  if (!rs.empty()) major.push_back(absl::StrFormat("%d.%d", rs[0].major(), rs[0].minor() + 1));
  releases_.major = major;
  // An empty list is cached too, and stays in use for up to an hour.
  releases_.lastUpdate = now;
  return major;
}

// Picks the open milestone with the highest number after the series prefix.
absl::StatusOr<milestone> Bot::getMinorMilestoneForMajor(const std::string& series) const {
  // The trailing dot keeps series 1.2 from matching "Zu1.20.1".
  const std::string prefix = "Zu" + series + ".";
  milestone best;
  int64_t bestN = 0;
  (void)zurepo->ForeachMilestone([&](const corpex::GitHubMilestone& m) {
    if (m.Closed || !absl::StartsWith(m.Title, prefix)) return absl::OkStatus();
    int64_t n = 0;
    std::string rest = m.Title.substr(prefix.size());
    // SimpleAtoi alone would accept a sign or leading space, hence the digit test. A title such as
    // "Zu1.21.3rc1" fails the parse and is passed over.
    if (rest.empty() || !absl::ascii_isdigit(static_cast<unsigned char>(rest[0])) || !absl::SimpleAtoi(rest, &n)) {
      return absl::OkStatus();
    }
    // Compared as numbers, so 10 beats 9. Zero means nothing was found, so a title ending in ".0"
    // is never chosen.
    if (n > bestN) {
      bestN = n;
      best = {m.Number, m.Title};
    }
    return absl::OkStatus();
  });
  if (bestN == 0) return absl::NotFoundError("no minor milestone found for release series " + series);
  return best;
}

absl::Status openCherryPickIssues(Bot& b, const rt::Context& ctx) {
  return b.zurepo->ForeachIssue([&](const corpex::GitHubIssue& gi) -> absl::Status {
    // Done ahead of the filter below, so it also applies to pull requests and frozen issues.
    if (gi.HasLabel("CherryPickApproved") && gi.HasLabel("CherryPickCandidate")) {
      if (absl::Status s = b.removeLabel(ctx, kZuRepo, gi, "CherryPickCandidate"); !s.ok()) return s;
    }
    if (gi.HasLabel("FrozenDueToAge") || gi.PullRequest) return absl::OkStatus();
    const corpex::GitHubComment* req = nullptr;
    (void)gi.ForeachComment([&](const corpex::GitHubComment& c) {
      // This is the bot's own answer, posted at the end of this function. It marks the issue as
      // handled: any request is dropped and later comments are not read. The two texts must keep
      // the same opening words.
      if (absl::StartsWith(c.Body, "Backport issue(s) opened")) {
        req = nullptr;
        return errStopIteration();
      }
      std::string body = absl::AsciiStrToLower(c.Body);
      if (absl::StrContains(body, "@zubberbot") && absl::StrContains(body, "please") &&
          absl::StrContains(body, "backport")) {
        // A later request replaces an earlier one, so the last one before the end of the comments
        // is used.
        req = &c;
      }
      return absl::OkStatus();
    });
    if (req == nullptr) return absl::OkStatus();
    // Asked for only once a request is found; within the hour, further requests are served from
    // the cache.
    auto releases = b.getMajorReleases(ctx);
    if (!releases.ok()) return releases.status();
    std::vector<std::string> selected;
    for (const std::string& r : *releases) {
      if (absl::StrContains(req->Body, r)) selected.push_back(r);
    }
    // A request naming no known series gets all but the last entry, the one getMajorReleases
    // added. With 1.21, 1.22, 1.23 that means 1.21 and 1.22; 1.23 is used only when the request
    // names it.
    if (selected.empty() && !releases->empty()) selected.assign(releases->begin(), releases->end() - 1);
    if (selected.empty()) {
      // No series to open an issue for: no answer either, so that the
      // request is handled once the corpus server names the releases.
      rt::log::Printf("Backport request on issue %d: no release series known", gi.Number);
      return absl::OkStatus();
    }
    std::vector<std::string> opened;
    for (const std::string& series : selected) {
      b.printIssue("open-backport-issue-" + series, kZuRepo, gi);
      // setMinorMilestones finds the series again from this title ending, so the two formats must
      // change together.
      std::string title = absl::StrFormat("%s [%s backport]", gi.Title, series);
      std::string body = absl::StrFormat(
          "@%s requested issue #%d to be considered for backport to the next %s minor release.\n\n%s\n",
          req->User ? req->User->Login : "", gi.Number, series, blockqoute(req->Body));
      auto num = b.createGitHubIssue(ctx, title, body, {"CherryPickCandidate"}, req->Created);
      if (!num.ok()) return num.status();
      opened.push_back(absl::StrFormat("#%d (for %s)", *num, series));
    }
    // Posted last, once each selected series has its issue, because this comment stops the request
    // from being handled again.
    return b.addGitHubComment(
        ctx, *b.zurepo, gi.Number,
        absl::StrFormat("Backport issue(s) opened: %s.\n\nRemember to create the cherry-pick CL(s) as soon as the "
                        "patch is submitted to master, according to https://%s/wiki/MinorReleases.",
                        absl::StrJoin(opened, ", "), siteHost()));
  });
}

absl::Status setMinorMilestones(Bot& b, const rt::Context& ctx) {
  auto releases = b.getMajorReleases(ctx);
  if (!releases.ok()) return releases.status();
  return b.zurepo->ForeachIssue([&](const corpex::GitHubIssue& gi) -> absl::Status {
    // Only issues that never had a milestone set or removed qualify, so a choice already made by
    // hand is not overridden.
    if (gi.Closed || gi.PullRequest || gi.Milestone == nullptr || !gi.Milestone->IsNone() ||
        gi.HasEvent("demilestoned") || gi.HasEvent("milestoned")) {
      return absl::OkStatus();
    }
    std::string series;
    for (const std::string& r : *releases) {
      // The opening bracket makes the whole series match: "[11.2 backport]" does not count as 1.2.
      if (absl::EndsWith(gi.Title, "[" + r + " backport]")) series = r;
    }
    if (series.empty()) return absl::OkStatus();
    auto m = b.getMinorMilestoneForMajor(series);
    // A series without an open milestone is logged and the walk goes on, whereas a failing
    // setMilestone ends it.
    if (!m.ok()) {
      rt::log::Printf("Failed to apply minor release milestone to issue %d: %s", gi.Number, m.status().message());
      return absl::OkStatus();
    }
    return b.setMilestone(ctx, gi, *m);
  });
}

// Works in two passes: first collects open issues with a "Zu" milestone by number, then walks
// recently merged release-branch changes and closes the candidates they refer to.
absl::Status closeCherryPickIssues(Bot& b, const rt::Context& ctx) {
  std::map<int32_t, const corpex::GitHubIssue*> candidates;
  (void)b.zurepo->ForeachIssue([&](const corpex::GitHubIssue& gi) {
    if (gi.Closed || gi.PullRequest || gi.NotExist || gi.Milestone == nullptr || gi.Milestone->IsNone() ||
        gi.HasEvent("reopened") || !absl::StartsWith(gi.Milestone->Title, "Zu")) {
      return absl::OkStatus();
    }
    candidates[gi.Number] = &gi;
    return absl::OkStatus();
  });
  if (b.corpus->Gerrit() == nullptr) return absl::OkStatus();
  const absl::Time cutoff = b.clock().Now() - absl::Hours(24 * 30);
  const std::string host = corpex::ZuGitHost();
  return b.corpus->Gerrit()->ForeachProjectUnsorted([&](corpex::GerritProject* p) -> absl::Status {
    if (p->Server() != host) return absl::OkStatus();
    return p->ForeachCLUnsorted([&](corpex::GerritCL* cl) -> absl::Status {
      if (cl->Commit->CommitTime.Time < cutoff || cl->Status != "merged" || cl->Private ||
          !absl::StartsWith(cl->Branch(), "release-branch.")) {
        return absl::OkStatus();
      }
      // Branch "release-branch.zu1.21" gives "zu1.21", which is compared below with the start of
      // the lower-cased milestone title, such as "zu1.21.3".
      const std::string series = absl::AsciiStrToLower(cl->Branch().substr(strlen("release-branch.")));
      for (const corpex::GitHubIssueRef& ref : cl->GitHubIssueRefs) {
        if (ref.Repo == nullptr || !(ref.Repo->ID() == kZuRepo)) continue;
        auto it = candidates.find(ref.Number);
        if (it == candidates.end()) continue;
        const corpex::GitHubIssue& gi = *it->second;
        if (!absl::StartsWith(absl::AsciiStrToLower(gi.Milestone->Title), series)) continue;
        b.printIssue("close-cherry-pick", kZuRepo, gi);
        std::string msg = absl::StrFormat("Closed by merging %s to %s.", cl->Commit->Hash.String(), cl->Branch());
        if (absl::Status s = b.addGitHubComment(ctx, *b.zurepo, gi.Number, msg); !s.ok()) return s;
        if (absl::Status s = b.closeGitHubIssue(ctx, kZuRepo, gi.Number); !s.ok()) return s;
        // Closed now: another change naming it must not close it again.
        candidates.erase(it);
        // The erase invalidated the iterator, and one change closes at most one issue per run.
        break;
      }
      return absl::OkStatus();
    });
  });
}

// Runs the action only if the corpus has caught up with Gerrit: the ID of the newest message must
// equal the hash of one of the change's known meta commits. A skipped action also returns OK, so
// callers can't tell it from one that ran and succeeded.
absl::Status Bot::onLatestCL(const rt::Context& ctx, const corpex::GerritCL& cl,
                             const std::function<absl::Status()>& action) {
  auto detail = gerrit->GetChangeDetail(ctx, std::to_string(cl.Number), ::gerrit::QueryChangesOpt{.Fields = {"MESSAGES"}});
  if (!detail.ok()) return detail.status();
  if ((*detail)->Messages.empty()) {
    rt::log::Printf("onLatestCL: CL %d has no messages. Odd. Ignoring.", cl.Number);
    return absl::OkStatus();
  }
  const std::string& last = (*detail)->Messages.back().ID;
  // Searched from the newest meta commit back, as the latest message is most likely near the end.
  for (auto it = cl.Metas.rbegin(); it != cl.Metas.rend(); ++it) {
    if ((*it)->Commit->Hash.String() == last) return action();
  }
  rt::log::Printf("onLatestCL: corpex metadata for CL %d is behind; skipping action for now.", cl.Number);
  return absl::OkStatus();
}

}  // namespace zubberbot
