// Pieces of the start-up tested in-process: the router, the redirector,
// the HTTPS settings with automatic certificates, FilePath and the staging
// builder table.
#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <memory>
#include <string>

#include "absl/strings/match.h"
#include "cmd/coordinator/clear.h"
#include "cmd/coordinator/clear_testing.h"
#include "cmd/coordinator/startup.h"
#include "platform/acme/cache.h"
#include "platform/acme/manager.h"
#include "runtime/grpc/serve.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/tls.h"
#include "runtime/task.h"
#include "dashboard/builders.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/testing_tempdir.h"
#include "taskling/testing_server.h"

namespace coordinator {
namespace {

// Serves h on a throwaway server and returns the status and body of one GET to path. A transport
// failure comes back as code 0 with the error text in place of the body, which no expected status
// matches. An empty proxyHeader means the header is not sent at all.
std::pair<int, std::string> Do(rt::http::Handler h, const std::string& path, const std::string& proxyHeader) {
  taskling::testing::TestServer srv(std::move(h));
  rt::http::ClientOptions o;
  o.max_redirects = 0;
  rt::http::Client c(o);
  auto req = rt::http::NewRequest(rt::Background(), "GET", "http://" + srv.addr() + path);
  if (!proxyHeader.empty()) req.header.Set("X-Taskling-Proxy", proxyHeader);
  auto r = c.Do(std::move(req));
  if (!r.ok()) return {0, std::string(r.status().message())};
  return {(*r)->status_code, (*r)->ReadBody().value_or("")};
}

// A request with "X-Taskling-Proxy" goes to the lease proxy behind its login
// check whatever its path; without the check wired in it is not served.
TEST(Router, ProxyHeaderWinsOverTheRouteTable) {
  auto mux = std::make_shared<rt::http::ServeMux>();
  mux->Handle("/builders", [](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write("builders").IgnoreError(); });
  RouteHandlers h;
  h.proxyTasklingHTTP = [](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write("proxied").IgnoreError(); };
  // The proxy handler is set but requireTasklingProxyAuth is not. A 404 here, rather than
  // "builders", also shows that a request carrying the header does not fall back to the mux when
  // it can't be proxied.
  EXPECT_EQ(Do(httpRouter(mux, h), "/builders", "lease-1").first, 404);  // no login check: refused

  // The inner h is the handler being wrapped and hides the RouteHandlers of the same name. It is
  // captured by value because the returned handler runs after this function has ended.
  h.requireTasklingProxyAuth = [](rt::http::Handler h) -> rt::http::Handler {
    return [h](rt::http::ResponseWriter& w, rt::http::Request& r) {
      if (r.header.Get("X-Taskling-Proxy") != "lease-1") {
        rt::http::Error(w, "bad username or password", 401);
        return;
      }
      h(w, r);
    };
  };
  EXPECT_EQ(Do(httpRouter(mux, h), "/builders", "lease-1"), (std::pair<int, std::string>{200, "proxied"}));
  EXPECT_EQ(Do(httpRouter(mux, h), "/builders", "lease-2").first, 401);
  // Do leaves the header out for "", so this covers an absent header, and the mux answers.
  EXPECT_EQ(Do(httpRouter(mux, h), "/builders", ""), (std::pair<int, std::string>{200, "builders"}));
}

TEST(Router, UnwiredRoutesAreNotFound) {
  RouteHandlers h;
  // The one handler that is set still yields 404 for "/taskling/create" below, because
  // requireTasklingProxyAuth is empty.
  h.handleTasklingCreate = [](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write("x").IgnoreError(); };
  auto mux = std::make_shared<rt::http::ServeMux>();
  for (auto& r : routeTable(h)) mux->Handle(r.path, r.handler);
  for (const char* p : {"/reverse", "/try", "/dashboard", "/taskling/create", "/status/reverse.json"}) {
    EXPECT_EQ(Do(httpRouter(mux, h), p, "").first, 404) << p;
  }
}

TEST(Redirector, KeepsPathAndQuery) {
  taskling::testing::TestServer srv(httpToHTTPSRedirector);
  rt::http::ClientOptions o;
  // The 301 itself is under test; a client that followed it would go on to the https target
  // instead of returning it.
  o.max_redirects = 0;
  rt::http::Client c(o);
  auto req = rt::http::NewRequest(rt::Background(), "GET", "http://" + srv.addr() + "/a/b?c=d&e");
  // The URL decides where the client connects, while this sets the Host the redirector sees. The
  // two differ here, so the Location below proves that the target is built from the Host.
  req.host = "farmer.zu.example";
  auto r = c.Do(std::move(req));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ((*r)->status_code, 301);
  // The bare "e" must come back without an added "=", so the query has to be passed on as text
  // rather than parsed and rebuilt.
  EXPECT_EQ((*r)->header.Get("Location"), "https://farmer.zu.example/a/b?c=d&e");
  EXPECT_EQ((*r)->header.Get("Connection"), "close");
}

// Off port 80, a Host naming the plain listener's port is sent to the HTTPS
// listener's port (none for 443); any other Host keeps its port.
TEST(Redirector, NamesTheHTTPSPort) {
  // With ports 8155 and 8154, "localhost:8155" becomes "localhost:8154", while "localhost:9000"
  // stays because 9000 is not the plain listener's port. A Host without a port is not taken to
  // name 8155 and gains none. With 80 and 443, ":80" is dropped altogether.
  struct Case {
    std::string http_port, https_port, host, location;
  } cases[] = {
      {"8155", "8154", "localhost:8155", "https://localhost:8154/x?y=1"},
      {"8155", "8154", "127.0.0.1:8155", "https://127.0.0.1:8154/x?y=1"},
      {"8155", "8154", "[::1]:8155", "https://[::1]:8154/x?y=1"},
      {"8155", "8154", "localhost", "https://localhost/x?y=1"},
      {"8155", "8154", "localhost:9000", "https://localhost:9000/x?y=1"},
      {"80", "443", "farmer.zu.example:80", "https://farmer.zu.example/x?y=1"},
      {"", "", "localhost:8155", "https://localhost:8155/x?y=1"},
  };
  for (const Case& c : cases) {
    taskling::testing::TestServer srv([&c](rt::http::ResponseWriter& w, rt::http::Request& r) {
      httpToHTTPSRedirect(w, r, c.http_port, c.https_port);
    });
    rt::http::ClientOptions o;
    o.max_redirects = 0;
    rt::http::Client cl(o);
    auto req = rt::http::NewRequest(rt::Background(), "GET", "http://" + srv.addr() + "/x?y=1");
    req.host = c.host;
    auto r = cl.Do(std::move(req));
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ((*r)->status_code, 301) << c.host;
    EXPECT_EQ((*r)->header.Get("Location"), c.location) << c.host;
  }
}

// The target's host is the request's Host only when that is a well-formed
// host and port naming this coordinator: never one the client made up.
TEST(Redirector, TakesOnlyItsOwnHosts) {
  taskling::testing::TestServer srv(httpToHTTPSRedirector);
  rt::http::ClientOptions o;
  o.max_redirects = 0;
  rt::http::Client c(o);
  // The refused rows sit close to accepted ones. "evilzu.example" ends in the domain but lacks the
  // dot before it, "127.evil.example" only begins like a loopback address, and ports 0 and 65536
  // lie just outside 1 to 65535. In the accepted rows the Host keeps its spelling, capitals and
  // port included.
  struct Case {
    std::string host;
    std::string location;  // "" for 400
  } cases[] = {
      {"zu.example", "https://zu.example/x?y=1"},
      {"Farmer.ZU.example", "https://Farmer.ZU.example/x?y=1"},
      {"farmer.zu.example:8443", "https://farmer.zu.example:8443/x?y=1"},
      {"localhost:8080", "https://localhost:8080/x?y=1"},   // how the farm reaches it
      {"127.0.0.1:8080", "https://127.0.0.1:8080/x?y=1"},
      {"[::1]:80", "https://[::1]:80/x?y=1"},
      {"evil.example", ""},
      {"evil.example:80", ""},
      {"evilzu.example", ""},
      {"zu.example.evil.example", ""},
      {"127.evil.example", ""},
      {"10.1.2.3", ""},
      {"zu.example/@evil.example", ""},
      {"user@zu.example", ""},
      {"zu.example:0", ""},
      {"zu.example:65536", ""},
      {"zu.example:", ""},
      {"zu.example:80:80", ""},
      {"a..zu.example", ""},
      {"zu.example.", ""},
      {"[::1", ""},
      {"[zu.example]:80", ""},
      {"zu example", ""},
  };
  for (const auto& k : cases) {
    auto req = rt::http::NewRequest(rt::Background(), "GET", "http://" + srv.addr() + "/x?y=1");
    req.host = k.host;
    auto r = c.Do(std::move(req));
    ASSERT_TRUE(r.ok()) << k.host << ": " << r.status();
    if (k.location.empty()) {
      EXPECT_EQ((*r)->status_code, 400) << k.host;
      // A refusal must carry no target at all, so the header is checked along with the status.
      EXPECT_EQ((*r)->header.Get("Location"), "") << k.host;
    } else {
      EXPECT_EQ((*r)->status_code, 301) << k.host;
      EXPECT_EQ((*r)->header.Get("Location"), k.location) << k.host;
    }
  }
}

// With automatic certificates the HTTPS port offers "h2" beside
// "http/1.1": an RPC client, which offers "h2" alone, reaches the
// ClearResults service there; a client offering both gets HTTP/1.1.
TEST(AutocertTLS, RPCClientsReachTheRPCService) {
  rt::tls::testing::TestPKI pki;
  // The test certificates need the openssl tool, so a machine without it skips this test instead
  // of failing it.
  if (!pki.Init()) GTEST_SKIP() << "openssl tool missing";
  rt::testutil::TempDir dir;
  const std::string host = "coordinator.zu.example";
  // The manager serves the certificate it finds in its cache.
  rt::tls::Certificate cert = pki.Issue("coordinator", {"DNS:" + host});
  auto cache = std::make_shared<platform::acme::DirCache>(dir.path() + "/certs");
  // One cache entry, filed under the host name, holds the private key followed by the certificate.
  ASSERT_TRUE(cache->Put(rt::Background(), host, cert.key_pem + cert.cert_pem).ok());
  platform::acme::ManagerOptions mo;
  mo.cache = cache;
  mo.accept_tos = true;
  mo.renew_before = absl::Minutes(1);
  platform::acme::Manager m(std::move(mo));
  std::shared_ptr<rt::tls::Config> cfg = autocertTLSConfig(m);
  // The order counts as well as the content: "http/1.1" stands before "h2", which is what gives
  // HTTP/1.1 to a client offering both.
  EXPECT_EQ(cfg->next_protos, (std::vector<std::string>{"http/1.1", "h2", "acme-tls/1"}));

  auto svc = newClearResultsService("http://127.0.0.1:1");
  grpc::ServerBuilder b;
  rt::grpcutil::ApplyServerLimits(b);
  b.RegisterService(svc.get());
  // No listening port was added to the builder, so this server opens none of its own. Its
  // connections come through rt::grpcutil::Serve, which gets the raw pointer below.
  std::unique_ptr<grpc::Server> rpc = b.BuildAndStart();
  ASSERT_TRUE(rpc);
  rt::http::Server web([](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write("page").IgnoreError(); });
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string addr = (*l)->Addr();
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  rt::TaskGroup g;
  // The task refers to web, rpc and cfg by reference, so it has to end before they are destroyed;
  // the listener and the context are its own copies.
  ASSERT_TRUE(g.Spawn([&, ln = std::shared_ptr<rt::net::Listener>(std::move(*l)), c = ctx] {
                 rt::grpcutil::Serve(c, ln, web, rpc.get(), cfg).IgnoreError();
               }).ok());

  // The RPC client over TLS, verifying the certificate for the host name.
  grpc::SslCredentialsOptions so;
  so.pem_root_certs = pki.ca_pem;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(host);
  grpc::Status st = testing::ClearNothing(grpc::CreateCustomChannel(addr, grpc::SslCredentials(so), args));
  // This error is the service's own answer to a request without its fields. Getting it proves that
  // the handshake, the protocol choice and the dispatch to the service all worked, which a
  // connection error would not.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
  EXPECT_EQ(st.error_message(), "Builder and Hash must be provided");

  // What each offer negotiates.
  struct Case {
    std::vector<std::string> offer;
    std::string want;
  } cases[] = {{{"h2"}, "h2"}, {{"h2", "http/1.1"}, "http/1.1"}, {{"http/1.1"}, "http/1.1"}};
  for (const auto& c : cases) {
    rt::tls::Config cc;
    cc.root_cas_pem = pki.ca_pem;
    cc.server_name = host;
    cc.next_protos = c.offer;
    auto conn = rt::tls::Dial(rt::Background(), "tcp", addr, cc);
    ASSERT_TRUE(conn.ok()) << conn.status();
    EXPECT_EQ((*conn)->NegotiatedProtocol(), c.want) << c.offer.size();
    (*conn)->Close().IgnoreError();
  }
  // Cancelling ends Serve and Wait joins its task; only then is the RPC server, which Serve was
  // using, shut down.
  cancel();
  g.Wait();
  rpc->Shutdown();
}

TEST(FilePath, BareNameThenPrefixes) {
  rt::testutil::TempDir dir;
  std::string here = dir.path() + "/style.css";
  std::string under = dir.path() + "/cmd/coordinator/style.css";
  std::filesystem::create_directories(dir.path() + "/cmd/coordinator");
  std::vector<std::string> prefixes = {dir.path() + "/cmd/coordinator"};
  // Only the prefix directory exists so far, not the file in it, so the name comes back as given.
  EXPECT_EQ(FilePath(here, prefixes), here);  // neither exists: unchanged
  ASSERT_TRUE(rt::WriteFile(under, "x", 0644).ok());
  // The bare name is looked up in the working directory first, so this relies on there being no
  // style.css where the test runs.
  EXPECT_EQ(FilePath("style.css", prefixes), under);
  ASSERT_TRUE(rt::WriteFile(here, "x", 0644).ok());
  // Both files exist now, and base wins over the prefix. The "/./" in the argument is gone from
  // the result.
  EXPECT_EQ(FilePath(dir.path() + "/./style.css", prefixes), here);  // cleaned
}

TEST(StagingBuilders, FourFixedAndEveryReverseBuilder) {
  // A copy, because useStagingBuilders changes the shared table in place. It serves both to count
  // the reverse builders and to restore the table at the end.
  dashboard::BuilderMap saved = dashboard::Builders();
  useStagingBuilders();
  const auto& b = dashboard::Builders();
  for (const char* n : {"linux-amd64", "linux-amd64-sid", "linux-amd64-clang", "sealbox-amd64p32"}) {
    EXPECT_TRUE(b.contains(n)) << n;
  }
  size_t reverse = 0;
  for (const auto& [name, c] : saved) reverse += c->IsReverse() ? 1 : 0;
  // With 3 reverse builders in the full table, for example, exactly 7 must remain. The exact size
  // also rules out leftovers and a fixed builder that is itself a reverse one.
  EXPECT_EQ(b.size(), 4 + reverse);
  for (const auto& [name, c] : b) {
    if (!c->IsReverse()) { EXPECT_TRUE(name.starts_with("linux-amd64") || name == "sealbox-amd64p32") << name; }
  }
  // The table belongs to the whole process, so tests running later would otherwise see the staging
  // set.
  dashboard::Builders() = saved;
}

}  // namespace
}  // namespace coordinator
