// The TLS layer's parts, shared by its files: certificates and keys
// (tls_certs.cc), the server's and client's contexts with the hello and
// ALPN callbacks (tls_context.cc) and the connection itself (tls.cc). For
// those files only.
#ifndef ZU_RUNTIME_NET_TLS_IMPL_H_
#define ZU_RUNTIME_NET_TLS_IMPL_H_

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "runtime/net/tls.h"

namespace rt::tls::internal {

// OpenSSL's queued errors as one text (and the queue emptied); SSLError
// is "tls: WHAT: " with them.
std::string OpenSSLErrors();
absl::Status SSLError(const std::string& what);

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Certificates (tls_certs.cc).
absl::StatusOr<std::vector<X509Ptr>> ParseCerts(const std::string& pem);
// The certificate in DER, and the DNS names and IP addresses it names.
std::string DER(X509* x);
std::vector<std::string> NamesOf(X509* x);
// Host-name match with a single left-most wildcard label.
bool NameMatches(const std::string& pattern, const std::string& host);
// Whether host is an IPv4 or IPv6 address.
bool IsIP(const std::string& host);

// A parsed certificate ready to install on an SSL object.
struct LoadedCert {
  X509Ptr leaf;
  std::vector<X509Ptr> chain;
  PKeyPtr key;
  std::vector<std::string> names;
};

// Parses c (the key must match the leaf); Install puts it on ssl.
absl::StatusOr<std::shared_ptr<LoadedCert>> Load(const Certificate& c);
absl::Status Install(SSL* ssl, const LoadedCert& c);
// The leaf of a PEM chain.
absl::StatusOr<X509Ptr> Leaf(const std::string& cert_pem);

// Contexts (tls_context.cc).
// ALPN names as the wire lists them (a length byte each; empty and
// over-long names left out).
std::string WireProtos(const std::vector<std::string>& protos);

// Server side: the config, its certificates parsed once, and the SSL_CTX.
struct ServerCtx {
  std::shared_ptr<const Config> cfg;
  std::vector<std::shared_ptr<LoadedCert>> certs;
  SSL_CTX* ctx = nullptr;
  std::string alpn_wire;
  ~ServerCtx() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

// The SSL object's slot for the connection's HelloState.
int server_ex_index();

struct HelloState {
  ServerCtx* sctx = nullptr;
  net::ConnPtr raw;
  std::string sni;
  std::string error;
  bool seen = false;  // a hello was answered (the next follows a HelloRetryRequest)
};

// One server context per Config, shared by all connections that use it.
absl::StatusOr<std::shared_ptr<ServerCtx>> ServerCtxFor(const std::shared_ptr<const Config>& cfg);

// Client contexts, keyed by their trust roots.
absl::StatusOr<SSL_CTX*> ClientCtxFor(const Config& cfg);

}  // namespace rt::tls::internal

#endif  // ZU_RUNTIME_NET_TLS_IMPL_H_
