// The release program's command line: what it refuses before it leases
// anything.
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"

namespace {

// Runs the built binary once per table row and compares exit code and output. Because main checks
// in a fixed order, a row aimed at a later check supplies what the earlier ones demand.
TEST(ReleaseProgram, RefusesBadInput) {
  rt::testutil::TempDir home;
  ASSERT_TRUE(rt::MkdirAll(home.path() + "/.config/lorrin").ok());
  // Token for ann, the USER below: main reads the token before it matches targets, so the
  // linux-arm row needs this file. Bob has none, which his row relies on.
  ASSERT_TRUE(rt::WriteFile(home.path() + "/.config/lorrin/user-ann.token", "tok\n").ok());
  // Nothing answers at the production coordinator's address: a run that
  // got as far as leasing would fail differently.
  const std::vector<std::string> env = {"HOME=" + home.path(), "USER=ann",
                                        "ZU_SETTING_COORDINATOR_INSTANCE_PROD_HOST=127.0.0.1:1"};
  struct Case {
    std::vector<std::string> args;
    // 1 for a run ended by a fatal message, 2 for a flag the parser does not know.
    int code;
    std::string err;  // a part of standard error
  } cases[] = {
      {{"-rev=abc", "-tarball=x.tgz", "-version=zu1.14"}, 1, "must specify one of -rev or -tarball\n"},
      {{"-version=zu1.14"}, 1, "must specify one of -rev or -tarball\n"},
      {{"-rev=abc"}, 1, "must specify -version flag (such as \"zu1.12\" or \"zu1.13beta1\")\n"},
      {{"-rev=abc", "-version=zu1.14", "-target=linux-arm"}, 1, "no targets matched \"linux-arm\"\n"},
      {{"-rev=abc", "-version=zu1.14", "-user=bob"}, 1,
       "Missing file " + home.path() + "/.config/lorrin/user-bob.token for user \"bob\". Change --user or obtain a "
       "token and place it there.\n"},
      {{"-rev=abc", "-version=zu1.14", "-user="}, 1, "userToken called with user flag empty\n"},
      {{"-frob"}, 2, "frob"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {rt::testutil::BinaryPath("release")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = rt::testutil::RunProgram(argv, env);
    EXPECT_EQ(r.code, c.code) << c.args[0] << ": " << r.err;
    EXPECT_TRUE(absl::StrContains(r.err, c.err)) << c.args[0] << ": " << r.err;
    // Refusals belong on standard error, leaving standard output empty.
    EXPECT_EQ(r.out, "");
  }
  auto help = rt::testutil::RunProgram({rt::testutil::BinaryPath("release"), "-help"}, env);
  EXPECT_EQ(help.code, 0);
  // The help text may arrive on either stream.
  EXPECT_TRUE(absl::StrContains(help.out + help.err, "-staging_dir")) << help.err;
}

}  // namespace
