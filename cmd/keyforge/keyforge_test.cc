/*
 * Runs the keyforge binary as a child process and checks its exit code, standard output and
 * standard error. Each test lays out a master key below a temporary directory, as a file or in a
 * local secret store, and points the child at it through environment variables or the working
 * directory. Expected keys come from the builderkey library that keyforge itself calls, and in one
 * test also from openssl, so that the library is not judged only by its own result.
 */
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/builderkey/builderkey.h"
#include "platform/secretstore/secretstore.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"

namespace {

using V = std::vector<std::string>;

// The code stays -1 when the child could not be run or did not exit normally, so it never matches
// the 0, 1 or 2 that the tests expect.
struct Result {
  int code = -1;
  std::string out, err;
};

// The arguments exclude the program name, which is put in front here. The environment is taken by
// value because PATH is appended to it.
Result Keyforge(const V& args, V env, const std::string& dir = "") {
  V argv = {rt::testutil::BinaryPath("keyforge")};
  argv.insert(argv.end(), args.begin(), args.end());
  rt::Command cmd(argv);
  env.push_back("PATH=/usr/bin:/bin");
  cmd.env = env;
  cmd.dir = dir;
  rt::StringWriter out, err;
  cmd.stdout_writer = &out;
  cmd.stderr_writer = &err;
  auto st = cmd.Run();
  Result r;
  if (st.ok() && st->exited) r.code = st->exit_code;
  r.out = out.str();
  r.err = err.str();
  return r;
}

class KeyforgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "home/keys");
    std::filesystem::create_directories(tmp_ / "secrets");
  }
  rt::testutil::TempDir tmp_{"keyforge-test-"};
};

TEST_F(KeyforgeTest, KeyFromFileMatchesOpenSSL) {
  ASSERT_TRUE(rt::WriteFile(tmp_ / "home/keys/zubuilder-master.key", "s3cret-master\n", 0600).ok());
  // The / binds tighter than the +, so the path is joined first and then prefixed with the
  // variable's name.
  Result r = Keyforge({"host-linux-arm-armfleet"}, {"HOME=" + tmp_ / "home"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The trailing newline of the file is not part of the key.
  EXPECT_EQ(r.out, platform::builderkey::Key("s3cret-master", "host-linux-arm-armfleet") + "\n");

  // The same digest as openssl's HMAC-MD5 over the name.
  rt::Command ssl({"sh", "-c", "printf %s host-linux-arm-armfleet | openssl dgst -md5 -hmac s3cret-master"});
  std::string sslOut;
  ASSERT_TRUE(ssl.Output(&sslOut).ok());
  // The text openssl prints before the digest is not compared: the last 33 characters are the 32
  // hex digits of an MD5 and a newline, which must be keyforge's whole output.
  ASSERT_GE(sslOut.size(), 33u);
  EXPECT_EQ(sslOut.substr(sslOut.size() - 33), r.out);

  // The name is taken as typed: another letter case is another key.
  Result upper = Keyforge({"Host-linux-arm-armfleet"}, {"HOME=" + tmp_ / "home"});
  ASSERT_EQ(upper.code, 0);
  EXPECT_NE(upper.out, r.out);
}

TEST_F(KeyforgeTest, SecretStoreWinsOverFile) {
  ASSERT_TRUE(rt::WriteFile(tmp_ / "home/keys/zubuilder-master.key", "file-key", 0600).ok());
  // The space and the newline around the stored key check that keyforge strips them, since the
  // expected key is made from the bare text.
  ASSERT_TRUE(platform::secretstore::LocalStore(tmp_ / "secrets").Put("builder-master-key", " store-key\n").ok());
  V cloud = {"HOME=" + tmp_ / "home", "ZU_SETTING_METADATA_ON_CLOUD=true", "ZU_SETTING_METADATA_PROJECT_ID=zu-test",
             "ZU_SETTING_SECRETSTORE_DIR=" + tmp_ / "secrets"};
  Result r = Keyforge({"user-alice"}, cloud);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, platform::builderkey::Key("store-key", "user-alice") + "\n");

  // On the cloud but without the secret: the file.
  ASSERT_TRUE(rt::RemoveAll(tmp_ / "secrets/builder-master-key").ok());
  r = Keyforge({"user-alice"}, cloud);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, platform::builderkey::Key("file-key", "user-alice") + "\n");
}

TEST_F(KeyforgeTest, WithoutHomeTheFileIsRelative) {
  std::filesystem::create_directories(tmp_ / "cwd/keys");
  ASSERT_TRUE(rt::WriteFile(tmp_ / "cwd/keys/zubuilder-master.key", "cwd-key", 0600).ok());
  // With HOME unset, keyforge looks for keys/zubuilder-master.key below its working directory,
  // here cwd.
  Result r = Keyforge({"linux-arm"}, {}, tmp_ / "cwd");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, platform::builderkey::Key("cwd-key", "linux-arm") + "\n");
}

TEST_F(KeyforgeTest, NoKeyAnywhere) {
  // SetUp made the keys directory but no key file, so both sources fail.
  Result r = Keyforge({"linux-arm"}, {"HOME=" + tmp_ / "home"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no builder master key found"), std::string::npos) << r.err;
}

TEST_F(KeyforgeTest, WrongArgumentCountPrintsUsage) {
  // A usable key is present, so only the argument count can cause the failure.
  ASSERT_TRUE(rt::WriteFile(tmp_ / "home/keys/zubuilder-master.key", "k", 0600).ok());
  for (const V& args : {V{}, V{"a", "b"}}) {
    Result r = Keyforge(args, {"HOME=" + tmp_ / "home"});
    EXPECT_EQ(r.code, 2) << args.size();
    EXPECT_EQ(r.out, "");
    // Searching backwards from position 0 makes this a prefix test; the flag defaults printed
    // after the usage text are left open.
    EXPECT_EQ(r.err.rfind("Usage: keyforge <Host Type>\n"
                          "Master builder key should be available to keyforge by either:\n"
                          " - File: $HOME/keys/zubuilder-master.key\n"
                          " - Secret Management: executing keyforge with access to secret management\n",
                          0),
              0u)
        << r.err;
  }
}

}  // namespace
