// An ACME (RFC 8555) client: the account, orders, authorizations,
// challenges, finalisation with a CSR and the certificate download.
//
//   platform::acme::Client c(account_key_pem, {.directory_url = url});
//   RT_RETURN_IF_ERROR(c.Register(ctx, {}, /*accept_tos=*/true));
//   auto order = c.AuthorizeOrder(ctx, {"farmer.zu.example"});
//   ... answer a challenge of each authorization, Accept it, WaitAuthorization ...
//   auto chain = c.CreateOrderCert(ctx, order->finalize_url, csr_der);
//
// Every request is a JWS signed with the account key (ES256). Errors of the
// certificate authority come back as "acme: <problem type>: <detail>".
// A Client is safe for use by several tasks at once.
#ifndef ZU_PLATFORM_ACME_CLIENT_H_
#define ZU_PLATFORM_ACME_CLIENT_H_

#include <memory>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/context.h"
#include "runtime/net/conn.h"

namespace platform::acme {

// The public certificate authority's production directory.
extern const char kDefaultDirectoryURL[];

struct ClientOptions {
  // Empty: the setting "acme.directory_url".
  std::string directory_url;
  // Trust roots (PEM) for the certificate authority's HTTPS. Empty: the file
  // named by the setting "acme.ca_roots_file", else the system's roots.
  std::string root_cas_pem{};
  // How the client dials the certificate authority; default: rt::net::Dial.
  rt::net::DialFunc dial{};
  // Time limit of each HTTP exchange.
  absl::Duration request_timeout = absl::Seconds(30);
  // Wait between polls when the server names no Retry-After.
  absl::Duration poll_interval = absl::Seconds(1);
  // The clock the polls wait on; null: the real clock.
  rt::Clock* clock = nullptr;
};

struct Challenge {
  std::string type;    // "http-01", "tls-alpn-01", "dns-01", ...
  std::string url;
  std::string token;
  std::string status;  // "pending", "processing", "valid", "invalid"
  std::string error;   // the problem, for an invalid challenge
};

struct Authorization {
  std::string url;
  std::string identifier;  // the DNS name
  std::string status;      // "pending", "valid", "invalid", ...
  std::vector<Challenge> challenges;
};

struct Order {
  std::string url;
  std::string status;  // "pending", "ready", "processing", "valid", "invalid"
  std::vector<std::string> identifiers;
  std::vector<std::string> authorization_urls;
  std::string finalize_url;
  std::string certificate_url;
  std::string error;
};

class Client {
 public:
  Client(std::string account_key_pem, ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Creates the account of the key, or finds the existing one. Fails when the
  // authority has terms of service and accept_tos is false.
  absl::Status Register(const rt::Context& ctx, const std::vector<std::string>& contact_emails, bool accept_tos);
  // The account URL, once registered.
  std::string AccountURL() const;

  // A new order for the DNS names.
  absl::StatusOr<Order> AuthorizeOrder(const rt::Context& ctx, const std::vector<std::string>& names);
  absl::StatusOr<Authorization> GetAuthorization(const rt::Context& ctx, const std::string& url);
  // Tells the authority that the challenge is ready to be validated.
  absl::Status Accept(const rt::Context& ctx, const Challenge& ch);
  // Polls until the authorization is valid (OK) or invalid (an error naming
  // the challenge's problem), or ctx ends.
  absl::StatusOr<Authorization> WaitAuthorization(const rt::Context& ctx, const std::string& url);
  absl::StatusOr<Order> GetOrder(const rt::Context& ctx, const std::string& url);
  // Polls until the order is ready or valid; an error when it turns invalid.
  absl::StatusOr<Order> WaitOrder(const rt::Context& ctx, const std::string& url);
  // Finalises a ready order with the CSR (DER), waits for it and returns
  // the certificate chain as PEM, leaf first.
  absl::StatusOr<std::string> CreateOrderCert(const rt::Context& ctx, const Order& order, const std::string& csr_der);

  // token "." thumbprint of the account key.
  absl::StatusOr<std::string> KeyAuthorization(const std::string& token) const;
  // "/.well-known/acme-challenge/" + token.
  static std::string HTTP01ChallengePath(const std::string& token);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::acme

#endif  // ZU_PLATFORM_ACME_CLIENT_H_
