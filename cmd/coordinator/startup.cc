#include "cmd/coordinator/startup.h"

#include <filesystem>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "coordinator_instance.h"
#include "dashboard/builders.h"
#include "platform/acme/manager.h"
#include "platform/metadata/metadata.h"
#include "revdial/v2/revdial.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/hex.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/http/url.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/net/tls.h"
#include "settings/settings.h"

namespace coordinator {

namespace {

settings::Setting kDomain("coordinator.domain", "zu.example",
                          "the project's domain; automatic certificates only for host names under it");

// The process's start, fixed when the program loads.
const absl::Time kProcessStart = absl::Now();

rt::http::Handler OrNotFound(const rt::http::Handler& h) { return h ? h : rt::http::NotFoundHandler(); }

// A route behind the remote-machine login check; without the check, the
// route is not served at all.
rt::http::Handler Protected(const RouteHandlers& hs, const rt::http::Handler& h) {
  if (!h || !hs.requireTasklingProxyAuth) return rt::http::NotFoundHandler();
  return hs.requireTasklingProxyAuth(h);
}

}  // namespace

Flags ParseFlags(int argc, char** argv) {
  rt::FlagSet fs("coordinator");
  Flags f;
  fs.String(&f.masterkey, "masterkey", "", "path of a file holding the builder master key (default: the secret store)");
  fs.String(&f.mode, "mode", "", "run mode: \"dev\" or \"prod\"; empty picks one by whether the VM pool can be set up");
  fs.String(&f.env, "env", "", "deployment environment (cloud project name); empty: the machine's");
  fs.Bool(&f.dev_qce, "dev_qce", false, "in dev mode, whether the VM pool is enabled");
  fs.Bool(&f.run_bench, "run_bench", false, "trybot builds of the main repository run benchmarks where asked for");
  fs.String(&f.perf_server, "perf_server", "", "base URL of the benchmark-results server; empty: the environment's");
  fs.Parse(argc, argv);
  return f;
}

absl::Time processStartTime() { return kProcessStart; }

std::vector<Route> routeTable(const RouteHandlers& h) {
  std::vector<Route> routes = {
      {"/", OrNotFound(h.handleStatus)},
      {"/debug/zuroutines", OrNotFound(h.handleDebugZuroutines)},
      {"/builders", OrNotFound(h.handleBuilders)},
      {"/temporarylogs", OrNotFound(h.handleLogs)},
      {"/reverse", OrNotFound(h.handleReverse)},
      {"/revdial", revdial::ConnHandler()},
      {"/style.css", OrNotFound(h.handleStyleCSS)},
      {"/try", OrNotFound(h.handleTryStatus)},
      {"/try.json", OrNotFound(h.serveTryStatusJSON)},
      {"/status/reverse.json", OrNotFound(h.serveReverseStatusJSON)},
      {"/status/post-submit-active.json", OrNotFound(h.handlePostSubmitActiveJSON)},
      {"/dashboard", OrNotFound(h.dashboard)},
      {"/taskling/create", Protected(h, h.handleTasklingCreate)},
      {"/taskling/list", Protected(h, h.handleTasklingList)},
  };
  for (const auto& [path, handler] : h.healthCheckerRoutes) routes.push_back({path, handler});
  return routes;
}

rt::http::Handler httpRouter(std::shared_ptr<rt::http::ServeMux> mux, const RouteHandlers& h) {
  rt::http::Handler proxy = Protected(h, h.proxyTasklingHTTP);
  return [mux, proxy](rt::http::ResponseWriter& w, rt::http::Request& r) {
    if (!r.header.Get("X-Taskling-Proxy").empty()) {
      proxy(w, r);
      return;
    }
    mux->ServeHTTP(w, r);
  };
}

std::string ownDomain() { return kDomain.Get(); }

bool isOwnHost(const std::string& host) {
  const std::string h = absl::AsciiStrToLower(host);
  if (rt::http::IsLoopbackHost(h)) return true;
  const std::string domain = absl::AsciiStrToLower(ownDomain());
  if (!domain.empty() && (h == domain || absl::EndsWith(h, "." + domain))) return true;
  auto same = [&h](const absl::StatusOr<std::string>& name) {
    if (!name.ok() || name->empty()) return false;
    std::string n = *name, port;
    if (!rt::net::SplitHostPort(*name, &n, &port).ok()) n = *name;
    return absl::AsciiStrToLower(n) == h;
  };
  return same(zuinfra::CoordinatorInstance::Prod().TLSHostPort()) || same(platform::metadata::Hostname()) ||
         same(platform::metadata::ExternalIP()) || same(platform::metadata::InternalIP());
}

std::shared_ptr<rt::tls::Config> autocertTLSConfig(platform::acme::Manager& m) {
  // HTTP/1.1 first: a client that offers both (a browser) is served the
  // HTTP routes; RPC clients offer "h2" alone.
  return m.TLSConfig({"http/1.1", "h2"});
}

void httpToHTTPSRedirector(rt::http::ResponseWriter& w, rt::http::Request& r) {
  httpToHTTPSRedirect(w, r, "", "");
}

void httpToHTTPSRedirect(rt::http::ResponseWriter& w, rt::http::Request& r, const std::string& http_port,
                         const std::string& https_port) {
  w.header().Set("Connection", "close");
  // The target names this coordinator, never a host the client made up.
  rt::http::URL u;
  u.host = r.host;
  if (!rt::http::ValidHostPort(r.host) || !isOwnHost(u.Hostname())) {
    return rt::http::Error(w, "400 Bad Request: unknown host", 400);
  }
  // A Host that names the plain port (a listener off port 80) is sent on to
  // the HTTPS listener's port, which is left out when it is 443.
  std::string host = r.host;
  if (!http_port.empty() && !https_port.empty() && u.Port() == http_port) {
    host = u.Hostname().find(':') != std::string::npos ? "[" + u.Hostname() + "]" : u.Hostname();
    if (https_port != "443") host += ":" + https_port;
  }
  std::string target = r.request_uri.empty() ? "/" : r.request_uri;
  if (!absl::StartsWith(target, "/")) target = "/" + target;  // an absolute-form target keeps only its path
  w.header().Set("Location", absl::StrCat("https://", host, target));
  w.WriteHeader(301);
}

std::string FilePath(const std::string& base, const std::vector<std::string>& prefixes) {
  std::error_code ec;
  std::string cleaned = std::filesystem::path(base).lexically_normal().string();
  if (std::filesystem::exists(cleaned, ec)) return cleaned;
  for (const auto& p : prefixes) {
    std::string c = (std::filesystem::path(p) / base).string();
    if (std::filesystem::exists(c, ec)) return c;
  }
  return base;
}

void useStagingBuilders() {
  dashboard::BuilderMap staging;
  auto& all = dashboard::Builders();
  for (const char* name : {"linux-amd64", "linux-amd64-sid", "linux-amd64-clang", "sealbox-amd64p32"}) {
    auto it = all.find(name);
    if (it == all.end()) rt::log::Fatalf("unknown builder %s", rt::Quote(name));
    staging[name] = it->second;
  }
  for (const auto& [name, c] : all) {
    if (c->IsReverse()) staging[name] = c;
  }
  all = std::move(staging);
}

}  // namespace coordinator
