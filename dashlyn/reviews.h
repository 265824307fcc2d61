// The reviews page ("/reviews"): the open changes that wait for review in
// every review-server project of the corpus, project by project, oldest
// update first, each with its vote flags and a lower-case text of search
// terms that the page's script filters on.
//
// updateReviewsData only reads the corpus (the caller holds the lock that
// guards it) and never fails on what the corpus holds. The data keeps
// copies of what the page shows, so it stays valid when the corpus is
// replaced by a fresh load.
#ifndef ZU_DASHLYN_REVIEWS_H_
#define ZU_DASHLYN_REVIEWS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "corpex/corpus.h"
#include "corpex/gerrit.h"
#include "internal/zubbers/zubbers.h"
#include "runtime/template/template.h"

namespace dashlyn {

// Review-server projects never listed (the firm's two client libraries),
// whatever their server.
bool excludedProject(std::string_view project);
// Changes deleted on the review server that the corpus still holds.
bool deletedChange(std::string_view project, int32_t number);

struct change {
  int32_t Number = 0;
  std::string Subject;
  std::string OwnerName, OwnerEmail;
  std::string ReviewURL;
  absl::Time LastUpdate;
  std::string FormattedLastUpdate;  // "2006-01-02"
  bool HasPlusTwo = false, HasPlusOne = false, HasMinusOne = false, HasMinusTwo = false;
  bool NoHumanComments = false, TryBotMinusOne = false, TryBotPlusOne = false;
  std::string SearchTerms;  // lower case, joined with spaces
  std::string ReleaseMilestone;  // "1.15" for a change naming a Zu1.15 issue
  rt::tmpl::Value value;         // the template's record of the above
};

struct project {
  std::string Server, Project, ServerSlashProject;
  std::string ReviewServer;  // the host of its review web interface, or ""
  std::vector<change> Changes;
};

struct reviewsData {
  std::vector<project> Projects;
  int TotalChanges = 0;
  bool dirty = false;
};

// Whether some review message of cl comes from neither bot account.
bool hasHumanComments(const corpex::GerritCL& cl);

// The "involves:", "reviewer:" and "cc:" terms of the reviewers and copied
// accounts that cl's meta history leaves, looked up in people; the owner
// (by review-server address) is left out.
std::vector<std::string> searchTermsFromReviewerFields(const corpex::GerritCL& cl, const zubbers::Directory& people);

// The host name of a review server's web interface ("x-review.<domain>"
// for "x.<domain>"), or "" outside the review-hosting domain.
std::string ReviewServer(std::string_view server);

// Rebuilds d from the corpus; clears dirty.
void updateReviewsData(reviewsData* d, const corpex::Corpus& c, const zubbers::Directory& people);

// The template's data: Projects (each Project, Server, ServerSlashProject,
// ReviewServer and Changes) and TotalChanges; with owner not empty, only
// that owner's changes (by exact name) and the projects that have some.
rt::tmpl::Value reviewsValue(const reviewsData& d, const std::string& owner);

}  // namespace dashlyn

#endif  // ZU_DASHLYN_REVIEWS_H_
