/*
 * Turns the open review-server changes of the corpus into the rows of the reviews page, and the
 * rows into template data. updateReviewsData walks the projects, drops changes that are deleted,
 * in progress, without an owner, or marked or tagged as waiting, and lets changeOf build a row for
 * each of the rest. A row carries its finished template record, so reviewsValue has just to pick
 * rows by owner and wrap them by project. The work on the corpus is thus done at the rebuild, and
 * reviewsValue reads nothing but the rebuilt data.
 */
#include "dashlyn/reviews.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "dashlyn/release.h"
#include "settings/settings.h"

namespace dashlyn {
namespace {

// Compared whole and case-sensitively with a message author's address, so the value must have
// exactly the form the corpus holds.
settings::String kProjectBot("dashlyn.project_bot_identity", "5976@review-instance.example",
                             "review-server identity (account@instance) of the project's bot");
settings::String kMirrorBot("dashlyn.mirror_bot_identity", "6010@review-instance.example",
                            "review-server identity (account@instance) of the pull-request mirroring bot");

struct deleted {
  // Views a string literal, which lives as long as the program, so the table owns nothing and can
  // be constexpr.
  std::string_view project;
  int32_t number;
};
// Invented numbers: one change of the cryptography library, six of the
// scratch project and one of the tools repository.
constexpr deleted kDeletedChanges[] = {
    {"crypto", 95001},  {"scratch", 95101}, {"scratch", 95102}, {"scratch", 95103},
    {"scratch", 95104}, {"scratch", 95105}, {"scratch", 95106}, {"tools", 95201},
};

// The identity a "Reviewer:", "CC:" or "Removed:" line names: between its
// last "<" (or its start) and its last ">"; none without a ">" or with
// the "<" after it.
std::optional<std::string> identityOf(std::string_view line) {
  // Both searches run from the end, so "Reviewer: A <b> <12@host>" gives "12@host". An empty pair
  // "<>" gives an empty identity, not nullopt.
  size_t gt = line.rfind('>');
  if (gt == std::string_view::npos) return std::nullopt;
  size_t lt = line.rfind('<');
  if (lt != std::string_view::npos && lt > gt) return std::nullopt;
  size_t start = lt == std::string_view::npos ? 0 : lt + 1;
  return std::string(line.substr(start, gt - start));
}

// Builds one row. cl.Commit has to be set, since its time is read without a check; the caller has
// already left out changes without an owner. Search terms gather next to the fields they come from
// and are joined and lowered near the end, so a term pushed after the join would not reach the
// page.
change changeOf(const corpex::GerritProject& p, const corpex::GerritCL& cl, const corpex::GitPerson& owner,
                const zubbers::Directory& people) {
  change c;
  c.Number = cl.Number;
  c.Subject = cl.Subject();
  c.OwnerName = owner.Name();
  c.OwnerEmail = owner.Email();
  c.ReviewURL = ReviewURL(cl);
  std::vector<std::string> terms = {"repo:" + p.Project(),
                                    c.OwnerName,
                                    "owner:" + c.OwnerEmail,
                                    "involves:" + c.OwnerEmail,
                                    std::to_string(cl.Number),
                                    c.Subject};
  c.NoHumanComments = !hasHumanComments(cl);
  if (c.NoHumanComments) terms.push_back("t:attn");
  // When several referenced issues have a milestone starting with "Zu", the last one wins, and one
  // release term is added after the loop. "Zu1.15" loses its first two letters and gives "1.15".
  // The IsUnknown test guards the reading of the title behind it.
  for (const corpex::GitHubIssueRef& ref : cl.GitHubIssueRefs) {
    if (ref.Repo == nullptr) continue;
    const corpex::GitHubIssue* i = ref.Repo->Issue(ref.Number);
    if (i == nullptr || corpex::IsUnknown(i->Milestone)) continue;
    if (absl::StartsWith(i->Milestone->Title, "Zu")) c.ReleaseMilestone = i->Milestone->Title.substr(2);
  }
  if (!c.ReleaseMilestone.empty()) terms.push_back("release:" + c.ReleaseMilestone);
  for (std::string& t : searchTermsFromReviewerFields(cl, people)) terms.push_back(std::move(t));
  // Votes are read from the last meta alone. A change without metas gets no vote flags and no vote
  // terms.
  if (!cl.Metas.empty() && cl.Metas.back() != nullptr) {
    for (const auto& [label, votes] : cl.Metas.back()->LabelVotes()) {
      for (const auto& [voter, v] : votes) {
        if (label == "Code-Review") {
          // A vote of 0 sets no flag and adds no term. StrCat prints no plus sign, hence the added
          // one: 2 gives "t:+2" and -1 gives "t:-1".
          bool* flag = v == -2 ? &c.HasMinusTwo : v == -1 ? &c.HasMinusOne : v == 1 ? &c.HasPlusOne
                                                                              : v == 2 ? &c.HasPlusTwo : nullptr;
          if (flag != nullptr) {
            *flag = true;
            terms.push_back(absl::StrCat("t:", v > 0 ? "+" : "", static_cast<int>(v)));
          }
        } else if (label == "TryBot-Result" && (v == -1 || v == 1)) {
          (v == 1 ? c.TryBotPlusOne : c.TryBotMinusOne) = true;
          terms.push_back(v == 1 ? "trybot:+1" : "trybot:-1");
        }
      }
    }
  }
  // The date in the zone the time was written in: the current commit's, or
  // the newest message's meta commit's.
  const corpex::GitTime* when = &cl.Commit->CommitTime;
  c.LastUpdate = when->Time;
  if (!cl.Messages.empty() && cl.Messages.back() != nullptr) {
    const corpex::GerritMessage& m = *cl.Messages.back();
    c.LastUpdate = m.Date;
    when = m.Meta != nullptr ? &m.Meta->CommitTime : nullptr;
  }
  // FixedTimeZone takes seconds east of UTC. A time written as 23:30 on 1 March at offset -18000
  // shows 1 March, though in UTC it is 04:30 on 2 March. Without a meta commit or a zone the date
  // is the UTC one.
  const absl::TimeZone zone = when != nullptr && when->Zone != nullptr ? absl::FixedTimeZone(when->Zone->Offset)
                                                                      : absl::UTCTimeZone();
  c.FormattedLastUpdate = absl::FormatTime("%Y-%m-%d", c.LastUpdate, zone);
  terms.push_back(c.FormattedLastUpdate);
  c.SearchTerms = zubbers::ToLower(absl::StrJoin(terms, " "));
  // Made last, because the record takes the fields as they stand here; a field set later would not
  // show on the page.
  c.value = rt::tmpl::Value::Record({{"Number", c.Number},
                                     {"Subject", c.Subject},
                                     {"OwnerName", c.OwnerName},
                                     {"OwnerEmail", c.OwnerEmail},
                                     {"ReviewURL", c.ReviewURL},
                                     {"LastUpdate", c.LastUpdate},
                                     {"FormattedLastUpdate", c.FormattedLastUpdate},
                                     {"HasPlusTwo", c.HasPlusTwo},
                                     {"HasPlusOne", c.HasPlusOne},
                                     {"HasMinusOne", c.HasMinusOne},
                                     {"HasMinusTwo", c.HasMinusTwo},
                                     {"NoHumanComments", c.NoHumanComments},
                                     {"TryBotMinusOne", c.TryBotMinusOne},
                                     {"TryBotPlusOne", c.TryBotPlusOne},
                                     {"SearchTerms", c.SearchTerms},
                                     {"ReleaseMilestone", c.ReleaseMilestone}});
  return c;
}

rt::tmpl::Value projectValue(const project& p, rt::tmpl::List changes) {
  return rt::tmpl::Value::Record({{"Project", p.Project},
                                  {"Server", p.Server},
                                  {"ServerSlashProject", p.ServerSlashProject},
                                  {"ReviewServer", p.ReviewServer},
                                  {"Changes", rt::tmpl::Value(std::move(changes))}});
}

}  // namespace

bool excludedProject(std::string_view project) { return project == "skyclient" || project == "quarvel-api-zu-client"; }

bool deletedChange(std::string_view project, int32_t number) {
  for (const deleted& d : kDeletedChanges) {
    if (d.project == project && d.number == number) return true;
  }
  return false;
}

bool hasHumanComments(const corpex::GerritCL& cl) {
  const std::string bot = kProjectBot.Get(), mirror = kMirrorBot.Get();
  // A message without an author yields an empty address, which differs from both bots unless a
  // setting is empty, so it counts as human. A change without messages gives false, and changeOf
  // then adds "t:attn".
  for (const auto& m : cl.Messages) {
    if (m == nullptr) continue;
    const std::string email = m->Author != nullptr ? m->Author->Email() : "";
    if (email != bot && email != mirror) return true;
  }
  return false;
}

std::vector<std::string> searchTermsFromReviewerFields(const corpex::GerritCL& cl, const zubbers::Directory& people) {
  std::set<std::string> reviewers, cc;
  // Replays the metas in their stored order, so the last line about an identity decides.
  // "Reviewer: A <7@h>" followed by "CC: A <7@h>" leaves 7@h in cc alone, and a later "Removed: A
  // <7@h>" leaves it in neither set.
  for (const corpex::GerritMeta* m : cl.Metas) {
    if (m == nullptr || m->Commit == nullptr) continue;
    const std::string_view msg = m->Commit->Msg;
    constexpr auto npos = std::string_view::npos;
    // A quick way past messages that lack these words. The test of each line's start below is what
    // decides, as the words may also stand in the middle of a line.
    if (msg.find("Reviewer:") == npos && msg.find("CC:") == npos && msg.find("Removed:") == npos) continue;
    for (absl::string_view line : absl::StrSplit(absl::string_view(msg.data(), msg.size()), '\n')) {
      std::string_view l(line.data(), line.size());
      const bool removed = absl::StartsWith(line, "Removed:"), reviewer = absl::StartsWith(line, "Reviewer:"),
                 copied = absl::StartsWith(line, "CC:");
      if (!removed && !reviewer && !copied) continue;
      std::optional<std::string> named = identityOf(l);
      if (!named) continue;
      const std::string& id = *named;
      if (removed) {
        reviewers.erase(id);
        cc.erase(id);
      } else if (reviewer) {
        cc.erase(id);
        reviewers.insert(id);
      } else {
        reviewers.erase(id);
        cc.insert(id);
      }
    }
  }
  const std::string ownerEmail = cl.Owner() != nullptr ? cl.Owner()->Email() : "";
  std::vector<std::string> terms;
  auto add = [&](const std::set<std::string>& ids, const char* kind) {
    for (const std::string& id : ids) {
      // The identity is lowered for the lookup, but the terms carry the address from the directory
      // entry. Someone the directory lacks adds no term. The sets are ordered, so the same history
      // gives the terms in the same order.
      const zubbers::Person* p = people.GetPerson(zubbers::ToLower(id));
      if (p == nullptr || p->Gerrit == ownerEmail) continue;
      terms.push_back("involves:" + p->Gerrit);
      terms.push_back(absl::StrCat(kind, p->Gerrit));
    }
  };
  add(reviewers, "reviewer:");
  add(cc, "cc:");
  return terms;
}

std::string ReviewServer(std::string_view server) {
  // The leading dot is part of the search, so the bare domain gives "". With the domain
  // review.example, "zu.review.example" gives "zu-review.review.example".
  const std::string suffix = "." + corpex::GitDomain();
  size_t i = server.find(suffix);
  if (i == std::string_view::npos) return "";
  return absl::StrCat(std::string(server.substr(0, i)), "-review", suffix);
}

void updateReviewsData(reviewsData* d, const corpex::Corpus& c, const zubbers::Directory& people) {
  // Filled aside and moved into d at the end, which replaces the old rows as a whole. Without
  // Gerrit data in the corpus the list becomes empty and the total 0.
  std::vector<project> projects;
  int total = 0;
  if (const corpex::Gerrit* g = c.Gerrit(); g != nullptr) {
    g->ForeachProjectUnsorted([&](corpex::GerritProject* p) {
       const std::string name = p->Project();
       if (excludedProject(name)) return absl::OkStatus();
       project pr;
       pr.Server = p->Server();
       pr.Project = name;
       pr.ServerSlashProject = p->ServerSlashProject();
       pr.ReviewServer = ReviewServer(pr.Server);
       // Returning OkStatus before the push skips a change and goes on with the next. Row and
       // total grow together, so TotalChanges equals the number of rows over the listed projects.
       p->ForeachOpenCL([&](corpex::GerritCL* cl) {
          if (deletedChange(name, cl->Number)) return absl::OkStatus();
          const corpex::GitPerson* owner = cl->Owner();
          if (cl->WorkInProgress() || owner == nullptr) return absl::OkStatus();
          if (cl->Commit->Msg.find("DO NOT REVIEW") != std::string_view::npos) return absl::OkStatus();
          if (cl->Meta != nullptr) {
            corpex::GerritHashtags tags = cl->Meta->Hashtags();
            if (tags.Contains("wait-author") || tags.Contains("wait-release") || tags.Contains("wait-issue")) {
              return absl::OkStatus();
            }
          }
          pr.Changes.push_back(changeOf(*p, *cl, *owner, people));
          ++total;
          return absl::OkStatus();
        }).IgnoreError();
       // Changes with equal times come out in no fixed order, since std::sort is not stable.
       std::sort(pr.Changes.begin(), pr.Changes.end(),
                 [](const change& a, const change& b) { return a.LastUpdate < b.LastUpdate; });
       // A project stays in the list even when no row is left in it; reviewsValue drops it when an
       // owner is asked for.
       projects.push_back(std::move(pr));
       return absl::OkStatus();
     }).IgnoreError();
  }
  std::sort(projects.begin(), projects.end(), [](const project& a, const project& b) { return a.Project < b.Project; });
  d->Projects = std::move(projects);
  d->TotalChanges = total;
  d->dirty = false;
}

rt::tmpl::Value reviewsValue(const reviewsData& d, const std::string& owner) {
  rt::tmpl::List projects;
  // Counts the rows kept for an owner: two in one project and one in another give two projects and
  // a total of 3. Without an owner the stored total is used and projects without rows stay in.
  int total = 0;
  for (const project& p : d.Projects) {
    rt::tmpl::List changes;
    for (const change& c : p.Changes) {
      if (!owner.empty() && c.OwnerName != owner) continue;
      changes.push_back(c.value);
    }
    if (!owner.empty() && changes.empty()) continue;
    total += static_cast<int>(changes.size());
    projects.push_back(projectValue(p, std::move(changes)));
  }
  return rt::tmpl::Value::Record(
      {{"Projects", rt::tmpl::Value(std::move(projects))}, {"TotalChanges", owner.empty() ? d.TotalChanges : total}});
}

}  // namespace dashlyn
