// Reverse mode: the agent dials the coordinator, registers on "/reverse"
// with its host type and build key, and after the 101 answer serves its
// routes over connections that it opens to the coordinator on request
// (revdial::Listener). Also the dial function toward the coordinator
// (direct, or tunnelled through an HTTPS_PROXY with CONNECT) and the build
// key sources.
//
// Settings: "coordinator_instance.prod_host" (shared with start-up),
// "taskling.dev_coordinator_ca_file" (PEM CAs trusted, beside the system's,
// for development coordinators), "builderkey.dev_master_key" (the
// development master key; must equal the coordinator's).
#ifndef ZU_CMD_TASKLING_REVERSE_H_
#define ZU_CMD_TASKLING_REVERSE_H_

#include <functional>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "runtime/context.h"
#include "runtime/http/http.h"
#include "runtime/net/conn.h"

namespace taskling_agent {

// The agent protocol version sent as "X-Zu-Builder-Version".
inline constexpr char kBuilderVersion[] = "25";

struct ReverseOptions {
  std::string coordinator;   // -coordinator: host, or host:port
  std::string reverse_type;  // -reverse-type: the host type
  std::string hostname;      // -hostname (or the macOS set-up); may be empty
  rt::http::Handler handler; // the agent's routes
  // Reads a VMware guest-info value (macOS VMs). Default: VMwareGetInfo
  // (startup.h), which ends the process when the tools fail.
  std::function<std::string(const std::string& key)> vmware_get_info;
};

// dialCoordinator: registers and serves until the registered connection
// closes (then OK), or fails (the start-up ends with "Error dialing
// coordinator: %v"). A missing build key ends the process.
absl::Status DialCoordinator(const ReverseOptions& o);

// Makes DialCoordinator the start-up's reverse mode (SetReverseDialer).
void InstallReverseMode();

// The production coordinator's host name.
std::string ProdCoordinatorHost();
// devMode: coordinator does not begin with the production host name.
bool IsDevMode(const std::string& coordinator);
// The address dialled: the production host name alone gets ":443".
std::string CoordinatorAddr(const std::string& coordinator);
// The advertised host name: flag, else $HOSTNAME, else the system's, else "taskling".
std::string AdvertisedHostname(const std::string& flag);

// homedir: $HOME, else "/root" for uid 0, else "/".
std::string HomeDir();
// The build-key file: $ZU_BUILD_KEY_PATH, else HomeDir()/.zubuildkey-<host type>.
std::string BuildKeyPath(const std::string& host_type);
// keyForMode.
absl::StatusOr<std::string> KeyForMode(const std::string& host_type, bool dev_mode,
                                       const std::function<std::string(const std::string&)>& vmware_get_info);
// devBuilderKey: HMAC-MD5 of the host type under the development master key.
std::string DevBuilderKey(const std::string& host_type);

// The proxy the standard variables give for "https://" + addr, if any
// (rt::http::ProxyFromEnvironment: HTTPS_PROXY/https_proxy, minus
// NO_PROXY/no_proxy; loopback never).
std::optional<std::string> HTTPSProxyFor(const std::string& addr);

// dialCoordinatorTCP: a TCP connection to addr (10 s limit), falling back to
// a CONNECT tunnel through the proxy when the direct connection fails.
absl::StatusOr<rt::net::ConnPtr> DialCoordinatorTCP(const rt::Context& ctx, const std::string& addr);
// dialCoordinatorViaCONNECT through proxy_url ("http://host[:port]").
absl::StatusOr<rt::net::ConnPtr> DialCoordinatorViaCONNECT(const rt::Context& ctx, const std::string& addr,
                                                          const std::string& proxy_url);
// The dial function: TCP (or tunnel) within ctx, then TLS (30 s limit)
// verified for the address's host name.
absl::StatusOr<rt::net::ConnPtr> DialCoordinatorTLS(const rt::Context& ctx, const std::string& addr,
                                                   bool dev_mode);

}  // namespace taskling_agent

#endif  // ZU_CMD_TASKLING_REVERSE_H_
