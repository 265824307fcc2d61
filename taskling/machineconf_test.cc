/*
 * Pins the environment names and the JSON text that agent machines are configured with. The JSON
 * is compared byte for byte, so a change in member order, spelling or escaping fails here, and a
 * full value is also read back.
 */
#include "taskling/machineconf.h"

#include "gtest/gtest.h"

namespace taskling {
namespace {

TEST(MachineConf, MetaEnvNames) {
  struct {
    const char* key;
    const char* env;
  } cases[] = {
      {kAttrTLSCert, "META_TLS_CERT"},
      {kAttrBinaryURL, "META_TASKLING_BINARY_URL"},
      {kAttrHostType, "META_TASKLING_HOST_TYPE"},
      {kAttrTLSKey, "META_TLS_KEY"},
      {kAttrPassword, "META_PASSWORD"},
  };
  for (const auto& c : cases) EXPECT_EQ(MetaEnvName(c.key), c.env) << c.key;
}

TEST(MachineConf, EC2UserDataLeavesEmptyMembersOut) {
  EC2UserData only;
  only.TLSCert = "-----BEGIN CERTIFICATE-----\n<x>\n";
  EXPECT_EQ(only.ToJSON(), R"({"tls_cert":"-----BEGIN CERTIFICATE-----\n\u003cx\u003e\n"})");
  EXPECT_EQ(EC2UserData{}.ToJSON(), "{}");

  EC2UserData full;
  full.TasklingBinaryURL = "https://storage.example/taskling.linux-arm64";
  full.TasklingHostType = "host-linux-arm64-aws";
  full.TasklingImageURL = "registry.example/taskling:latest";
  full.TasklingName = "taskling-1";
  // Given out of order; std::map sorts by key, so "a" precedes "b" in the text below.
  full.Metadata = {{"b", "2"}, {"a", "1"}};
  full.TLSCert = "cert";
  full.TLSKey = "key";
  full.TLSPassword = "pw";
  EXPECT_EQ(full.ToJSON(),
            R"({"taskling_binary_url":"https://storage.example/taskling.linux-arm64",)"
            R"("taskling_host_type":"host-linux-arm64-aws","taskling_image_url":"registry.example/taskling:latest",)"
            R"("taskling_name":"taskling-1","metadata":{"a":"1","b":"2"},"tls_cert":"cert","tls_key":"key",)"
            R"("tls_password":"pw"})");
  auto back = EC2UserData::FromJSON(full.ToJSON());
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(back->TasklingName, "taskling-1");
  EXPECT_EQ(back->Metadata, full.Metadata);
  EXPECT_EQ(back->TLSPassword, "pw");
  // A number where a string belongs fails in Decode, a top-level array already at the object
  // check.
  EXPECT_FALSE(EC2UserData::FromJSON(R"({"tls_cert": 5})").ok());
  EXPECT_FALSE(EC2UserData::FromJSON("[1]").ok());
}

}  // namespace
}  // namespace taskling
