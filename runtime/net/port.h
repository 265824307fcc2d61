// Whether a port is free to bind now: for a service that hands out
// addresses and ports to programs that bind them later (the VM service's
// machines, a test's servers).
//
//   if (rt::net::PortFree("127.0.0.2", 8080)) ...
//
// The answer is only a snapshot: another process may bind the port right
// after. Safe to call from any task.
#ifndef ZU_RUNTIME_NET_PORT_H_
#define ZU_RUNTIME_NET_PORT_H_

#include <string>

namespace rt::net {

struct PortFreeOptions {
  bool udp = false;  // a datagram socket instead of a stream one
  // With SO_REUSEADDR: a port whose last connections linger in TIME_WAIT
  // counts as free (as it is to a server that binds with the option).
  bool reuse_addr = false;
};

// True when the IPv4 address ip (numeric) and port can be bound now; false
// for a taken port, a bad address or no socket.
bool PortFree(const std::string& ip, int port, PortFreeOptions opts = {});

}  // namespace rt::net

#endif  // ZU_RUNTIME_NET_PORT_H_
