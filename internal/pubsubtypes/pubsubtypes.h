// The event record of the event relay: what its "/waitevent" long poll
// answers. Events carry identifiers only; a reader uses one as the wake-up
// call for the matching synchronisation loop.
#ifndef ZU_INTERNAL_PUBSUBTYPES_PUBSUBTYPES_H_
#define ZU_INTERNAL_PUBSUBTYPES_PUBSUBTYPES_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "runtime/json/json.h"

namespace pubsubtypes {

// A review-server event.
struct GerritEvent {
  std::string URL;  // the change's URL as the review mail names it
  std::string Project;
  std::string CommitHash;
  int64_t ChangeNumber = 0;
};
RT_JSON_RECORD_NAMED(GerritEvent, "pubsubtypes.GerritEvent", Field("URL", &R::URL), Field("Project", &R::Project),
                     Field("CommitHash", &R::CommitHash), Field("ChangeNumber", &R::ChangeNumber, kOmitEmpty));

// A GitHub webhook event.
struct GitHubEvent {
  std::string Action, RepoOwner, Repo;
  int64_t IssueNumber = 0, PullRequestNumber = 0;
};
RT_JSON_RECORD_NAMED(GitHubEvent, "pubsubtypes.GitHubEvent", Field("Action", &R::Action),
                     Field("RepoOwner", &R::RepoOwner), Field("Repo", &R::Repo),
                     Field("IssueNumber", &R::IssueNumber, kOmitEmpty),
                     Field("PullRequestNumber", &R::PullRequestNumber, kOmitEmpty));

struct Event {
  absl::Time Time = absl::UnixEpoch();  // when the relay made it (UTC)
  bool LongPollTimeout = false;         // the answer to a long poll that ended without an event
  std::shared_ptr<GerritEvent> Gerrit;
  std::shared_ptr<GitHubEvent> GitHub;
};
RT_JSON_RECORD_NAMED(Event, "pubsubtypes.Event", Field("Time", &R::Time),
                     Field("LongPollTimeout", &R::LongPollTimeout, kOmitEmpty),
                     Field("Gerrit", &R::Gerrit, kOmitEmpty), Field("GitHub", &R::GitHub, kOmitEmpty));

}  // namespace pubsubtypes

#endif  // ZU_INTERNAL_PUBSUBTYPES_PUBSUBTYPES_H_
