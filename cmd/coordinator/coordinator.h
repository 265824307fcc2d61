// The coordinator's start-up: its command line, the process-wide values, the
// start-up steps in their order, the listeners, the router and the route
// table.
//
// Start-up (Main), one step after the other:
//    1 parse the command line
//    2 version; "coordinator version %q starting"
//    3 secret-store client, on the cloud only
//    4 builder master key
//    5 cloud set-up: pool::InitQCE
//    6 run mode resolved: "dev" when 5 failed, "prod" when it succeeded
//    7 automatic certificates, when the environment names a cache bucket
//    8 container pool: Wiring::initKube
//    9 heartbeat (the Process record every 30 s); the mode checked
//   10 health checkers (Wiring::addHealthCheckers)
//   11 corpus RPC client
//   12 static files (Wiring::loadStatic)
//   13 build dashboard page (Wiring::dashboardHandler)
//   14 ClearResults RPC service (Wiring::registerClearResults)
//   15 routes (routeTable)
//   16 HTTP listener on port 80
//   17 dev: VM pool on/off; else VM and pod clean-up, staging builder table,
//      module proxy, post-submit and trybot work discovery, metrics
//   18 HTTPS listener and SSH gateway
//   19 block for ever
//
// The facilities of later steps that belong to other packages are slots of
// Wiring, filled by those packages' start-up code (WireIn) before Main runs;
// a step whose slot is empty logs that and goes on. Slots are filled in
// main.cc before Main is called.
#ifndef ZU_CMD_COORDINATOR_COORDINATOR_H_
#define ZU_CMD_COORDINATOR_COORDINATOR_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "runtime/context.h"
#include "runtime/http/http.h"

namespace secret {
class Client;
}  // namespace secret
namespace apipb {
class CorpexServiceClient;
}  // namespace apipb

namespace coordinator {

// Command-line flags (one or two leading dashes, all optional).
struct Flags {
  std::string masterkey;  // file holding the builder master key
  std::string mode;       // "dev", "prod", or "" for auto-detection
  std::string env;        // deployment environment (cloud project name)
  bool dev_qce = false;   // dev mode: whether the VM pool is enabled
  bool run_bench = false; // trybot builds of the main repository run benchmarks
  std::string perf_server;  // benchmark-results server; "" for the environment's
};

// Process-wide values, set by Main before anything reads them.
const Flags& flags();
// "P" and 9 lower-case hex digits from the cryptographic random source.
const std::string& processID();
absl::Time processStartTime();
// The build version ("dev" in dev mode when the build stamped none).
const std::string& Version();
// "dev" or "prod" once start-up step 6 has run; read without a lock after.
const std::string& mode();
// The corpus RPC client once start-up step 11 has made it; null before.
apipb::CorpexServiceClient* corpexClient();

// The slots of start-up steps whose facilities other packages provide.
struct Wiring {
  // Step 5: whether a VM belongs to a live remote-machine lease (the VM
  // sweeper spares those); unset: none does.
  std::function<bool(const std::string& vm_name)> isQCERemoteTaskling;
  // Step 8: the container pool; an error turns it off.
  std::function<absl::Status()> initKube;
  // Step 10: the health checkers; step 15: their pages ("/status/<ID>").
  std::function<void(const rt::Context&)> addHealthCheckers;
  std::function<std::vector<std::pair<std::string, rt::http::Handler>>()> healthCheckerRoutes;
  // Step 12: the status page's style sheet and templates.
  std::function<absl::Status()> loadStatic;
  // Step 13: the build dashboard page, given the corpus client.
  std::function<rt::http::Handler(apipb::CorpexServiceClient*)> dashboardHandler;
  // Step 14: the ClearResults RPC service.
  std::function<void()> registerClearResults;
  // Step 17, outside dev mode, each started in a task of its own.
  std::function<void()> cleanUpOldVMs;
  std::function<void()> cleanUpOldPodsLoop;
  std::function<void()> listenAndServeInternalModuleProxy;
  std::function<void()> findWorkLoop;
  std::function<void()> findTryWorkLoop;
  std::function<void()> reportMetrics;
  // Step 17 in dev mode: the VM pool's switch.
  std::function<void(bool)> setQCEEnabled;
  // Step 18: the SSH gateway on port 2222 (gives up without a host key).
  std::function<void(secret::Client*)> listenAndServeSSH;

  // Routes of other packages (step 15); empty ones answer 404.
  rt::http::Handler handleStatus;               // "/"
  rt::http::Handler handleReverse;              // "/reverse"
  rt::http::Handler handleStyleCSS;             // "/style.css"
  rt::http::Handler handleTryStatus;            // "/try"
  rt::http::Handler serveTryStatusJSON;         // "/try.json"
  rt::http::Handler serveReverseStatusJSON;     // "/status/reverse.json"
  rt::http::Handler handleTasklingCreate;       // "/taskling/create"
  rt::http::Handler handleTasklingList;         // "/taskling/list"
  rt::http::Handler proxyTasklingHTTP;          // any request with "X-Taskling-Proxy"
  // The remote-machine login check around the three above.
  std::function<rt::http::Handler(rt::http::Handler)> requireTasklingProxyAuth;
};
// The process's wiring; packages fill their slots before Main runs.
Wiring& wiring();

// One row of the route table.
struct Route {
  std::string path;
  rt::http::Handler handler;
};
// The HTTPS routes in their registration order.
std::vector<Route> routeTable(rt::http::Handler dashboard);

// The HTTPS server's handler: a request with a non-empty "X-Taskling-Proxy"
// header goes to the lease proxy behind its login check, whatever its path;
// every other request to mux.
rt::http::Handler httpRouter(std::shared_ptr<rt::http::ServeMux> mux);

// Port 80: "Connection: close" and a 301 to the same URL over https, for a
// Host that is a host name or address with an optional port and names this
// coordinator (isOwnHost); 400 for any other Host.
void httpToHTTPSRedirector(rt::http::ResponseWriter& w, rt::http::Request& r);
// Whether host (without port or brackets, any case) names this coordinator:
// a loopback name or address (rt::http::IsLoopbackHost), the domain of the setting
// "coordinator.domain" or a name under it, the production instance's host,
// or the machine's own name or addresses from its metadata.
bool isOwnHost(const std::string& host);

// base itself (cleaned) when that file exists, else the first prefix/base
// that exists, else base unchanged.
std::string FilePath(const std::string& base, const std::vector<std::string>& prefixes);

// The staging builder table: four fixed builders plus every builder of a
// reverse host type. A missing fixed builder stops the program.
void useStagingBuilders();

// Runs the coordinator; returns only on a start-up failure (then the
// process exits with status 1 through the logger).
int Main(int argc, char** argv);

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_COORDINATOR_H_
