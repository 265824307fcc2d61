// TLS over any Conn, on OpenSSL.
//
//   rt::tls::Config cfg;
//   cfg.server_name = "farmer.zu.example";
//   auto conn = rt::tls::Dial(ctx, "tcp", "farmer.zu.example:443", cfg);
//
// Certificates and keys are PEM texts. Clients verify the peer's chain
// against root_cas_pem (or the system roots when empty) and the host name
// against server_name, unless insecure_skip_verify is set (then only
// verify_peer_certificate, if given, decides).
#ifndef ZU_RUNTIME_NET_TLS_H_
#define ZU_RUNTIME_NET_TLS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "runtime/context.h"
#include "runtime/net/conn.h"

namespace rt::tls {

struct Certificate {
  std::string cert_pem;  // leaf first, then intermediates
  std::string key_pem;
};

// What a client's hello offers, as the server reads it before it picks a
// certificate. Code points are in the client's order, GREASE values
// included. After a HelloRetryRequest the second hello is not reported: a
// connection has one hello.
struct ClientHelloInfo {
  std::string server_name;                  // SNI, may be empty
  std::vector<std::string> supported_protos;  // ALPN offered by the client
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> supported_curves;     // supported_groups
  std::vector<uint8_t> supported_points;      // ec_point_formats
  std::vector<uint16_t> signature_schemes;    // signature_algorithms
  // supported_versions; without it, the legacy version and those below it
  // down to TLS 1.0.
  std::vector<uint16_t> supported_versions;
  // The network connection under the TLS layer the hello came on. Holding
  // it keeps the connection (and so its address, its identity) from being
  // reused by a later one.
  net::ConnPtr conn;
};

struct Config {
  // Server: certificates to serve; the first one whose names match SNI, else
  // the first. get_certificate, when set, is asked first (and may return an
  // error to fail the handshake). Client: the first one, when set, is
  // presented to a server that asks for a client certificate.
  std::vector<Certificate> certificates;
  std::function<absl::StatusOr<Certificate>(const ClientHelloInfo&)> get_certificate;

  // Client: trust roots (PEM bundle); empty means the system's roots.
  std::string root_cas_pem;
  // Server: when set (PEM bundle), every client must present a certificate
  // that chains to one of these roots, else the handshake fails; the peer's
  // chain is then in the connection's PeerCertificates.
  std::string client_cas_pem;
  // Client: SNI and the name to verify; defaults to the dialled host.
  std::string server_name;
  bool insecure_skip_verify = false;
  // Called with the peer's chain (DER, leaf first) after the usual checks;
  // an error fails the handshake.
  std::function<absl::Status(const std::vector<std::string>& der_chain)> verify_peer_certificate;

  // ALPN: client offers these; server picks the first of its own list that
  // the client offers ("acme-tls/1" is answered only when listed here).
  std::vector<std::string> next_protos;
};

class TLSConn : public net::Conn {
 public:
  // Runs the handshake if it has not run yet (Read/Write run it lazily).
  virtual absl::Status Handshake(const Context& ctx) = 0;
  virtual std::string NegotiatedProtocol() const = 0;
  virtual std::string ServerName() const = 0;          // SNI (server side)
  virtual std::vector<std::string> PeerCertificates() const = 0;  // DER, leaf first
  // After the handshake: the protocol version (0x0304 for TLS 1.3) and the
  // cipher suite's code point; 0 before.
  virtual uint16_t Version() const = 0;
  virtual uint16_t CipherSuite() const = 0;
  // The network connection under the TLS layer.
  virtual net::ConnPtr Raw() const = 0;
};

// Wraps raw as a client and performs the handshake.
absl::StatusOr<std::shared_ptr<TLSConn>> Client(const Context& ctx, net::ConnPtr raw, const Config& cfg);
// Wraps raw as a server; the handshake runs on first use or Handshake().
absl::StatusOr<std::shared_ptr<TLSConn>> Server(net::ConnPtr raw, std::shared_ptr<const Config> cfg);
// Dials addr and performs a client handshake; server_name defaults to addr's host.
absl::StatusOr<std::shared_ptr<TLSConn>> Dial(const Context& ctx, const std::string& network,
                                              const std::string& addr, Config cfg);
// Accepts from inner and wraps each connection with Server().
std::unique_ptr<net::Listener> NewListener(std::unique_ptr<net::Listener> inner, std::shared_ptr<const Config> cfg);

// Certificate helpers.
// Loads a certificate and key pair, checking that they match.
absl::StatusOr<Certificate> LoadX509KeyPair(const std::string& cert_pem, const std::string& key_pem);
// The DNS names (SANs, else the CN) of a PEM certificate's leaf.
absl::StatusOr<std::vector<std::string>> CertificateNames(const std::string& cert_pem);
// The leaf's NotAfter.
absl::StatusOr<absl::Time> CertificateNotAfter(const std::string& cert_pem);
// The file of the system's trusted roots that OpenSSL reads by default:
// $SSL_CERT_FILE when set, else the library's built-in path.
std::string SystemRootsFile();

}  // namespace rt::tls

#endif  // ZU_RUNTIME_NET_TLS_H_
