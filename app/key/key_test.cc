#include "app/key/key.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "runtime/testing_tempdir.h"

namespace key {
namespace {

namespace docdb = platform::docdb;

class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = docdb::OpenLocal(dir_ / "db.sqlite", "proj");
    ASSERT_TRUE(c.ok()) << c.status();
    db_ = std::move(*c);
  }
  void TearDown() override {
    db_.reset();
  }
  void PutSecret(const std::string& s) {
    docdb::Entity e;
    e.key = MasterKeyRecord();
    e.Set("Secret", docdb::Value::String(s));
    ASSERT_TRUE(db_->Put(ctx_, e).ok());
  }

  rt::testutil::TempDir dir_;
  std::unique_ptr<docdb::Client> db_;
  rt::Context ctx_;
};

TEST_F(KeyTest, MissingRecordIsNotCachedThenLoadedOnceAndKept) {
  Key k;
  auto s = k.Secret(ctx_, *db_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().message(), "lost key from ledgerwell");

  PutSecret("first");
  s = k.Secret(ctx_, *db_);
  ASSERT_TRUE(s.ok()) << s.status();
  EXPECT_EQ(*s, "first");

  // Once loaded the secret stays cached.
  PutSecret("second");
  EXPECT_EQ(*k.Secret(ctx_, *db_), "first");
}

TEST_F(KeyTest, EmptyOrMistypedSecretIsRefused) {
  Key k;
  PutSecret("");
  auto s = k.Secret(ctx_, *db_);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(absl::StartsWith(s.status().message(), "cannot load builder key: ")) << s.status();

  docdb::Entity e;
  e.key = MasterKeyRecord();
  e.Set("Secret", docdb::Value::Int(5));
  ASSERT_TRUE(db_->Put(ctx_, e).ok());
  EXPECT_FALSE(k.Secret(ctx_, *db_).ok());
}

TEST_F(KeyTest, StoreFailureIsPrefixed) {
  Key k;
  auto [ctx, cancel] = rt::WithCancel(ctx_);
  cancel();
  auto s = k.Secret(ctx, *db_);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(absl::StartsWith(s.status().message(), "cannot load builder key: ")) << s.status();
}

TEST(Equal, ComparesWholeKeys) {
  EXPECT_TRUE(Equal("abc", "abc"));
  EXPECT_TRUE(Equal("", ""));
  EXPECT_FALSE(Equal("abc", "abd"));
  EXPECT_FALSE(Equal("abc", "ab"));
  EXPECT_FALSE(Equal("ab", "abc"));
}

}  // namespace
}  // namespace key
