/*
 * Asks the kernel by trying: a fresh socket is bound to the exact address and closed at once, so
 * nothing stays held.
 */
#include "runtime/net/port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace rt::net {

bool PortFree(const std::string& ip, int port, PortFreeOptions opts) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // The range is checked because the 16-bit cast wraps: 65536 would become port 0, which bind
  // takes as any free port.
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, (opts.udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (opts.reuse_addr) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace rt::net
