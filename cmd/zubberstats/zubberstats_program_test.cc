// zubberstats' command line: what it does with no mode, an unknown one and
// malformed flags (before any client or corpus is made).
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"

namespace {

TEST(ZubberstatsProgram, BadUsage) {
  rt::testutil::TempDir t;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 1, "Missing required --mode flag.\n"},
      {{"-tz", "UTC"}, 1, "Missing required --mode flag.\n"},
      {{"--mode=nosuch"}, 1, "Unknown --mode flag.\n"},
      {{"-mode", "range-stats", "-from", "2019-07"}, 2, "unrecognized RFC3339 or prefix \"2019-07\""},
      {{"-tz", "Mars/Olympus", "-from", "2019-07-01"}, 2, "unknown time zone Mars/Olympus"},
      {{"-mode", "range-stats", "-nosuch"}, 2, "nosuch"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {rt::testutil::BinaryPath("zubberstats")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // HOME and the cache are empty: a mode that got as far as a client or
    // the corpus would fail differently.
    auto r = rt::testutil::RunProgram(argv, {"HOME=" + t.path(), "XDG_CACHE_HOME=" + t.path()});
    EXPECT_EQ(r.code, c.code) << c.err << ": " << r.err;
    EXPECT_TRUE(absl::StrContains(r.err, c.err)) << r.err;
    EXPECT_TRUE(absl::StrContains(r.err, "mode to run in. Valid values:\n")) << r.err;
    EXPECT_TRUE(absl::StrContains(r.err, "\"workshop-stats\": print stats from contributor workshop\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  auto help = rt::testutil::RunProgram({rt::testutil::BinaryPath("zubberstats"), "-help"}, {"HOME=" + t.path()});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(absl::StrContains(help.err, "timezone to use for time values")) << help.err;
}

}  // namespace
