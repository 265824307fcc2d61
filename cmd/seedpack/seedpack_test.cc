// seedpack in a fixture checkout: the bootstrap script's tree pruned and
// packed, the usage and the failures.
#include "cmd/seedpack/seedpack.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "testdata/toolchain/fixture.h"

namespace {

// Runs the built program itself, so the tests see its real exit code and error output. main
// refuses an empty ZUROOT, so passing "" covers the missing case.
rt::testutil::RunResult Seedpack(const std::vector<std::string>& args, const std::string& zuroot) {
  std::vector<std::string> argv = {rt::testutil::BinaryPath("seedpack")};
  argv.insert(argv.end(), args.begin(), args.end());
  return rt::testutil::RunProgram(argv, {"ZUROOT=" + zuroot});
}

TEST(Seedpack, EditorJunk) {
  // "#" and "##" count because the prefix and suffix tests may fall on the same character or leave
  // nothing between them.
  for (const char* j : {"#a#", "##", "#", "x~", "~"}) EXPECT_TRUE(seedpack::isEditorJunkFile(j)) << j;
  for (const char* k : {"a#", "#a", "a.zu", "a~b"}) EXPECT_FALSE(seedpack::isEditorJunkFile(k)) << k;
}

TEST(Seedpack, UsageAndBadInput) {
  rt::testutil::TempDir tmp;
  // These split into one, three and one parts, so main returns 2 before it looks at ZUROOT, and
  // the "zu" directory need not exist.
  for (const char* arg : {"linux", "a/b/c", ""}) {
    auto r = Seedpack({arg}, tmp.path() + "/zu");
    EXPECT_EQ(r.code, 2) << arg;
    EXPECT_TRUE(absl::StartsWith(r.err, "Usage: seedpack ZUOS/ZUARCH\n")) << arg << ": " << r.err;
    EXPECT_TRUE(absl::StrContains(r.err, "-skip_build")) << r.err;
  }
  // No ZUROOT: nothing is deleted.
  ASSERT_TRUE(rt::WriteFile(tmp.path() + "/zubootstrap-linux-arm64.tar.gz", "old").ok());
  auto none = Seedpack({"linux/arm64"}, "");
  // Fatal ends with 1, which tells this failure from the 2 of a usage error.
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(absl::EndsWith(none.err, "ZUROOT not set in environment\n")) << none.err;
  // An empty processor is accepted; with -skip_build and no tree the walk fails.
  auto empty = Seedpack({"-skip_build", "linux/"}, tmp.path() + "/zu");
  EXPECT_EQ(empty.code, 1);
  EXPECT_TRUE(absl::StrContains(empty.err, "lstat " + tmp.path() + "/zu-linux--bootstrap")) << empty.err;
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/zubootstrap-linux-.tar.gz"));
}

TEST(Seedpack, PrunesAndPacksTheBootstrapTree) {
  rt::testutil::TempDir tmp;
  const std::string zuroot = tmp.path() + "/zu";
  ASSERT_TRUE(toolchainfixture::MakeRepo(zuroot).ok());
  const std::string out = tmp.path() + "/zubootstrap-linux-arm64.tar.gz";
  // Junk that is not an archive: if the run left it in place, the tar listing below would fail.
  ASSERT_TRUE(rt::WriteFile(out, "stale").ok());
  auto r = Seedpack({"linux/arm64"}, zuroot);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "Running: tar zcf " + out + " .")) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "Done. Output is " + out)) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "rel \"pkg/linux_arm64/cmd\" => \"cmd\"")) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "keeping: src/fmt/print.zu")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/zu-linux-arm64-bootstrap.tbz"));
  // The pruned tree stays on disk after packing, which the later -skip_build run relies on.
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/zu-linux-arm64-bootstrap/src/make.bash"));

  auto list = [&] {
    rt::Command tar({"tar", "tzf", out});
    std::string names;
    EXPECT_TRUE(tar.Output(&names).ok());
    std::vector<std::string> v = absl::StrSplit(names, '\n', absl::SkipEmpty());
    return std::set<std::string>(v.begin(), v.end());
  };
  auto names = list();
  for (const auto& n : names) EXPECT_TRUE(absl::StartsWith(n, "./")) << n;
  // Several are near misses of the rules: "misc/czux" merely begins like "misc/czu",
  // "src/misc/czu" is not at the root, "src/vet" is not below "pkg/tool/", and "keep.zu#" lacks
  // the leading "#".
  for (const char* kept : {"./src/make.bash", "./src/fmt/print.zu", "./pkg/tool/linux_arm64/compile",
                           "./pkg/linux_arm64/zu/build.a", "./misc/czux/keep.zu", "./src/misc/czu/deep.zu",
                           "./src/vet", "./src/keep.zu#", "./bin/zu", "./src/runtime/race/race_linux_arm64.syso"}) {
    EXPECT_TRUE(names.count(kept)) << kept;
  }
  for (const auto& n : names) {
    // Compared as prefixes, so a directory's contents are covered too. "./misc/czu/" needs its
    // closing slash, or the kept "./misc/czux/keep.zu" would match it.
    for (const char* gone : {"./api", "./doc", "./test/", "./misc/czu/", "./bin/zufmt", "./misc/swig", "./misc/chrome",
                             "./misc/android", "./pkg/linux_arm64/cmd", "./pkg/tool/linux_arm64/vet",
                             "./pkg/tool/linux_arm64/dist", "./pkg/tool/linux_arm64/addr2line"}) {
      EXPECT_FALSE(absl::StartsWith(n, gone)) << n;
    }
    EXPECT_FALSE(absl::StrContains(n, "testdata")) << n;
    EXPECT_FALSE(absl::EndsWith(n, "_test.zu")) << n;
    EXPECT_FALSE(absl::EndsWith(n, "~")) << n;
    EXPECT_FALSE(absl::StrContains(n, "#autosave#")) << n;
    EXPECT_FALSE(absl::StrContains(n, "README.link")) << n;
  }

  // -skip_build packs the pruned tree again, unchanged.
  auto again = Seedpack({"-skip_build", "linux/arm64"}, zuroot);
  ASSERT_EQ(again.code, 0) << again.err;
  // main deletes the old archive even with -skip_build, so an equal listing comes from a newly
  // packed one and shows that pruning twice changes nothing.
  EXPECT_EQ(list(), names);

  // A failing bootstrap script stops the tool.
  ASSERT_TRUE(toolchainfixture::Commit(zuroot, "fixture/bootstrap", "fail\n").ok());
  auto failed = Seedpack({"linux/arm64"}, zuroot);
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(absl::StrContains(failed.err, "bootstrap: fixture failure")) << failed.err;
  // The script's own message arrives through the connected error stream; the exit status is what
  // main adds last.
  EXPECT_TRUE(absl::EndsWith(failed.err, "exit status 1\n")) << failed.err;
  // The archive of the earlier runs is gone, as main removes it before it starts the script.
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
