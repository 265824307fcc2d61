// dashlyn's listeners: the plain one's redirect to HTTPS, HTTPS on port
// 443 with certificates from the ACME authority kept in the object store,
// and development HTTPS on a loopback port with a certificate made at start.
#ifndef ZU_DASHLYN_LISTENERS_H_
#define ZU_DASHLYN_LISTENERS_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "platform/acme/cache.h"
#include "platform/acme/manager.h"
#include "runtime/context.h"
#include "runtime/http/http.h"

namespace dashlyn {

// The project's domain (the host policy's) and the dashboard's public name.
std::string projectDomain();
std::string publicHost();

// The plain listener's handler with automatic certificates: "/healthz"
// answered, a plain request with a Host redirected (302) to https, else 404.
void redirectHTTP(rt::http::ResponseWriter& w, rt::http::Request& r);

// Accepts a host that ends with "." and the project's domain.
platform::acme::HostPolicy hostPolicy();

// HTTPS on the setting "dashlyn.https_addr" (":443") with certificates from
// the manager over the bucket's cache; returns only on failure. cache, when
// set, replaces the object-store cache (tests).
absl::Status serveAutocertTLS(rt::http::Handler h, const std::string& bucket,
                              std::shared_ptr<platform::acme::Cache> cache = nullptr);

// Development HTTPS on "localhost:port"; returns only when it cannot listen
// or serving ends.
absl::Status serveDevTLS(rt::http::Handler h, int port);

}  // namespace dashlyn

#endif  // ZU_DASHLYN_LISTENERS_H_
