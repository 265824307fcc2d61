#include "cmd/coordinator/coordinator.h"

#include <openssl/rand.h>

#include <filesystem>
#include <map>
#include <utility>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include "absl/strings/match.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "autocertcache/autocertcache.h"
#include "buildenv/buildenv.h"
#include "cmd/coordinator/records.h"
#include "cmd/coordinator/sched.h"
#include "cmd/coordinator/status.h"
#include "coordinator_instance.h"
#include "corpex/corpexd/apipb/client.h"
#include "dashboard/builders.h"
#include "dashboard/hosts.h"
#include "dashboard/tables.h"
#include "internal/coordinator/pool/pool.h"
#include "internal/coordinator/pool/qce.h"
#include "internal/secret/secret.h"
#include "platform/acme/manager.h"
#include "platform/builderkey/builderkey.h"
#include "cmd/coordinator/clear.h"
#include "runtime/grpc/serve.h"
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
#include "runtime/net/conn.h"
#include "runtime/net/tls.h"
#include "runtime/task.h"
#include "settings/settings.h"

#ifndef ZU_COORDINATOR_VERSION
#define ZU_COORDINATOR_VERSION ""
#endif

namespace coordinator {

namespace {

settings::Address kHTTPSAddr("coordinator.https_addr", "",
                             "address of the HTTPS listener; empty: \":443\", in dev mode \"localhost:8119\"");
settings::Address kHTTPAddr("coordinator.http_addr", ":80", "address of the port-80 listener (redirects to HTTPS)");
settings::Setting kCorpexURL("coordinator.corpex_url", "https://corpex.zu.example",
                             "public base URL of the corpus server");
settings::Setting kCorpexCAFile("coordinator.corpex_ca_file", "",
                                "PEM file of the authorities the corpus server is verified against; empty: the system's");
settings::Setting kDomain("coordinator.domain", "zu.example",
                          "the project's domain; automatic certificates only for host names under it");

constexpr absl::Duration kVMDeleteTimeout = absl::Minutes(45);
constexpr absl::Duration kKeepAlive = absl::Minutes(3);

struct Process {
  Flags flags;
  std::string processID;
  absl::Time startTime = absl::Now();
  std::string version = ZU_COORDINATOR_VERSION;
  std::string mode;
  std::unique_ptr<secret::Client> secretClient;
  std::unique_ptr<platform::acme::Manager> autocertManager;
  std::unique_ptr<apipb::CorpexServiceClient> corpex;
  std::shared_ptr<rt::http::ServeMux> mux;
  // The RPC services, reached through the HTTPS port (HTTP/2).
  std::unique_ptr<grpc::Service> clearResults;
  std::unique_ptr<grpc::Server> rpc;
};
Process& P() {
  static Process* p = new Process();
  return *p;
}

std::string NewProcessID() {
  unsigned char b[5];
  if (RAND_bytes(b, sizeof b) != 1) rt::log::Fatal("processID: no random bytes");
  return "P" + rt::HexEncode(b, sizeof b).substr(0, 9);
}

void Go(const char* what, std::function<void()> fn) {
  if (auto s = rt::Spawn(std::move(fn)); !s.ok()) rt::log::Fatalf("%s: cannot start: %s", what, std::string(s.message()));
}

void NotWired(const char* what) { rt::log::Printf("start-up: %s: not part of this build yet", what); }

// Step 4: the builder master key, never logged.
std::string loadKey(const Flags& f, secret::Client* sc) {
  if (!f.masterkey.empty()) {
    auto b = rt::ReadFile(f.masterkey);
    if (!b.ok()) rt::log::Fatal(std::string(b.status().message()));
    return std::string(absl::StripAsciiWhitespace(*b));
  }
  if (f.mode != "dev") {
    if (!platform::metadata::OnCloud() || sc == nullptr) rt::log::Fatal("No builder master key provided");
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(10));
    auto v = sc->Retrieve(ctx, "builder-master-key");
    cancel();
    if (!v.ok()) rt::log::Fatalf("No builder master key available: %s", std::string(v.status().message()));
    return std::string(absl::StripAsciiWhitespace(*v));
  }
  return platform::builderkey::DevMasterKey();
}

std::unique_ptr<apipb::CorpexServiceClient> NewCorpexClient() {
  std::string url = kCorpexURL.Get();
  std::string addr(absl::StripPrefix(url, "https://"));
  addr = std::string(addr.substr(0, addr.find('/')));
  if (addr.find(':') == std::string::npos) addr += ":443";
  grpc::SslCredentialsOptions o;
  if (!kCorpexCAFile.Get().empty()) {
    auto pem = rt::ReadFile(kCorpexCAFile.Get());
    if (!pem.ok()) rt::log::Fatal(std::string(pem.status().message()));
    o.pem_root_certs = *pem;
  }
  return apipb::NewCorpexServiceClient(grpc::CreateChannel(addr, grpc::SslCredentials(o)));
}

rt::http::Handler OrNotFound(const rt::http::Handler& h) { return h ? h : rt::http::NotFoundHandler(); }

// A route behind the remote-machine login check; without the check wired
// in, the route is not served at all.
rt::http::Handler Protected(const rt::http::Handler& h) {
  const Wiring& wi = wiring();
  if (!h || !wi.requireTasklingProxyAuth) return rt::http::NotFoundHandler();
  return wi.requireTasklingProxyAuth(h);
}

// "/" until the status page is wired in: a short plain-text overview.
void handleStatusText(rt::http::ResponseWriter& w, rt::http::Request& r) {
  if (r.url.path != "/") {
    rt::http::NotFound(w, r);
    return;
  }
  std::string out = absl::StrCat("Zu Build Coordinator (", mode(), " mode), process ", processID(), "\n\n",
                                 "running builds: ", numCurrentBuilds(), "\n\nwaiting for machines:\n");
  for (const auto& h : sched().state().HostTypes) {
    absl::StrAppend(&out, "  ", h.HostType, ": ", h.Total.Count, " waiting, oldest ",
                    rt::FormatDuration(h.Total.Oldest), "\n");
  }
  absl::StrAppend(&out, "\n/builders  /status/post-submit-active.json\n");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(out).IgnoreError();
}

// Step 16: the port-80 listener.
void listenAndServeHTTP() {
  if (mode() == "dev") return;
  rt::http::Handler h = httpToHTTPSRedirector;
  if (P().autocertManager) h = P().autocertManager->HTTPHandler(h);
  auto srv = std::make_shared<rt::http::Server>(h);
  absl::Status s = srv->ListenAndServe(kHTTPAddr.Get());
  rt::log::Fatalf("http.ListenAndServe:80: %s", std::string(s.message()));
}

// Step 18: HTTPS.
void listenAndServeTLS() {
  std::string addr = kHTTPSAddr.Get();
  if (addr.empty()) addr = mode() == "dev" ? "localhost:8119" : ":443";
  auto ln = rt::net::Listen("tcp", addr, rt::net::ListenOptions{.keep_alive = kKeepAlive});
  if (!ln.ok()) rt::log::Fatalf("net.Listen(%s): %s", addr, std::string(ln.status().message()));

  std::shared_ptr<const rt::tls::Config> cfg;
  if (P().autocertManager) {
    cfg = P().autocertManager->TLSConfig({"http/1.1"});
  } else {
    auto cert = pool::ReadQCSFile("graner-cert.pem");
    if (!cert.ok()) {
      rt::log::Printf("cannot load TLS cert, skipping https: %s", std::string(cert.status().message()));
      return;
    }
    auto key = pool::ReadQCSFile("graner-key.pem");
    if (!key.ok()) {
      rt::log::Printf("cannot load TLS key, skipping https: %s", std::string(key.status().message()));
      return;
    }
    auto pair = rt::tls::LoadX509KeyPair(*cert, *key);
    if (!pair.ok()) {
      rt::log::Printf("bad TLS cert: %s", std::string(pair.status().message()));
      return;
    }
    auto c = std::make_shared<rt::tls::Config>();
    c->certificates = {*pair};
    // HTTP/2 (the RPC services) and HTTP/1.1; see rt::grpcutil::Serve.
    c->next_protos = {"h2", "http/1.1"};
    cfg = c;
  }
  rt::log::Printf("Coordinator serving on: %s", (*ln)->Addr());
  rt::http::Server srv(httpRouter(P().mux));
  absl::Status s = rt::grpcutil::Serve(rt::Background(), std::shared_ptr<rt::net::Listener>(std::move(*ln)), srv,
                                       P().rpc.get(), cfg);
  rt::log::Fatalf("serve https: %s", std::string(s.message()));
}

}  // namespace

const Flags& flags() { return P().flags; }
const std::string& processID() { return P().processID; }
absl::Time processStartTime() { return P().startTime; }
const std::string& Version() { return P().version; }
const std::string& mode() { return P().mode; }
apipb::CorpexServiceClient* corpexClient() { return P().corpex.get(); }

Wiring& wiring() {
  static Wiring* w = new Wiring();
  return *w;
}

std::vector<Route> routeTable(rt::http::Handler dashboard) {
  const Wiring& wi = wiring();
  std::vector<Route> routes = {
      {"/", wi.handleStatus ? wi.handleStatus : handleStatusText},
      {"/debug/zuroutines", handleDebugZuroutines},
      {"/builders", handleBuilders},
      {"/temporarylogs", handleLogs},
      {"/reverse", OrNotFound(wi.handleReverse)},
      {"/revdial", revdial::ConnHandler()},
      {"/style.css", OrNotFound(wi.handleStyleCSS)},
      {"/try", OrNotFound(wi.handleTryStatus)},
      {"/try.json", OrNotFound(wi.serveTryStatusJSON)},
      {"/status/reverse.json", OrNotFound(wi.serveReverseStatusJSON)},
      {"/status/post-submit-active.json", handlePostSubmitActiveJSON},
      {"/dashboard", OrNotFound(dashboard)},
      {"/taskling/create", Protected(wi.handleTasklingCreate)},
      {"/taskling/list", Protected(wi.handleTasklingList)},
  };
  if (wi.healthCheckerRoutes) {
    for (auto& [path, h] : wi.healthCheckerRoutes()) routes.push_back({path, std::move(h)});
  }
  return routes;
}

rt::http::Handler httpRouter(std::shared_ptr<rt::http::ServeMux> mux) {
  rt::http::Handler proxy = Protected(wiring().proxyTasklingHTTP);
  return [mux, proxy](rt::http::ResponseWriter& w, rt::http::Request& r) {
    if (!r.header.Get("X-Taskling-Proxy").empty()) {
      proxy(w, r);
      return;
    }
    mux->ServeHTTP(w, r);
  };
}

bool isOwnHost(const std::string& host) {
  const std::string h = absl::AsciiStrToLower(host);
  if (rt::http::IsLoopbackHost(h)) return true;
  const std::string domain = absl::AsciiStrToLower(kDomain.Get());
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

void httpToHTTPSRedirector(rt::http::ResponseWriter& w, rt::http::Request& r) {
  w.header().Set("Connection", "close");
  // The target names this coordinator, never a host the client made up.
  rt::http::URL u;
  u.host = r.host;
  if (!rt::http::ValidHostPort(r.host) || !isOwnHost(u.Hostname())) {
    return rt::http::Error(w, "400 Bad Request: unknown host", 400);
  }
  std::string target = r.request_uri.empty() ? "/" : r.request_uri;
  if (!absl::StartsWith(target, "/")) target = "/" + target;  // an absolute-form target keeps only its path
  w.header().Set("Location", absl::StrCat("https://", r.host, target));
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

int Main(int argc, char** argv) {
  Process& p = P();
  p.processID = NewProcessID();
  dashboard::InitTables();
  const Wiring& wi = wiring();

  // 1. The command line.
  rt::FlagSet fs("coordinator");
  Flags& f = p.flags;
  fs.String(&f.masterkey, "masterkey", "", "path of a file holding the builder master key (default: the secret store)");
  fs.String(&f.mode, "mode", "", "run mode: \"dev\" or \"prod\"; empty picks one by whether the VM pool can be set up");
  fs.String(&f.env, "env", "", "deployment environment (cloud project name); empty: the machine's");
  fs.Bool(&f.dev_qce, "dev_qce", false, "in dev mode, whether the VM pool is enabled");
  fs.Bool(&f.run_bench, "run_bench", false, "trybot builds of the main repository run benchmarks where asked for");
  fs.String(&f.perf_server, "perf_server", "", "base URL of the benchmark-results server; empty: the environment's");
  fs.Parse(argc, argv);
  p.mode = f.mode;

  // 2. Version.
  if (p.version.empty() && p.mode == "dev") p.version = "dev";
  rt::log::Printf("coordinator version %s starting", rt::Quote(p.version));

  // 3. Secret-store client, on the cloud only.
  if (platform::metadata::OnCloud()) {
    auto sc = secret::NewClient();
    if (!sc.ok()) rt::log::Fatalf("unable to create secret client %s", std::string(sc.status().message()));
    p.secretClient = std::move(*sc);
  }

  // 4. The builder master key.
  std::string key = loadKey(f, p.secretClient.get());
  if (key.empty()) rt::log::Fatal("No builder master key available");
  pool::SetBuilderMasterKey(key);

  // 5-6. Cloud set-up; the mode.
  // The development TLS pair: the one development coordinators are
  // verified against (settings of the coordinator instances).
  std::map<std::string, std::string> testFiles = {{"graner-cert.pem", zuinfra::DevCertPEM()},
                                                  {"graner-key.pem", zuinfra::DevKeyPEM()}};
  absl::Status qceErr = pool::InitQCE(p.secretClient.get(), kVMDeleteTimeout, std::move(testFiles),
                                      std::make_shared<pool::TextCell>(),
                                      wi.isQCERemoteTaskling ? wi.isQCERemoteTaskling
                                                             : [](const std::string&) { return false; },
                                      f.env, p.mode);
  if (!qceErr.ok()) {
    if (p.mode.empty()) p.mode = "dev";
    rt::log::Printf("VM support disabled due to error initializing QCE: %s", std::string(qceErr.message()));
  } else if (p.mode.empty()) {
    p.mode = "prod";
  }
  buildenv::Environment* env = pool::Shared().buildEnv;

  // 7. Automatic certificates.
  if (env != nullptr && !env->AutoCertCacheBucket.empty()) {
    if (!pool::Shared().storageClient) rt::log::Fatal("expected storage client to be non-nil");
    platform::acme::ManagerOptions mo;
    mo.accept_tos = true;
    mo.cache = autocertcache::NewQuarvelCloudStorageCache(pool::Shared().storageClient, env->AutoCertCacheBucket);
    std::string domain = kDomain.Get();
    mo.host_policy = [domain](const rt::Context&, const std::string& host) {
      if (absl::EndsWith(host, "." + domain)) return absl::OkStatus();
      return absl::InvalidArgumentError(absl::StrCat("bogus host ", rt::Quote(host)));
    };
    p.autocertManager = std::make_unique<platform::acme::Manager>(std::move(mo));
  }

  // 8. Container pool.
  absl::Status kubeErr = wi.initKube ? wi.initKube() : absl::UnavailableError("the container pool is not part of this build");
  if (!kubeErr.ok()) {
    pool::KubeSetErr(kubeErr);
    rt::log::Printf("Kube support disabled due to error initializing Kubernetes: %s", std::string(kubeErr.message()));
  }

  // 9. Heartbeat; the mode settles.
  Go("heartbeat", [] {
    RecordWriter rw(pool::Shared().dsClient.get());
    updateInstanceRecord(rt::Background(), rw, processID(), processStartTime());
  });
  if (p.mode != "dev" && p.mode != "prod") rt::log::Fatalf("Unknown mode: %s", rt::Quote(p.mode));
  rt::log::Printf("Running in %s mode", p.mode);

  // 10. Health checkers.
  if (wi.addHealthCheckers) {
    wi.addHealthCheckers(rt::Background());
  } else {
    NotWired("the health checkers");
  }

  // 11. Corpus client.
  p.corpex = NewCorpexClient();

  // 12. Static files.
  if (wi.loadStatic) {
    if (auto s = wi.loadStatic(); !s.ok()) rt::log::Printf("Failed to load static resources: %s", std::string(s.message()));
  }

  // 13-14. Dashboard page; ClearResults service.
  rt::http::Handler dashboard = wi.dashboardHandler ? wi.dashboardHandler(p.corpex.get()) : nullptr;
  if (wi.registerClearResults) wi.registerClearResults();
  // Clearing goes to the dashboard this coordinator posts its results to.
  p.clearResults = newClearResultsService((env != nullptr ? env : buildenv::Production())->DashBase());
  {
    grpc::ServerBuilder b;
    b.RegisterService(p.clearResults.get());
    p.rpc = b.BuildAndStart();
    if (!p.rpc) rt::log::Fatal("cannot start the RPC server");
  }

  // 15. Routes.
  p.mux = std::make_shared<rt::http::ServeMux>();
  for (auto& r : routeTable(dashboard)) p.mux->Handle(r.path, std::move(r.handler));

  // 16. Port 80.
  Go("http listener", listenAndServeHTTP);

  // 17. Background work.
  if (p.mode == "dev") {
    if (wi.setQCEEnabled) wi.setQCEEnabled(f.dev_qce);
  } else {
    auto start = [](const char* what, const std::function<void()>& fn) {
      if (fn) {
        Go(what, fn);
      } else {
        NotWired(what);
      }
    };
    start("the VM clean-up loop", wi.cleanUpOldVMs);
    if (pool::Shared().kubeErr.ok()) start("the pod clean-up loop", wi.cleanUpOldPodsLoop);
    if (pool::Shared().inStaging) useStagingBuilders();
    start("the internal module proxy", wi.listenAndServeInternalModuleProxy);
    start("post-submit work discovery", wi.findWorkLoop);
    start("trybot work discovery", wi.findTryWorkLoop);
    start("the metrics reporter", wi.reportMetrics);
  }

  // 18. HTTPS and the SSH gateway.
  Go("https listener", listenAndServeTLS);
  if (wi.listenAndServeSSH) {
    secret::Client* sc = p.secretClient.get();
    Go("ssh gateway", [sc] { wiring().listenAndServeSSH(sc); });
  } else {
    NotWired("the SSH gateway");
  }

  // 19. For ever.
  rt::Event never;
  never.Wait();
  return 0;
}

}  // namespace coordinator
