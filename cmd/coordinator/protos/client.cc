/*
 * Makes the coordinator's RPC call over a shared gRPC channel and translates between the two
 * sides: a context becomes a deadline and a cancellation, and a gRPC status becomes an absl
 * status. DialTLS makes the channel and NewCoordinatorClient wraps it; the wrapper holds its own
 * reference, so the channel lives at least as long as the client.
 */
#include "cmd/coordinator/protos/client.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "cmd/coordinator/protos/coordinator.grpc.pb.h"
#include "cmd/coordinator/protos/coordinator.pb.h"

namespace protos {
namespace {

class coordinatorClient : public CoordinatorClient {
 public:
  // stub_ is built from the member cc_, because the parameter has been emptied by the move. This
  // relies on cc_ being declared before stub_, since members are initialised in declaration order.
  explicit coordinatorClient(std::shared_ptr<grpc::Channel> cc) : cc_(std::move(cc)), stub_(cc_) {}

  absl::StatusOr<std::unique_ptr<ClearResultsResponse>> ClearResults(const rt::Context& ctx,
                                                                     const ClearResultsRequest& req,
                                                                     const Metadata& md) override {
    if (absl::Status s = ctx.Err(); !s.ok()) return s;
    grpc::ClientContext cc;
    if (auto d = ctx.Deadline()) cc.set_deadline(absl::ToChronoTime(*d));
    for (const auto& [k, v] : md) cc.AddMetadata(k, v);
    auto resp = std::make_unique<ClearResultsResponse>();
    grpc::Status st;
    {
      // The callback refers to the local cc, so the registration is confined to this block and
      // ends before cc does.
      rt::Registration cancel = ctx.OnDone([&cc] { cc.TryCancel(); });
      st = stub_.ClearResults(&cc, req, resp.get());
    }
    if (st.ok()) return resp;
    // A call cut by the caller's context reports the context's own error.
    if (absl::Status s = ctx.Err(); !s.ok()) return s;
    // The cast keeps the number: gRPC's NOT_FOUND, 5, becomes absl's kNotFound, also 5.
    return absl::Status(static_cast<absl::StatusCode>(st.error_code()), st.error_message());
  }

 private:
  std::shared_ptr<grpc::Channel> cc_;
  Coordinator::Stub stub_;
};

}  // namespace

std::unique_ptr<CoordinatorClient> NewCoordinatorClient(std::shared_ptr<grpc::Channel> cc) {
  return std::make_unique<coordinatorClient>(std::move(cc));
}

absl::StatusOr<std::shared_ptr<grpc::Channel>> DialTLS(const std::string& addr) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (absl::StartsWith(addr, "localhost:")) {
    grpc::experimental::TlsChannelCredentialsOptions o;
    o.set_verify_server_certs(false);
    o.set_check_call_host(false);
    o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    creds = grpc::experimental::TlsCredentials(o);
  } else {
    creds = grpc::SslCredentials(grpc::SslCredentialsOptions());
  }
  if (creds == nullptr) return absl::InternalError(absl::StrCat("dialing ", addr, ": no TLS credentials"));
  auto ch = grpc::CreateChannel(addr, creds);
  if (ch == nullptr) return absl::InternalError(absl::StrCat("dialing ", addr, ": cannot create the channel"));
  return ch;
}

}  // namespace protos
