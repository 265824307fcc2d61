/*
 * Tallies who contributed, from three sources: the corpus, the review server and GitHub. Main
 * parses the flags, picks an entry of Modes() and hands it one statsClient, which makes each
 * source on first use. Corpus modes hold the read lock while they walk, gather counts keyed by
 * quarter or by directory person, then release it and print the totals. The directory ties every
 * mode together: it turns logins, mail addresses and account identities into a person, and several
 * modes print a ready addPerson line for an identity it lacks.
 */
#include "cmd/zubberstats/zubberstats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "corpex/github.h"
#include "corpex/zudata/zudata.h"
#include "gerrit/auth.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/stdio.h"
#include "settings/settings.h"

namespace zubberstats {

namespace {

settings::String kGitHubAPI("zubberstats.github_api", "https://api.github.com", "base URL of GitHub's REST interface");
settings::String kGerritURL("zubberstats.gerrit_url", "https://zu-review.zu.example", "base URL of the review server");
// findGerritZubbers puts "@" in front of this value and keeps the commit authors whose address
// ends in the result.
settings::String kServerID("zubberstats.gerrit_server_id", "5e0c6a1f-3b2d-4c8e-9f17-2a6b8d4e0c93",
                           "the review server's identifier, the part after \"@\" of every account identity");
settings::String kFirmDomain("zubberstats.firm_mail_domain", "quarvel.example",
                             "the firm's e-mail domain: unknown change authors there count as employees");
settings::String kSite("zubberstats.site", "https://zu.example", "the project site whose short links name issues");

// The approvers team as it stood on 2016-12-13: per member an empty line,
// "@login", the login (with " Owner" for the team's owners) and the name.
constexpr char kApproversSnapshot[] = R"(
@adavex
adavex Owner
Ada Vexley

@brunokt
brunokt
Bruno Kessler-Tal

@ChiaraOst
ChiaraOst
Chiara Öst

@ebrandt
ebrandt
Émile Brandt

@hanasato
hanasato Owner
Hana Sato

@ilkaydemir
ilkaydemir
İlkay Demir

@kailind
kailind
Kai Lindqvist

@lmarsh
lmarsh
Lena Marsh
)";

// 100*a/b as the reports print it ("NaN" for 0/0).
std::string Percent(int a, int b) {
  // The 100.0 makes this a floating-point division, so 1 of 3 gives "33.33" and 0 of 0 gives a NaN
  // instead of an integer division by zero.
  double v = 100.0 * a / b;
  if (std::isnan(v)) return "NaN";
  return absl::StrFormat("%.2f", v);
}

// Null means the directory has no such id. The modes compare the returned pointers and use them as
// map keys, so they count on two ids of one person leading to the same Person object.
const zubbers::Person* Lookup(const statsClient& c, const std::string& id) { return c.dir().GetPerson(id); }

}  // namespace

// ---- Flags ----

absl::Status timeFlag::Set(const std::string& text, const std::string& tz) {
  // Tries the layouts from the most detailed to the bare date and takes the first that fits the
  // whole text. Fields a layout lacks are zero, so "2019-07-01" in US/Pacific is midnight there,
  // 07:00 UTC. Both members are assigned only on success, so a failed call leaves the earlier
  // value in place.
  absl::TimeZone z;
  if (!absl::LoadTimeZone(tz, &z)) return absl::InvalidArgumentError("unknown time zone " + tz);
  static const char* const kLayouts[] = {"%Y-%m-%dT%H:%M:%E*S%Ez", "%Y-%m-%dT%H:%M:%S%Ez", "%Y-%m-%dT%H:%M:%S",
                                         "%Y-%m-%dT%H:%M", "%Y-%m-%d"};
  for (const char* layout : kLayouts) {
    absl::Time parsed;
    std::string err;
    std::string in = text;
    // RFC 3339's "Z" stands for the offset +00:00.
    if (absl::EndsWith(layout, "%Ez") && absl::EndsWith(in, "Z")) in = in.substr(0, in.size() - 1) + "+00:00";
    if (absl::ParseTime(layout, in, z, &parsed, &err)) {
      t = parsed;
      // Kept for String(), which prints the time in this zone even if the text carried an offset
      // of its own.
      zone = z;
      return absl::OkStatus();
    }
  }
  return absl::InvalidArgumentError("unrecognized RFC3339 or prefix " + rt::Quote(text));
}

std::string timeFlag::String() const { return absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", t, zone); }

absl::Status stringSetFlag::Set(const std::string& text) {
  // A repeated flag replaces the earlier set instead of adding to it.
  s.clear();
  // Splitting "" would yield one empty piece and so a set that is not empty, which
  // foreachProjectUnsorted would take as a filter. For the same reason "a,,b" holds three entries,
  // one of them empty. Spaces around a comma stay part of the names.
  if (text.empty()) return absl::OkStatus();
  for (absl::string_view part : absl::StrSplit(text, ',')) s.insert(std::string(part));
  return absl::OkStatus();
}

std::string stringSetFlag::String() const { return absl::StrJoin(s, ","); }

void personSet::add(const zubbers::Person* p) {
  // Counting only on a first insertion keeps numQrvl + numExt equal to sum(), however often a
  // person is added. p must not be null, as its Quarveler field is read next.
  if (!s.insert(p).second) return;
  if (p->Quarveler) {
    numQrvl++;
  } else {
    numExt++;
  }
}

std::string quarter(absl::Time t) {
  // Taken in UTC, 20:00 on 2019-06-30 in US/Pacific already falls in "2019q3".
  absl::CivilMonth m = absl::ToCivilMonth(t, absl::UTCTimeZone());
  // Integer division maps months 1-3 to 1 and 10-12 to 4; July gives (7 - 1) / 3 + 1 = 3. With the
  // year padded to four digits, the text sorts in time order, which the maps and sets keyed by it
  // use to print quarters chronologically.
  return absl::StrFormat("%04dq%d", m.year(), (m.month() - 1) / 3 + 1);
}

// ---- The client ----

statsClient::statsClient(Flags f, Options o)
    : f_(std::move(f)),
      o_(std::move(o)),
      dir_(o_.dir != nullptr ? o_.dir : &zubbers::Default()),
      out_(o_.out != nullptr ? o_.out : rt::Stdout()),
      corpusCache_(o_.corpus) {}

// Reads the token file on the first call only, so modes that never ask GitHub run without one. A
// file that can't be read or has the wrong form ends the process.
platform::github::Client& statsClient::github() {
  if (lazyGitHub_ == nullptr) {
    const std::string home = o_.home.empty() ? rt::Getenv("HOME") : o_.home;
    const std::string path = home + "/keys/github-read-org";
    auto text = rt::ReadFile(path);
    if (!text.ok()) rt::log::Fatalf("%s", text.status().message());
    // Trimming drops the newline at the end of the file, which would otherwise become part of the
    // token.
    std::string t(absl::StripAsciiWhitespace(*text));
    // The first colon divides the text, so a token may hold further colons. Both sides must be
    // non-empty, though only the part after the colon is used.
    size_t colon = t.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == t.size()) {
      rt::log::Fatalf("Expected token file %s to be of form <username>:<token>", path);
    }
    lazyGitHub_ = std::make_unique<platform::github::Client>(platform::github::Client::Options{
        .base_url = o_.github_api.empty() ? kGitHubAPI.Get() : o_.github_api, .token = t.substr(colon + 1)});
  }
  return *lazyGitHub_;
}

// Made on first use and kept for the client's lifetime. A non-empty Options value wins over the
// setting for the address and over $HOME for the cookie file's directory.
gerrit::Client& statsClient::gerrit() {
  if (lazyGerrit_ == nullptr) {
    const std::string home = o_.home.empty() ? rt::Getenv("HOME") : o_.home;
    lazyGerrit_ = gerrit::NewClient(o_.gerrit_url.empty() ? kGerritURL.Get() : o_.gerrit_url,
                                    gerrit::GitCookieFileAuth(home + "/.gitcookies"));
  }
  return *lazyGerrit_;
}

// A corpus passed in Options already fills corpusCache_, so nothing is loaded then. No lock is
// taken here: a caller that walks the corpus takes RLock itself and releases it afterwards.
corpex::Corpus& statsClient::corpus() {
  if (corpusCache_ == nullptr) {
    auto c = zudata::Get(rt::Background());
    if (!c.ok()) rt::log::Fatalf("Loading corpex corpus: %s", c.status().message());
    corpusCache_ = *c;
  }
  return *corpusCache_;
}

const std::string& statsClient::approversSnapshot() const {
  // Allocated once and never freed, so the returned reference stays valid through process exit.
  static const std::string* builtin = new std::string(kApproversSnapshot);
  return o_.approvers_snapshot.empty() ? *builtin : o_.approvers_snapshot;
}

// Takes no lock, so the caller must hold the corpus's read lock across the call. A corpus without
// review-server data counts as one with no projects: fn isn't called and the result is OK.
absl::Status statsClient::foreachProjectUnsorted(const std::function<absl::Status(corpex::GerritProject*)>& fn) {
  const corpex::Gerrit* g = corpus().Gerrit();
  if (g == nullptr) return absl::OkStatus();
  return g->ForeachProjectUnsorted([&](corpex::GerritProject* p) {
    // Only the project name is compared, not the server, so a name given in the flag admits the
    // project of that name on whichever server has it.
    if (!f_.projects.s.empty() && !f_.projects.Includes(p->Project())) {
      rt::log::Printf("skipping project %s", p->ServerSlashProject());
      // OK here means "go on with the next project"; a skipped project is not an error.
      return absl::OkStatus();
    }
    return fn(p);
  });
}

void statsClient::top(const std::map<const zubbers::Person*, int>& m, const std::string& title, int n) {
  std::vector<std::pair<const zubbers::Person*, int>> v;
  for (const auto& [p, count] : m) {
    // The null key must go before the sort, whose comparison reads Name through the pointer.
    // rangeStats relies on this when it files changes by unknown owners under null.
    if (p != nullptr) v.emplace_back(p, count);
  }
  // Highest count first, then by name. The map itself is ordered by pointer value, which can
  // differ between runs, so without the name as tie-breaker people with equal counts could swap
  // places.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first->Name < b.first->Name;
  });
  printf("%s\n", title);
  for (size_t i = 0; i < v.size() && static_cast<int>(i) < n; i++) printf(" %5d %s\n", v[i].second, v[i].first->Name);
  printf("\n");
}

// ---- Identity and group modes ----

void findGithubEmails(statsClient& c) {
  // Shared by all pages, so a login is judged by the first commit it turns up on and its later
  // commits are passed over.
  std::set<std::string> seen;
  for (int page = 1; page <= 499; page++) {
    rt::http::Values q;
    q.Set("page", std::to_string(page));
    q.Set("per_page", "1000");
    auto commits = c.github().ListCommits(rt::Background(), "zuorg", c.flags().discoveryZuRepo, q);
    if (!commits.ok()) rt::log::Fatalf("page %d: %s", page, commits.status().message());
    for (const auto& cm : commits->items) {
      const std::string login = cm.Author ? cm.Author->Login : "";
      if (login.empty() || !seen.insert(login).second) continue;
      const zubbers::Person* p = Lookup(c, "@" + login);
      // Nothing is missing when the login and the commit's address lead to the same person. If
      // either is unknown, or they lead to two different people, the line is printed.
      if (p != nullptr && Lookup(c, cm.AuthorEmail) == p) continue;
      c.printf("addPerson(%s, %s, %s)\n", rt::Quote(cm.AuthorName), rt::Quote(cm.AuthorEmail), rt::Quote("@" + login));
    }
  }
}

// Works in two steps: under the read lock it counts how often each account identity of the review
// server appears as a commit author, then, with the lock released, asks the server about those the
// directory lacks. The addresses are copied into count, so the second step needs nothing from the
// corpus.
void findGerritZubbers(statsClient& c) {
  rt::log::Printf("find gerrit zubbers");
  const std::string suffix = "@" + kServerID.Get();
  std::map<std::string, int> count;
  c.corpus().RLock();
  c.foreachProjectUnsorted([&](corpex::GerritProject* p) {
     return p->ForeachCLUnsorted([&](corpex::GerritCL* cl) {
       for (const corpex::GerritMeta* m : cl->Metas) {
         if (m->Commit->Author == nullptr) continue;
         std::string email = m->Commit->Author->Email();
         if (email.size() > suffix.size() - 1 && absl::EndsWith(email, suffix)) count[email]++;
       }
       return absl::OkStatus();
     });
   }).IgnoreError();
  c.corpus().RUnlock();
  std::vector<std::pair<std::string, int>> byCount(count.begin(), count.end());
  // The most active identities come first. The sort is stable and starts from the map's order, so
  // identities with equal counts stay in alphabetical order.
  std::stable_sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [email, n] : byCount) {
    if (Lookup(c, email) != nullptr) continue;
    // Cuts off "@" and the server identifier: "12345@" followed by the identifier becomes "12345",
    // the account number to ask for.
    const std::string id = email.substr(0, email.size() - suffix.size());
    auto ai = c.gerrit().GetAccountInfo(rt::Background(), id);
    if (!ai.ok()) {
      rt::log::Printf("Looking up %s: %s", email, ai.status().message());
      // One failed account lookup is logged and passed over, so the remaining identities are still
      // reported.
      continue;
    }
    c.printf("addPerson(%s, %s, %s)\n", rt::Quote(ai->Name), rt::Quote(ai->Email), rt::Quote(email));
  }
}

// Fetches the groups, then the members of those named in kGroups, and sorts the members into
// employees and others by their directory entry. Failing to list groups or members ends the
// process.
void gerritGroups(statsClient& c) {
  static const std::set<std::string> kGroups = {"admins",           "zubbers",           "osp-team",
                                                "approvers",        "release-managers",  "may-start-trybots",
                                                "may-abandon-changes", "may-forge-author-identity"};
  auto groups = c.gerrit().GetGroups(rt::Background());
  if (!groups.ok()) rt::log::Fatalf("Gerrit.GetGroups: %s", groups.status().message());
  for (const auto& [name, g] : *groups) {
    if (!kGroups.count(name)) continue;
    auto members = c.gerrit().GetGroupMembers(rt::Background(), g->ID);
    if (!members.ok()) rt::log::Fatalf("%s", members.status().message());
    int qrvl = 0, ext = 0;
    for (const gerrit::AccountInfo& a : *members) {
      const zubbers::Person* p = c.dir().GetGerritPerson(a);
      if (p == nullptr) {
        c.printf("addPerson(%s, %s)\n", rt::Quote(a.Name), rt::Quote(a.Email));
        // Unknown members are left out of the totals: a group of ten with two unknown prints two
        // addPerson lines and "8 total".
        continue;
      }
      (p->Quarveler ? qrvl : ext)++;
    }
    c.printf("Group %s: %d total (%d quarvelers, %d external)\n", name, qrvl + ext, qrvl, ext);
  }
}

// Compares the current approvers team with the stored snapshot. Both sides go through personSet,
// so one person listed under two logins counts once. A login the directory lacks ends the process,
// so no comparison is logged from a partial set.
void githubGroups(statsClient& c) {
  auto teams = c.github().ListTeams(rt::Background(), "zuorg", "zu", {});
  if (!teams.ok()) rt::log::Fatalf("%s", teams.status().message());
  std::map<std::string, personSet> sets;
  for (const auto& t : teams->items) {
    if (t.Name != "zubbers" && t.Name != "zu-approvers") continue;
    personSet& set = sets[t.Name] = personSet{};
    rt::http::Values q;
    q.Set("role", "all");
    q.Set("per_page", "1000");
    auto members = c.github().ListTeamMembers(rt::Background(), t.ID, q);
    if (!members.ok()) rt::log::Fatalf("%s", members.status().message());
    for (const auto& m : members->items) {
      // Lower-cased before the lookup, as the snapshot's logins are below, so both sides reach the
      // directory in the same form.
      const std::string login = absl::AsciiStrToLower(m.Login);
      if (login == "zubberbot") continue;
      const zubbers::Person* p = Lookup(c, "@" + login);
      if (p == nullptr) rt::log::Fatalf("failed to find github person %s", rt::Quote("@" + login));
      set.add(p);
    }
  }
  // parseOldSnapshot
  personSet old;
  // Only the words that start with "@" matter. The entry "@adavex", "adavex Owner", "Ada Vexley"
  // yields five words and one person; the login, the owner mark and the name are skipped.
  for (absl::string_view w : absl::StrSplit(c.approversSnapshot(), absl::ByAnyChar(" \t\r\n"), absl::SkipEmpty())) {
    if (!absl::StartsWith(w, "@")) continue;
    const zubbers::Person* p = Lookup(c, absl::AsciiStrToLower(w));
    if (p == nullptr) rt::log::Fatalf("failed to find github person %s", rt::Quote(std::string(w)));
    old.add(p);
  }
  // Without a "zu-approvers" team the current set is empty.
  const personSet& cur = sets["zu-approvers"];
  rt::log::Printf("Approvers 2016-12-13: %d: %d qrvl, %d ext", old.sum(), old.numQrvl, old.numExt);
  rt::log::Printf("Approvers        cur: %d: %d qrvl, %d ext", cur.sum(), cur.numQrvl, cur.numExt);
}

// ---- Quarterly and workshop statistics ----

void githubIssueCloseStats(statsClient& c) {
  corpex::Corpus& corpus = c.corpus();
  corpus.RLock();
  const corpex::GitHubRepo* repo = corpus.GitHub() ? corpus.GitHub()->Repo("zuorg", "zu") : nullptr;
  if (repo == nullptr) rt::log::Fatalf("Failed to find Zu repo.");
  std::set<std::string> quarters;
  std::map<std::string, std::map<const zubbers::Person*, int>> qrvl, ext;
  repo->ForeachIssue([&](const corpex::GitHubIssue& i) {
        // Issues that are open now are left out, even if they were closed for a time.
        if (!i.Closed) return absl::OkStatus();
        return i.ForeachEvent([&](const corpex::GitHubIssueEvent& e) {
          // Counts close events, not issues: one closed, reopened and closed again adds two
          // closes, each in the quarter of its own event.
          if (e.Type != "closed" || e.Actor == nullptr) return absl::OkStatus();
          const std::string q = quarter(e.Created);
          // Recorded before the closer is looked up, so a quarter in which no closer is known
          // still gets a line, with 0 closes and "NaN" as its share.
          quarters.insert(q);
          qrvl[q];
          ext[q];
          const zubbers::Person* closer = nullptr;
          // The bot closes issues on behalf of commits, so the close is credited to the author of
          // the commit the event names. If the corpus lacks that commit or its author, the close
          // isn't counted.
          if (e.Actor->Login == "zubberbot") {
            if (const corpex::GitCommit* cm = corpus.GitCommit(e.CommitID); cm != nullptr && cm->Author != nullptr) {
              const std::string email = cm->Author->Email();
              closer = Lookup(c, absl::AsciiStrToLower(email));
              if (closer == nullptr) rt::log::Printf("unknown closer email: %s", rt::Quote(email));
            }
          } else {
            closer = Lookup(c, "@" + e.Actor->Login);
          }
          if (closer != nullptr) (closer->Quarveler ? qrvl : ext)[q][closer]++;
          return absl::OkStatus();
        });
      })
      .IgnoreError();
  corpus.RUnlock();
  for (const std::string& q : quarters) {
    int nq = 0, ne = 0;
    // The inner maps hold closes per person, so their values add up to the closes and their size
    // is the number of people. With one employee closing 3 and one other person closing 1, the
    // line shows 4 closes, 75.00% and 2 unique people.
    for (const auto& [p, n] : qrvl[q]) nq += n;
    for (const auto& [p, n] : ext[q]) ne += n;
    const int uq = static_cast<int>(qrvl[q].size()), ue = static_cast<int>(ext[q].size());
    c.printf("%s closed issues: %d closes (%s%% qrvl %d; ext %d), %d unique people (%d qrvl, %d ext)\n", q, nq + ne,
             Percent(nq, nq + ne), nq, ne, uq + ue, uq, ue);
  }
}

// Groups changes by the quarter they were created in and prints two tables: changes and distinct
// people. An author unknown to the directory counts in the first, as employee or not by mail
// domain, but not in the second.
void gerritCLStats(statsClient& c) {
  struct Quarter {
    int changes = 0, qrvl = 0, ext = 0;
    std::unique_ptr<personSet> people;  // made on first use
  };
  std::map<std::string, Quarter> quarters;
  std::set<std::string> printed;
  const std::string firm = "@" + kFirmDomain.Get();
  c.corpus().RLock();
  c.foreachProjectUnsorted([&](corpex::GerritProject* p) {
     return p->ForeachCLUnsorted([&](corpex::GerritCL* cl) {
       Quarter& q = quarters[quarter(cl->Created)];
       q.changes++;
       const corpex::GitPerson* author = cl->Commit->Author;
       const std::string e = author ? author->Email() : "";
       bool employee = false;
       if (const zubbers::Person* person = Lookup(c, absl::AsciiStrToLower(e))) {
         employee = person->Quarveler;
         if (q.people == nullptr) q.people = std::make_unique<personSet>();
         q.people->add(person);
       } else {
         employee = absl::EndsWith(e, firm);
         // The set spans all projects and quarters, so each unknown address is printed once
         // however many changes it has.
         if (printed.insert(e).second) {
           c.printf("addPerson(%s, %s)\n", rt::Quote(author ? author->Name() : ""), rt::Quote(e));
         }
       }
       (employee ? q.qrvl : q.ext)++;
       return absl::OkStatus();
     });
   }).IgnoreError();
  c.corpus().RUnlock();
  for (const auto& [key, q] : quarters) {
    c.printf("%s: %d commits (%s%% %d qrvl, %d ext)\n", key, q.changes, Percent(q.qrvl, q.qrvl + q.ext), q.qrvl, q.ext);
  }
  for (const auto& [key, q] : quarters) {
    // A quarter none of whose authors the directory knows has no set.
    const personSet none;
    const personSet& s = q.people ? *q.people : none;
    c.printf("%s: %d unique users (%s%% %d qrvl, %d ext)\n", key, s.sum(), Percent(s.numQrvl, s.sum()), s.numQrvl,
             s.numExt);
  }
}

void workshopStats(statsClient& c) {
  absl::TimeZone denver;
  if (!absl::LoadTimeZone("America/Denver", &denver)) {
    fputs("loading location failed: unknown time zone America/Denver", stderr);
    fflush(stderr);
    std::exit(2);
  }
  // Midnight at the start of 2017-07-15 in Denver, which is 06:00 UTC. Changes created up to and
  // including this instant mark their owner as known before the workshop.
  const absl::Time cutoff = absl::FromCivil(absl::CivilSecond(2017, 7, 15, 0, 0, 0), denver);
  corpex::Corpus& corpus = c.corpus();
  corpus.RLock();
  std::map<std::string, std::string> registrations;  // trimmed comment -> login
  const corpex::GitHubRepo* repo = corpus.GitHub() ? corpus.GitHub()->Repo("zuorg", "zu") : nullptr;
  if (const corpex::GitHubIssue* issue = repo ? repo->Issue(21017) : nullptr) {
    issue->ForeachComment([&](const corpex::GitHubComment& cm) {
           // Keyed by the comment's text, which is later matched against change owners' account
           // numbers. Two comments with the same text count as one registration; a comment with
           // any other text still counts in the printed number but matches no owner.
           registrations[std::string(absl::StripAsciiWhitespace(cm.Body))] = cm.User ? cm.User->Login : "";
           return absl::OkStatus();
         })
        .IgnoreError();
  } else {
    rt::log::Printf("workshop registrations: issue zuorg/zu#21017 is not in the corpus");
  }
  c.printf("Number of registrations: %d\n", static_cast<int>(registrations.size()));

  struct projectStats {
    std::string name;
    std::vector<std::string> openedCLs, mergedCLs;
  };
  std::vector<projectStats> kept;
  std::set<std::string> known;
  c.foreachProjectUnsorted([&](corpex::GerritProject* p) {
     projectStats ps{p->Project(), {}, {}};
     absl::Status s = p->ForeachCLUnsorted([&](corpex::GerritCL* cl) {
       const std::string o = std::to_string(cl->OwnerID());
       // Every owner of an earlier change is noted, registered or not, while later changes count
       // only for registered owners. The projects flag limits both.
       if (cl->Created <= cutoff) {
         known.insert(o);
       } else if (registrations.count(o)) {
         ps.openedCLs.push_back(o);
         if (cl->Status == "merged") ps.mergedCLs.push_back(o);
       }
       return absl::OkStatus();
     });
     if (!ps.openedCLs.empty() || !ps.mergedCLs.empty()) kept.push_back(std::move(ps));
     return s;
   }).IgnoreError();
  corpus.RUnlock();
  std::sort(kept.begin(), kept.end(), [](const projectStats& a, const projectStats& b) { return a.name < b.name; });
  for (const projectStats& ps : kept) {
    // Counts changes, not people: three changes by one new owner give 3. It must run after the
    // whole walk, since the projects come unsorted and an owner's earlier change may sit in a
    // project visited last.
    auto fresh = [&](const std::vector<std::string>& v) {
      return static_cast<int>(std::count_if(v.begin(), v.end(), [&](const std::string& o) { return !known.count(o); }));
    };
    const int newOpened = fresh(ps.openedCLs), newMerged = fresh(ps.mergedCLs);
    if (newOpened > 0 || newMerged > 0) {
      c.printf("%s:\n\tTotal Opened CLs: %d\n\tTotal Merged CLs: %d\n\tNew Contributors Opened CLs: %d\n\tNew Contributors Merged CLs: %d\n",
               ps.name, static_cast<int>(ps.openedCLs.size()), static_cast<int>(ps.mergedCLs.size()), newOpened,
               newMerged);
    }
  }
}

// ---- Activity in a time range ----

void rangeStats(statsClient& c) {
  const absl::Time from = c.flags().from.t, to = c.flags().to.t;
  // The two tests differ only at the ends: something dated exactly at from or to fails strictly
  // and passes inclusive. Review comments use inclusive, everything else strictly.
  auto strictly = [&](absl::Time t) { return t > from && t < to; };
  auto inclusive = [&](absl::Time t) { return !(t < from) && !(t > to); };
  using Table = std::map<const zubbers::Person*, int>;
  Table created, commented, issuesCreated, issuesCommented, issuesActed;
  struct projectFile {
    const corpex::GerritProject* gp;
    std::string file;
    // The project is part of the key, so the same path in two projects counts as two files. The
    // order by pointer serves only to find duplicates and is never printed.
    bool operator<(const projectFile& o) const { return std::tie(gp, file) < std::tie(o.gp, o.file); }
  };
  std::map<const zubbers::Person*, std::set<projectFile>> files, dirs;
  // Lower-cases the id first, so logins and addresses match whatever their case in the corpus.
  auto person = [&](const std::string& id) { return Lookup(c, absl::AsciiStrToLower(id)); };

  corpex::Corpus& corpus = c.corpus();
  corpus.RLock();
  if (const corpex::GitHub* gh = corpus.GitHub()) {
    gh->ForeachRepo([&](const corpex::GitHubRepo& repo) {
          if (repo.ID().Owner != "zuorg") return absl::OkStatus();
          return repo.ForeachIssue([&](const corpex::GitHubIssue& i) {
            if (i.User == nullptr) return absl::OkStatus();
            const zubbers::Person* owner = person("@" + i.User->Login);
            if (strictly(i.Created)) {
              if (owner == nullptr) {
                rt::log::Printf("No owner for %s/issue/%d (%s)", kSite.Get(), i.Number, rt::Quote(i.User->Login));
              } else if (!owner->Bot) {
                issuesCreated[owner]++;
              }
            }
            // Made anew for each issue, so a person's five comments on one issue add 1 to their
            // count, while comments on five issues add 5.
            std::set<const zubbers::Person*> commenters, actors;
            i.ForeachComment([&](const corpex::GitHubComment& cm) {
               // The issue's own author is recognized by user ID, so remarks on one's own issue
               // don't count. The event walk below applies the same rule.
               if (cm.User == nullptr || cm.User->ID == i.User->ID || !strictly(cm.Created)) return absl::OkStatus();
               const zubbers::Person* p = person("@" + cm.User->Login);
               if (p != nullptr && !p->Bot && commenters.insert(p).second) issuesCommented[p]++;
               return absl::OkStatus();
             }).IgnoreError();
            i.ForeachEvent([&](const corpex::GitHubIssueEvent& e) {
               if (e.Actor == nullptr || e.Actor->ID == i.User->ID || !strictly(e.Created)) return absl::OkStatus();
               const zubbers::Person* p = person("@" + e.Actor->Login);
               if (p != nullptr && !p->Bot && actors.insert(p).second) issuesActed[p]++;
               return absl::OkStatus();
             }).IgnoreError();
            return absl::OkStatus();
          });
        })
        .IgnoreError();
  }
  const std::string host = corpex::ZuGitHost();
  c.foreachProjectUnsorted([&](corpex::GerritProject* gp) {
     if (gp->Server() != host) return absl::OkStatus();
     return gp->ForeachCLUnsorted([&](corpex::GerritCL* cl) {
       const std::string email = cl->Commit->Author ? cl->Commit->Author->Email() : "";
       const zubbers::Person* owner = person(email);
       // owner may be null here; such changes gather under the null key, which top() leaves out.
       if (strictly(cl->Created)) created[owner]++;
       if (strictly(cl->Commit->CommitTime.Time) && cl->Status == "merged") {
         if (const zubbers::Person* who = person(email)) {
           if (cl->Commit->Files.size() > 20) return absl::OkStatus();
           auto& fs = files[who];
           auto& ds = dirs[who];
           for (const corpex::GitDiffTreeFile& f : cl->Commit->Files) {
             const std::string path(f.File);
             // Matches anywhere in the path, so vendored copies in subdirectories are left out
             // too.
             if (absl::StrContains(path, "vendor/")) continue;
             fs.insert({gp, path});
             size_t slash = path.rfind('/');
             // "src/net/a.go" files under "src/net"; a path without a slash, such as "README.md",
             // files under ".".
             ds.insert({gp, slash == std::string::npos ? "." : path.substr(0, slash)});
           }
         }
       }
       // Made anew for each change: several comments by one person on it add 1, and those of its
       // owner or of bots add nothing.
       std::set<const zubbers::Person*> seen;
       for (const corpex::GerritMeta* m : cl->Metas) {
         if (!inclusive(m->Commit->CommitTime.Time) || m->Commit->Author == nullptr) continue;
         const zubbers::Person* p = person(m->Commit->Author->Email());
         if (p != nullptr && p != owner && !p->Bot && seen.insert(p).second) commented[p]++;
       }
       return absl::OkStatus();
     });
   }).IgnoreError();
  corpus.RUnlock();

  // The sets have already removed duplicates, so their sizes are the unique counts, put in the
  // form top() takes.
  Table fileCount, dirCount;
  for (const auto& [p, s] : files) fileCount[p] = static_cast<int>(s.size());
  for (const auto& [p, s] : dirs) dirCount[p] = static_cast<int>(s.size());
  c.top(created, "CLs created:", 40);
  c.top(commented, "Unique non-self CLs commented on:", 40);
  c.top(issuesCreated, "GitHub issues created:", 40);
  c.top(issuesCommented, "Unique GitHub issues commented on:", 40);
  c.top(issuesActed, "Unique GitHub issues acted on:", 40);
  c.top(fileCount, "Unique files edited:", 40);
  c.top(dirCount, "Unique directories edited:", 40);
}

// ---- The program ----

const std::map<std::string, handler>& Modes() {
  // Both the dispatch in Main and the help text from modeSummary read this table, so a new entry
  // is enough to make a mode selectable and documented. It is built on the first call and never
  // freed.
  static const auto* m = new std::map<std::string, handler>{
      {"find-github-email", {findGithubEmails, "discover mappings between github usernames and emails"}},
      {"find-gerrit-zubbers", {findGerritZubbers, "discover mappings between internal/zubber entries and Gerrit IDs"}},
      {"gerrit-groups", {gerritGroups, "print stats on gerrit groups"}},
      {"github-groups", {githubGroups, "print stats on github groups"}},
      {"github-issue-close",
       {githubIssueCloseStats, "print stats on github issues closes by quarter (quarveler-vs-not, unique numbers)"}},
      {"gerrit-cls", {gerritCLStats, "print stats on opened gerrit CLs by quarter"}},
      {"workshop-stats", {workshopStats, "print stats from contributor workshop"}},
      {"range-stats", {rangeStats, "show various summaries of activity in the flag-provided time range"}},
  };
  return *m;
}

std::string modeSummary() {
  std::string s;
  for (const auto& [name, h] : Modes()) absl::StrAppend(&s, rt::Quote(name), ": ", h.desc, "\n");
  return s;
}

absl::Status DefineFlags(rt::FlagSet& fs, Flags* fp) {
  // The callbacks below keep a reference to *fp, so the Flags object must outlive the parsing done
  // with fs.
  Flags& f = *fp;
  // The defaults of from and to, read in the default zone.
  RT_RETURN_IF_ERROR(f.from.Set("1900-01-01", f.tz));
  RT_RETURN_IF_ERROR(f.to.Set("2100-01-01", f.tz));
  fs.String(&f.mode, "mode", "", "mode to run in. Valid values:\n\n" + modeSummary());
  // The same zone is the initial value of Flags::tz, which the two Set calls above have already
  // used; a new default has to go in both places.
  fs.String(&f.tz, "tz", "US/Pacific", "timezone to use for time values");
  // Applied in command-line order: tz counts for from and to given after it.
  fs.Func("from", "start of time range for the 'range-stats' mode (default 1900-01-01)",
          [&f](const std::string& v) { return f.from.Set(v, f.tz); });
  fs.Func("to", "end of time range for the 'range-stats' mode (default 2100-01-01)",
          [&f](const std::string& v) { return f.to.Set(v, f.tz); });
  fs.Func("projects", "set of Gerrit projects to include; empty means all",
          [&f](const std::string& v) { return f.projects.Set(v); });
  fs.String(&f.discoveryZuRepo, "discovery-zu-repo", "zu",
            "name of the zuorg repository on GitHub whose commits find-github-email discovers e-mail addresses from");
  return absl::OkStatus();
}

int Main(int argc, char** argv) {
  rt::InitProcess();
  Flags f;
  rt::FlagSet fs("zubberstats");
  if (absl::Status s = DefineFlags(fs, &f); !s.ok()) {
    fprintf(stderr, "%s\n", std::string(s.message()).c_str());
    return 1;
  }
  if (absl::Status s = fs.ParseArgs(std::vector<std::string>(argv + 1, argv + argc)); !s.ok()) {
    // A cancelled parse exits with 0, other parse errors with 2; a missing or unknown mode below
    // exits with 1.
    return absl::IsCancelled(s) ? 0 : 2;
  }
  if (f.mode.empty()) {
    fputs("Missing required --mode flag.\n", stderr);
    fs.Usage();
    return 1;
  }
  auto it = Modes().find(f.mode);
  if (it == Modes().end()) {
    fputs("Unknown --mode flag.\n", stderr);
    fs.Usage();
    return 1;
  }
  // The client takes a copy of the flags, so it has to be made after parsing. The empty Options
  // select the process-wide directory, standard output and the configured addresses.
  statsClient c(f, {});
  it->second.fn(c);
  fflush(stdout);
  return 0;
}

}  // namespace zubberstats
