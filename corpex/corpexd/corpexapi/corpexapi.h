// The corpus server's answers to the farm's RPC queries (the service
// "apipb.CorpexService"), read from the corpus under its read lock.
//
// Each operation is a plain function of the request, so it can be tested
// without a server; NewService wraps them as the grpc++ service.
//
//   auto svc = corpexapi::NewService(&corpus);
//   grpc::ServerBuilder b; b.RegisterService(svc.get());
#ifndef ZU_CORPEX_CORPEXD_CORPEXAPI_CORPEXAPI_H_
#define ZU_CORPEX_CORPEXD_CORPEXAPI_CORPEXAPI_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace corpex {
class Corpus;
class GitHash;
struct GerritCL;
}  // namespace corpex

namespace gerrit {
class Client;
struct ChangeInfo;
}  // namespace gerrit

namespace grpc {
class Service;
}

namespace corpexapi {

// Errors come back with code Unknown and the texts of the service:
// "invalid Commit", "invalid Ancestor", "unknown gerrit project",
// "there was a problem finding supported Zu releases".
absl::StatusOr<apipb::HasAncestorResponse> HasAncestor(corpex::Corpus& c, const apipb::HasAncestorRequest& req);
absl::StatusOr<apipb::GetRefResponse> GetRef(corpex::Corpus& c, const apipb::GetRefRequest& req);
absl::StatusOr<apipb::ListZuReleasesResponse> ListZuReleases(corpex::Corpus& c,
                                                             const apipb::ListZuReleasesRequest& req);

// Visits refs (name, hash) in ascending name order; stops at fn's first error.
using RefLister =
    std::function<absl::Status(const std::function<absl::Status(const std::string&, const corpex::GitHash&)>& fn)>;
// The two newest releases that have both a final tag and a release branch,
// newest first. The caller holds the corpus read lock.
absl::StatusOr<std::vector<apipb::ZuRelease>> SupportedZuReleases(const RefLister& refs);

// One page of a repository's history on a branch ("mixed": every branch of
// the main repository), newest first, with the main-repository commits of
// the time for other repositories, the projects' master heads, the main
// repository's branches and the releases.
absl::StatusOr<apipb::DashboardResponse> GetDashboard(corpex::Corpus& c, const apipb::DashboardRequest& req);

// The "TRY=" requests of a change's review messages: a message counts when
// its head line names a patch set and a Run-TryBot+1 vote and a line of it
// starts with "TRY=". Messages without an author are passed over.
std::vector<apipb::TryVoteMessage> TryMessages(const gerrit::ChangeInfo& ci);
// The trybot item of one change; ci (may be null) is the review server's
// record, which may be ahead of the corpus.
apipb::GerritTryWorkItem TryWorkItem(const corpex::GerritCL& cl, const gerrit::ChangeInfo* ci);
// The changes waiting for a trybot run, asked of the review server and
// completed from the corpus. The caller holds the corpus read lock.
absl::StatusOr<apipb::ZuFindTryWorkResponse> FindTryWorkUncached(const rt::Context& ctx, const gerrit::Client& gc,
                                                                 corpex::Corpus& c);

// The trybot answer, asked again only after review votes changed in the
// corpus, and then at most once in 15 seconds. Calls are serialised.
class TryCache {
 public:
  explicit TryCache(std::shared_ptr<gerrit::Client> g, rt::Clock* clock = nullptr)
      : gerrit_(std::move(g)), clock_(clock ? clock : &rt::RealClock()) {}
  absl::StatusOr<std::shared_ptr<const apipb::ZuFindTryWorkResponse>> Get(const rt::Context& ctx, corpex::Corpus& c);

 private:
  absl::Mutex mu_;
  std::shared_ptr<gerrit::Client> gerrit_;
  rt::Clock* clock_;
  int64_t for_num_changes_ ABSL_GUARDED_BY(mu_) = 0;
  absl::Time last_poll_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
  std::shared_ptr<const apipb::ZuFindTryWorkResponse> val_ ABSL_GUARDED_BY(mu_);
};

struct ServiceOptions {
  // The review server asked for trybot work; null: the setting
  // "corpexd.trybot_gerrit_url", without authentication.
  std::shared_ptr<gerrit::Client> trybot_gerrit;
  rt::Clock* clock = nullptr;
};

// The grpc++ service over c (which must outlive it).
std::unique_ptr<grpc::Service> NewService(corpex::Corpus* c, ServiceOptions opts = {});

}  // namespace corpexapi

#endif  // ZU_CORPEX_CORPEXD_CORPEXAPI_CORPEXAPI_H_
