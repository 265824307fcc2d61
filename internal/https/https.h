// Serving an HTTP handler as plain HTTP, or as HTTPS with certificates
// obtained automatically from an ACME authority and cached in an
// object-store bucket, beside a plain-HTTP listener that redirects to HTTPS.
//
//   https::Options opt{.Addr = ":80", .AutocertCacheBucket = "zu-autocert"};
//   rt::log::Fatalf("%s", https::ListenAndServe(handler, &opt).message());
//
// Settings: "https.tls_addr" (the HTTPS listen address, ":443"),
// "https.allowed_host_suffix" (".zu.example"; the only names certificates
// are obtained for end with it) and "https.hosts" (the exact names served;
// empty: every name under the suffix).
#ifndef ZU_INTERNAL_HTTPS_HTTPS_H_
#define ZU_INTERNAL_HTTPS_HTTPS_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/context.h"
#include "runtime/http/http.h"
#include "runtime/net/conn.h"

namespace https {

struct Options {
  // Listen address of the plain-HTTP listener, "host:port" (an empty host
  // means every interface).
  std::string Addr;
  // Bucket of the certificate cache; empty serves plain HTTP only.
  std::string AutocertCacheBucket;
};

// The options used when none are passed: "localhost:6343", plain HTTP.
extern const Options defaultOptions;

// Serves handler and blocks until serving stops; the result is always an
// error. Without a bucket: plain HTTP on opt->Addr. With one: HTTPS on
// "https.tls_addr" and, on opt->Addr, a listener that redirects to it (and
// answers the authority's http-01 challenges). A null opt means
// defaultOptions.
absl::Status ListenAndServe(rt::http::Handler handler, const Options* opt = nullptr);

namespace internal {
// The keep-alive period of the connections accepted under HTTPS.
inline constexpr absl::Duration kKeepAlivePeriod = absl::Minutes(3);
// The TCP listener under HTTPS, on addr: every accepted connection has TCP
// keep-alive switched on with kKeepAlivePeriod (failures to set it are
// ignored); its other operations are the runtime's TCP listener's.
absl::StatusOr<std::unique_ptr<rt::net::Listener>> tcpKeepAliveListener(const std::string& addr);
// ListenAndServe that also stops when ctx ends (for tests).
absl::Status ListenAndServe(const rt::Context& ctx, rt::http::Handler handler, const Options* opt);
// The host policy of the certificate manager.
absl::Status HostPolicy(const std::string& host);
}  // namespace internal

}  // namespace https

#endif  // ZU_INTERNAL_HTTPS_HTTPS_H_
