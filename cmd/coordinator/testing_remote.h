// Test-only: a coordinator serving the remote-machine API over TLS on
// loopback, on a fake clock, with real agents from a local pool, and the
// remote-machine client of a user against it.
//
//   coordinator::testutil::RemoteFarm farm;
//   auto cc = farm.Client("dev1");               // "user-dev1" with its token
//   auto tc = cc.CreateTaskling("linux-amd64");
//   farm.clock.Advance(absl::Minutes(31));        // the sweep ends the lease
//
// The server presents the development coordinator's built-in certificate,
// which the client trusts for the instance "localhost:PORT".
#ifndef ZU_CMD_COORDINATOR_TESTING_REMOTE_H_
#define ZU_CMD_COORDINATOR_TESTING_REMOTE_H_

#include <memory>
#include <string>

#include "cmd/coordinator/startup.h"
#include "cmd/coordinator/coordinator.h"
#include "coordinator_instance.h"
#include "internal/coordinator/pool/testing_pool.h"
#include "platform/builderkey/builderkey.h"
#include "runtime/clock.h"
#include "runtime/http/http.h"
#include "runtime/net/tls.h"
#include "taskling/remote.h"
#include "taskling/testing_server.h"

namespace coordinator::testutil {

class RemoteFarm {
 public:
  static constexpr char kMasterKey[] = "remote-farm-master";

  RemoteFarm() : c(Coordinator::Options{.clock = &clock, .vmPool = &machines}) {
    c.shared().builderMasterKey = kMasterKey;
    c.shared().kubeErr = absl::UnavailableError("no cluster");
    c.SetMode("prod");
    routes = c.routeHandlers(nullptr);
    mux = std::make_shared<rt::http::ServeMux>();
    for (auto& r : routeTable(routes)) mux->Handle(r.path, std::move(r.handler));
    auto cfg = std::make_shared<rt::tls::Config>();
    auto pair = rt::tls::LoadX509KeyPair(zuinfra::DevCertPEM(), zuinfra::DevKeyPEM());
    if (pair.ok()) cfg->certificates = {*pair};
    srv = std::make_unique<taskling::testing::TestServer>(httpRouter(mux, routes), cfg);
  }

  // "localhost:PORT" of the server.
  std::string Instance() const {
    const std::string a = srv->addr();
    return "localhost:" + a.substr(a.rfind(':') + 1);
  }
  std::string Token(const std::string& user) const {
    return platform::builderkey::Key(kMasterKey, "user-" + user);
  }
  taskling::CoordinatorClient Client(const std::string& user) const {
    return taskling::CoordinatorClient({"user-" + user, Token(user)}, zuinfra::CoordinatorInstance(Instance()));
  }

  rt::FakeClock clock;
  pool::testing::AgentPool machines;  // outlives the coordinator
  Coordinator c;
  RouteHandlers routes;
  std::shared_ptr<rt::http::ServeMux> mux;
  std::unique_ptr<taskling::testing::TestServer> srv;
};

}  // namespace coordinator::testutil

#endif  // ZU_CMD_COORDINATOR_TESTING_REMOTE_H_
