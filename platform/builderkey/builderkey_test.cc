/*
 * Checks key derivation against fixed digests, and checks that validation accepts only the exact
 * key of the exact name.
 */
#include "platform/builderkey/builderkey.h"

#include "gtest/gtest.h"

namespace platform::builderkey {
namespace {

TEST(BuilderKeyTest, KnownDigests) {
  // A published HMAC-MD5 test vector, and an empty master key.
  EXPECT_EQ(Key("key", "The quick brown fox jumps over the lazy dog"), "80070713463e7749b90c2dc24911e275");
  EXPECT_EQ(Key("", "key"), "cdc128998851df1c93628117b79f333c");
}

TEST(BuilderKeyTest, Valid) {
  const std::string k = Key("master", "host-linux-amd64");
  struct {
    std::string name, got;
    bool want;
  } cases[] = {
      {"host-linux-amd64", k, true},
      {"host-linux-arm64", k, false},       // another name's key
      {"host-linux-amd64", k.substr(0, 31), false},
      {"host-linux-amd64", k + "0", false},
      {"host-linux-amd64", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid("master", c.name, c.got), c.want) << c.name << " " << c.got;
  std::string upper = k;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Upper-casing changes only the letters a to f, so a key made of decimal digits alone would
  // leave the check below proving nothing.
  ASSERT_NE(upper, k);
  EXPECT_FALSE(Valid("master", "host-linux-amd64", upper)) << "the key is lower-case";
}

}  // namespace
}  // namespace platform::builderkey
