// The pieces of the coordinator's start-up that need none of its parts: the
// command line, the route table and the router in front of it, the port-80
// redirector, the HTTPS listener's TLS settings, the static-file lookup and
// the staging builder table. The Coordinator itself, which owns the parts
// and runs the start-up steps, is in coordinator.h.
#ifndef ZU_CMD_COORDINATOR_STARTUP_H_
#define ZU_CMD_COORDINATOR_STARTUP_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "runtime/context.h"
#include "runtime/http/http.h"

namespace platform::acme {
class Manager;
}  // namespace platform::acme
namespace rt::tls {
struct Config;
}  // namespace rt::tls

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
// Parses argv into flags (the process stops on a bad command line).
Flags ParseFlags(int argc, char** argv);

// When the process started (fixed when it loads).
absl::Time processStartTime();

// The handlers of the routes, as the coordinator's parts give them; an
// empty one answers 404.
struct RouteHandlers {
  rt::http::Handler handleStatus;               // "/"
  rt::http::Handler handleDebugZuroutines;      // "/debug/zuroutines"
  rt::http::Handler handleBuilders;             // "/builders"
  rt::http::Handler handleLogs;                 // "/temporarylogs"
  rt::http::Handler handleReverse;              // "/reverse"
  rt::http::Handler handleStyleCSS;             // "/style.css"
  rt::http::Handler handleTryStatus;            // "/try"
  rt::http::Handler serveTryStatusJSON;         // "/try.json"
  rt::http::Handler serveReverseStatusJSON;     // "/status/reverse.json"
  rt::http::Handler handlePostSubmitActiveJSON; // "/status/post-submit-active.json"
  rt::http::Handler dashboard;                  // "/dashboard"
  rt::http::Handler handleTasklingCreate;       // "/taskling/create"
  rt::http::Handler handleTasklingList;         // "/taskling/list"
  rt::http::Handler proxyTasklingHTTP;          // any request with "X-Taskling-Proxy"
  // The remote-machine login check around the three above; without it they
  // are not served at all.
  std::function<rt::http::Handler(rt::http::Handler)> requireTasklingProxyAuth;
  // The health checkers' pages ("/status/<ID>"), after the others.
  std::vector<std::pair<std::string, rt::http::Handler>> healthCheckerRoutes;
};

// One row of the route table.
struct Route {
  std::string path;
  rt::http::Handler handler;
};
// The HTTPS routes in their registration order.
std::vector<Route> routeTable(const RouteHandlers& h);

// The HTTPS server's handler: a request with a non-empty "X-Taskling-Proxy"
// header goes to the lease proxy behind its login check, whatever its path;
// every other request to mux.
rt::http::Handler httpRouter(std::shared_ptr<rt::http::ServeMux> mux, const RouteHandlers& h);

// Port 80: "Connection: close" and a 301 to the same URL over https, for a
// Host that is a host name or address with an optional port and names this
// coordinator (isOwnHost); 400 for any other Host.
void httpToHTTPSRedirector(rt::http::ResponseWriter& w, rt::http::Request& r);
// The same, for a plain listener on http_port beside an HTTPS one on
// https_port: a Host naming http_port gets https_port in the target instead
// (none for 443). Empty ports: the Host is kept as it is.
void httpToHTTPSRedirect(rt::http::ResponseWriter& w, rt::http::Request& r, const std::string& http_port,
                         const std::string& https_port);
// Whether host (without port or brackets, any case) names this coordinator:
// a loopback name or address (rt::http::IsLoopbackHost), the domain of the setting
// "coordinator.domain" or a name under it, the production instance's host,
// or the machine's own name or addresses from its metadata.
bool isOwnHost(const std::string& host);
// The setting "coordinator.domain": the project's domain.
std::string ownDomain();

// The HTTPS listener's TLS settings with automatic certificates: the
// manager's certificates for each handshake, offering "http/1.1", then "h2"
// (the RPC services; an RPC client offers "h2" alone), then the manager's
// challenge protocol. The manager must outlive the settings.
std::shared_ptr<rt::tls::Config> autocertTLSConfig(platform::acme::Manager& m);

// base itself (cleaned) when that file exists, else the first prefix/base
// that exists, else base unchanged.
std::string FilePath(const std::string& base, const std::vector<std::string>& prefixes);

// The staging builder table: four fixed builders plus every builder of a
// reverse host type. A missing fixed builder stops the program.
void useStagingBuilders();

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_STARTUP_H_
