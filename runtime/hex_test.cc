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

TEST(HexTest, IsLowerHex) {
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_TRUE(IsLowerHex(commit, 40));
  EXPECT_TRUE(IsLowerHex("", 0));
  EXPECT_FALSE(IsLowerHex(commit, 39));
  EXPECT_FALSE(IsLowerHex(commit.substr(1), 40));
  EXPECT_FALSE(IsLowerHex("0123456789ABCDEF0123456789abcdef01234567", 40));
  EXPECT_FALSE(IsLowerHex("../../etc/passwd", 16));
  EXPECT_FALSE(IsLowerHex(std::string("0123456789abcdef0123456789abcdef0123456\0", 40), 40));
}

}  // namespace
}  // namespace rt
