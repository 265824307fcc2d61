// The labelling, proposal, Needs, milestone and freeze tasks.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "cmd/zubberbot/bot.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "settings/settings.h"

namespace zubberbot {

namespace {

settings::String kTesselGuide("zubberbot.tessel_troubleshooting_url",
                              "https://tools.zu.example/tessel/doc/troubleshooting.md",
                              "the language server's troubleshooting guide, linked from the tessel comment");

const corpex::GitHubRepoID kZuRepo{"zuorg", "zu"};

bool openIssue(const corpex::GitHubIssue& gi) { return !gi.Closed && !gi.PullRequest; }

// An issue nobody ever gave or took a milestone, that has none now.
bool neverMilestoned(const corpex::GitHubIssue& gi) {
  // A null Milestone is not the same as "none": it gives false, so such an issue is left alone.
  // The null test must also come before IsNone.
  return gi.Milestone != nullptr && gi.Milestone->IsNone() && !gi.HasEvent("milestoned") &&
         !gi.HasEvent("demilestoned");
}

// The shape of the title tasks: each open issue of repo whose title matches
// and that lacks label, unless someone ever removed a label from it, gets
// label; added (may be null) runs after each label that was added.
absl::Status labelByTitle(
    Bot& b, const rt::Context& ctx, const corpex::GitHubRepo& repo, const std::function<bool(const std::string&)>& rule,
    const std::string& label,
    const std::function<absl::Status(const corpex::GitHubIssue&)>& added = nullptr) {
  return repo.ForeachIssue([&](const corpex::GitHubIssue& gi) -> absl::Status {
    // The "unlabeled" test looks at removals of any label, not just this one. The HasLabel test is
    // what keeps a repeated run from adding the label again.
    if (!openIssue(gi) || !rule(gi.Title) || gi.HasLabel(label) || gi.HasEvent("unlabeled")) {
      return absl::OkStatus();
    }
    if (absl::Status s = b.addLabel(ctx, repo.ID(), gi, label); !s.ok()) return s;
    // The callback runs only after the label was added without error, so a failed write never
    // leads to a follow-up comment.
    return added ? added(gi) : absl::OkStatus();
  });
}

std::function<bool(const std::string&)> prefix(std::string p) {
  // p is captured by value because the returned function outlives this call.
  return [p](const std::string& title) { return absl::StartsWith(title, p); };
}

}  // namespace

// ---- Title-keyed labels ----

absl::Status labelBuildIssues(Bot& b, const rt::Context& ctx) {
  return labelByTitle(b, ctx, *b.zurepo, prefix("x/yard"), "Builders");
}
absl::Status labelMobileIssues(Bot& b, const rt::Context& ctx) {
  return labelByTitle(b, ctx, *b.zurepo, prefix("r/urodev"), "mobile");
}
absl::Status labelToolsIssues(Bot& b, const rt::Context& ctx) {
  // The prefix has no colon, so "x/tools/tessel: hover fails" matches as well as "x/tools: ...".
  return labelByTitle(b, ctx, *b.zurepo, prefix("x/tools"), "Tools");
}
absl::Status labelZusiteIssues(Bot& b, const rt::Context& ctx) {
  return labelByTitle(b, ctx, *b.zurepo, prefix("zusite:"), "zusite");
}

absl::Status labelDocumentationIssues(Bot& b, const rt::Context& ctx) {
  return b.corpus->GitHub()->ForeachRepo([&](const corpex::GitHubRepo& repo) {
    if (!gardenIssues(repo.ID())) return absl::OkStatus();
    return labelByTitle(b, ctx, repo, isDocumentationTitle, "Documentation");
  });
}

std::string tesselComment() {
  return absl::StrCat("Thank you for filing a tessel issue! Please take a look at the [Troubleshooting guide](",
                      kTesselGuide.Get(),
                      "), and make sure that you have provided all of the relevant information here.");
}

absl::Status handleTesselIssues(Bot& b, const rt::Context& ctx) {
  return labelByTitle(b, ctx, *b.zurepo, isTesselTitle, "tessel", [&](const corpex::GitHubIssue& gi) {
    // People are looked up by "@" and the lower-case login. An author found there gets the label
    // but not the comment; an issue without a user is looked up as plain "@".
    std::string handle = "@" + absl::AsciiStrToLower(gi.User ? gi.User->Login : "");
    if (b.options().people->GetPerson(handle) != nullptr) return absl::OkStatus();
    return b.addGitHubComment(ctx, *b.zurepo, gi.Number, tesselComment());
  });
}

// Accepts by prefix first, then rejects titles about the doc commands, then searches the whole
// title; the rejection must come before the search, or "cmd/doc: document flags" would count.
// "doc: fix typo" is true. "fmt: docs" is false, since "docs " needs the space after it.
bool isDocumentationTitle(const std::string& title) {
  if (!absl::StrContains(title, "doc") && !absl::StrContains(title, "Doc")) return false;
  std::string t = absl::AsciiStrToLower(title);
  if (absl::StartsWith(t, "doc:") || absl::StartsWith(t, "docs:")) return true;
  if (absl::StartsWith(t, "cmd/doc:") || absl::StartsWith(t, "zu/doc:") || absl::StrContains(t, "zudoc:")) {
    return false;
  }
  return absl::StrContains(t, "document") || absl::StrContains(t, "docs ");
}

bool isTesselTitle(const std::string& title) {
  // Only the part before the first colon counts, so "net: tessel hangs" is false. Without a colon,
  // find gives npos and the whole title is searched. Case matters.
  std::string head = title.substr(0, title.find(':'));
  return absl::StrContains(head, "tessel") || absl::StrContains(head, "lsp");
}

// ---- Proposals and Needs ----

bool isZu2Issue(const corpex::GitHubIssue& gi) {
  if (gi.HasLabel("Zu2")) return true;
  const std::string& t = gi.Title;
  // Each of the three spellings contains a "2", so the first test only saves work and never
  // changes the answer.
  return absl::StrContains(t, "2") &&
         (absl::StrContains(t, "Zu 2") || absl::StrContains(t, "zu2") || absl::StrContains(t, "Zu2"));
}

// True once the bot itself has removed this label, even if somebody put it back since. The actor
// is compared by ID, not login. The walk stops at the first hit; its status is dropped because the
// answer is kept in removed.
bool zubberbotRemovedLabel(const corpex::GitHubIssue& gi, const std::string& label) {
  bool removed = false;
  (void)gi.ForeachEvent([&](const corpex::GitHubIssueEvent& e) {
    if (e.Type == "unlabeled" && e.Label == label && e.Actor != nullptr && e.Actor->ID == zubberbotGitHubID) {
      removed = true;
      return errStopIteration();
    }
    return absl::OkStatus();
  });
  return removed;
}

// Brings old and new spellings to one key: "NeedsFix" and "needs-fix" both become "needsfix".
std::string canonicalLabelName(const std::string& name) {
  return absl::StrReplaceAll(absl::AsciiStrToLower(name), {{"-", ""}});
}

// Runs three independent steps on each open proposal: milestone, label, and removal of
// NeedsDecision. Each has its own guard against undoing what people did by hand, so an issue may
// get just one of them.
absl::Status labelProposals(Bot& b, const rt::Context& ctx) {
  return b.zurepo->ForeachIssue([&](const corpex::GitHubIssue& gi) -> absl::Status {
    if (!openIssue(gi)) return absl::OkStatus();
    if (!absl::StartsWith(gi.Title, "proposal:") && !absl::StartsWith(gi.Title, "Proposal:")) {
      return absl::OkStatus();
    }
    if (neverMilestoned(gi)) {
      if (absl::Status s = b.setMilestone(ctx, gi, proposal); !s.ok()) return s;
    }
    if (!gi.HasLabel("Proposal") && !gi.HasEvent("unlabeled")) {
      if (absl::Status s = b.addLabel(ctx, kZuRepo, gi, "Proposal"); !s.ok()) return s;
    }
    // The bot takes NeedsDecision off once. If somebody adds it again, the earlier removal in the
    // event history makes the label stay.
    if (!isZu2Issue(gi) && gi.HasLabel("NeedsDecision") && !zubberbotRemovedLabel(gi, "NeedsDecision")) {
      if (absl::Status s = b.removeLabel(ctx, kZuRepo, gi, "NeedsDecision"); !s.ok()) return s;
    }
    return absl::OkStatus();
  });
}

// Settles issues that carry several Needs labels by replaying their label events to find which was
// added last.
absl::Status updateNeeds(Bot& b, const rt::Context& ctx) {
  return b.zurepo->ForeachIssue([&](const corpex::GitHubIssue& gi) -> absl::Status {
    if (!openIssue(gi)) return absl::OkStatus();
    int n = 0;
    for (int64_t id : {needsDecisionID, needsFixID, needsInvestigationID}) n += gi.HasLabelID(id) ? 1 : 0;
    if (n < 2) return absl::OkStatus();
    // counter numbers the Needs events, pos holds where each label still standing after the replay
    // was last added, and latest is the number of the last addition. With NeedsFix added at 1 and
    // NeedsInvestigation at 2, latest is 2 and NeedsFix is removed below.
    int counter = 0, latest = 0;
    std::map<std::string, int> pos;
    (void)gi.ForeachEvent([&](const corpex::GitHubIssueEvent& e) {
      if (e.Type != "labeled" && e.Type != "unlabeled") return absl::OkStatus();
      if (!absl::StartsWith(e.Label, "Needs") && !absl::StartsWith(e.Label, "needs-")) return absl::OkStatus();
      counter++;
      if (e.Type == "labeled") {
        pos[canonicalLabelName(e.Label)] = counter;
        latest = counter;
      } else {
        pos.erase(canonicalLabelName(e.Label));
      }
      return absl::OkStatus();
    });
    // The labels on the issue may outnumber those the events explain. With fewer than two known
    // positions there is no order to judge by, so nothing is removed.
    if (pos.size() < 2) return absl::OkStatus();
    for (const auto& [id, label] : gi.Labels) {
      std::string c = canonicalLabelName(label->Name);
      if (!absl::StartsWith(c, "needs")) continue;
      auto it = pos.find(c);
      // A Needs label without an event counts as position 0. It can't equal latest, which is at
      // least 2 here, so it is removed.
      if ((it == pos.end() ? 0 : it->second) == latest) continue;
      b.printIssue("updateneeds", kZuRepo, gi);
      b.print(absl::StrFormat("\t... removing label %s\n", rt::Quote(label->Name)));
      if (absl::Status s = b.removeLabel(ctx, kZuRepo, gi, label->Name); !s.ok()) return s;
    }
    return absl::OkStatus();
  });
}

// ---- Milestones and freezing ----

const std::vector<std::string>& excludedSubrepoPackages() {
  // Allocated once and never freed, so the returned reference stays valid until the process ends.
  static const std::vector<std::string>* v = new std::vector<std::string>{
      "x/vzu",           "x/arch",         "x/net/h2",       "x/net/markup",        "x/net/socks",
      "x/net/ping",      "x/net/dnsmsg",   "x/text/norm",    "x/text/charset",      "x/crypto/sshd",
      "x/crypto/acmeclient", "x/crypto/pgp",
  };
  return *v;
}

absl::Status setSubrepoMilestones(Bot& b, const rt::Context& ctx) {
  return b.zurepo->ForeachIssue([&](const corpex::GitHubIssue& gi) -> absl::Status {
    if (!openIssue(gi) || !neverMilestoned(gi) || !absl::StartsWith(gi.Title, "x/")) return absl::OkStatus();
    // Cuts at the first colon, then at the first space: "x/yard cmd: fix" gives "x/yard cmd" and
    // then "x/yard". The exclusion is an exact match, so "x/net/h2" is skipped while
    // "x/net/h2/hpack" gets the milestone.
    std::string pkg = gi.Title.substr(0, gi.Title.find(':'));
    pkg = pkg.substr(0, pkg.find(' '));
    const auto& ex = excludedSubrepoPackages();
    if (std::find(ex.begin(), ex.end(), pkg) != ex.end()) return absl::OkStatus();
    return b.setMilestone(ctx, gi, unreleased);
  });
}

// The first matching rule wins, so the order decides: "x/vzu gcczu: both" gets the gcczu
// milestone, not vzu.
absl::Status setMiscMilestones(Bot& b, const rt::Context& ctx) {
  return b.zurepo->ForeachIssue([&](const corpex::GitHubIssue& gi) -> absl::Status {
    if (!openIssue(gi) || !neverMilestoned(gi)) return absl::OkStatus();
    if (absl::StrContains(gi.Title, "gcczu")) return b.setMilestone(ctx, gi, gcczu);
    if (absl::StartsWith(gi.Title, "x/vzu")) return b.setMilestone(ctx, gi, vzu);
    if (absl::StartsWith(gi.Title, "zusite:")) return b.setMilestone(ctx, gi, unreleased);
    return absl::OkStatus();
  });
}

// Finds open issues that have been moved from release to release and sets them to unplanned. Runs
// only when only_run is set. The list is gathered, sorted and printed in full before the first
// write, so a dry run shows the same list.
absl::Status getOffKickTrain(Bot& b, const rt::Context& ctx) {
  if (b.options().only_run.empty()) return absl::OkStatus();
  struct match {
    std::string link, text;
    // Points into the corpus, so the issues must stay in place until the last loop is done.
    const corpex::GitHubIssue* gi;
  };
  std::vector<match> matches;
  (void)b.zurepo->ForeachIssue([&](const corpex::GitHubIssue& gi) {
    if (gi.PullRequest || gi.Closed || gi.NotExist || gi.Milestone == nullptr) return absl::OkStatus();
    const std::string& ms = gi.Milestone->Title;
    // Exactly one dot means a major release: "Zu1.12" goes on, "Zu1.14.3" does not.
    if (!absl::StartsWith(ms, "Zu1.") || std::count(ms.begin(), ms.end(), '.') != 1) return absl::OkStatus();
    if (gi.HasLabel("release-blocker") || gi.HasLabel("Security") || !gi.Assignees.empty()) {
      return absl::OkStatus();
    }
    std::set<std::string> releases;
    (void)gi.ForeachEvent([&](const corpex::GitHubIssueEvent& e) {
      if (e.Type != "milestoned") return absl::OkStatus();
      std::string t = e.Milestone;
      if (t == "Proposal" || t == "Unplanned" || t == "Unreleased" || std::count(t.begin(), t.end(), '.') > 1) {
        return absl::OkStatus();
      }
      // Drops the suffix so that "Zu1.10Early" and "Zu1.10" count as one release in the set.
      for (const char* suffix : {"Maybe", "Early"}) {
        if (absl::EndsWith(t, suffix)) t.resize(t.size() - strlen(suffix));
      }
      releases.insert(t);
      return absl::OkStatus();
    });
    // Three different releases are needed. Zu1.10Early, Zu1.10, Zu1.11Maybe and Zu1.12 make three;
    // Zu1.11, Zu1.11.2 and Zu1.12 make only two, because the point release was left out above.
    if (releases.size() <= 2) return absl::OkStatus();
    std::vector<std::string> sorted(releases.begin(), releases.end());
    // Shorter names sort first, which puts "Zu1.9" before "Zu1.10"; plain text order would turn
    // them round.
    std::sort(sorted.begin(), sorted.end(), [](const std::string& x, const std::string& y) {
      return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    matches.push_back({shortIssueLink(gi.Number), absl::StrCat(gi.Title, " - [", absl::StrJoin(sorted, " "), "]"), &gi});
    return absl::OkStatus();
  });
  std::stable_sort(matches.begin(), matches.end(), [](const match& x, const match& y) { return x.text < y.text; });
  b.print(absl::StrFormat("%d issues:\n", matches.size()));
  for (const match& m : matches) b.print(absl::StrFormat("%-30s - %s\n", m.link, m.text));
  if (b.options().dry_run) return absl::OkStatus();
  for (const match& m : matches) {
    if (absl::Status s = b.setMilestone(ctx, *m.gi, unplanned); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::Status freezeOldIssues(Bot& b, const rt::Context& ctx) {
  const absl::Time cutoff = b.clock().Now() - absl::Hours(24 * 365);
  return b.corpus->GitHub()->ForeachRepo([&](const corpex::GitHubRepo& repo) {
    if (!gardenIssues(repo.ID())) return absl::OkStatus();
    return repo.ForeachIssue([&](const corpex::GitHubIssue& gi) -> absl::Status {
      // Age is counted from the last update, not from closing. An issue last updated 400 days ago
      // is frozen, one updated 364 days ago is not.
      if (gi.NotExist || !gi.Closed || gi.PullRequest || gi.Locked || gi.Updated > cutoff) return absl::OkStatus();
      b.printIssue("freeze", repo.ID(), gi);
      // LockIssue below goes straight to the client, so the dry-run test has to come before it.
      if (b.options().dry_run) return absl::OkStatus();
      absl::Status s = b.ghc->LockIssue(ctx, repo.ID().Owner, repo.ID().Repo, gi.Number).status();
      // The issue is gone from GitHub though the corpus still has it. There is nothing to lock or
      // label, so the walk goes on.
      if (platform::github::ErrorStatus(s) == 404) return absl::OkStatus();
      if (!s.ok()) return s;
      return b.addLabel(ctx, repo.ID(), gi, "FrozenDueToAge");
    });
  });
}

}  // namespace zubberbot
