// scmhost: serves test repositories of git, Mercurial, Subversion, fossil
// and Bazaar, files for the zu command's tests and trees behind basic
// authentication, from zip archives in the object store.
//
// Under a service manager that passes the sockets "scmhost-http.socket" and
// "scmhost-https.socket" it serves plain HTTP and HTTPS (certificates from
// the ACME authority, tls-alpn-01) and keeps the watchdog fed; otherwise it
// serves plain HTTP on 127.0.0.1:8088.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "autocertcache/autocertcache.h"
#include "platform/acme/manager.h"
#include "platform/objstore/objstore.h"
#include "platform/servicemanager/servicemanager.h"
#include "runtime/flag.h"
#include "runtime/http/fileserver.h"
#include "runtime/http/server.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/net/tls.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "scm-trial/scmhost/scmhost.h"
#include "scm-trial/scmhost/tlsdebug.h"
#include "settings/settings.h"

namespace {

settings::String kPublicHost("scmhost.public_host", "scm.zu.example", "scmhost's public host name");
settings::String kACMEDirectory("scmhost.acme_directory_url", "https://acme.example/directory",
                                "the ACME authority's production directory URL, for scmhost's certificates");
settings::String kACMEStagingDirectory("scmhost.acme_staging_directory_url", "https://acme-staging.example/directory",
                                       "the ACME authority's staging directory URL (scmhost -staging)");
settings::Address kLoopbackAddr("scmhost.loopback_addr", "127.0.0.1:8088",
                                "where scmhost listens when no sockets are passed to it");
settings::String kSvnTarget("scmhost.svn_target", "http://127.0.0.1:8888/",
                            "the Subversion server scmhost forwards /svn/ to");
settings::String kPythonPath("scmhost.python_path", "/usr/bin/python3",
                             "the Python interpreter scmhost's Mercurial script names");
settings::String kBuildInfo("scmhost.build_info", "", "the build shown on scmhost's overview page");

constexpr char kHTTPSocket[] = "scmhost-http.socket";
constexpr char kHTTPSSocket[] = "scmhost-https.socket";

[[noreturn]] void usage() {
  std::fputs("usage: scmhost [-d dir] [-staging]\n", stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("scmhost");
  std::string dir;
  bool staging = false;
  flags.String(&dir, "d", "/tmp/scmhost", "directory holding scmhost data");
  flags.Bool(&staging, "staging", false, "use staging letsencrypt server");
  flags.SetUsage([] { usage(); });

  flags.Parse(argc, argv);
  if (flags.NArg() != 0) usage();

  // After the command line, so that a help request or a bad flag touches
  // no storage.
  auto store = platform::objstore::NewClient(rt::Background());
  if (!store.ok()) rt::log::Fatalf("creating object store client: %s", store.status().message());

  // A relative directory is taken from here once, so that the CGI programs
  // (which run in directories of their own) see the same tree.
  if (!dir.empty() && dir[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) rt::log::Fatalf("getcwd: %s", std::strerror(errno));
    dir = absl::StrCat(cwd, "/", dir);
  }
  if (absl::Status st = rt::MkdirAll(dir, 0777); !st.ok()) rt::log::Fatal(std::string(st.message()));

  scmhost::Options opts;
  opts.data_dir = rt::http::CleanPath(dir);
  opts.store = *store;
  opts.public_host = kPublicHost.Get();
  opts.build_info = kBuildInfo.Get();
  opts.svn_target = kSvnTarget.Get();
  opts.python_path = kPythonPath.Get();
  // The TLS debug page, on every listener; the certificate hook below feeds it.
  scmhost::TLSDebug tlsDebug({.public_host = kPublicHost.Get()});
  opts.tls_page = [&tlsDebug](rt::http::ResponseWriter& w, rt::http::Request& r) { tlsDebug.handleTLS(w, r); };
  opts.tls_log = [&tlsDebug](rt::http::ResponseWriter& w, rt::http::Request& r) { tlsDebug.addTLSLog(w, r); };
  auto srv = scmhost::Server::New(std::move(opts));
  if (!srv.ok()) rt::log::Fatal(std::string((srv.status().message())));
  rt::http::Handler handler = (*srv)->Handler();
  rt::RaiseOpenFileLimit().IgnoreError();

  auto passed = platform::servicemanager::ListenersWithNames();
  std::map<std::string, std::vector<std::unique_ptr<rt::net::Listener>>> socks;
  if (passed.ok()) socks = std::move(*passed);
  if (socks.size() != 2) {
    rt::http::Server plain(handler);
    auto ln = rt::net::Listen("tcp", kLoopbackAddr.Get());
    if (!ln.ok()) rt::log::Fatal(std::string(ln.status().message()));
    // Logged once bound: whoever reads it may connect.
    rt::log::Printf("serving on %s", (*ln)->Addr());
    absl::Status st = plain.Serve(std::move(*ln));
    rt::log::Fatal(std::string(st.message()));
  }
  if (!socks.count(kHTTPSocket) || !socks.count(kHTTPSSocket)) {
    rt::log::Fatalf("passed sockets must be named %s and %s", kHTTPSocket, kHTTPSSocket);
  }
  std::unique_ptr<rt::net::Listener> httpLn = std::move(socks[kHTTPSocket].front());
  std::unique_ptr<rt::net::Listener> httpsLn = std::move(socks[kHTTPSSocket].front());

  rt::http::Server plain(handler);
  if (absl::Status st = rt::Spawn([&plain, l = std::shared_ptr<rt::net::Listener>(std::move(httpLn))]() mutable {
        absl::Status st = plain.ServeShared(l);
        rt::log::Fatalf("serving HTTP: %s", st.message());
      });
      !st.ok()) {
    rt::log::Fatal(std::string(st.message()));
  }

  const std::string host = kPublicHost.Get();
  platform::acme::ManagerOptions mo;
  mo.cache = autocertcache::NewQuarvelCloudStorageCache(*store, scmhost::kCertBucket);
  mo.host_policy = platform::acme::HostWhitelist({host});
  mo.accept_tos = true;
  mo.client.directory_url = staging ? kACMEStagingDirectory.Get() : kACMEDirectory.Get();
  platform::acme::Manager manager(std::move(mo));
  // TLS offers HTTP/2, HTTP/1.1 and the challenge protocol. The TLS layer
  // accepts TLS 1.2 and later.
  std::shared_ptr<rt::tls::Config> tlsCfg = manager.TLSConfig({"h2", "http/1.1"});
  // Every hello goes to the TLS page; fallbackSNI: a hello that names no
  // server gets the public host's certificate.
  tlsCfg->get_certificate = [&manager, &tlsDebug, host](const rt::tls::ClientHelloInfo& hello) {
    tlsDebug.saveHello(hello);
    if (!hello.server_name.empty()) return manager.GetCertificate(hello);
    rt::tls::ClientHelloInfo named = hello;
    named.server_name = host;
    return manager.GetCertificate(named);
  };

  auto wd = platform::servicemanager::WatchdogInterval(true);
  if (!wd.ok()) rt::log::Fatalf("watchdog interval: %s", wd.status().message());
  platform::servicemanager::Notify("READY=1").IgnoreError();
  std::unique_ptr<rt::Ticker> watchdog;
  if (*wd > absl::ZeroDuration()) {
    watchdog = std::make_unique<rt::Ticker>(*wd / 2);
    if (absl::Status st = rt::Spawn([t = watchdog.get()] {
          while (t->Wait(rt::Background())) platform::servicemanager::Notify("WATCHDOG=1").IgnoreError();
        });
        !st.ok()) {
      rt::log::Fatal(std::string(st.message()));
    }
  }

  rt::http::ServerOptions so;
  so.tls = tlsCfg;
  so.http2 = true;
  rt::http::Server secure(handler, so);
  absl::Status st = secure.Serve(std::move(httpsLn));
  rt::log::Fatalf("serving HTTPS: %s", st.message());
}
