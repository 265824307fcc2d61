#include "runtime/hex.h"

#include "gtest/gtest.h"

namespace rt {
namespace {

TEST(HexTest, Encode) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  const unsigned char b[] = {0xde, 0xad, 0x0b};
  EXPECT_EQ(HexEncode(b, sizeof b), "dead0b");
}

}  // namespace
}  // namespace rt
