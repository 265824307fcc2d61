// The internal module proxy: plain HTTP for build machines (port 8123 of
// the address in the setting "coordinator.module_proxy_addr"), forwarding
// every request as a GET to the project's public module proxy (setting
// "coordinator.module_proxy_url").
#ifndef ZU_CMD_COORDINATOR_MODPROXY_H_
#define ZU_CMD_COORDINATOR_MODPROXY_H_

#include <string>

#include "runtime/http/client.h"
#include "runtime/http/http.h"

namespace coordinator {

// The address the proxy listens on: the setting, by default loopback port
// 8123 (a deployment whose machines reach the coordinator sets ":8123"; a
// test "127.0.0.1:0").
std::string moduleProxyAddr();

// The public module proxy's base URL (no trailing "/").
std::string publicModuleProxyURL();

// Forwards r to base followed by r's raw target: a GET without body, bound
// to r's context, with r's headers but for the caller's credentials
// (Authorization, Cookie, Proxy-Authorization) and the fields of its hop
// (Connection and those it names, Keep-Alive, TE, Trailer,
// Transfer-Encoding, Upgrade, Proxy-Connection); the answer's status,
// headers (but for its hop's, Proxy-Authenticate among them) and body go
// back to the client. Only targets that begin with "/" are
// forwarded (anything else could name another host): others, and URLs
// that do not form a request, answer 400 "invalid URL". A failed exchange
// answers 500 with its error. Answers other than 2xx and 410 are logged.
// client null: the process's default client.
void proxyURL(rt::http::ResponseWriter& w, rt::http::Request& r, const std::string& base,
              rt::http::Client* client = nullptr);

// The proxy's handler.
rt::http::Handler proxyModuleCache();

// Serves moduleProxyAddr(), logging "internal module proxy serving on
// <address>" once it listens; stops the process with "error running
// internal module proxy: ..." when listening fails or serving ends.
[[noreturn]] void listenAndServeInternalModuleProxy();

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_MODPROXY_H_
