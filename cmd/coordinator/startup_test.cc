// Pieces of the start-up tested in-process: the router, the redirector,
// FilePath and the staging builder table.
#include <filesystem>
#include <memory>
#include <string>

#include "absl/strings/match.h"
#include "cmd/coordinator/coordinator.h"
#include "dashboard/builders.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/testing_tempdir.h"
#include "taskling/testserver.h"

namespace coordinator {
namespace {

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
  Wiring saved = wiring();

  wiring().proxyTasklingHTTP = [](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write("proxied").IgnoreError(); };
  EXPECT_EQ(Do(httpRouter(mux), "/builders", "lease-1").first, 404);  // no login check: refused

  wiring().requireTasklingProxyAuth = [](rt::http::Handler h) -> rt::http::Handler {
    return [h](rt::http::ResponseWriter& w, rt::http::Request& r) {
      if (r.header.Get("X-Taskling-Proxy") != "lease-1") {
        rt::http::Error(w, "bad username or password", 401);
        return;
      }
      h(w, r);
    };
  };
  EXPECT_EQ(Do(httpRouter(mux), "/builders", "lease-1"), (std::pair<int, std::string>{200, "proxied"}));
  EXPECT_EQ(Do(httpRouter(mux), "/builders", "lease-2").first, 401);
  EXPECT_EQ(Do(httpRouter(mux), "/builders", ""), (std::pair<int, std::string>{200, "builders"}));
  wiring() = saved;
}

TEST(Router, UnwiredRoutesAreNotFound) {
  Wiring saved = wiring();
  wiring().handleTasklingCreate = [](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write("x").IgnoreError(); };
  auto mux = std::make_shared<rt::http::ServeMux>();
  for (auto& r : routeTable(nullptr)) mux->Handle(r.path, r.handler);
  for (const char* p : {"/reverse", "/try", "/dashboard", "/taskling/create", "/status/reverse.json"}) {
    EXPECT_EQ(Do(httpRouter(mux), p, "").first, 404) << p;
  }
  wiring() = saved;
}

TEST(Redirector, KeepsPathAndQuery) {
  taskling::testing::TestServer srv(httpToHTTPSRedirector);
  rt::http::ClientOptions o;
  o.max_redirects = 0;
  rt::http::Client c(o);
  auto req = rt::http::NewRequest(rt::Background(), "GET", "http://" + srv.addr() + "/a/b?c=d&e");
  req.host = "farmer.zu.example";
  auto r = c.Do(std::move(req));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ((*r)->status_code, 301);
  EXPECT_EQ((*r)->header.Get("Location"), "https://farmer.zu.example/a/b?c=d&e");
  EXPECT_EQ((*r)->header.Get("Connection"), "close");
}

// The target's host is the request's Host only when that is a well-formed
// host and port naming this coordinator: never one the client made up.
TEST(Redirector, TakesOnlyItsOwnHosts) {
  taskling::testing::TestServer srv(httpToHTTPSRedirector);
  rt::http::ClientOptions o;
  o.max_redirects = 0;
  rt::http::Client c(o);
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
      EXPECT_EQ((*r)->header.Get("Location"), "") << k.host;
    } else {
      EXPECT_EQ((*r)->status_code, 301) << k.host;
      EXPECT_EQ((*r)->header.Get("Location"), k.location) << k.host;
    }
  }
}

TEST(FilePath, BareNameThenPrefixes) {
  rt::testutil::TempDir dir;
  std::string here = dir.path() + "/style.css";
  std::string under = dir.path() + "/cmd/coordinator/style.css";
  std::filesystem::create_directories(dir.path() + "/cmd/coordinator");
  std::vector<std::string> prefixes = {dir.path() + "/cmd/coordinator"};
  EXPECT_EQ(FilePath(here, prefixes), here);  // neither exists: unchanged
  ASSERT_TRUE(rt::WriteFile(under, "x", 0644).ok());
  EXPECT_EQ(FilePath("style.css", prefixes), under);
  ASSERT_TRUE(rt::WriteFile(here, "x", 0644).ok());
  EXPECT_EQ(FilePath(dir.path() + "/./style.css", prefixes), here);  // cleaned
}

TEST(StagingBuilders, FourFixedAndEveryReverseBuilder) {
  dashboard::BuilderMap saved = dashboard::Builders();
  useStagingBuilders();
  const auto& b = dashboard::Builders();
  for (const char* n : {"linux-amd64", "linux-amd64-sid", "linux-amd64-clang", "sealbox-amd64p32"}) {
    EXPECT_TRUE(b.contains(n)) << n;
  }
  size_t reverse = 0;
  for (const auto& [name, c] : saved) reverse += c->IsReverse() ? 1 : 0;
  EXPECT_EQ(b.size(), 4 + reverse);
  for (const auto& [name, c] : b) {
    if (!c->IsReverse()) EXPECT_TRUE(name.starts_with("linux-amd64") || name == "sealbox-amd64p32") << name;
  }
  dashboard::Builders() = saved;
}

}  // namespace
}  // namespace coordinator
