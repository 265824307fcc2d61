// Package-internal pieces of the agent client: the pinned-key TLS dialer
// and the header time-out error.
#ifndef ZU_TASKLING_INTERNAL_H_
#define ZU_TASKLING_INTERNAL_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/net/conn.h"
#include "taskling/client.h"

namespace taskling::internal {

// A dial function that opens TCP, runs a TLS handshake that checks no chain,
// date or name, and then requires that the leaf certificate holds the RSA
// public key of kp's private key. Errors: "unexpected network %q",
// "no server peer certificate", "peer cert was a %T; expected RSA",
// "unexpected TLS certificate"; dial and handshake errors pass unchanged.
// Fails when kp does not parse or its key is not RSA.
absl::StatusOr<rt::net::DialFunc> PinnedKeyDialer(const KeyPair& kp);

// The error "timeout waiting for headers".
absl::Status HeaderTimeoutError();

}  // namespace taskling::internal

#endif  // ZU_TASKLING_INTERNAL_H_
