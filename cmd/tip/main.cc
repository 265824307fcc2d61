// tip: serves the project's web site (TIP_BUILDER=webhearth) or its talks
// site (TIP_BUILDER=talks), rebuilt from the newest "master" heads of the
// git host, on port 8080 and, with -autocert, with certificates from the
// ACME authority on port 443. "/_tipstatus" shows the build state,
// "/_hd/health" the live site server's health.
//
//   TIP_BUILDER=webhearth tip -autocert=tip.zu.example -autocert-bucket=tip-certs
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "autocertcache/autocertcache.h"
#include "cmd/tip/builder.h"
#include "cmd/tip/tip.h"
#include "platform/acme/manager.h"
#include "platform/objstore/objstore.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/http/server.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/format.h"
#include "runtime/task.h"
#include "settings/settings.h"

namespace {

settings::Address kHTTPAddr("tip.http_addr", ":8080", "where tip serves plain HTTP (and ACME http-01 challenges)");
settings::Address kHTTPSAddr("tip.https_addr", ":443", "where tip serves HTTPS with -autocert");

std::string autoCertDomain;
std::string autoCertCacheBucket;

// The certificate manager: the authority's terms accepted, exactly the
// -autocert names allowed, certificates kept in the bucket when one is set.
std::unique_ptr<platform::acme::Manager> certInit() {
  platform::acme::ManagerOptions mo;
  if (!autoCertCacheBucket.empty()) {
    auto sc = platform::objstore::NewClient(rt::Background());
    if (!sc.ok()) rt::log::Fatalf("storage.NewClient: %s", sc.status().message());
    mo.cache = autocertcache::NewQuarvelCloudStorageCache(*sc, autoCertCacheBucket);
  }
  mo.accept_tos = true;
  std::vector<std::string> hosts = absl::StrSplit(autoCertDomain, ',');
  mo.host_policy = platform::acme::HostWhitelist(hosts);
  return std::make_unique<platform::acme::Manager>(std::move(mo));
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("tip");
  flags.String(&autoCertDomain, "autocert", "",
               "if non-empty, listen on port 443 and serve a LetsEncrypt cert for this hostname or hostnames "
               "(comma-separated)");
  flags.String(&autoCertCacheBucket, "autocert-bucket", "",
               "if non-empty, the Quarvel Cloud Storage bucket in which to store the LetsEncrypt cache");
  flags.Parse(argc, argv);
  if (flags.NArg() != 0) {
    std::fputs("usage: tip [-autocert hosts] [-autocert-bucket bucket]\n", stderr);
    return 2;
  }

  const std::string which = rt::Getenv("TIP_BUILDER");
  std::unique_ptr<tip::Builder> builder;
  if (which == "talks") {
    builder = std::make_unique<tip::talksBuilder>();
  } else if (which == "webhearth") {
    builder = std::make_unique<tip::webhearthBuilder>();
  } else {
    rt::log::Fatalf("Unknown %s value: %s", "TIP_BUILDER", rt::Quote(which));
  }

  std::unique_ptr<platform::acme::Manager> autocertManager = certInit();

  tip::Proxy p(std::move(builder));
  if (absl::Status st = rt::Spawn([&p] { p.run(rt::Background()); }); !st.ok()) {
    rt::log::Fatal(std::string(st.message()));
  }
  const bool https = !autoCertDomain.empty();
  rt::http::Handler mux = tip::newServeMux(p, https);
  rt::log::Printf("Starting up tip server for builder %s", rt::Quote(which));

  // Each listener is bound before its line is logged, so that whoever
  // watches the log (the farm, tests) may connect once it reads the line.
  auto listen = [](const std::string& addr, const char* what) {
    auto ln = rt::net::Listen("tcp", addr);
    if (!ln.ok()) rt::log::Fatal(std::string(ln.status().message()));
    rt::log::Printf("Serving %s on %s", what, (*ln)->Addr());
    return std::shared_ptr<rt::net::Listener>(std::move(*ln));
  };
  rt::Chan<absl::Status> errc(1);
  rt::http::Server plain(autocertManager->HTTPHandler(mux));
  auto plainLn = listen(kHTTPAddr.Get(), "HTTP");
  if (absl::Status st = rt::Spawn([&] { errc.TrySend(plain.ServeShared(plainLn)); }); !st.ok()) {
    rt::log::Fatal(std::string(st.message()));
  }
  std::unique_ptr<rt::http::Server> secure;
  if (https) {
    rt::http::ServerOptions so;
    so.tls = autocertManager->TLSConfig({"http/1.1"});
    secure = std::make_unique<rt::http::Server>(mux, so);
    auto secureLn = listen(kHTTPSAddr.Get(), "HTTPS");
    if (absl::Status st = rt::Spawn([&, secureLn] { errc.TrySend(secure->ServeShared(secureLn)); }); !st.ok()) {
      rt::log::Fatal(std::string(st.message()));
    }
    rt::log::Printf("Listening on port 443 with LetsEncrypt support on domain %s", rt::Quote(autoCertDomain));
  }
  auto first = errc.Recv(rt::Background());
  absl::Status st = first.has_value() ? *first : rt::Errorf("listeners ended");
  p.stop();
  rt::log::Fatal(st.ok() ? std::string("server ended") : std::string(st.message()));
}
