#include "cmd/coordinator/modproxy.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "runtime/http/server.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "settings/settings.h"

namespace coordinator {
namespace {

settings::Setting kModuleProxyURL("coordinator.module_proxy_url", "https://proxy.zu.example",
                                  "base URL of the project's public module proxy, which the internal one forwards to");
settings::Address kModuleProxyAddr("coordinator.module_proxy_addr", "127.0.0.1:8123",
                                   "listen address of the internal module proxy for build machines");

// Connection-level fields of one hop; the server and client set their own.
bool HopByHop(const std::string& k) {
  return k == "Connection" || k == "Transfer-Encoding" || k == "Keep-Alive" || k == "Upgrade" ||
         k == "Proxy-Connection" || k == "Te" || k == "Trailer";
}

}  // namespace

std::string publicModuleProxyURL() { return kModuleProxyURL.Get(); }
std::string moduleProxyAddr() { return kModuleProxyAddr.Get(); }

void proxyURL(rt::http::ResponseWriter& w, rt::http::Request& r, const std::string& base,
              rt::http::Client* client) {
  if (!absl::StartsWith(r.request_uri, "/")) return rt::http::Error(w, "invalid URL", 400);
  rt::http::Request out = rt::http::NewRequest(r.ctx, "GET", base + r.request_uri);
  if (!out.build_error.ok()) return rt::http::Error(w, "invalid URL", 400);
  for (const auto& [k, vs] : r.header.map()) {
    for (const auto& v : vs) out.header.Add(k, v);
  }
  rt::http::Client& c = client ? *client : rt::http::DefaultClient();
  auto res = c.Do(std::move(out));
  if (!res.ok()) return rt::http::Error(w, std::string(res.status().message()), 500);
  auto& ans = **res;
  for (const auto& [k, vs] : ans.header.map()) {
    if (HopByHop(k)) continue;
    for (const auto& v : vs) w.header().Add(k, v);
  }
  if ((ans.status_code < 200 || ans.status_code > 299) && ans.status_code != 410) {
    rt::log::Printf("modproxy: proxying HTTP %s response from backend for %s, %s %s", ans.status, r.remote_addr,
                    r.method, r.request_uri);
  }
  w.WriteHeader(ans.status_code);
  (void)rt::Copy(w, *ans.body);
  (void)ans.body->Close();
}

rt::http::Handler proxyModuleCache() {
  return [](rt::http::ResponseWriter& w, rt::http::Request& r) { proxyURL(w, r, publicModuleProxyURL()); };
}

void listenAndServeInternalModuleProxy() {
  auto ln = rt::net::Listen("tcp", moduleProxyAddr());
  if (!ln.ok()) rt::log::Fatalf("error running internal module proxy: %s", ln.status().message());
  rt::log::Printf("internal module proxy serving on %s", (*ln)->Addr());
  rt::http::Server srv(proxyModuleCache());
  absl::Status s = srv.Serve(std::move(*ln));
  rt::log::Fatalf("error running internal module proxy: %s", s.message());
}

}  // namespace coordinator
