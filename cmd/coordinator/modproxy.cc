/*
 * Passes a build machine's request on to the public module proxy and copies the answer back.
 * proxyURL does one exchange: it checks the target, filters the headers, sends a GET, then mirrors
 * status, headers and body. proxyModuleCache binds it to the configured base URL, and
 * listenAndServeInternalModuleProxy puts that handler behind a listener.
 */
#include "cmd/coordinator/modproxy.h"

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "runtime/http/header.h"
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

// Drops the fields that belong to one hop (the server and the client set
// their own): the standard hop-by-hop fields, the old Proxy-Connection, and
// every field that the Connection field names.
void DropHopByHop(rt::http::Header& h) {
  // Gathered before anything is deleted, because deleting Connection would lose the list. From
  // "Connection: X-Private, close" it holds the two names X-Private and close in canonical form,
  // and both are deleted last.
  std::vector<std::string> named;
  for (const auto& v : h.Values("Connection")) {
    for (absl::string_view t : absl::StrSplit(v, ',')) {
      t = absl::StripAsciiWhitespace(t);
      if (!t.empty()) named.push_back(rt::http::CanonicalHeaderKey(std::string(t)));
    }
  }
  for (const char* k : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                        "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    h.Del(k);
  }
  for (const auto& k : named) h.Del(k);
}

}  // namespace

std::string publicModuleProxyURL() { return kModuleProxyURL.Get(); }
std::string moduleProxyAddr() { return kModuleProxyAddr.Get(); }

void proxyURL(rt::http::ResponseWriter& w, rt::http::Request& r, const std::string& base,
              rt::http::Client* client) {
  if (!absl::StartsWith(r.request_uri, "/")) return rt::http::Error(w, "invalid URL", 400);
  rt::http::Request out = rt::http::NewRequest(r.ctx, "GET", base + r.request_uri);
  if (!out.build_error.ok()) return rt::http::Error(w, "invalid URL", 400);
  out.header = r.header;
  DropHopByHop(out.header);
  // The caller's credentials are for this proxy's hop, never the public one's.
  out.header.Del("Authorization");
  out.header.Del("Cookie");
  rt::http::Client& c = client ? *client : rt::http::DefaultClient();
  auto res = c.Do(std::move(out));
  if (!res.ok()) return rt::http::Error(w, std::string(res.status().message()), 500);
  auto& ans = **res;
  rt::http::Header back = ans.header;
  DropHopByHop(back);
  for (const auto& [k, vs] : back.map()) {
    // Add, not Set, so that a field with several values keeps them all.
    for (const auto& v : vs) w.header().Add(k, v);
  }
  if ((ans.status_code < 200 || ans.status_code > 299) && ans.status_code != 410) {
    rt::log::Printf("modproxy: proxying HTTP %s response from backend for %s, %s %s", ans.status, r.remote_addr,
                    r.method, r.request_uri);
  }
  // The header fields must be in place before this call. Afterwards the status is settled, so a
  // copy that breaks off can't become an error answer and its result is dropped.
  w.WriteHeader(ans.status_code);
  (void)rt::Copy(w, *ans.body);
  (void)ans.body->Close();
}

rt::http::Handler proxyModuleCache() {
  // The setting is read for each request, not when the handler is made.
  return [](rt::http::ResponseWriter& w, rt::http::Request& r) { proxyURL(w, r, publicModuleProxyURL()); };
}

void listenAndServeInternalModuleProxy() {
  auto ln = rt::net::Listen("tcp", moduleProxyAddr());
  if (!ln.ok()) rt::log::Fatalf("error running internal module proxy: %s", ln.status().message());
  rt::log::Printf("internal module proxy serving on %s", (*ln)->Addr());
  rt::http::Server srv(proxyModuleCache());
  // Serve blocks while the proxy runs; its return means that serving has ended.
  absl::Status s = srv.Serve(std::move(*ln));
  rt::log::Fatalf("error running internal module proxy: %s", s.message());
}

}  // namespace coordinator
