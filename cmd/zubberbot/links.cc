// Review changes linked from the issues they mention, and the greeting on
// a new contributor's first change.
#include <algorithm>
#include <map>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "cmd/zubberbot/bot.h"
#include "runtime/log.h"
#include "runtime/status.h"

namespace zubberbot {

// Changes whose commit is older than this get no greeting, though their authors are still recorded
// as known.
const absl::Time congratsEpoch = absl::FromCivil(absl::CivilDay(2017, 6, 17), absl::UTCTimeZone());

const std::vector<std::string>& congratulatoryMessages() {
  // The first entry is the one posted; all of them serve to recognise a greeting already given.
  // When the wording changes, the old text has to stay in the list, or changes greeted with it
  // could be greeted again. The vector is never freed, so the returned reference stays valid until
  // the process ends.
  static const std::vector<std::string>* m = new std::vector<std::string>{
      absl::StrCat("Congratulations on opening your first change. Thank you for your contribution!\n"
                   "\n"
                   "Next steps:\n"
                   "Within the next week or so, a maintainer will review your change and provide\n"
                   "feedback. See https://",
                   siteHost(),
                   "/doc/contribute.html#review for more info and\n"
                   "tips to get your patch through code review.\n"
                   "\n"
                   "Most changes in the Zu project go through a few rounds of revision. This can be\n"
                   "surprising to people new to the project. The careful, iterative review process\n"
                   "is our way of helping mentor contributors and ensuring that their contributions\n"
                   "have a lasting impact.\n"
                   "\n"
                   "During May-July and Nov-Jan the Zu project is in a code freeze, during which\n"
                   "little code gets reviewed or merged. If a reviewer responds with a comment like\n"
                   "R=zu1.11, it means that this CL will be reviewed as part of the next development\n"
                   "cycle. See https://",
                   siteHost(), "/s/release for more details."),
      "It's your first ever CL! Congrats, and thanks for sending!",
  };
  return *m;
}

// Looks at changes with activity in the last 30 days and comments on each referenced issue that
// has no such comment yet. The issue's comments in the corpus are the only record of what was
// linked, so nothing needs to be stored between passes.
absl::Status cl2issue(Bot& b, const rt::Context& ctx) {
  const absl::Time cutoff = b.clock().Now() - absl::Hours(24 * 30);
  return foreachRepoHostProject(b, [&](corpex::GerritProject* p) -> absl::Status {
    // By change number, so that a pass's writes come in a stable order.
    std::vector<corpex::GerritCL*> recent;
    (void)p->ForeachCLUnsorted([&](corpex::GerritCL* cl) {
      // Age is judged by the author time of the last meta commit, so an old change with recent
      // activity still counts.
      if (cl->Metas.back()->Commit->AuthorTime.Time >= cutoff) recent.push_back(cl);
      return absl::OkStatus();
    });
    std::sort(recent.begin(), recent.end(),
              [](const corpex::GerritCL* x, const corpex::GerritCL* y) { return x->Number < y->Number; });
    for (corpex::GerritCL* cl : recent) {
      for (const corpex::GitHubIssueRef& ref : cl->GitHubIssueRefs) {
        if (ref.Repo == nullptr || !gardenIssues(ref.Repo->ID())) continue;
        const corpex::GitHubIssue* gi = ref.Repo->Issue(ref.Number);
        // Skips issues the corpus does not hold, pull requests, and issues labelled as frozen.
        if (gi == nullptr || gi->PullRequest || gi->HasLabel("FrozenDueToAge")) continue;
        // For change 123 this is "123 mentions this issue". The message posted below must go on
        // containing this phrase, with the number right before " mentions", or the check would
        // miss it and the comment would be posted again on later passes.
        const std::string mention = absl::StrFormat("%d mentions this issue", cl->Number);
        bool linked = false;
        (void)gi->ForeachComment([&](const corpex::GitHubComment& c) {
          if (!absl::StrContains(c.Body, mention)) return absl::OkStatus();
          linked = true;
          return errStopIteration();
        });
        if (linked) continue;
        b.printIssue("cl2issue", ref.Repo->ID(), *gi);
        std::string msg = absl::StrCat("Change ", shortChangeLink(cl->Number), " mentions this issue: `",
                                       cl->Commit->Summary(), "`");
        // The first failure ends this project's walk. Links already posted are recognised on the
        // next pass once the corpus shows them.
        if (absl::Status s = b.addGitHubComment(ctx, *ref.Repo, ref.Number, msg); !s.ok()) return s;
      }
    }
    return absl::OkStatus();
  });
}

// Finds authors with exactly one change across the visited projects and greets them on it. The
// known set lives on the Bot, so later passes pass over authors already settled.
absl::Status congratulateNewContributors(Bot& b, const rt::Context& ctx) {
  if (!b.knownContributors) b.knownContributors.emplace();
  std::set<std::string>& known = *b.knownContributors;
  std::map<std::string, corpex::GerritCL*> candidates;
  RT_RETURN_IF_ERROR(foreachRepoHostProject(b, [&](corpex::GerritProject* p) {
    return p->ForeachCLUnsorted([&](corpex::GerritCL* cl) {
      if (cl->Commit == nullptr || cl->Commit->Author == nullptr) return absl::OkStatus();
      std::string addr = cl->Commit->Author->Email();
      // Falls back to the raw author string when no address can be read, so such authors are still
      // told apart.
      if (addr.empty()) addr = cl->Commit->Author->Str;
      if (known.count(addr)) return absl::OkStatus();
      // A second change by the same author withdraws the candidate and marks the author known.
      // With three changes, the first makes a candidate, the second erases it, and the third stops
      // at the check above. The visiting order therefore does not matter.
      if (candidates.erase(addr)) {
        known.insert(addr);
      } else {
        candidates[addr] = cl;
      }
      return absl::OkStatus();
    });
  }));
  const gerritCommentOpts opts{.OldPhrases = congratulatoryMessages(), .Version = ""};
  for (const auto& [addr, cl] : candidates) {
    // A skipped change is not greeted, but its author still becomes known below, so the same
    // change is not examined again on the next pass.
    bool skip = cl->Branch() == "refs/meta/config" || cl->Commit == nullptr ||
                cl->Commit->CommitTime.Time < congratsEpoch || cl->Status == "merged";
    // The known set does not outlive the process, so the change's own messages are searched for an
    // earlier greeting.
    for (size_t i = 0; !skip && i < cl->Messages.size(); i++) {
      for (const std::string& m : congratulatoryMessages()) {
        if (absl::StrContains(cl->Messages[i]->Message, m)) skip = true;
      }
    }
    if (!skip) {
      absl::Status s = b.addGerritComment(ctx, std::string(cl->ChangeID()), congratulatoryMessages()[0], &opts);
      if (!s.ok()) {
        // Returning before the insert leaves this author unknown, so a later pass tries the
        // greeting again.
        return absl::Status(s.code(), absl::StrFormat("could not add comment to %s/cl/%d: %s", siteHost(), cl->Number,
                                                      s.message()));
      }
    }
    known.insert(addr);
  }
  return absl::OkStatus();
}

}  // namespace zubberbot
