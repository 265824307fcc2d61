// Test support: a local ACME test authority (the pebble package) with a
// DNS server that resolves every name to 127.0.0.1, both on loopback ports.
//
//   auto ca = platform::acme::testing::Pebble::Start({.http_port = p80, .tls_port = p443}, dir);
//   if (!ca.ok()) GTEST_SKIP() << ca.status();
//   opts.client.directory_url = (*ca)->DirectoryURL();
//   opts.client.root_cas_pem = (*ca)->ServerCertPEM();
#ifndef ZU_PLATFORM_ACME_TESTING_PEBBLE_H_
#define ZU_PLATFORM_ACME_TESTING_PEBBLE_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "runtime/context.h"
#include "runtime/process.h"

namespace platform::acme::testing {

// Unavailable with a reason when pebble, pebble-challtestsrv or openssl is
// missing.
absl::Status PebbleAvailable();

class Pebble {
 public:
  struct Options {
    int http_port = 0;  // where http-01 is validated
    int tls_port = 0;   // where tls-alpn-01 is validated
  };
  // Starts both servers with files under dir and waits until the authority
  // answers; a server that finds its port taken is started again on fresh
  // ports. Unavailable when a program is missing.
  static absl::StatusOr<std::unique_ptr<Pebble>> Start(const Options& opts, const std::string& dir);
  ~Pebble();  // stops both servers

  std::string DirectoryURL() const { return "https://127.0.0.1:" + std::to_string(wfe_port_) + "/dir"; }
  // The self-signed certificate of the authority's own HTTPS (trust it).
  const std::string& ServerCertPEM() const { return server_cert_pem_; }
  // The root that signs the issued certificates (fetched from the
  // management interface).
  absl::StatusOr<std::string> IssuerRootPEM() const;
  // Number of orders placed with the authority so far (from its log).
  int OrdersPlaced() const;
  const std::string& dir() const { return dir_; }

 private:
  Pebble() = default;
  static absl::StatusOr<std::unique_ptr<Pebble>> StartOnce(const Options& opts, const std::string& dir);
  std::string dir_;
  int wfe_port_ = 0, mgmt_port_ = 0, dns_port_ = 0;
  std::string server_cert_pem_;
  std::unique_ptr<rt::File> dns_log_, wfe_log_;
  std::unique_ptr<rt::Command> dns_, wfe_;
};

}  // namespace platform::acme::testing

#endif  // ZU_PLATFORM_ACME_TESTING_PEBBLE_H_
