#include "autocertcache/autocertcache.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "platform/acme/cache.h"
#include "platform/objstore/objstore.h"
#include "runtime/context.h"
#include "runtime/testing_tempdir.h"

namespace autocertcache {
namespace {

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& t = tmp_.path();
    auto c = platform::objstore::OpenLocal(t);
    ASSERT_TRUE(c.ok()) << c.status();
    store_ = *c;
    cache_ = NewQuarvelCloudStorageCache(store_, "certs");
    dir_ = t;
  }
  rt::testutil::TempDir tmp_{"autocertcache-test-"};
  std::string dir_;
  std::shared_ptr<platform::objstore::Client> store_;
  std::shared_ptr<platform::acme::Cache> cache_;
  rt::Context ctx_;
};

TEST_F(CacheTest, MissesAreTheManagersMissAndDeletingThemSucceeds) {
  // Before the bucket exists, and for a key never stored once it does.
  EXPECT_TRUE(platform::acme::IsCacheMiss(cache_->Get(ctx_, "a.zu.example").status()));
  ASSERT_TRUE(cache_->Put(ctx_, "other", "x").ok());
  EXPECT_TRUE(platform::acme::IsCacheMiss(cache_->Get(ctx_, "a.zu.example").status()));
  EXPECT_TRUE(cache_->Delete(ctx_, "a.zu.example").ok());
  EXPECT_TRUE(NewQuarvelCloudStorageCache(store_, "nobucket")->Delete(ctx_, "k").ok());
}

TEST_F(CacheTest, PutGetReplaceDeleteKeepExactBytesUnderTheKey) {
  const std::string data("-----BEGIN PRIVATE KEY-----\n\0\xff binary\n", 38);
  ASSERT_TRUE(cache_->Put(ctx_, "acme_account+key", data).ok());
  auto got = cache_->Get(ctx_, "acme_account+key");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, data);

  // The object is the key itself at the top of the bucket, and private.
  auto attrs = store_->Attrs(ctx_, "certs", "acme_account+key");
  ASSERT_TRUE(attrs.ok()) << attrs.status();
  EXPECT_EQ(attrs->size, static_cast<int64_t>(data.size()));
  EXPECT_FALSE(attrs->public_read);
  auto list = store_->List(ctx_, "certs");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "acme_account+key");

  ASSERT_TRUE(cache_->Put(ctx_, "acme_account+key", "second").ok());
  EXPECT_EQ(cache_->Get(ctx_, "acme_account+key").value(), "second");
  ASSERT_TRUE(cache_->Put(ctx_, "empty", "").ok());
  EXPECT_EQ(cache_->Get(ctx_, "empty").value(), "");

  ASSERT_TRUE(cache_->Delete(ctx_, "acme_account+key").ok());
  EXPECT_TRUE(platform::acme::IsCacheMiss(cache_->Get(ctx_, "acme_account+key").status()));
}

TEST_F(CacheTest, StoreErrorsPassUnchangedAndAFailedPutKeepsTheOldEntry) {
  // A name the store refuses is its own error, not a miss.
  auto bad = cache_->Get(ctx_, "bad\nname");
  EXPECT_TRUE(absl::IsInvalidArgument(bad.status())) << bad.status();
  EXPECT_FALSE(platform::acme::IsCacheMiss(bad.status()));
  EXPECT_TRUE(absl::IsInvalidArgument(cache_->Put(ctx_, "bad\nname", "x")));
  EXPECT_TRUE(absl::IsInvalidArgument(cache_->Delete(ctx_, "bad\nname")));

  ASSERT_TRUE(cache_->Put(ctx_, "k", "old").ok());
  auto [cctx, cancel] = rt::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(cache_->Put(cctx, "k", "new").ok());
  EXPECT_EQ(cache_->Get(ctx_, "k").value(), "old");
}

}  // namespace
}  // namespace autocertcache
