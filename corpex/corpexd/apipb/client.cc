/*
 * Makes each RPC a blocking call whose lifetime is tied to an rt::Context. The service methods
 * only name their stub method; Call does the shared work of checking the context, preparing the
 * client context, running the RPC and turning its outcome into a StatusOr. Since every call builds
 * its own grpc::ClientContext, calls share just the channel and the stub.
 */
#include "corpex/corpexd/apipb/client.h"

#include <grpcpp/grpcpp.h>

#include "absl/time/time.h"
#include "corpex/corpexd/apipb/api.grpc.pb.h"
#include "corpex/corpexd/apipb/api.pb.h"

namespace apipb {
namespace {

using Stub = CorpexService::Stub;

// Resp and Req are deduced from the stub method, so one body serves all the operations.
template <typename Resp, typename Req>
absl::StatusOr<std::unique_ptr<Resp>> Call(const rt::Context& ctx, const Req& req, const std::vector<CallOption>& opts,
                                           grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                                           Stub& stub) {
  if (absl::Status s = ctx.Err(); !s.ok()) return s;
  grpc::ClientContext cc;
  if (auto d = ctx.Deadline()) cc.set_deadline(absl::ToChronoTime(*d));
  // Options run after the deadline is set, so an option that sets a deadline itself replaces the
  // one from ctx.
  for (const auto& o : opts) o(cc);
  auto resp = std::make_unique<Resp>();
  grpc::Status st;
  {
    // The callback refers to the local cc and may cancel the call while this task is blocked in
    // it. The inner block ends the registration once the call returns, before the status is read.
    rt::Registration cancel = ctx.OnDone([&cc] { cc.TryCancel(); });
    st = (stub.*method)(&cc, req, resp.get());
  }
  if (st.ok()) return resp;
  // A call cut by the caller's context reports the context's own error.
  if (absl::Status s = ctx.Err(); !s.ok()) return s;
  // The cast needs no table: NOT_FOUND, for instance, is 5 in both enums.
  return absl::Status(static_cast<absl::StatusCode>(st.error_code()), st.error_message());
}

class corpexServiceClient : public CorpexServiceClient {
 public:
  explicit corpexServiceClient(std::shared_ptr<grpc::Channel> cc) : cc_(std::move(cc)), stub_(cc_) {}

  absl::StatusOr<std::unique_ptr<HasAncestorResponse>> HasAncestor(const rt::Context& ctx,
                                                                   const HasAncestorRequest& req,
                                                                   const std::vector<CallOption>& opts) override {
    return Call(ctx, req, opts, &Stub::HasAncestor, stub_);
  }
  absl::StatusOr<std::unique_ptr<GetRefResponse>> GetRef(const rt::Context& ctx, const GetRefRequest& req,
                                                         const std::vector<CallOption>& opts) override {
    return Call(ctx, req, opts, &Stub::GetRef, stub_);
  }
  absl::StatusOr<std::unique_ptr<ZuFindTryWorkResponse>> ZuFindTryWork(const rt::Context& ctx,
                                                                       const ZuFindTryWorkRequest& req,
                                                                       const std::vector<CallOption>& opts) override {
    return Call(ctx, req, opts, &Stub::ZuFindTryWork, stub_);
  }
  absl::StatusOr<std::unique_ptr<ListZuReleasesResponse>> ListZuReleases(
      const rt::Context& ctx, const ListZuReleasesRequest& req, const std::vector<CallOption>& opts) override {
    return Call(ctx, req, opts, &Stub::ListZuReleases, stub_);
  }
  absl::StatusOr<std::unique_ptr<DashboardResponse>> GetDashboard(const rt::Context& ctx, const DashboardRequest& req,
                                                                   const std::vector<CallOption>& opts) override {
    return Call(ctx, req, opts, &Stub::GetDashboard, stub_);
  }

 private:
  // Must stay declared before stub_, which is built from cc_; the constructor's parameter has been
  // moved from by then.
  std::shared_ptr<grpc::Channel> cc_;
  Stub stub_;
};

}  // namespace

std::unique_ptr<CorpexServiceClient> NewCorpexServiceClient(std::shared_ptr<grpc::Channel> cc) {
  return std::make_unique<corpexServiceClient>(std::move(cc));
}

}  // namespace apipb
