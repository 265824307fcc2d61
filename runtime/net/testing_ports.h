// Test helper: a loopback port for a program that a test starts and that
// takes its port as a setting, so the port cannot be handed over bound.
//
//   int port = rt::testutil::FreeLoopbackPort();
//   StartServer("127.0.0.1:" + std::to_string(port));  // binds it soon after
//   StartServer(rt::testutil::FreeLoopbackAddr());      // the same
//
// The port lies outside the kernel's ephemeral range, so no outgoing
// connection and no bind to port 0 anywhere on the machine takes it between
// the pick and the program's bind (a port picked by binding port 0 can go to
// the next connection any test makes). It is free on 127.0.0.1 for TCP and
// UDP when picked, and one process never gets the same port twice. Another
// process that picks the same way may still take it: a program that finds
// its port taken is started again on a new one. 0 when no port was found.
//
// FreeLoopbackPorts(n) is the same for a program that takes n ports in a
// row from a base setting: the first of n consecutive ports, each of them
// free and none given out before (by either call).
#ifndef ZU_RUNTIME_NET_TESTING_PORTS_H_
#define ZU_RUNTIME_NET_TESTING_PORTS_H_

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "runtime/context.h"
#include "runtime/net/conn.h"
#include "runtime/net/port.h"
#include "runtime/random.h"

namespace rt::testutil {

namespace ports_internal {

// The ports the kernel hands out by itself, [lo, hi].
inline void EphemeralRange(int* lo, int* hi) {
  *lo = 32768;
  *hi = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int a = 0, b = 0;
    if (std::fscanf(f, "%d %d", &a, &b) == 2 && a > 0 && b >= a) {
      *lo = a;
      *hi = b;
    }
    std::fclose(f);
  }
}

}  // namespace ports_internal

inline int FreeLoopbackPorts(int n) {
  static std::mutex mu;
  static std::set<int>* given = new std::set<int>;
  if (n < 1) return 0;
  int lo = 0, hi = 0;
  ports_internal::EphemeralRange(&lo, &hi);
  // Below the range when there is room (above the well-known ports and the
  // usual service ports), else above it.
  int first = 10000, last = lo - 1;
  if (last - first < 1000) {
    first = hi + 1;
    last = 65535;
  }
  last -= n - 1;  // the last possible start of a run
  if (last < first) return 0;
  std::lock_guard<std::mutex> l(mu);
  for (int tries = 0; tries < 1000; ++tries) {
    std::string r = rt::RandomBytes(4);
    uint32_t v = 0;
    for (unsigned char c : r) v = v << 8 | c;
    int base = first + static_cast<int>(v % static_cast<uint32_t>(last - first + 1));
    bool free = true;
    for (int port = base; port < base + n && free; ++port) {
      free = !given->count(port) && rt::net::PortFree("127.0.0.1", port) &&
             rt::net::PortFree("127.0.0.1", port, {.udp = true});
    }
    if (!free) continue;
    for (int port = base; port < base + n; ++port) given->insert(port);
    return base;
  }
  return 0;
}

inline int FreeLoopbackPort() { return FreeLoopbackPorts(1); }

// Waits until a program the test started listens on 127.0.0.1:port (a
// bounded poll: such a program tells nobody when it listens); false after
// limit.
inline bool WaitLoopbackListening(int port, absl::Duration limit = absl::Seconds(10)) {
  const absl::Time end = absl::Now() + limit;
  while (absl::Now() < end) {
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(1));
    auto c = rt::net::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
    cancel();
    if (c.ok()) {
      (*c)->Close().IgnoreError();
      return true;
    }
    absl::SleepFor(absl::Milliseconds(50));
  }
  return false;
}

// "127.0.0.1:<port>" of FreeLoopbackPort, for a program that takes an
// address; "" when no port was found.
inline std::string FreeLoopbackAddr() {
  int port = FreeLoopbackPort();
  return port == 0 ? "" : "127.0.0.1:" + std::to_string(port);
}

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_NET_TESTING_PORTS_H_
