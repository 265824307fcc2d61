/*
 * Serves canned answers over gRPC on a loopback port. Impl is the registered service: each handler
 * notes its method path, takes mu, records its request if tests can ask for it, and lets Reply
 * choose between the fixture's error and its response. The test's side reads and replaces the same
 * state under the same mutex, so the fixture can change between calls while the server runs.
 */
#include "corpex/corpexd/apipb/testing_server.h"

#include <grpcpp/grpcpp.h>

#include "absl/strings/str_cat.h"
#include "corpex/corpexd/apipb/api.grpc.pb.h"
#include "runtime/grpc/serve.h"

namespace apipb::testing {

struct TestServer::Impl final : public CorpexService::Service {
  mutable absl::Mutex mu;
  Fixture f ABSL_GUARDED_BY(mu);
  std::vector<DashboardRequest> dashboard_requests ABSL_GUARDED_BY(mu);
  std::vector<GetRefRequest> ref_requests ABSL_GUARDED_BY(mu);
  std::vector<std::string> calls ABSL_GUARDED_BY(mu);

  // Carries the method path from a handler to Reply. Both run on the same thread, so handlers
  // running at once do not overwrite each other's value, and it can be set before mu is taken.
  static thread_local std::string current_method;

  grpc::Status HasAncestor(grpc::ServerContext*, const HasAncestorRequest*, HasAncestorResponse* out) override {
    current_method = "/apipb.CorpexService/HasAncestor";
    absl::MutexLock l(&mu);
    return Reply(f.has_ancestor, f.has_ancestor_err, out);
  }
  grpc::Status GetRef(grpc::ServerContext*, const GetRefRequest* req, GetRefResponse* out) override {
    current_method = "/apipb.CorpexService/GetRef";
    absl::MutexLock l(&mu);
    ref_requests.push_back(*req);
    return Reply(f.ref, f.ref_err, out);
  }
  grpc::Status ZuFindTryWork(grpc::ServerContext*, const ZuFindTryWorkRequest*, ZuFindTryWorkResponse* out) override {
    current_method = "/apipb.CorpexService/ZuFindTryWork";
    absl::MutexLock l(&mu);
    return Reply(f.try_work, f.try_work_err, out);
  }
  grpc::Status ListZuReleases(grpc::ServerContext*, const ListZuReleasesRequest*,
                              ListZuReleasesResponse* out) override {
    current_method = "/apipb.CorpexService/ListZuReleases";
    absl::MutexLock l(&mu);
    return Reply(f.releases, f.releases_err, out);
  }
  grpc::Status GetDashboard(grpc::ServerContext*, const DashboardRequest* req, DashboardResponse* out) override {
    current_method = "/apipb.CorpexService/GetDashboard";
    absl::MutexLock l(&mu);
    dashboard_requests.push_back(*req);
    return Reply(f.dashboard, f.dashboard_err, out);
  }

  // Records the call before looking at err, so calls answered with an error are listed too.
  // Copying want under mu keeps Set from changing the answer halfway.
  template <typename Resp>
  grpc::Status Reply(const Resp& want, const absl::Status& err, Resp* out) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    calls.push_back(current_method);
    if (!err.ok()) return grpc::Status(static_cast<grpc::StatusCode>(err.code()), std::string(err.message()));
    *out = want;
    return grpc::Status::OK;
  }
};

// A static thread_local member needs this definition outside the class.
thread_local std::string TestServer::Impl::current_method;

TestServer::TestServer(const TLS* tls) : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder b;
  rt::grpcutil::ApplyServerLimits(b);
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (tls != nullptr) {
    grpc::SslServerCredentialsOptions o;
    // The pair takes the private key first and the certificate second, the reverse of the order in
    // TLS.
    o.pem_key_cert_pairs.push_back({tls->key_pem, tls->cert_pem});
    creds = grpc::SslServerCredentials(o);
  }
  // Port 0 asks the system for a free port; the number chosen is written to port_ during
  // BuildAndStart, so addr() is meaningful only after that.
  b.AddListeningPort("127.0.0.1:0", creds, &port_);
  b.RegisterService(impl_.get());
  server_ = b.BuildAndStart();
  // Makes ok() false when the server did not start.
  if (server_ == nullptr) port_ = 0;
}

// Running calls get up to 5 seconds to finish and are then canceled. Wait returns once the server
// is down, so no handler still uses impl_ when the members are destroyed.
TestServer::~TestServer() {
  if (server_ != nullptr) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_->Wait();
  }
}

std::string TestServer::addr() const { return absl::StrCat("127.0.0.1:", port_); }

std::shared_ptr<grpc::Channel> TestServer::InsecureChannel() const {
  return grpc::CreateChannel(addr(), grpc::InsecureChannelCredentials());
}

// Only the answers change; the recorded requests and calls are kept.
void TestServer::Set(const Fixture& f) {
  absl::MutexLock l(&impl_->mu);
  impl_->f = f;
}

// Returns a copy made under the lock, so the caller's vector does not change as more calls arrive.
std::vector<DashboardRequest> TestServer::DashboardRequests() const {
  absl::MutexLock l(&impl_->mu);
  return impl_->dashboard_requests;
}

std::vector<GetRefRequest> TestServer::RefRequests() const {
  absl::MutexLock l(&impl_->mu);
  return impl_->ref_requests;
}

std::vector<std::string> TestServer::Calls() const {
  absl::MutexLock l(&impl_->mu);
  return impl_->calls;
}

}  // namespace apipb::testing
