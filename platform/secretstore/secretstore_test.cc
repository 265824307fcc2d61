/*
 * Tests the file-backed store against real files in a temporary directory, storing with Put and
 * reading back through full resource names. Together the tests pin down file and directory
 * permissions, replacement of a value, the refusal of malformed names and the effect of an expired
 * context. Each test builds its own LocalStore on the fixture's path.
 */
#include "platform/secretstore/secretstore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "runtime/testing_tempdir.h"

namespace platform::secretstore {
namespace {

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is set; the directory is left uncreated so that the first Put has to make it.
    dir_ = tmp_ / "secrets";
  }
  absl::StatusOr<AccessSecretVersionResponse> Access(LocalStore& s, const std::string& name) {
    return s.AccessSecretVersion(rt::Background(), {name});
  }
  rt::testutil::TempDir tmp_{"secretstore-test-"};
  std::filesystem::path dir_;
};

TEST_F(SecretStoreTest, StoresPrivatelyAndReadsLatest) {
  LocalStore s(dir_.string());
  ASSERT_TRUE(s.Put("builder-master-key", "abc\n").ok());
  ASSERT_TRUE(s.Put("empty", "").ok());
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "builder-master-key").c_str(), &st), 0);
  // The file's mode must match exactly, while the directory check below masks with 0077 and so
  // looks at the group and other bits alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the directory is private too";

  auto r = Access(s, "projects/zu-ci/secrets/builder-master-key/versions/latest");
  ASSERT_TRUE(r.ok()) << r.status();
  ASSERT_TRUE(r->payload.has_value());
  EXPECT_EQ(r->payload->data, "abc\n");
  ASSERT_TRUE(s.Put("builder-master-key", "v2").ok());
  EXPECT_EQ(Access(s, "projects/zu-ci/secrets/builder-master-key/versions/latest")->payload->data, "v2");
  // A different project still finds the secret, as that part selects nothing, and an empty value
  // is a payload rather than an error.
  EXPECT_EQ(Access(s, "projects/p/secrets/empty/versions/latest")->payload->data, "");
}

TEST_F(SecretStoreTest, BadNamesAreErrorsNeverPaths) {
  LocalStore s(dir_.string());
  // A real secret and a real subdirectory exist, so a bad name that slipped through could reach
  // something. "../ok" and "sub/ok" fail by making seven parts, ".ok" and "o k" by their
  // characters, and the ".." project by the check on plain names.
  ASSERT_TRUE(s.Put("ok", "secret-value").ok());
  std::filesystem::create_directories(dir_ / "sub");
  for (std::string name : {"projects/p/secrets/../ok/versions/latest", "projects/p/secrets/sub/ok/versions/latest",
                           "projects/p/secrets/.ok/versions/latest", "projects/p/secrets/versions/latest",
                           "projects/../secrets/ok/versions/latest", "projects/p/secrets/o k/versions/latest",
                           "projects/p/secrets/ok/versions", "secrets/ok", ""}) {
    auto r = Access(s, name);
    EXPECT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument) << name;
    EXPECT_EQ(r.status().message().find("secret-value"), std::string::npos);
  }
  for (std::string bad : {"", "../x", "a/b", "a.b", "ä"}) {
    EXPECT_EQ(s.Put(bad, "v").code(), absl::StatusCode::kInvalidArgument) << bad;
  }
  // These names are well formed, so the answer changes from InvalidArgument to NotFound.
  EXPECT_EQ(Access(s, "projects/p/secrets/missing/versions/latest").status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(Access(s, "projects/p/secrets/ok/versions/3").status().code(), absl::StatusCode::kNotFound);
}

TEST_F(SecretStoreTest, ExpiredContextReadsNothing) {
  LocalStore s(dir_.string());
  ASSERT_TRUE(s.Put("k", "v").ok());
  // A zero timeout has expired from the start. The secret exists and its name is valid, so the
  // error can come only from the context.
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::ZeroDuration());
  auto r = s.AccessSecretVersion(ctx, {"projects/p/secrets/k/versions/latest"});
  EXPECT_TRUE(rt::IsDeadlineExceeded(r.status())) << r.status();
  cancel();
}

}  // namespace
}  // namespace platform::secretstore
