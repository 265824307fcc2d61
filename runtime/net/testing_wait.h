// Test helper: waits for a program a test started to take connections.
#ifndef ZU_RUNTIME_NET_TESTING_WAIT_H_
#define ZU_RUNTIME_NET_TESTING_WAIT_H_

#include <algorithm>
#include <functional>
#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "runtime/backoff.h"
#include "runtime/context.h"
#include "runtime/net/conn.h"

namespace rt::testutil {

// Waits until addr accepts a TCP connection: true once it does; false when
// gave_up (if given) says the program will never listen, or after limit.
// A program that signals no readiness leaves nothing to wait on but its
// port, and the kernel tells nobody when a port starts to listen: so the
// port is tried again, every few milliseconds, until then.
inline bool WaitUntilAccepting(const std::string& addr, absl::Duration limit = absl::Seconds(10),
                               const std::function<bool()>& gave_up = nullptr) {
  absl::Time deadline = absl::Now() + limit;
  rt::Backoff pause(absl::Milliseconds(2), absl::Milliseconds(50));
  for (;;) {
    if (auto c = rt::net::Dial(rt::Background(), "tcp", addr); c.ok()) {
      (*c)->Close().IgnoreError();
      return true;
    }
    if ((gave_up && gave_up()) || absl::Now() >= deadline) return false;
    pause.Wait(rt::Background()).IgnoreError();
  }
}

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_NET_TESTING_WAIT_H_
