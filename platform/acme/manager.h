// The certificate manager: obtains certificates from an ACME authority when
// a TLS client first asks for a host name, keeps them (and the account key)
// in a Cache, chooses the certificate by the name the client sends (SNI),
// renews each before it expires, and answers the authority's challenges:
// tls-alpn-01 inside the TLS handshake (GetCertificate, with "acme-tls/1" in
// the server's ALPN list; TLSConfig sets that up) and http-01 through
// HTTPHandler on a plain listener.
//
//   platform::acme::Manager m({.cache = cache, .host_policy = HostWhitelist({"a.zu.example"}),
//                              .accept_tos = true});
//   auto cfg = m.TLSConfig();   // serve HTTPS with it; m must outlive it
//
// Cache layout: the account key under kAccountKeyName, each certificate
// under its host name as the private key PEM followed by the chain PEM.
// All methods are safe to call from several tasks at once.
#ifndef ZU_PLATFORM_ACME_MANAGER_H_
#define ZU_PLATFORM_ACME_MANAGER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "platform/acme/cache.h"
#include "platform/acme/client.h"
#include "runtime/context.h"
#include "runtime/http/http.h"
#include "runtime/net/tls.h"

namespace platform::acme {

// Decides whether the manager may obtain and serve a certificate for host
// (already lower-cased, without a trailing dot); an error refuses it.
using HostPolicy = std::function<absl::Status(const rt::Context& ctx, const std::string& host)>;

// Accepts exactly the listed names (compared without case).
HostPolicy HostWhitelist(std::vector<std::string> hosts);

// The cache key of the account key.
extern const char kAccountKeyName[];
// The ALPN protocol of tls-alpn-01.
extern const char kALPNProto[];

struct ManagerOptions {
  // Where certificates and the account key are kept; null keeps them in
  // memory only (a new account and new certificates after a restart).
  std::shared_ptr<Cache> cache;
  // Null accepts every name; set one on any server that faces the internet.
  HostPolicy host_policy;
  // The authority's terms of service are accepted only when this is set.
  bool accept_tos = false;
  std::string email;  // account contact, optional
  // How long before expiry a certificate is renewed.
  absl::Duration renew_before = absl::Hours(24 * 30);
  // The ACME client's settings (directory URL, trust roots, dialing).
  ClientOptions client;
  // Time limit of obtaining one certificate.
  absl::Duration obtain_timeout = absl::Minutes(5);
  // The clock expiry, renewal times and failure holds are measured on;
  // null: the real clock.
  rt::Clock* clock = nullptr;
};

class Manager {
 public:
  explicit Manager(ManagerOptions opts);
  // Stops renewals and waits for running ones.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The certificate for a TLS client hello: the tls-alpn-01 challenge
  // certificate when the client offers only "acme-tls/1", else the host's
  // certificate from memory, the cache, or a new order (which blocks the
  // handshake until it is done). An error fails the handshake.
  absl::StatusOr<rt::tls::Certificate> GetCertificate(const rt::tls::ClientHelloInfo& hello);

  // Server TLS settings that take certificates from GetCertificate and
  // offer protos, then "acme-tls/1". The manager must outlive the config.
  std::shared_ptr<rt::tls::Config> TLSConfig(std::vector<std::string> protos = {"http/1.1"});

  // A handler that answers http-01 challenges and passes every other
  // request to fallback (404 when null). Calling it lets the manager choose
  // http-01 when tls-alpn-01 is not offered or fails.
  rt::http::Handler HTTPHandler(rt::http::Handler fallback);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::acme

#endif  // ZU_PLATFORM_ACME_MANAGER_H_
