#include "runtime/net/testing_ports.h"

#include <set>

#include "gtest/gtest.h"
#include "runtime/net/conn.h"

namespace rt::testutil {
namespace {

// Ports for servers a test starts: never ones the kernel hands out to
// connections, never the same twice, and free to listen on.
TEST(FreeLoopbackPort, OutsideTheEphemeralRangeDistinctAndFree) {
  int lo = 0, hi = 0;
  ports_internal::EphemeralRange(&lo, &hi);
  std::set<int> seen;
  for (int i = 0; i < 50; ++i) {
    int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(port < lo || port > hi) << port << " in " << lo << "-" << hi;
    EXPECT_TRUE(seen.insert(port).second) << port << " given twice";
    auto l = rt::net::Listen("tcp", "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(l.ok()) << port << ": " << l.status();
    (*l)->Close().IgnoreError();
  }
}

// A run of ports for a program that counts its ports up from a base: every
// port of it free and outside the range, and no port handed out twice,
// whether in a run or alone.
TEST(FreeLoopbackPorts, RunsAreFreeAndShareNoPortWithEachOtherOrSinglePorts) {
  int lo = 0, hi = 0;
  ports_internal::EphemeralRange(&lo, &hi);
  std::set<int> seen;
  for (int i = 0; i < 20; ++i) {
    int base = FreeLoopbackPorts(10);
    ASSERT_GT(base, 0);
    for (int port = base; port < base + 10; ++port) {
      EXPECT_TRUE(port < lo || port > hi) << port << " in " << lo << "-" << hi;
      EXPECT_TRUE(seen.insert(port).second) << port << " given twice";
      auto l = rt::net::Listen("tcp", "127.0.0.1:" + std::to_string(port));
      ASSERT_TRUE(l.ok()) << port << ": " << l.status();
      (*l)->Close().IgnoreError();
    }
    int single = FreeLoopbackPort();
    ASSERT_GT(single, 0);
    EXPECT_TRUE(seen.insert(single).second) << single << " given twice";
  }
  EXPECT_EQ(FreeLoopbackPorts(0), 0);
  std::string addr = FreeLoopbackAddr();
  ASSERT_TRUE(addr.rfind("127.0.0.1:", 0) == 0) << addr;
  EXPECT_TRUE(seen.insert(std::stoi(addr.substr(10))).second) << addr << " given twice";
}

}  // namespace
}  // namespace rt::testutil
