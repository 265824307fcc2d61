// The local cluster's certificate authority: a CA, the API server's
// certificate and the client certificate of its users, all ECDSA P-256.
#ifndef ZU_PLATFORM_KUBEAPI_PKI_H_
#define ZU_PLATFORM_KUBEAPI_PKI_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/net/tls.h"

namespace platform::kubeapi {

struct Authority {
  rt::tls::Certificate ca;  // self-signed
  // A leaf signed by the CA: common name cn, the IP addresses and DNS
  // names as subject alternative names, for server or client use.
  absl::StatusOr<rt::tls::Certificate> Issue(const std::string& cn, const std::vector<std::string>& ips,
                                             const std::vector<std::string>& dns, bool client,
                                             absl::Duration valid = absl::Hours(24 * 365)) const;
};

absl::StatusOr<Authority> NewAuthority(const std::string& cn, absl::Duration valid = absl::Hours(24 * 365));

}  // namespace platform::kubeapi

#endif  // ZU_PLATFORM_KUBEAPI_PKI_H_
