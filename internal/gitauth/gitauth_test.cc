/*
 * Runs Init with real git commands against a temporary home directory and a local secret store,
 * with settings deciding whether the code believes it is on the cloud and in which project. The
 * tests cover the untouched file off the cloud, the private cookie file on it, a missing secret in
 * both kinds of project, and a missing HOME.
 */
#include "internal/gitauth/gitauth.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "platform/secretstore/secretstore.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_env.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace gitauth {
namespace {

using rt::testutil::LogCapture;
using rt::testutil::TempDir;

// A private HOME and secret store; the metadata says where we run.
struct Home {
  // Must stay the first member: env and where are initialised from its path, and members are built
  // in declaration order.
  TempDir t;
  rt::testutil::ScopedEnv env;
  settings::ScopedOverride where;
  // With GIT_CONFIG_GLOBAL unset, git's global configuration falls under the private HOME;
  // GIT_CONFIG_NOSYSTEM keeps the machine's own settings out.
  explicit Home(bool cloud, const std::string& project = "zu-ci")
      : env({{"HOME", t.path()}, {"GIT_CONFIG_GLOBAL", std::nullopt}, {"GIT_CONFIG_NOSYSTEM", "1"}}),
        where({{"metadata.on_cloud", cloud ? "true" : "false"},
               {"metadata.project_id", project},
               {"secretstore.dir", t / "secrets"}}) {}
  std::string cookies() const { return t / ".gitcookies"; }
  std::string configured() {
    rt::Command cmd({"git", "config", "--global", "--get", "http.cookiefile"});
    std::string out;
    EXPECT_TRUE(cmd.Output(&out).ok());
    // Git's trailing newline is kept, so callers compare with path + "\n".
    return out;
  }
  void Put(const std::string& v) {
    platform::secretstore::LocalStore s(t / "secrets");
    // The name has to equal the one Init looks up.
    ASSERT_TRUE(s.Put("lwulh-bwqhzckm", v).ok());
  }
};

int Mode(const std::string& path) {
  struct stat st;
  // No masked mode can equal -1, so a missing file fails the comparison.
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

TEST(GitAuth, OffTheCloudOnlyTheConfigurationChanges) {
  Home h(false);
  ASSERT_TRUE(rt::WriteFile(h.cookies(), "kept\n", 0644).ok());
  ASSERT_TRUE(Init().ok());
  EXPECT_EQ(h.configured(), h.cookies() + "\n");
  EXPECT_EQ(rt::ReadFile(h.cookies()).value_or(""), "kept\n");
}

TEST(GitAuth, OnTheCloudTheCookieFileHoldsTheBotsLinesPrivately) {
  Home h(true);
  // The newline checks that Init trims the secret: the expected lines are built without it.
  h.Put("s3cr3t-pw\n");
  // A wider mode from before is narrowed.
  ASSERT_TRUE(rt::WriteFile(h.cookies(), "old content that is longer than the new\n", 0644).ok());
  LogCapture log;
  ASSERT_TRUE(Init().ok());
  std::string got = rt::ReadFile(h.cookies()).value_or("");
  EXPECT_EQ(got, internal::cookieLines("s3cr3t-pw"));
  EXPECT_EQ(got.substr(0, got.find('\n') + 1),
            "zu.source.zu.example\tFALSE\t/\tTRUE\t2147483647\to\tgit-zubot.zu.example=s3cr3t-pw\n");
  EXPECT_EQ(Mode(h.cookies()), 0600);
  // The password must not reach the log.
  EXPECT_EQ(absl::StrJoin(log.Lines(), "\n").find("s3cr3t"), std::string::npos);
}

TEST(GitAuth, AMissingSecretFailsOnlyInProduction) {
  {
    Home h(true, "zu-ci");
    LogCapture log;
    // Nothing was Put, so the lookup fails, yet Init succeeds and writes no cookie file.
    ASSERT_TRUE(Init().ok());
    EXPECT_EQ(log.Count("gitauth: ignoring \"lwulh-bwqhzckm\" secret manager lookup on non-prod project"), 1);
    EXPECT_FALSE(std::filesystem::exists(h.cookies()));
  }
  {
    Home h(true, "zu-farm.example");
    absl::Status s = Init();
    EXPECT_NE(s.message().find("gitauth: getting lwulh-bwqhzckm secret manager: "), std::string::npos) << s;
  }
}

TEST(GitAuth, NoHomeStops) {
  rt::testutil::ScopedEnv env({{"HOME", std::nullopt}});
  EXPECT_DEATH(Init().IgnoreError(), "No HOME set in environment.");
}

}  // namespace
}  // namespace gitauth
