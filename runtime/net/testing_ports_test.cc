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

}  // namespace
}  // namespace rt::testutil
