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
#include "corpex/corpexd/apipb/api.pb.h"

namespace corpex {
class Corpus;
class GitHash;
}  // namespace corpex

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

// The grpc++ service over c (which must outlive it).
std::unique_ptr<grpc::Service> NewService(corpex::Corpus* c);

}  // namespace corpexapi

#endif  // ZU_CORPEX_CORPEXD_CORPEXAPI_CORPEXAPI_H_
