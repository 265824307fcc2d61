/*
 * Checks the length and digit set of the random texts, zero and odd lengths included.
 */
#include "runtime/random.h"

#include "gtest/gtest.h"

namespace {

TEST(RandomTest, HexDigitsOfTheAskedLength) {
  for (size_t n : {0, 1, 7, 9, 16}) {
    std::string h = rt::RandHex(n);
    EXPECT_EQ(h.size(), n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  // 16 digits carry 64 random bits, so a chance match is negligible.
  EXPECT_NE(rt::RandHex(16), rt::RandHex(16));
  EXPECT_EQ(rt::RandomBytes(33).size(), 33u);
}

}  // namespace
