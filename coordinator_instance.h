// Coordinator instances: which coordinator a remote-machine client talks
// to, the address to reach it at, and how to set up TLS to it.
//
//   zuinfra::CoordinatorInstance inst("staging");
//   auto addr = inst.TLSHostPort();    // "<staging address>:443"
//   rt::net::DialFunc dial = inst.TLSDialer();  // empty for "prod"
//
// "prod" is verified against the system's roots; "staging" and the
// development names ("localhost", "localhost:PORT") against one built-in
// certificate each, under the fixed server name "zu". Any other non-empty
// name is an address: it can be addressed, but its dialer always fails.
#ifndef ZU_COORDINATOR_INSTANCE_H_
#define ZU_COORDINATOR_INSTANCE_H_

#include <atomic>  // before runtime/sync.h, which needs them
#include <mutex>
#include <string>

#include "absl/status/statusor.h"
#include "runtime/net/conn.h"

namespace zuinfra {

// The server name under which staging and development coordinators are
// verified.
inline constexpr char kCoordinatorServerName[] = "zu";

class CoordinatorInstance {
 public:
  CoordinatorInstance() = default;
  CoordinatorInstance(std::string name) : name_(std::move(name)) {}  // NOLINT: a name is an instance

  static CoordinatorInstance Prod() { return CoordinatorInstance("prod"); }
  static CoordinatorInstance Staging() { return CoordinatorInstance("staging"); }

  const std::string& name() const { return name_; }
  bool operator==(const CoordinatorInstance& o) const { return name_ == o.name_; }

  // The host and port HTTPS requests go to: the built-in addresses of
  // "prod" and "staging" with port 443; a name that already has a port
  // unchanged; otherwise the name (bracketed when it is an IPv6 literal)
  // with ":443". Fails for the empty name.
  absl::StatusOr<std::string> TLSHostPort() const;

  // The dial function to install as the TLS dialer of the caller's HTTP
  // transport, or an empty function for "prod" (keep the ordinary TLS
  // set-up). Each call makes new settings; the function may be used by
  // many tasks at once. It opens a TCP connection (network "tcp" only)
  // and runs the TLS handshake with server name "zu" against exactly the
  // instance's built-in certificate.
  rt::net::DialFunc TLSDialer() const;

  // The PEM text of the certificate TLSDialer trusts: the staging
  // certificate for "staging", the development certificate for the
  // development names, "" for every other name.
  std::string CACert() const;

 private:
  // "localhost" itself or "localhost:" followed by a port.
  bool isDev() const;

  std::string name_;
};

// The production coordinator's public host name, with ":port" when not 443
// (the setting "coordinator_instance.prod_host"); its current value.
std::string ProdCoordinatorHost();

// The development coordinator's built-in key pair (the certificate of
// CACert() for development names, and its private key), which a coordinator
// serves in development mode. Both are settings; the key is never logged.
std::string DevCertPEM();
std::string DevKeyPEM();

}  // namespace zuinfra

#endif  // ZU_COORDINATOR_INSTANCE_H_
