// Package-internal pieces of the agent client: the pinned-key TLS dialer
// and the time limits, which tests shorten.
#ifndef ZU_TASKLING_INTERNAL_H_
#define ZU_TASKLING_INTERNAL_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/net/conn.h"
#include "taskling/client.h"

namespace taskling::internal {

struct Timing {
  absl::Duration heartbeat = absl::Seconds(10);    // between status requests
  absl::Duration status_head = absl::Seconds(10);  // "/status", "/workdir"
  absl::Duration exec_head = absl::Seconds(10);    // "/exec"
  absl::Duration halt_head = absl::Seconds(2);     // "/halt" of Close
  absl::Duration destroy = absl::Seconds(5);       // DestroyVM of a client
  absl::Duration ssh_dial = absl::Seconds(15);     // ConnectSSH
  rt::Clock* clock = &rt::RealClock();             // the heartbeat's and the limits'
};
Timing GetTiming();
// Tests only: replaces the limits for clients and requests started later.
void SetTiming(const Timing& t);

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
