// pendlist's listing: the open changes of the corpus, one line each, with
// how long each has waited, its project, author and responsible reviewer,
// that reviewer's vote, a "*" after whoever must act next, and its subject.
//
//   pendlist::Options o{.now = absl::Now()};
//   std::string text = pendlist::Report(*corpus->Gerrit(), o, lookup);
//
// Identities of meta commits are resolved through a Lookup (in the program,
// the account cache's LookupByGerritEmail with fetching allowed); a failed
// lookup counts as an account the list cannot name. Call with the corpus
// read lock held.
#ifndef ZU_CMD_PENDLIST_PENDLIST_H_
#define ZU_CMD_PENDLIST_PENDLIST_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "corpex/gerrit.h"
#include "gerrit/records.h"

namespace pendlist {

// The account of a review-server identity, or an error when it is unknown.
using Lookup = std::function<absl::StatusOr<gerrit::AccountInfo>(const std::string& identity)>;

// One listed change.
struct CL {
  corpex::GerritCL* gerritCL = nullptr;
  bool needsReview = false;         // waits for its reviewer (else for its author)
  absl::Time needsReviewChanged;    // the meta commit that last set needsReview
  std::string reviewerEmail;        // the responsible reviewer; empty: none found
  std::map<std::string, int> scores;  // voter address -> latest Code-Review score
};

// Derives the review state of c.gerritCL (see the .cc for the rules).
void updateReviewStatus(CL& c, const Lookup& lookup);

// The author column (n wide) and the reviewer column (n wide); r: the
// list holds only changes waiting for review, so no turn mark follows the
// reviewer.
std::string authorString(const CL& c, const Lookup& lookup, int n);
std::string reviewerString(const CL& c, bool r, int n);

// The orders: "" project then subject ("zu" first), "age", "delay".
bool ValidSort(const std::string& order);
void Sort(std::vector<CL*>& list, const std::string& order);

struct Options {
  bool closed = false;      // also merged changes
  bool r = false;           // only changes waiting for review
  bool url = false;         // lines start with change_base instead of "CL "
  std::string sort{};       // see Sort
  int64_t cl = 0;           // > 0: only that change
  std::string project{};    // non-empty: only that project
  std::string change_base{};  // with url
  absl::Time now{};         // every age is measured from it
};

// The selected changes, sorted, as lines.
std::string Report(const corpex::Gerrit& g, const Options& o, const Lookup& lookup);

// The change-link base printed with -url (the setting "pendlist.change_base").
std::string ChangeBase();

}  // namespace pendlist

#endif  // ZU_CMD_PENDLIST_PENDLIST_H_
