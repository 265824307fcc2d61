// Reviewers for changes nobody has looked at yet: the code owners of the
// changed files, asked of the developer dashboard's owners service.
#include <algorithm>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "cmd/zubberbot/bot.h"
#include "internal/foreach/foreach.h"
#include "runtime/format.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/unicode/unicode.h"
#include "settings/settings.h"

namespace zubberbot {

namespace {

settings::String kDashboardHost("zubberbot.dashboard_host", "dash.zu.example",
                                "host (and port) of the developer dashboard whose owners service names reviewers");
// humanReviewersInMetas joins this to a bot's account number with "@". If it did not match the
// server's own identifier, the bots' reviewer lines would count as human ones.
settings::String kGerritServerID("zubberbot.gerrit_server_id", "8c5d3f1e-2b7a-4e9d-9f40-6a1b2c3d4e5f",
                                 "the review server's identifier, written after the account number in its "
                                 "metadata commits");

// The review server's accounts of the project's bots: zubot and vannabot.
constexpr int64_t kZubotAccount = 5976;
constexpr int64_t kVannabotAccount = 12446;

// Tells bots apart by account number, for the list the review server returns; the metadata scan
// matches text instead.
bool isBotAccount(int64_t id) { return id == kZubotAccount || id == kVannabotAccount; }

std::string changeWebLink(const gerritChange& c) {
  return absl::StrFormat("%s/c/%s/+/%d", gerritURL(), c.project, c.num);
}

// The review input with its field names, as the log lines show it.
std::string formatReviewInput(const ::gerrit::ReviewInput& in) {
  // Labels and Comments are printed as fixed empty maps because assignReviewersToCLs fills in
  // nothing but Reviewers. A primary owner shows an empty State, a secondary one "CC".
  std::vector<std::string> rs;
  for (const auto& r : in.Reviewers) rs.push_back(absl::StrCat("{Reviewer:", r.Reviewer, " State:", r.State, "}"));
  return absl::StrCat("{Message:", in.Message, " Labels:map[] Comments:map[] Reviewers:[", absl::StrJoin(rs, " "),
                      "]}");
}

// Both fields must match, so one email listed under two usernames counts as two owners.
bool sameOwner(const owners::Owner& a, const owners::Owner& b) {
  return a.GitHubUsername == b.GitHubUsername && a.GerritEmail == b.GerritEmail;
}

// A linear scan rather than a sorted set, so owners stay in the order they were first seen.
void addOnce(std::vector<owners::Owner>& set, const owners::Owner& o) {
  if (std::none_of(set.begin(), set.end(), [&](const owners::Owner& x) { return sameOwner(x, o); })) set.push_back(o);
}

}  // namespace

std::string dashboardHost() { return kDashboardHost.Get(); }

// Allocated once and never freed, so the returned reference stays valid even while other statics
// are being destroyed at exit.
const std::set<std::string>& defaultAssignReviewersOptOut() {
  static const std::set<std::string>* s = new std::set<std::string>{"no-auto-review@zu.example"};
  return *s;
}

// Searches the whole metadata history: one "Reviewer:" or "CC:" line naming someone other than the
// two bots is enough, whatever later commits say.
bool humanReviewersInMetas(const std::vector<corpex::GerritMeta*>& metas) {
  const std::string zubot = absl::StrCat(kZubotAccount, "@", kGerritServerID.Get());
  const std::string vannabot = absl::StrCat(kVannabotAccount, "@", kGerritServerID.Get());
  bool human = false;
  for (const corpex::GerritMeta* m : metas) {
    const std::string_view msg = m->Commit->Msg;
    // A cheap filter before splitting into lines. It also matches in mid-line, so the callback
    // checks the start of each line again.
    if (msg.find("Reviewer:") == std::string_view::npos && msg.find("CC:") == std::string_view::npos) continue;
    (void)foreach::LineStr(msg, [&](std::string_view line) {
      if (!line.starts_with("Reviewer:") && !line.starts_with("CC:")) return absl::OkStatus();
      if (line.find(zubot) != std::string_view::npos || line.find(vannabot) != std::string_view::npos) {
        return absl::OkStatus();
      }
      human = true;
      // Ends the walk over this message only. The walk's status is discarded, so the flag carries
      // the answer out to the loop over commits.
      return errStopIteration();
    });
    if (human) return true;
  }
  return false;
}

// Asks the local metadata first and calls the review server only if that shows no human. A failed
// call answers true, so a change whose reviewers are unknown gets none added.
bool humanReviewersOnChange(Bot& b, const rt::Context& ctx, const gerritChange& change, const corpex::GerritCL& cl) {
  if (humanReviewersInMetas(cl.Metas)) return true;
  auto reviewers = b.gerrit->ListReviewers(ctx, change.ID());
  if (!reviewers.ok()) {
    if (auto he = ::gerrit::AsHTTPError(reviewers.status()); he && he->Res.status_code == 404) {
      // Remembered so that assignReviewersToCLs skips the change in later passes, before any
      // request is made.
      b.deletedChanges.insert(change);
    }
    rt::log::Printf("Could not list reviewers on change %s: %s", rt::Quote(change.ID()), reviewers.status().message());
    return true;
  }
  // An empty list, or one holding just the bots, gives false: the change still needs reviewers.
  return std::any_of(reviewers->begin(), reviewers->end(),
                     [](const ::gerrit::ReviewerInfo& r) { return !isBotAccount(r.NumericID); });
}

// Returns the owners per path with the path keys dropped, since mergeOwnersEntries pools them
// anyway. An empty result means "no owners" to the caller, so every failure has to come back as an
// error status.
absl::StatusOr<std::vector<owners::Entry>> getCodeOwners(Bot& b, const rt::Context& ctx,
                                                          const std::vector<std::string>& paths) {
  owners::Request req;
  req.Payload.Paths = paths;
  req.Version = 1;
  const std::string host = dashboardHost();
  // The ten seconds cover both the request and reading the body, so cancel waits until the body
  // has been read.
  auto [tctx, cancel] = rt::WithTimeout(ctx, absl::Seconds(10));
  rt::http::Client& client = b.http ? *b.http : rt::http::DefaultClient();
  // The dashboard answers "/owners/" with a 308 to "/owners", which the
  // client follows with the same method and body.
  auto res = client.Post(tctx, absl::StrCat("https://", host, "/owners/"), "application/json",
                         rt::json::Marshal(req));
  if (!res.ok()) {
    cancel();
    return res.status();
  }
  auto body = (*res)->ReadBody();
  cancel();
  if (!body.ok()) return body.status();
  owners::Response resp;
  // Decoded before the HTTP status is checked, so that an error answer can add its own message. A
  // decoding failure matters only once the status is known to be 200.
  absl::Status decoded = rt::json::Unmarshal(*body, &resp);
  // An error answer names no owners: it must not read as "no owners", which
  // would mark the change for good.
  if ((*res)->status_code != 200) {
    std::string detail = decoded.ok() && !resp.Error.empty() ? ": " + resp.Error : "";
    return absl::UnavailableError(
        absl::StrCat("error from ", host, "/owners endpoint: HTTP status ", (*res)->status, detail));
  }
  if (!decoded.ok()) return absl::DataLossError(absl::StrCat("could not decode owners response: ", decoded.message()));
  // A 200 answer can still carry an error in its body.
  if (!resp.Error.empty()) {
    return absl::UnknownError(absl::StrCat("error from ", host, "/owners endpoint: ", resp.Error));
  }
  std::vector<owners::Entry> out;
  if (resp.Payload.Entries) {
    for (const auto& [path, e] : *resp.Payload.Entries) {
      if (e != nullptr) out.push_back(*e);
    }
  }
  return out;
}

// Pools the owners of all files into one entry without duplicates, primary winning over secondary.
// With author A, file 1 {primary A, secondary B} and file 2 {primary B, secondary C} give primary
// B, secondary C.
owners::Entry mergeOwnersEntries(const std::vector<owners::Entry>& entries, const std::string& authorEmail) {
  std::vector<owners::Owner> primary, secondary;
  // All primaries are gathered before any secondary is looked at; otherwise B in the example above
  // would be listed in both roles.
  for (const owners::Entry& e : entries) {
    for (const owners::Owner& o : e.Primary) addOnce(primary, o);
  }
  auto isPrimary = [&](const owners::Owner& o) {
    return std::any_of(primary.begin(), primary.end(), [&](const owners::Owner& p) { return sameOwner(p, o); });
  };
  for (const owners::Entry& e : entries) {
    for (const owners::Owner& o : e.Secondary) {
      if (!isPrimary(o)) addOnce(secondary, o);
    }
  }
  owners::Entry out;
  // The author is dropped only after merging, by exact email comparison, and from both lists.
  // Either list may end up empty.
  for (const owners::Owner& o : primary) {
    if (o.GerritEmail != authorEmail) out.Primary.push_back(o);
  }
  for (const owners::Owner& o : secondary) {
    if (o.GerritEmail != authorEmail) out.Secondary.push_back(o);
  }
  return out;
}

// Walks the open changes and gives each one without human reviewers its code owners, or the
// "no-owners" hashtag if there are none. Failures on a single change are logged and answered with
// OK, so the walk goes on to the next one.
absl::Status assignReviewersToCLs(Bot& b, const rt::Context& ctx) {
  const absl::Time now = b.clock().Now();
  (void)foreachRepoHostProject(b, [&](corpex::GerritProject* p) {
    if (p->Project() == "scratch") return absl::OkStatus();
    return p->ForeachOpenCL([&](corpex::GerritCL* cl) -> absl::Status {
      const gerritChange change{p->Project(), cl->Number};
      // The local tests first, cheapest first; the review server last.
      if (cl->Private || cl->WorkInProgress()) return absl::OkStatus();
      // Leaves people time to pick reviewers themselves: a change 9 minutes old is skipped, one
      // exactly 10 minutes old goes on.
      if (now - cl->Created < absl::Minutes(10)) return absl::OkStatus();
      // A change whose first patch set the corpus lacks may be an opted-out
      // author's: it is left alone.
      const corpex::GitPerson* owner = cl->Owner();
      if (owner == nullptr || b.assignReviewersOptOut.count(owner->Email())) return absl::OkStatus();
      if (absl::StartsWith(cl->Branch(), "dev.")) return absl::OkStatus();
      // The mark set at the end of this function, read from the newest metadata commit; it spares
      // a change without owners another lookup. Metas must not be empty here.
      if (cl->Metas.back()->Hashtags().Contains("no-owners")) return absl::OkStatus();
      if (b.deletedChanges.count(change)) return absl::OkStatus();
      const std::string_view msg = cl->Commit->Msg;
      if (rt::unicode::ContainsFold(msg, "do not submit") || rt::unicode::ContainsFold(msg, "do not review")) {
        return absl::OkStatus();
      }
      if (humanReviewersOnChange(b, ctx, change, *cl)) return absl::OkStatus();

      const std::string link = changeWebLink(change);
      rt::log::Printf("No reviewers or cc: %s", link);
      auto files = b.gerrit->ListFiles(ctx, change.ID(), cl->Commit->Hash.String());
      if (!files.ok()) {
        rt::log::Printf("Could not get change %s: %s", change.ID(), files.status().message());
        if (auto he = ::gerrit::AsHTTPError(files.status()); he && he->Res.status_code == 404) {
          b.deletedChanges.insert(change);
        }
        return absl::OkStatus();
      }
      std::vector<std::string> paths;
      // "/COMMIT_MSG" is the review server's entry for the commit message, not a file with owners.
      // The others get the project in front: "dir/a.cc" in project "p" is asked for as
      // "p/dir/a.cc".
      for (const auto& [name, _] : *files) {
        if (name != "/COMMIT_MSG") paths.push_back(absl::StrCat(p->Project(), "/", name));
      }
      auto entries = getCodeOwners(b, ctx, paths);
      // Returns without tagging, so a later pass can ask again.
      if (!entries.ok()) {
        rt::log::Printf("Could not get owners for change %s: %s", link, entries.status().message());
        return absl::OkStatus();
      }
      // The author of the current commit is left out here, whereas the opt-out test above uses the
      // change's owner; the two can be different people.
      const owners::Entry merged = mergeOwnersEntries(*entries, cl->Commit->Author->Email());
      if (!merged.Primary.empty() || !merged.Secondary.empty()) {
        ::gerrit::ReviewInput review;
        // Primary owners become reviewers, with State left unset; secondary owners are merely
        // copied in.
        for (const owners::Owner& o : merged.Primary) review.Reviewers.push_back({.Reviewer = o.GerritEmail});
        for (const owners::Owner& o : merged.Secondary) {
          review.Reviewers.push_back({.Reviewer = o.GerritEmail, .State = "CC"});
        }
        if (b.options().dry_run) {
          rt::log::Printf("[dry run] Would set review on %s: %s", link, formatReviewInput(review));
          return absl::OkStatus();
        }
        rt::log::Printf("Setting review on %s: %s", link, formatReviewInput(review));
        if (absl::Status s = b.gerrit->SetReview(ctx, change.ID(), "current", review); !s.ok()) {
          rt::log::Printf("Could not set review for change %s: %s", rt::Quote(change.ID()), s.message());
        }
        return absl::OkStatus();
      }
      // Reached when both lists are empty, which includes a change whose author is the sole owner
      // of its files.
      rt::log::Printf("Adding no-owners tag to change %s...", link);
      if (b.options().dry_run) return absl::OkStatus();
      if (auto s = b.gerrit->AddHashtags(ctx, change.ID(), "no-owners"); !s.ok()) {
        rt::log::Printf("Could not add hashtag to change %s: %s", rt::Quote(change.ID()), s.status().message());
      }
      return absl::OkStatus();
    });
  });
  return absl::OkStatus();
}

}  // namespace zubberbot
