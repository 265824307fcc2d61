/*
 * Serves RPC and HTTP from one TLS port and checks that a client of each kind reaches its own
 * handler. A throwaway certificate authority issues the server's certificate, and both clients are
 * given its root. The serving task gets the listener, both servers and the TLS configuration, and
 * must end before the servers are closed.
 */
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include <string>

#include "corpex/corpexd/apipb/client.h"
#include "corpex/corpexd/corpexapi/corpexapi.h"
#include "corpex/corpus.h"
#include "gtest/gtest.h"
#include "runtime/grpc/serve.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/task.h"

namespace corpexapi {
namespace {

// Over TLS the protocol chosen by ALPN decides: "h2" reaches the RPC
// service, "http/1.1" the HTTP routes, on one port.
TEST(ServiceTLS, ALPNChoosesTheRPCService) {
  rt::tls::testing::TestPKI pki;
  if (!pki.Init()) GTEST_SKIP() << "no openssl tool";
  // Both clients connect to "localhost", so the certificate has to carry that name for their host
  // check to pass.
  rt::tls::Certificate leaf = pki.Issue("server", {"DNS:localhost", "IP:127.0.0.1"});
  ASSERT_FALSE(leaf.cert_pem.empty());
  auto cfg = std::make_shared<rt::tls::Config>();
  cfg->certificates.push_back(leaf);

  // Never initialized, so it holds no commits and a well-formed hash is answered with
  // unknown_commit. That is enough to show that the service was reached.
  corpex::Corpus c;
  std::unique_ptr<grpc::Service> svc = NewService(&c);
  grpc::ServerBuilder b;
  rt::grpcutil::ApplyServerLimits(b);
  b.RegisterService(svc.get());
  std::unique_ptr<grpc::Server> rpc = b.BuildAndStart();
  ASSERT_NE(rpc, nullptr);
  rt::http::ServeMux mux;
  mux.Handle("/", [](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write("home").IgnoreError(); });
  rt::http::Server web(mux.AsHandler());
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::shared_ptr<rt::net::Listener> lp(std::move(*l));
  // Just the port is kept, since the clients must dial by name and not by the listener's address.
  std::string port = lp->Addr().substr(lp->Addr().rfind(':') + 1);
  auto [ctx, cancel] = rt::WithCancel(rt::Context());
  rt::TaskGroup g;
  // Passing cfg is what makes Serve speak TLS. The listener is captured by reference, so it must
  // outlive the task.
  ASSERT_TRUE(g.Spawn([&, ctx = ctx] { rt::grpcutil::Serve(ctx, lp, web, rpc.get(), cfg).IgnoreError(); }).ok());

  grpc::SslCredentialsOptions so;
  so.pem_root_certs = pki.ca_pem;
  auto client = apipb::NewCorpexServiceClient(grpc::CreateChannel("localhost:" + port, grpc::SslCredentials(so)));
  apipb::HasAncestorRequest req;
  req.set_commit(std::string(40, 'a'));
  req.set_ancestor(std::string(40, 'b'));
  auto [cctx, ccancel] = rt::WithTimeout(rt::Context(), absl::Seconds(20));
  auto res = client->HasAncestor(cctx, req);
  ccancel();
  ASSERT_TRUE(res.ok()) << res.status();
  EXPECT_TRUE((*res)->unknown_commit());

  rt::http::ClientOptions co;
  co.tls.root_cas_pem = pki.ca_pem;
  rt::http::Client hc(co);
  auto page = hc.Get(rt::Context(), "https://localhost:" + port + "/");
  ASSERT_TRUE(page.ok()) << page.status();
  EXPECT_EQ(*(*page)->ReadBody(), "home");

  cancel();
  g.Wait();
  web.Close();
  rpc->Shutdown();
}

}  // namespace
}  // namespace corpexapi
