// A DNS client for TXT records, asking one name server directly over UDP
// (RFC 1035, with an EDNS0 buffer of 4096 bytes so that long records such as
// signature keys fit one answer).
//
//   rt::net::Resolver r({.server = "127.0.0.1:5353"});   // empty: the system's
//   auto txt = r.LookupTXT(ctx, "sel._domainkey.zu.example");
//
// A Resolver is safe for use by many tasks at once.
#ifndef ZU_RUNTIME_NET_DNS_H_
#define ZU_RUNTIME_NET_DNS_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/context.h"

namespace rt::net {

struct ResolverOptions {
  // "ip:port" (IPv6 in brackets) of the name server; empty: the first
  // "nameserver" of /etc/resolv.conf, port 53.
  std::string server;
  // The limit of one lookup (the context's end stops it sooner).
  absl::Duration timeout = absl::Seconds(15);
};

class Resolver {
 public:
  explicit Resolver(ResolverOptions opts = {});

  // The TXT records of name, each one's character strings joined, in the
  // server's order. NotFound "lookup NAME: no such host" for a name that
  // does not exist, an empty list for one without TXT records;
  // DeadlineExceeded when no answer came in time; Unavailable for a server
  // failure or a malformed or truncated answer.
  absl::StatusOr<std::vector<std::string>> LookupTXT(const Context& ctx, const std::string& name) const;

 private:
  ResolverOptions opts_;
};

// The first name server of the system's resolver configuration as
// "ip:53" ("127.0.0.1:53" when there is none).
std::string SystemNameServer();

// The DNS message asking for TXT records of name with id (for servers and
// tests), and the records of an answer to it (NotFound for NXDOMAIN).
absl::StatusOr<std::string> BuildTXTQuery(uint16_t id, const std::string& name);
absl::StatusOr<std::vector<std::string>> ParseTXTAnswer(uint16_t id, std::string_view msg, const std::string& name);

}  // namespace rt::net

#endif  // ZU_RUNTIME_NET_DNS_H_
