/*
 * Builds the text report of changes and works out for each one whether its reviewer or its author
 * should act next. Report walks the corpus, has updateReviewStatus replay each change's meta
 * commits through the caller's account lookup, filters and sorts the results, and formats one line
 * per change. authorString and reviewerString depend on the fields that updateReviewStatus fills
 * in, so it must run first. The CL records point into the corpus, so the caller keeps the corpus
 * locked against change until Report returns, as main does.
 */
#include "cmd/pendlist/pendlist.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "settings/settings.h"

namespace pendlist {

namespace {

// Report prints the number straight after this text, so a replacement value needs its own trailing
// slash.
settings::String kChangeBase("pendlist.change_base", "https://zu.example/cl/",
                             "the project site's change-link base, printed before each number with -url");

// The account of person's address, when the lookup finds one.
bool Find(const Lookup& lookup, const corpex::GitPerson* person, gerrit::AccountInfo* out) {
  if (person == nullptr) return false;
  auto a = lookup(person->Email());
  // Any lookup error counts as "no such account", a failed refresh included, and callers then pass
  // over that person.
  if (!a.ok()) return false;
  *out = *a;
  return true;
}

// The two bytes after the Code-Review marker of msg as a signed number.
bool CodeReviewScore(std::string_view msg, int* score) {
  static constexpr std::string_view kMarker = "Label: Code-Review=";
  size_t i = msg.find(kMarker);
  // The marker needs text before it and at least two bytes after it: "=+2" at the end of the
  // message is long enough, "=2" is not.
  if (i == std::string_view::npos || i == 0 || i + kMarker.size() + 2 > msg.size()) return false;
  std::string v(msg.substr(i + kMarker.size(), 2));
  size_t k = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  for (size_t j = k; j < v.size(); j++) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(v[j]))) return false;
  }
  return k < v.size() && absl::SimpleAtoi(v, score);
}

// Without an "@", find gives npos and the whole string is returned.
std::string Local(const std::string& email) { return email.substr(0, email.find('@')); }

// The first n characters of s and "...", when s is longer than n.
std::string Cut(std::string s, int n) {
  // The dots count towards n: 16 bytes cut to 13 become the first 10 and "...". For n below 3 the
  // result is still the three dots.
  if (static_cast<int>(s.size()) > n) s = s.substr(0, static_cast<size_t>(std::max(0, n - 3))) + "...";
  return s;
}

}  // namespace

std::string ChangeBase() { return kChangeBase.Get(); }

// A change waits for its reviewer when the last meta commit by a known
// account was not made by the reviewer. The reviewer is the first account
// other than the author named as a reviewer; without one, a -2 voter, else
// a +2 voter, else the first account other than the author that acted.
void updateReviewStatus(CL& c, const Lookup& lookup) {
  c.scores.clear();
  c.reviewerEmail.clear();
  c.needsReview = false;
  const corpex::GerritCL& cl = *c.gerritCL;
  if (cl.Metas.empty()) return;
  gerrit::AccountInfo author;
  // When the change's author is unknown, the result stays at no reviewer, no scores and no review
  // needed.
  if (!Find(lookup, cl.Metas.front()->Commit->Author, &author)) return;

  std::string firstResponder, initialReviewer;
  for (const corpex::GerritMeta* m : cl.Metas) {
    gerrit::AccountInfo a;
    // The empty test comes first, so once a responder is found this condition makes no further
    // lookups.
    if (firstResponder.empty() && Find(lookup, m->Commit->Author, &a) && a.Email != author.Email) {
      firstResponder = a.Email;
    }
    gerrit::AccountInfo rev;
    if (m->Commit->Reviewer != nullptr && Find(lookup, m->Commit->Reviewer.get(), &rev)) {
      // A later vote by the same reviewer replaces the earlier one.
      if (int score = 0; CodeReviewScore(m->Commit->Msg, &score)) c.scores[rev.Email] = score;
      if (initialReviewer.empty() && !rev.Email.empty() && rev.Email != author.Email) initialReviewer = rev.Email;
    }
  }
  c.reviewerEmail = initialReviewer;
  // The first address offered fills an empty reviewerEmail. A reviewer named in the meta commits
  // is already there and is never displaced.
  auto offer = [&](const std::string& email) {
    if (c.reviewerEmail.empty() || email == initialReviewer) c.reviewerEmail = email;
  };
  for (int want : {-2, 2}) {
    for (const auto& [email, score] : c.scores) {
      if (score == want) offer(email);
    }
  }
  if (!firstResponder.empty()) offer(firstResponder);

  // A second pass, because the reviewer is settled only after the first. Each commit by a known
  // account overwrites the result, so the last one decides: author, reviewer, author ends with
  // needsReview true and the time of the third commit, even when the flag itself did not change
  // there.
  for (const corpex::GerritMeta* m : cl.Metas) {
    gerrit::AccountInfo a;
    if (Find(lookup, m->Commit->Author, &a)) {
      c.needsReview = a.Email != c.reviewerEmail;
      c.needsReviewChanged = m->Commit->CommitTime.Time;
    }
  }
}

// Meta must not be null; Report drops such changes before it gets here.
std::string authorString(const CL& c, const Lookup& lookup, int n) {
  // The change's first meta commit, by first parents from the newest.
  const corpex::GitCommit* first = c.gerritCL->Meta->Commit;
  while (first != nullptr && !first->Parents.empty()) first = first->Parents[0];
  gerrit::AccountInfo a;
  if (first == nullptr || !Find(lookup, first->Author, &a)) return "";
  std::string name = Local(a.Email), mark;
  // The star marks whose turn it is, here the author's. It takes one column, so the name gets one
  // less.
  if (!c.needsReview) {
    mark = "*";
    n--;
  }
  return Cut(name, n) + mark;
}

std::string reviewerString(const CL& c, bool r, int n) {
  // With r set, each listed change waits for its reviewer, so the star would tell nothing and is
  // left out.
  std::string suffix = c.needsReview && !r ? "*" : "";
  if (auto it = c.scores.find(c.reviewerEmail); it != c.scores.end() && it->second != 0) {
    suffix = absl::StrFormat("%+d", it->second) + suffix;
  }
  // The suffix is never cut. With n = 15, "+2*" leaves 12 columns for the name.
  return Cut(Local(c.reviewerEmail), n - static_cast<int>(suffix.size())) + suffix;
}

// Sort treats an unknown order like the empty one, so callers check here first.
bool ValidSort(const std::string& order) { return order.empty() || order == "age" || order == "delay"; }

void Sort(std::vector<CL*>& list, const std::string& order) {
  if (order == "age") {  // byAge
    std::sort(list.begin(), list.end(), [](const CL* a, const CL* b) {
      if (a->gerritCL->Created != b->gerritCL->Created) return a->gerritCL->Created < b->gerritCL->Created;
      // On equal creation times the higher number goes first; the other two orders break ties by
      // the lower number.
      return a->gerritCL->Number > b->gerritCL->Number;
    });
  } else if (order == "delay") {  // byDelay
    std::sort(list.begin(), list.end(), [](const CL* a, const CL* b) {
      if (a->needsReviewChanged != b->needsReviewChanged) return a->needsReviewChanged < b->needsReviewChanged;
      return a->gerritCL->Number < b->gerritCL->Number;
    });
  } else {  // byRepoAndSubject
    auto key = [](const CL* c) {
      std::string p = c->gerritCL->Project->Project();
      // A single zero byte sorts ahead of ordinary names, which puts project "zu" at the top.
      return p == "zu" ? std::string(1, '\0') : p;
    };
    // The keys are computed once per change instead of in each comparison. The list is filed in
    // full before the sort, so memo[a] never inserts.
    std::map<const CL*, std::pair<std::string, std::string>> memo;
    for (const CL* c : list) memo[c] = {key(c), c->gerritCL->Subject()};
    std::sort(list.begin(), list.end(), [&](const CL* a, const CL* b) {
      const auto& ka = memo[a];
      const auto& kb = memo[b];
      if (ka != kb) return ka < kb;
      return a->gerritCL->Number < b->gerritCL->Number;
    });
  }
}

std::string Report(const corpex::Gerrit& g, const Options& o, const Lookup& lookup) {
  // kept owns the records and list only borrows them for sorting, so kept has to live as long as
  // list is used.
  std::vector<std::unique_ptr<CL>> kept;
  g.ForeachProjectUnsorted([&](corpex::GerritProject* p) {
     if (!o.project.empty() && p->Project() != o.project) return absl::OkStatus();
     return p->ForeachCLUnsorted([&](corpex::GerritCL* cl) {
       // Abandoned changes are left out even when o.closed is set.
       if (cl->Status == "abandoned" || cl->Meta == nullptr) return absl::OkStatus();
       if (o.cl > 0 && cl->Number != o.cl) return absl::OkStatus();
       auto c = std::make_unique<CL>();
       c->gerritCL = cl;
       // Must come before the o.r test, which reads the needsReview it sets.
       updateReviewStatus(*c, lookup);
       if (o.r && !c->needsReview) return absl::OkStatus();
       if (!o.closed && cl->Status == "merged") return absl::OkStatus();
       kept.push_back(std::move(c));
       return absl::OkStatus();
     });
   }).IgnoreError();
  std::vector<CL*> list;
  for (const auto& c : kept) list.push_back(c.get());
  Sort(list, o.sort);

  int projectWidth = 0, authorWidth = 0, reviewerWidth = 0;
  for (const CL* c : list) {
    projectWidth = std::max(projectWidth, static_cast<int>(c->gerritCL->Project->Project().size()));
    if (const corpex::GitPerson* a = c->gerritCL->Meta->Commit->Author) {
      authorWidth = std::max(authorWidth, static_cast<int>(a->Email().size()));
    }
    reviewerWidth = std::max(reviewerWidth, static_cast<int>(c->reviewerEmail.size()));
  }
  // Names get at most 12 columns. The author's column has one more for the star, and the
  // reviewer's three more for a score and star such as "+2*".
  authorWidth = std::min(authorWidth, 12) + 1;
  reviewerWidth = std::min(reviewerWidth, 12) + 3;

  std::string out;
  const std::string prefix = o.url ? o.change_base : "CL ";
  for (const CL* c : list) {
    const corpex::GerritCL& cl = *c->gerritCL;
    // Ages are in days: 30 hours is 1.25 and prints as 1. The first counts from the last meta
    // commit by a known account, the second from creation. Each "*" takes its width from the
    // argument just before the string, so the pairs must stay together.
    absl::StrAppendFormat(&out, "%s%-5d %3.0f/%3.0fd %-*s  %-*s %-*s %s\n", prefix, cl.Number,
                          absl::ToDoubleHours(o.now - c->needsReviewChanged) / 24,
                          absl::ToDoubleHours(o.now - cl.Created) / 24, projectWidth, cl.Project->Project(),
                          authorWidth, authorString(*c, lookup, authorWidth), reviewerWidth,
                          reviewerString(*c, o.r, reviewerWidth), cl.Subject());
  }
  return out;
}

}  // namespace pendlist
