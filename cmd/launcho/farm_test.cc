// launcho with the real release tool, which the fixture's "zu get" installs
// from our build and which leases its machines from the farm: prepare
// builds the targets with their tests, release tags, takes the archives
// over (building the two Windows targets, see below) and stages them; then a release candidate whose make fails
// on one builder shows that target struck through after three attempts.
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "cmd/launcho/launcho.h"
#include "cmd/launcho/testing_world.h"
#include "cmd/release/testing_farm_release.h"
#include "gtest/gtest.h"
#include "platform/objstore/objstore.h"
#include "runtime/digest.h"
#include "runtime/io.h"
#include "runtime/testing_program.h"
#include "settings/settings.h"

namespace {

using launchotest::World;

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) v.push_back(e.path().filename().string());
  }
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> Want(const std::string& version, const std::string& skip = "") {
  std::vector<std::string> v;
  for (const auto& t : launcho::releaseTargets()) {
    if (t == skip) continue;
    if (absl::StartsWith(t, "windows-")) {
      v.push_back(absl::StrCat(version, ".", t, ".msi"));
      v.push_back(absl::StrCat(version, ".", t, ".zip"));
    } else {
      v.push_back(absl::StrCat(version, ".", t, ".tar.gz"));
    }
  }
  std::sort(v.begin(), v.end());
  return v;
}

TEST(LaunchoOnFarm, PrepareReleaseAndAFailingTarget) {
  launchotest::World w;
  ASSERT_TRUE(w.Start(absl::StrCat("#!/bin/sh\nexec ", rt::testutil::BinaryPath("release"), " \"$@\"\n")).ok());
  farmrelease::Farm farm(w.Path("farm"));
  ASSERT_TRUE(farm.Up()) << farm.launcher().Output();
  const std::string home = w.Path("farm/home");
  ASSERT_TRUE(rt::WriteFile(home + "/.github-issue-token", std::string(World::kToken), 0600).ok());
  // The release tool reaches the farm's coordinator, and fetches the
  // source from the review server that launcho's repositories are on.
  std::vector<std::string> extra = farm.Env();
  extra.push_back(settings::EnvName("release.git_url") + "=" + w.review->URL());
  extra.push_back("PATH=" + w.Path("bin") + ":/usr/bin:/bin");

  // The farm's Windows machines are Linux agents: once the tree has the
  // modes a Windows agent lists, all.bat cannot be started, so the two
  // Windows targets fail with their tests (the release run, which skips
  // them, builds them).
  auto p = w.Launcho(home, {"-mode", "prepare", "zu1.15.2"}, "", extra);
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_TRUE(absl::StrContains(p.out, "## PROBLEMS WITH RELEASE\n\n  - RELEASE BUILD FAILED\n  - **Found errors "
                                       "during release. Stopping!**\n"))
      << p.out;
  const std::string commit = w.Head("zu", "refs/changes/01/1/1");
  ASSERT_FALSE(commit.empty());
  const std::string built = home + "/zu-launcho-work/zu1.15.2/release/" + commit;
  std::vector<std::string> noWindows;
  for (const auto& f : Want("zu1.15.2")) {
    if (!absl::StrContains(f, "windows-")) noWindows.push_back(f);
  }
  EXPECT_EQ(Files(built), noWindows) << p.out;
  EXPECT_TRUE(absl::StrContains(p.out, "all.bat: permission denied")) << p.out;
  for (const auto& f : Files(built)) EXPECT_TRUE(launcho::checkReleaseFile(built + "/" + f).ok()) << f;
  EXPECT_TRUE(absl::StrContains(p.out, "-rev " + commit + "\n")) << "tests run in prepare mode";

  // Merged; released: tagged, the archives taken over and staged.
  ASSERT_TRUE(launchotest::Git(w.Path("git/zu"), {"update-ref", "refs/heads/release-branch.zu1.15", commit}).ok());
  auto r = w.Launcho(home, {"-mode", "release", "zu1.15.2"}, "y\n", extra);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(absl::StrContains(r.out, "PROBLEMS")) << r.out;
  EXPECT_EQ(w.Head("zu", "refs/tags/zu1.15.2^{commit}"), commit);
  EXPECT_TRUE(absl::StrContains(r.out, "release linux-amd64: already have [zu1.15.2.linux-amd64.tar.gz]")) << r.out;
  EXPECT_EQ(Files(built).size(), 2 * Want("zu1.15.2").size()) << "each archive with its .sha256";
  auto store = platform::objstore::OpenLocal(w.Path("store"));
  ASSERT_TRUE(store.ok());
  for (const auto& f : Want("zu1.15.2")) {
    auto a = (*store)->Attrs(rt::Background(), launcho::stagingBucket(), "zu1.15.2/" + f);
    ASSERT_TRUE(a.ok()) << f;
    auto sum = (*store)->NewReader(rt::Background(), launcho::stagingBucket(), "zu1.15.2/" + f + ".sha256");
    ASSERT_TRUE(sum.ok()) << f;
    EXPECT_EQ(rt::ReadAll(**sum).value_or(""), rt::FileDigestHex(rt::DigestKind::kSHA256, built + "/" + f).value_or("x"));
  }

  // A release candidate whose make fails on linux-386: tried three times,
  // struck through; the other targets are staged.
  const std::string work = w.Path("rc.work");
  ASSERT_TRUE(launchotest::Git(w.Path(""), {"clone", "-q", "-b", "release-branch.zu1.16", w.Path("git/zu"), work}).ok());
  ASSERT_TRUE(rt::WriteFile(work + "/fixture/make", "failfor linux-386\n").ok());
  ASSERT_TRUE(rt::WriteFile(work + "/VERSION", "zu1.16rc1").ok());
  ASSERT_TRUE(launchotest::Git(work, {"add", "-A"}).ok());
  ASSERT_TRUE(launchotest::Git(work, {"commit", "-q", "-m", "zu1.16rc1"}).ok());
  ASSERT_TRUE(launchotest::Git(work, {"push", "-q", "origin", "HEAD:release-branch.zu1.16"}).ok());
  auto rc = w.Launcho(home, {"-mode", "release", "zu1.16rc1"}, "y\n", extra);
  ASSERT_EQ(rc.code, 0) << rc.err;
  int attempts = 0;
  for (absl::string_view l : absl::StrSplit(rc.out, '\n')) {
    // The run log's own lines (the summary repeats them indented).
    attempts += !absl::StartsWith(l, " ") && absl::StrContains(l, "$ ") && absl::StrContains(l, " -target linux-386 ");
  }
  EXPECT_EQ(attempts, 3) << rc.out;
  EXPECT_TRUE(absl::StrContains(rc.out, "release linux-386: too many failures")) << rc.out;
  EXPECT_TRUE(absl::StrContains(rc.out, "\nlinux\\-386 (~~tar\\.gz~~)\n")) << rc.out;
  EXPECT_TRUE(absl::StrContains(rc.out, "  - RELEASE BUILD FAILED\n")) << rc.out;
  EXPECT_TRUE(absl::StrContains(rc.out, "\nlinux\\-amd64 ([tar\\.gz](")) << rc.out;
  auto lease = farm.Lorrin({"list"});
  EXPECT_EQ(lease.out, "") << "every lease ended";
}

}  // namespace
