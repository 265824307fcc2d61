// The release program against the farm on one machine: one target, then
// all twelve, then a revision whose fixture test fails; lorrin shows no
// lease afterwards.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "cmd/release/release.h"
#include "cmd/release/testing_farm_release.h"
#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_tempdir.h"
#include "testdata/toolchain/fixture.h"

namespace {

// Lists regular files only, so the staging directory inside each output directory is not counted;
// sorted, because directory order is not fixed.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) v.push_back(e.path().filename().string());
  }
  std::sort(v.begin(), v.end());
  return v;
}

// A failed command is recorded and gives an empty string, so checks for wanted text fail as well.
std::string Sh(const std::vector<std::string>& argv) {
  auto out = farmtest::Run(argv);
  EXPECT_TRUE(out.ok()) << argv[0] << ": " << out.status();
  return out.value_or("");
}

// The three releases share one farm but write to separate directories, so files from one cannot
// satisfy or spoil the checks of another.
TEST(ReleaseOnFarm, OneTargetAllTargetsAndAFailingTest) {
  rt::testutil::TempDir tmp;
  farmrelease::Farm farm(tmp.path());
  ASSERT_TRUE(farm.Up()) << farm.launcher().Output();
  const std::string rev = farm.Head();
  ASSERT_FALSE(rev.empty());

  // One target.
  const std::string one = tmp.path() + "/one";
  ASSERT_TRUE(rt::MkdirAll(one + "/staging").ok());
  // No flag names the output directory; the finished archive turns up in the directory given as
  // the second argument.
  auto r = farm.Release({"-target=linux-amd64", "-rev=" + rev, "-version=zu1.14", "-user=rel1",
                         "-staging_dir=" + one + "/staging"},
                        one);
  ASSERT_EQ(r.code, 0) << r.Err();
  ASSERT_EQ(Files(one), std::vector<std::string>{"zu1.14.linux-amd64.tar.gz"}) << r.Err();
  const std::string tgz = one + "/zu1.14.linux-amd64.tar.gz";
  EXPECT_TRUE(release::verifyGzipSingleStream(tgz).ok());
  const std::string names = Sh({"tar", "-tzf", tgz});
  EXPECT_TRUE(absl::StrContains(names, "zu/src/runtime/race/race_linux_amd64.syso\n"));
  EXPECT_FALSE(absl::StrContains(names, "race_darwin_amd64")) << names;
  EXPECT_FALSE(absl::StrContains(names, "zu/pkg/obj")) << names;

  // Every target (tests skipped, as a release run does).
  const std::string all = tmp.path() + "/all";
  ASSERT_TRUE(rt::MkdirAll(all + "/staging").ok());
  // Without -target the program builds every row.
  auto ra = farm.Release({"-rev=" + rev, "-version=zu1.14", "-user=rel1", "-skip_tests",
                          "-staging_dir=" + all + "/staging"},
                         all);
  ASSERT_EQ(ra.code, 0) << ra.Err();
  std::vector<std::string> want;
  // The expected names come from the table itself, so a new row needs no change here. A Windows
  // row gives two files: windows-386 gives zu1.14.windows-386.zip and zu1.14.windows-386.msi.
  for (const auto& b : release::Builds()) {
    want.push_back("zu1.14." + b.String() + (b.OS == "windows" ? ".zip" : ".tar.gz"));
    if (b.OS == "windows") want.push_back("zu1.14." + b.String() + ".msi");
  }
  // Sorted to match Files, since the table's order is not alphabetical by file name.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Files(all), want) << ra.Err();
  for (const char* zip : {"zu1.14.windows-386.zip", "zu1.14.windows-amd64.zip"}) {
    EXPECT_TRUE(absl::StrContains(Sh({"unzip", "-t", all + "/" + zip}), "No errors detected")) << zip;
    const std::string v = Sh({"unzip", "-v", all + "/" + zip});
    for (absl::string_view line : absl::StrSplit(v, '\n')) {
      if (absl::EndsWith(line, " zu/doc/logo.png")) {
        EXPECT_TRUE(absl::StrContains(line, " Stored ")) << line;
      }
    }
    // Guards the loop above, which would pass without checking anything if the image were missing.
    EXPECT_TRUE(absl::StrContains(v, " zu/doc/logo.png")) << v;
  }
  EXPECT_TRUE(Files(all + "/staging").empty());

  // A revision whose test fails leaves only the staged archive.
  const std::string work = tmp.path() + "/work";
  // The function receives the file's current text and returns the new one; here it appends a
  // failing test. The result is the new revision, which the next release builds.
  auto bad = farmtest::PushCommit(farm.Review() + "/zu", work, "fixture/tests",
                                  [](const std::string& old) { return old + "release_gate 0 fail\n"; },
                                  "fixture: a failing test");
  ASSERT_TRUE(bad.ok()) << bad.status();
  const std::string failed = tmp.path() + "/failed";
  ASSERT_TRUE(rt::MkdirAll(failed + "/staging").ok());
  auto rf = farm.Release({"-target=linux-386", "-rev=" + *bad, "-version=zu1.14", "-user=rel1",
                          "-staging_dir=" + failed + "/staging"},
                         failed);
  // A failed target does not change the exit status: it is still 0, and the failure shows only in
  // the error output and the missing final file. A caller that checks the status alone would not
  // notice.
  EXPECT_EQ(rf.code, 0) << rf.Err();
  EXPECT_TRUE(Files(failed).empty()) << rf.Err();
  EXPECT_EQ(Files(failed + "/staging"), std::vector<std::string>{"zu1.14.linux-386.tar.gz.untested"});
  EXPECT_TRUE(absl::StrContains(rf.Err(), "linux-386: Error: Build failed: ")) << rf.Err();

  auto list = farm.Lorrin({"list"});
  EXPECT_EQ(list.code, 0) << list.Err();
  // An empty listing covers all three releases, including the failed one, so a failing test gives
  // its machine back too.
  EXPECT_EQ(list.out, "");
}

}  // namespace
