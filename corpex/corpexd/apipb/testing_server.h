// Test-only: a gRPC server of "apipb.CorpexService" on loopback that answers
// from a fixture the test fills, and records the requests it got. Plain or
// over TLS with a certificate the test supplies.
#ifndef ZU_CORPEX_CORPEXD_APIPB_TESTING_SERVER_H_
#define ZU_CORPEX_CORPEXD_APIPB_TESTING_SERVER_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "corpex/corpexd/apipb/api.pb.h"

namespace grpc {
class Channel;
class Server;
}  // namespace grpc

namespace apipb::testing {

// The answers. An error of a method (a code and message) is answered in
// place of its response.
struct Fixture {
  HasAncestorResponse has_ancestor;
  GetRefResponse ref;
  ZuFindTryWorkResponse try_work;
  ListZuReleasesResponse releases;
  DashboardResponse dashboard;
  absl::Status has_ancestor_err, ref_err, try_work_err, releases_err, dashboard_err;
};

class TestServer {
 public:
  struct TLS {
    std::string cert_pem, key_pem;
  };
  // Listens on 127.0.0.1 on a free port; ok() tells whether it started.
  explicit TestServer(const TLS* tls = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool ok() const { return port_ > 0; }
  // "127.0.0.1:<port>"
  std::string addr() const;
  // A plain connection to the server.
  std::shared_ptr<grpc::Channel> InsecureChannel() const;

  // Replaces the answers; safe while calls run.
  void Set(const Fixture& f);
  // The dashboard requests received so far, in order.
  std::vector<DashboardRequest> DashboardRequests() const;
  // The GetRef requests received so far, in order.
  std::vector<GetRefRequest> RefRequests() const;
  // Every method path called, in order ("/apipb.CorpexService/GetRef").
  std::vector<std::string> Calls() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace apipb::testing

#endif  // ZU_CORPEX_CORPEXD_APIPB_TESTING_SERVER_H_
