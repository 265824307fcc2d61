/*
 * Pins down the hex encoder, decoder and digit check with fixed inputs, including NUL bytes, bytes
 * above 0x7f and the exact error texts.
 */
#include "runtime/hex.h"

#include "gtest/gtest.h"

namespace rt {
namespace {

TEST(HexTest, Encode) {
  EXPECT_EQ(HexEncode(""), "");
  // The length 6 is given because the first byte is NUL; built from the pointer alone, the string
  // would be empty.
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
  // This text is exactly 16 characters long, so the length test passes and only the character test
  // can reject it.
  EXPECT_FALSE(IsLowerHex("../../etc/passwd", 16));
  EXPECT_FALSE(IsLowerHex(std::string("0123456789abcdef0123456789abcdef0123456\0", 40), 40));
}

TEST(HexTest, Decode) {
  EXPECT_EQ(*HexDecode(""), "");
  EXPECT_EQ(*HexDecode("00017f80abff"), std::string("\x00\x01\x7f\x80\xab\xff", 6));
  EXPECT_EQ(*HexDecode("DEADbeef"), "\xde\xad\xbe\xef");
  struct Bad {
    const char* in;
    const char* msg;
  };
  // "abc" holds only digits, so its length is reported; "ab\xff" is odd as well, yet the bad byte
  // is expected to win.
  for (const Bad& b : {Bad{"abc", "encoding/hex: odd length hex string"}, Bad{"zz", "encoding/hex: invalid byte: U+007A"},
                       Bad{"0g", "encoding/hex: invalid byte: U+0067"}, Bad{"ab\xff", "encoding/hex: invalid byte: U+00FF"},
                       Bad{"a ", "encoding/hex: invalid byte: U+0020"}}) {
    absl::StatusOr<std::string> got = HexDecode(b.in);
    ASSERT_FALSE(got.ok()) << b.in;
    EXPECT_EQ(got.status().message(), b.msg) << b.in;
  }
}

}  // namespace
}  // namespace rt
