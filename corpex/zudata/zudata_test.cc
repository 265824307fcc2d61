/*
 * Runs zudata against a local log server that records the paths asked of it, with the cache placed
 * in a temporary directory through XDG_CACHE_HOME. Take returns the requests since the previous
 * Take, and the tests use it to tell what was downloaded from what came out of the cache. They
 * cover the choice of directory, loading and following the log, a cache that cannot be made, and
 * recovery after a split.
 */
#include "corpex/zudata/zudata.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "corpex/corpexd/qcslog/testing_server.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "gtest/gtest.h"
#include "platform/objstore/objstore.h"
#include "runtime/http/http.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/testing_env.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace zudata {
namespace {

using rt::testutil::ScopedEnv;
using rt::testutil::TempDir;

// An unset variable and an empty one must act the same, which is why the rows hold both nullopt
// and "". The last two rows leave only the user database to name the home directory.
TEST(ZudataDirs, FromTheEnvironmentOrTheUserDatabase) {
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // Copied at once, as getpwuid's result lies in static storage that a later call may overwrite.
  const std::string userHome = pw->pw_dir;
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;
  } cases[] = {
      {"/x/cache", "/h", "/x/cache"},
      {"", "/h", "/h/.cache"},
      {std::nullopt, "/h", "/h/.cache"},
      {std::nullopt, std::nullopt, userHome + "/.cache"},
      {"", "", userHome + "/.cache"},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"XDG_CACHE_HOME", c.xdg}, {"HOME", c.home}});
    EXPECT_EQ(XdgCacheDir(), c.want) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
    EXPECT_EQ(Dir(), c.want + "/zuorg-corpex");
  }
}

class ZudataGet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    url_.emplace("zudata.public_log_url", log_.LogsURL());
  }

  // The order of these members matters: log_ keeps its store under tmp_, so tmp_ is built before
  // it and destroyed after it. The override is optional because it is only set in SetUp, once the
  // server is known to be up.
  TempDir tmp_;
  qcslog::testing::LogServer log_{tmp_.path() + "/store"};
  std::optional<settings::ScopedOverride> url_;
};

TEST_F(ZudataGet, LoadsThePublicLogAndReusesTheCache) {
  ScopedEnv env({{"XDG_CACHE_HOME", tmp_.path() + "/new/cache"}});
  log_.Project("h/a");
  log_.Project("h/b");
  auto c = Get(rt::Context());
  ASSERT_TRUE(c.ok()) << c.status();
  ASSERT_NE((*c)->Gerrit(), nullptr);
  EXPECT_EQ((*c)->Gerrit()->projects.size(), 2u);
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"/logs", "/logs/0"}));
  // Made for this user alone, parents included.
  for (const std::string& d : {tmp_.path() + "/new", Dir()}) {
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
    // 077 masks the group and other bits. Checking "new" as well as Dir() shows that created
    // parents get the narrow mode too, not just the last directory.
    EXPECT_EQ(st.st_mode & 077, 0u) << d;
  }

  // A second corpus (as after a split) downloads only what the cache lacks.
  auto again = Get(rt::Context());
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ((*again)->Gerrit()->projects.size(), 2u);
  // No "/logs/0" this time: the segment came from the cache.
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"/logs"}));
  log_.Project("h/c");
  auto third = Get(rt::Context());
  ASSERT_TRUE(third.ok()) << third.status();
  EXPECT_EQ((*third)->Gerrit()->projects.size(), 3u);
  // The new project made the log grow, so the cached copy of segment 0 no longer covers it and the
  // segment is asked for again.
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"/logs", "/logs/0"}));

  // The corpus follows the log.
  log_.Project("h/d");
  // c still stands at the two projects it was loaded with, so this one update has to bring both
  // h/c and h/d.
  ASSERT_TRUE((*c)->Update(rt::Context()).ok());
  EXPECT_EQ((*c)->Gerrit()->projects.size(), 4u);
}

// "file" is a plain file in the middle of the path. MkdirAll gets past it, since mkdir reports
// EEXIST, and fails on the next component, so the error names "file/cache".
TEST_F(ZudataGet, ACacheThatCannotBeMadeStopsBeforeAnyRequest) {
  ASSERT_TRUE(rt::WriteFile(tmp_.path() + "/file", "x").ok());
  ScopedEnv env({{"XDG_CACHE_HOME", tmp_.path() + "/file/cache"}});
  log_.Project("h/a");
  auto c = Get(rt::Context());
  EXPECT_FALSE(c.ok());
  EXPECT_NE(c.status().ToString().find("mkdir " + tmp_.path() + "/file/cache"), std::string::npos) << c.status();
  EXPECT_TRUE(log_.Take().empty());
}

// corpexd restarted without the tail it had not stored yet: its log no
// longer begins with what a reader applied, the reader's update gives
// ErrSplit, and a new corpus from Get loads the new log from what the
// cache already holds.
TEST(ZudataSplit, ALostTailIsASplitAndANewCorpusRecovers) {
  TempDir tmp;
  ScopedEnv env({{"XDG_CACHE_HOME", tmp.path() + "/cache"}});
  auto first = std::make_unique<qcslog::testing::LogServer>(tmp.path() + "/store");
  ASSERT_TRUE(first->ok());
  settings::ScopedOverride url("zudata.public_log_url", first->LogsURL());
  // Kept so that the second server can listen at the same address, which the setting and the
  // already loaded corpus still use.
  const std::string addr = first->Addr();
  first->Project("h/a");
  ASSERT_TRUE(first->log().Flush(rt::Context()).ok());
  first->Project("h/b");  // never stored
  auto c = Get(rt::Context());
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ((*c)->Gerrit()->projects.size(), 2u);
  // The first server has to be gone before the second takes over its address and store.
  first.reset();

  qcslog::testing::LogServer second(tmp.path() + "/store", {}, addr);
  ASSERT_TRUE(second.ok());
  // The new log holds h/a and h/cc where c applied h/a and h/b, so c cannot simply continue.
  second.Project("h/cc");
  absl::Status st = (*c)->Update(rt::Context());
  EXPECT_TRUE(corpex::IsErrSplit(st)) << st;
  // Drops the requests made by the failed update, so that the last check sees only those of the
  // new Get.
  second.Take();

  auto again = Get(rt::Context());
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ((*again)->Gerrit()->projects.size(), 2u);
  EXPECT_EQ((*again)->Gerrit()->projects.count("h/cc"), 1u);
  // Get downloads no segment, yet it has h/cc, which was added after the restart: the failed
  // update had already put it in the cache.
  EXPECT_EQ(second.Take(), std::vector<std::string>{"/logs"});
}

}  // namespace
}  // namespace zudata
