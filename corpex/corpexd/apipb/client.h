// The typed client of the corpus server's RPC service "apipb.CorpexService":
// one operation per method, over a gRPC client connection that the program
// makes and shares. No state of its own, no retries, no logging.
//
// Each operation returns the filled response, or the call's error with its
// RPC status code (absl codes and gRPC codes have the same numbers) and no
// response. A call lasts as long as ctx allows: ctx's deadline becomes the
// call's deadline and ctx's end cancels it; a context that has already
// ended gives its own error without a call.
//
// Include the messages from "corpex/corpexd/apipb/api.pb.h" (in .cc files
// only). Safe for use by many tasks at once.
#ifndef ZU_CORPEX_CORPEXD_APIPB_CLIENT_H_
#define ZU_CORPEX_CORPEXD_APIPB_CLIENT_H_

#include <functional>
#include <memory>
#include <vector>

#include "absl/status/statusor.h"
#include "runtime/context.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace apipb {

class HasAncestorRequest;
class HasAncestorResponse;
class GetRefRequest;
class GetRefResponse;
class ZuFindTryWorkRequest;
class ZuFindTryWorkResponse;
class ListZuReleasesRequest;
class ListZuReleasesResponse;
class DashboardRequest;
class DashboardResponse;

// A call option: adjusts the call's client context (metadata, compression,
// ...) before the call is made.
using CallOption = std::function<void(grpc::ClientContext&)>;

class CorpexServiceClient {
 public:
  virtual ~CorpexServiceClient() = default;
  // "/apipb.CorpexService/HasAncestor"
  virtual absl::StatusOr<std::unique_ptr<HasAncestorResponse>> HasAncestor(
      const rt::Context& ctx, const HasAncestorRequest& req, const std::vector<CallOption>& opts = {}) = 0;
  // "/apipb.CorpexService/GetRef"
  virtual absl::StatusOr<std::unique_ptr<GetRefResponse>> GetRef(const rt::Context& ctx, const GetRefRequest& req,
                                                                 const std::vector<CallOption>& opts = {}) = 0;
  // "/apipb.CorpexService/ZuFindTryWork"
  virtual absl::StatusOr<std::unique_ptr<ZuFindTryWorkResponse>> ZuFindTryWork(
      const rt::Context& ctx, const ZuFindTryWorkRequest& req, const std::vector<CallOption>& opts = {}) = 0;
  // "/apipb.CorpexService/ListZuReleases"
  virtual absl::StatusOr<std::unique_ptr<ListZuReleasesResponse>> ListZuReleases(
      const rt::Context& ctx, const ListZuReleasesRequest& req, const std::vector<CallOption>& opts = {}) = 0;
  // "/apipb.CorpexService/GetDashboard"
  virtual absl::StatusOr<std::unique_ptr<DashboardResponse>> GetDashboard(
      const rt::Context& ctx, const DashboardRequest& req, const std::vector<CallOption>& opts = {}) = 0;
};

// Wraps cc; makes no call.
std::unique_ptr<CorpexServiceClient> NewCorpexServiceClient(std::shared_ptr<grpc::Channel> cc);

}  // namespace apipb

#endif  // ZU_CORPEX_CORPEXD_APIPB_CLIENT_H_
