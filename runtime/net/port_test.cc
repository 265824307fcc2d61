/*
 * Holds a port with a real listener, probes it, then probes again after Close; the kernel picks
 * the number, so no fixed port has to be free.
 */
#include "runtime/net/port.h"

#include <gtest/gtest.h>

#include <memory>

#include "runtime/net/conn.h"

namespace rt::net {
namespace {

TEST(PortFreeTest, TakenFreedAndBadInput) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.status();
  const std::string addr = (*l)->Addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  EXPECT_FALSE(PortFree("127.0.0.1", port));
  EXPECT_FALSE(PortFree("127.0.0.1", port, {.reuse_addr = true}));  // a listener holds it, option or not
  EXPECT_TRUE(PortFree("127.0.0.1", port, {.udp = true}));           // datagram ports are apart
  ASSERT_TRUE((*l)->Close().ok());
  EXPECT_TRUE(PortFree("127.0.0.1", port));
  // Cut to 16 bits, -1 would be 65535 and 65536 would be 0, both bindable, so these cases pin the
  // range check.
  for (const auto& [ip, p] : std::vector<std::pair<std::string, int>>{
           {"not-an-address", port}, {"::1", port}, {"127.0.0.1", -1}, {"127.0.0.1", 65536}}) {
    EXPECT_FALSE(PortFree(ip, p)) << ip << " " << p;
  }
}

}  // namespace
}  // namespace rt::net
