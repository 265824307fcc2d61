#include "internal/loghash/loghash.h"

#include "gtest/gtest.h"

namespace loghash {
namespace {

TEST(LogHash, KnownDigests) {
  EXPECT_EQ(New(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(New("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Bytes beyond ASCII and NULs are hashed as they are.
  EXPECT_EQ(New(std::string("a\0b", 3)).size(), 40u);
  EXPECT_NE(New(std::string("a\0b", 3)), New("a"));
}

}  // namespace
}  // namespace loghash
