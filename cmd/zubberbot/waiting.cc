// The waiting-state tasks: stale WaitingForInfo issues, and the
// "wait-author" and "wait-release" hashtags of review changes.
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "cmd/zubberbot/bot.h"
#include "runtime/log.h"

namespace zubberbot {

// Ends a waiting state once what was waited for has come or has stayed away too long. Two tasks
// judge from the corpus's recorded history, labels and events for issues and meta commits for
// changes, while the wait-release task asks the review server for its list. An item that needs
// nothing gets an OK status from its callback; a failed write comes back as the task's error. The
// two hashtag tasks check dry_run themselves before they write.
std::string shortChangeLink(int64_t number) { return absl::StrCat(siteHost(), "/cl/", number); }

std::string repoHost() { return corpex::ZuGitHost(); }

// Works in UTC, so no daylight-saving shift enters. Month 13 rolls into January of the next year,
// and 31 January becomes 31 February, which normalizes to 3 March (2 March in a leap year). The
// last term puts back the fraction of a second that CivilSecond drops.
absl::Time addCalendarMonth(absl::Time t) {
  absl::CivilSecond c = absl::ToCivilSecond(t, absl::UTCTimeZone());
  // The civil constructor carries overflowing days into the next month.
  return absl::FromCivil(absl::CivilSecond(c.year(), c.month() + 1, c.day(), c.hour(), c.minute(), c.second()),
                         absl::UTCTimeZone()) +
         (t - absl::FromCivil(c, absl::UTCTimeZone()));
}

absl::Status closeStaleWaitingForInfo(Bot& b, const rt::Context& ctx) {
  const absl::Time now = b.clock().Now();
  return b.corpus->GitHub()->ForeachRepo([&](const corpex::GitHubRepo& repo) {
    if (!gardenIssues(repo.ID())) return absl::OkStatus();
    return repo.ForeachIssue([&](const corpex::GitHubIssue& gi) -> absl::Status {
      if (gi.Closed || gi.PullRequest || gi.NotExist || !gi.HasLabel("WaitingForInfo")) return absl::OkStatus();
      // Empty means that no wait is in force. The walk keeps the last word: a later "labeled"
      // restarts the month, while "unlabeled" or "reopened" clears it, so an issue reopened with
      // its label still on is left alone until it is labelled anew. This relies on events coming
      // oldest first.
      std::optional<absl::Time> waitStart;
      (void)gi.ForeachEvent([&](const corpex::GitHubIssueEvent& e) {
        if (e.Type == "reopened") {
          waitStart.reset();
        } else if (e.Label == "WaitingForInfo") {
          if (e.Type == "labeled") waitStart = e.Created;
          if (e.Type == "unlabeled") waitStart.reset();
        }
        return absl::OkStatus();
      });
      // A wait that began on 10 March at 09:00 UTC is due from 10 April at 09:00, that instant
      // included.
      if (!waitStart || now < addCalendarMonth(*waitStart)) return absl::OkStatus();
      // A default absl::Time is the Unix epoch, so an issue without a comment by its author
      // compares as older than the wait.
      absl::Time lastAuthor;
      (void)gi.ForeachComment([&](const corpex::GitHubComment& c) {
        if (c.User != nullptr && gi.User != nullptr && c.User->ID == gi.User->ID) lastAuthor = c.Created;
        return absl::OkStatus();
      });
      if (lastAuthor > *waitStart) return absl::OkStatus();
      b.printIssue("close-stale-waiting-for-info", repo.ID(), gi);
      // The comment goes first: if it fails, the return below leaves the issue open rather than
      // closed without a reason.
      if (absl::Status s = b.addGitHubComment(
              ctx, repo, gi.Number,
              "Timed out in state WaitingForInfo. Closing.\n\n(I am just a bot, though. Please speak up if this is "
              "a mistake or you have the requested information.)");
          !s.ok()) {
        return s;
      }
      return b.closeGitHubIssue(ctx, repo.ID(), gi.Number);
    });
  });
}

// Does nothing in an ordinary pass; only_run must be set. One call swaps the two hashtags, and
// since the query matches only wait-release, a run repeated after an error takes up just the
// changes still left.
absl::Status unwaitRelease(Bot& b, const rt::Context& ctx) {
  if (b.options().only_run.empty()) return absl::OkStatus();
  auto changes = b.gerrit->QueryChanges(ctx, "hashtag:wait-release status:open");
  // A failed query is the task's error: the waits stay and the pass says so.
  if (!changes.ok()) return changes.status();
  for (const auto& c : *changes) {
    if (b.options().dry_run) {
      rt::log::Printf("[dry run] would remove hashtag 'wait-release' from CL %d", c->ChangeNumber);
      continue;
    }
    auto got = b.gerrit->SetHashtags(ctx, c->ID, {.Add = {"ex-wait-release"}, .Remove = {"wait-release"}});
    if (!got.ok()) {
      rt::log::Printf("%s: modifying hash tags: %s", shortChangeLink(c->ChangeNumber), got.status().message());
      return got.status();
    }
    rt::log::Printf("%s: removed wait-release", shortChangeLink(c->ChangeNumber));
  }
  return absl::OkStatus();
}

absl::Status foreachRepoHostProject(Bot& b, const std::function<absl::Status(corpex::GerritProject*)>& fn) {
  if (b.corpus->Gerrit() == nullptr) return absl::OkStatus();
  return b.corpus->Gerrit()->ForeachProjectUnsorted([&](corpex::GerritProject* p) {
    return p->Server() == repoHost() ? fn(p) : absl::OkStatus();
  });
}

absl::Status unwaitCLs(Bot& b, const rt::Context& ctx) {
  return foreachRepoHostProject(b, [&](corpex::GerritProject* p) {
    return p->ForeachOpenCL([&](corpex::GerritCL* cl) -> absl::Status {
      if (!cl->Metas.back()->Hashtags().Contains("wait-author")) return absl::OkStatus();
      size_t from = 0;  // the first meta update that counts as the owner's action
      // Searches from the newest update down, so the latest addition of the tag counts; the test
      // i-- > 0 ends the loop before the unsigned index can wrap. If update 1 of 0 to 3 added the
      // tag, from is 2 and only updates 2 and 3 can hold the owner's reply. The tagging update
      // itself doesn't count, even when the owner made it.
      for (size_t i = cl->Metas.size(); i-- > 0;) {
        if (cl->Metas[i]->HashtagsAdded().Contains("wait-author")) {
          from = i + 1;
          break;
        }
      }
      const std::string owner = cl->Metas.front()->Commit->Author->Email();
      bool acted = false;
      for (size_t i = from; i < cl->Metas.size() && !acted; i++) {
        acted = cl->Metas[i]->Commit->Author->Email() == owner;
      }
      if (!acted) return absl::OkStatus();
      const std::string link = shortChangeLink(cl->Number);
      // Used for the log line only; the decision rests on the e-mail address in the first meta
      // commit.
      const corpex::GitPerson* who = cl->Owner();
      rt::log::Printf("%s -- remove wait-author; reply from %s", link, who ? who->String() : "");
      return b.onLatestCL(ctx, *cl, [&]() -> absl::Status {
        if (b.options().dry_run) {
          rt::log::Printf("[dry run] would remove hashtag 'wait-author' from CL %d", cl->Number);
          return absl::OkStatus();
        }
        auto got = b.gerrit->RemoveHashtags(ctx, std::to_string(cl->Number), "wait-author");
        if (!got.ok()) {
          rt::log::Printf("%s: error removing wait-author: %s", link, got.status().message());
          return got.status();
        }
        rt::log::Printf("%s: removed wait-author", link);
        return absl::OkStatus();
      });
    });
  });
}

}  // namespace zubberbot
