/*
 * Supplies the plain port's handler for when certificates are managed automatically, and two TLS
 * servers that differ in where the certificate comes from: a manager limited by the host policy,
 * or one made at start. Both servers bind their port first, build a configuration that offers h2
 * before http/1.1, and then block in Serve on the caller's task. Failures on the way come back as
 * a status, so the caller decides what becomes of the process.
 */
#include "dashlyn/listeners.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "autocertcache/autocertcache.h"
#include "dashlyn/server.h"
#include "platform/objstore/objstore.h"
#include "runtime/http/server.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/net/tls.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace dashlyn {
namespace {

settings::String kProjectDomain("dashlyn.project_domain", "zu.example",
                                "the project's domain: automatic certificates only for names under it");
settings::String kPublicHost("dashlyn.public_host", "dash.zu.example", "the dashboard's public host name");
settings::Address kHTTPSAddr("dashlyn.https_addr", ":443", "where -autocert-bucket serves HTTPS");

}  // namespace

std::string projectDomain() { return kProjectDomain.Get(); }
std::string publicHost() { return kPublicHost.Get(); }

void redirectHTTP(rt::http::ResponseWriter& w, rt::http::Request& r) {
  if (r.url.path == "/healthz") {
    handleHealthz(w, r);
    return;
  }
  // The target is built from the Host header and the raw request URI, so path and query survive
  // the redirect. Without a host there is no absolute URL to build, and the request falls through
  // to the 404.
  if (!r.tls && !r.host.empty()) {
    rt::http::Redirect(w, r, "https://" + r.host + r.request_uri, 302);
    return;
  }
  rt::http::Error(w, "404 page not found", 404);
}

platform::acme::HostPolicy hostPolicy() {
  return [](const rt::Context&, const std::string& host) -> absl::Status {
    // The added dot makes this a match on whole labels: with "zu.example", "dash.zu.example"
    // passes while "zu.example" itself and "notzu.example" do not. Both sides are lower-cased
    // because host names ignore case.
    if (absl::EndsWith(absl::AsciiStrToLower(host), "." + absl::AsciiStrToLower(kProjectDomain.Get()))) {
      return absl::OkStatus();
    }
    return absl::PermissionDeniedError("refusing to serve autocert on provided domain");
  };
}

absl::Status serveAutocertTLS(rt::http::Handler h, const std::string& bucket,
                              std::shared_ptr<platform::acme::Cache> cache) {
  auto ln = rt::net::Listen("tcp", kHTTPSAddr.Get(), {.keep_alive = absl::Minutes(3)});
  if (!ln.ok()) return ln.status();
  // A cache passed in leaves bucket unread and creates no object-store client.
  if (cache == nullptr) {
    auto qcs = platform::objstore::NewClient(rt::Background());
    if (!qcs.ok()) return rt::Prefix("creating the object-store client", qcs.status());
    cache = autocertcache::NewQuarvelCloudStorageCache(*qcs, bucket);
  }
  platform::acme::ManagerOptions mo;
  mo.accept_tos = true;
  mo.host_policy = hostPolicy();
  mo.cache = cache;
  platform::acme::Manager m(std::move(mo));
  // HTTP/2 first, then HTTP/1.1; "acme-tls/1" follows.
  auto cfg = m.TLSConfig({"h2", "http/1.1"});
  rt::http::ServerOptions so;
  so.tls = cfg;
  so.http2 = true;
  rt::http::Server srv(std::move(h), so);
  rt::log::Printf("Serving TLS at %s", (*ln)->Addr());
  // Serve blocks, which keeps the local manager and server alive for as long as connections are
  // accepted.
  return srv.Serve(std::move(*ln));
}

absl::Status serveDevTLS(rt::http::Handler h, int port) {
  auto ln = rt::net::Listen("tcp", "localhost:" + std::to_string(port));
  if (!ln.ok()) return ln.status();
  auto cert = rt::tls::SelfSignedCertificate({"localhost", "127.0.0.1", "::1"});
  if (!cert.ok()) return rt::Prefix("making the development certificate", cert.status());
  auto cfg = std::make_shared<rt::tls::Config>();
  cfg->certificates = {*cert};
  cfg->next_protos = {"h2", "http/1.1"};
  rt::log::Printf("Serving self-signed TLS at https://%s", (*ln)->Addr());
  rt::http::ServerOptions so;
  so.tls = cfg;
  so.http2 = true;
  rt::http::Server srv(std::move(h), so);
  return srv.Serve(std::move(*ln));
}

}  // namespace dashlyn
