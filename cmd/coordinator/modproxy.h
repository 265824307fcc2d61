// The internal module proxy: plain HTTP on port 8123 for build machines,
// forwarding every request as a GET to the project's public module proxy
// (setting "coordinator.module_proxy_url").
#ifndef ZU_CMD_COORDINATOR_MODPROXY_H_
#define ZU_CMD_COORDINATOR_MODPROXY_H_

#include <string>

#include "runtime/http/client.h"
#include "runtime/http/http.h"

namespace coordinator {

inline constexpr char kModuleProxyAddr[] = ":8123";

// The public module proxy's base URL (no trailing "/").
std::string publicModuleProxyURL();

// Forwards r to base followed by r's raw target: a GET without body, bound
// to r's context, with all of r's headers; the answer's status, headers
// and body go back to the client. Only targets that begin with "/" are
// forwarded (anything else could name another host): others, and URLs
// that do not form a request, answer 400 "invalid URL". A failed exchange
// answers 500 with its error. Answers other than 2xx and 410 are logged.
// client null: the process's default client.
void proxyURL(rt::http::ResponseWriter& w, rt::http::Request& r, const std::string& base,
              rt::http::Client* client = nullptr);

// The handler of port 8123.
rt::http::Handler proxyModuleCache();

// Serves port 8123; stops the process with "error running internal module
// proxy: ..." when serving ends.
[[noreturn]] void listenAndServeInternalModuleProxy();

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_MODPROXY_H_
