#include "platform/acme/cache.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/testing_tempdir.h"

namespace platform::acme {
namespace {

using rt::testutil::TempDir;

int Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

TEST(DirCacheTest, EntriesRoundTripPrivatelyAndMissesAreDistinct) {
  TempDir tmp;
  std::string dir = tmp.path() + "/sub/certs";  // created on first Put
  DirCache c(dir);
  rt::Context ctx;
  EXPECT_TRUE(IsCacheMiss(c.Get(ctx, "a.zu.example").status()));
  EXPECT_TRUE(c.Delete(ctx, "a.zu.example").ok());

  const std::string key_pem("-----BEGIN PRIVATE KEY-----\n\0x\n", 31);
  ASSERT_TRUE(c.Put(ctx, "a.zu.example", key_pem).ok());
  EXPECT_EQ(c.Get(ctx, "a.zu.example").value(), key_pem);
  ASSERT_TRUE(c.Put(ctx, "a.zu.example", "v2").ok());
  EXPECT_EQ(c.Get(ctx, "a.zu.example").value(), "v2");

  // Private keys: the entry and the directories it created are the owner's only.
  EXPECT_EQ(Mode(dir + "/a.zu.example"), 0600);
  EXPECT_EQ(Mode(dir), 0700);
  EXPECT_EQ(Files(dir), std::vector<std::string>{"a.zu.example"});  // no temporary left

  ASSERT_TRUE(c.Delete(ctx, "a.zu.example").ok());
  EXPECT_TRUE(IsCacheMiss(c.Get(ctx, "a.zu.example").status()));
  // Another NotFound is not a miss.
  EXPECT_FALSE(IsCacheMiss(absl::NotFoundError("objstore: object doesn't exist")));
}

TEST(DirCacheTest, KeysThatAreNotPlainNamesAreRefused) {
  TempDir tmp;
  std::string dir = tmp.path();
  DirCache c(dir + "/certs");
  rt::Context ctx;
  for (const std::string& key : std::vector<std::string>{"", ".", "..", "../escape", "a/b", std::string("a\0b", 3)}) {
    EXPECT_TRUE(absl::IsInvalidArgument(c.Put(ctx, key, "x"))) << key;
    EXPECT_TRUE(absl::IsInvalidArgument(c.Get(ctx, key).status())) << key;
    EXPECT_TRUE(absl::IsInvalidArgument(c.Delete(ctx, key))) << key;
  }
  EXPECT_TRUE(Files(dir).empty());  // nothing written, inside or outside
}

TEST(DirCacheTest, EndedContextStoresNothing) {
  TempDir tmp;
  DirCache c(tmp.path());
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  cancel();
  EXPECT_FALSE(c.Put(ctx, "k", "v").ok());
  EXPECT_TRUE(IsCacheMiss(c.Get(rt::Background(), "k").status()));
}

}  // namespace
}  // namespace platform::acme
