// Release builds end to end: the coordinator's remote-machine API with real
// local agents, the fixture toolchain behind the review-server stand-in's
// archive endpoint, and its bootstrap archive on the object store's public
// TLS host, as the builders' host types name it.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "cmd/coordinator/testing_remote.h"
#include "cmd/release/release.h"
#include "dashboard/hosts.h"
#include "gtest/gtest.h"
#include "platform/objstore/objstore.h"
#include "platform/objstore/server/server.h"
#include "runtime/io.h"
#include "runtime/net/testing_certs.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "runtime/testing_env.h"
#include "runtime/testing_log.h"
#include "runtime/testing_output.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "taskling/testing_server.h"
#include "testdata/toolchain/fixture.h"
#include "testdata/toolchain/testing_bootstrap.h"

namespace release {
namespace {

// The variable exists for its initializer, which registers the host before main runs the tests.
// The test framework takes ownership of the object and calls its setup once, ahead of all tests.
[[maybe_unused]] ::testing::Environment* const kBootstrapHost =
    ::testing::AddGlobalTestEnvironment(new toolchainfixture::BootstrapHost);

// Returns standard output and standard error together. A failing command is recorded as a test
// failure, but the caller goes on with whatever was printed.
std::string Sh(const std::vector<std::string>& argv) {
  rt::Command c(argv);
  std::string out;
  absl::Status s = c.CombinedOutput(&out);
  EXPECT_TRUE(s.ok()) << argv[0] << ": " << s << "\n" << out;
  return out;
}

// Looks a row up by its printed name, such as "linux-amd64". For an unknown name it records a
// failure and returns an empty static Build, so that the reference stays valid.
const Build& Row(const std::string& target) {
  for (const auto& b : Builds()) {
    if (b.String() == target) return b;
  }
  static Build none;
  ADD_FAILURE() << "no row " << target;
  return none;
}

// Gives each test its own machine farm, source server and output directory, and fills o_ with
// options that build the fixture's commit as zu1.14. Tests change o_ before calling Make, then
// look at the files, the log and the remaining leases.
class ReleaseBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the tests need no check of their
    // own.
    if (!toolchainfixture::BootstrapHost::ready()) GTEST_SKIP() << "no bootstrap host (openssl missing?)";
    ASSERT_TRUE(fixture_.Start().ok());
    // The override needs the server's address, which is known only after Start; hence the
    // optional, filled here and not at construction.
    git_.emplace("release.git_url", fixture_.srv->URL());
    ASSERT_TRUE(rt::MkdirAll(out_.path() + "/staging").ok());
    o_.coord = &cc_;
    o_.buildEnv = buildenv::Production();
    o_.flags.rev = fixture_.rev;
    o_.flags.version = "zu1.14";
    // Staging lies inside the output directory, but Files leaves directories out, so it does not
    // show up among the final files.
    o_.flags.stagingDir = out_.path() + "/staging";
    o_.outDir = out_.path();
  }
  std::string Out(const std::string& name) { return out_.path() + "/" + name; }
  // The names in the directory, sorted.
  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.is_regular_file()) v.push_back(e.path().filename().string());
    }
    // Directory iteration has no set order; sorting lets tests compare with a fixed list.
    std::sort(v.begin(), v.end());
    return v;
  }
  int Leases() {
    auto l = cc_.RemoteTasklings();
    EXPECT_TRUE(l.ok()) << l.status();
    // A failed listing gives -1, so it cannot pass for "no leases", which is 0.
    return l.ok() ? static_cast<int>(l->size()) : -1;
  }
  std::vector<std::string> TarNames(const std::string& file) {
    // The listing ends in a newline; SkipEmpty drops the empty name that would follow it.
    return absl::StrSplit(Sh({"tar", "-tzf", file}), '\n', absl::SkipEmpty());
  }

  coordinator::testutil::RemoteFarm farm_;
  toolchainfixture::Served fixture_;
  std::optional<settings::ScopedOverride> git_;
  // Built from farm_, so it has to be declared after it; o_.coord points at this member.
  taskling::CoordinatorClient cc_{farm_.Client("dev1")};
  rt::testutil::TempDir out_;
  Options o_;
};

TEST_F(ReleaseBuild, LinuxAmd64WithTests) {
  rt::testutil::LogCapture log;
  // -watch without -target copies nothing.
  rt::testutil::OutputRecorder watch;
  o_.flags.watch = true;
  o_.watchOut = &watch;
  absl::Status s = Make(Row("linux-amd64"), o_);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(Files(out_.path()), std::vector<std::string>{"zu1.14.linux-amd64.tar.gz"});
  // A tested archive is moved out of staging, not copied, so nothing is left behind.
  EXPECT_TRUE(Files(out_.path() + "/staging").empty());
  // Gzip permits several compressed members in a row in one file; the release archive has to be a
  // single one.
  EXPECT_TRUE(verifyGzipSingleStream(Out("zu1.14.linux-amd64.tar.gz")).ok());
  auto names = TarNames(Out("zu1.14.linux-amd64.tar.gz"));
  std::set<std::string> set(names.begin(), names.end());
  EXPECT_TRUE(set.count("zu/src/runtime/race/race_linux_amd64.syso")) << names.size();
  EXPECT_TRUE(set.count("zu/bin/zu"));
  EXPECT_TRUE(set.count("zu/pkg/linux_amd64/runtime/czu.a"));
  // The source holds race objects for several platforms; the archive may keep only the one for its
  // own target.
  for (const auto& n : names) {
    EXPECT_FALSE(absl::StartsWith(n, "zu/src/runtime/race/race_") && n != "zu/src/runtime/race/race_linux_amd64.syso")
        << n;
    // These are prefixes, so "zu/pkg/obj" also covers everything below it. The last two,
    // stagewright.zu and zu1.4, lie beside the zu tree in the work directory and would show that
    // too much was packed.
    for (const char* gone : {"zu/pkg/obj", "zu/pkg/bootstrap", "zu/VERSION.cache", "zu/pkg/tool/linux_amd64/api",
                             "zu/pkg/linux_amd64/cmd", "stagewright.zu", "zu1.4"}) {
      EXPECT_FALSE(absl::StartsWith(n, gone)) << n;
    }
    EXPECT_TRUE(absl::StartsWith(n, "zu/")) << n;
  }
  Sh({"tar", "-C", out_.path(), "-xzf", Out("zu1.14.linux-amd64.tar.gz"), "zu/VERSION"});
  // An exact match: VERSION holds the version without a trailing newline.
  EXPECT_EQ(rt::ReadFile(Out("zu/VERSION")).value_or(""), "zu1.14");
  // The steps, in order, with the tests run.
  std::vector<std::string> order = {"linux-amd64: Creating taskling.", "Pushing source to taskling.",
                                    "Writing VERSION file.",           "Cleaning zuroot (pre-build).",
                                    "Building (make.bash only).",      "Building race detector.",
                                    "Cleaning zuroot (post-build).",   "Pushing and running stagewright.",
                                    "Cleaning workdir.",               "Downloading tarball.",
                                    "Building (all.bash to ensure tests pass).", "Moving "};
  // The archive is downloaded before all.bash runs and gets its final name only after the tests
  // pass. This is why a failing test leaves a staged file while a failing build leaves none.
  size_t at = 0;
  const auto lines = log.Lines();
  // The index only moves forward, so a step logged too early counts as missing; unrelated lines
  // may stand between the steps.
  for (const auto& want : order) {
    while (at < lines.size() && !absl::StrContains(lines[at], want)) ++at;
    EXPECT_LT(at, lines.size()) << "missing in order: " << want;
  }
  EXPECT_EQ(Leases(), 0);
  EXPECT_EQ(watch.Text(), "");
}

TEST_F(ReleaseBuild, SourceArchive) {
  rt::testutil::LogCapture log;
  ASSERT_TRUE(Make(Row("src"), o_).ok());
  EXPECT_EQ(Files(out_.path()), std::vector<std::string>{"zu1.14.src.tar.gz"});
  EXPECT_TRUE(verifyGzipSingleStream(Out("zu1.14.src.tar.gz")).ok());
  auto names = TarNames(Out("zu1.14.src.tar.gz"));
  std::set<std::string> set(names.begin(), names.end());
  // Never built: the source and VERSION only.
  EXPECT_TRUE(set.count("zu/src/make.bash"));
  EXPECT_TRUE(set.count("zu/VERSION"));
  EXPECT_FALSE(set.count("zu/bin/zu"));
  // The source row still leases a machine and writes VERSION there, but installs no bootstrap
  // toolchain and runs no build.
  EXPECT_TRUE(log.Has("src: Skipping build."));
  EXPECT_FALSE(log.Has("Installing zu1.4"));
  EXPECT_FALSE(log.Has("Building"));
  EXPECT_EQ(Leases(), 0);
}

TEST_F(ReleaseBuild, WindowsFromTarballInstallerAndZip) {
  rt::testutil::LogCapture log;
  // -tarball: the tree as git gives it.
  Sh({"git", "-C", fixture_.repo, "archive", "--format=tar.gz", "-o", Out("src.tgz"), "HEAD"});
  // With the revision cleared, the tarball is the only source named.
  o_.flags.rev.clear();
  o_.flags.tarball = Out("src.tgz");
  o_.flags.skipTests = true;
  absl::Status s = Make(Row("windows-amd64"), o_);
  ASSERT_TRUE(s.ok()) << s;
  // src.tgz is this test's own input, kept in the same directory; a Windows target yields two
  // files, the installer and the zip.
  EXPECT_EQ(Files(out_.path()), (std::vector<std::string>{"src.tgz", "zu1.14.windows-amd64.msi",
                                                          "zu1.14.windows-amd64.zip"}));
  EXPECT_TRUE(log.Has("windows-amd64: Installing zu1.4."));
  EXPECT_TRUE(log.Has("windows-amd64: Skipping all.bash tests."));
  // The installer is moved before the archive.
  const auto lines = log.Lines();
  // -1 stands for "not logged". The check below fails if either is missing: without a zip line,
  // zip stays at -1 and cannot exceed msi.
  int msi = -1, zip = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    if (absl::StrContains(lines[i], "Moving ") && absl::StrContains(lines[i], ".msi.untested")) msi = i;
    if (absl::StrContains(lines[i], "Moving ") && absl::StrContains(lines[i], ".zip.untested")) zip = i;
  }
  EXPECT_TRUE(msi >= 0 && zip > msi) << msi << " " << zip;
  EXPECT_EQ(rt::ReadFile(Out("zu1.14.windows-amd64.msi")).value_or(""), "placeholder installer of zu1.14\n");
  EXPECT_TRUE(absl::StrContains(Sh({"unzip", "-t", Out("zu1.14.windows-amd64.zip")}), "No errors detected"));
  const std::string listing = Sh({"unzip", "-l", Out("zu1.14.windows-amd64.zip")});
  // The newline after the name makes this match the end of an entry, so a longer name such as
  // zu.exe~ does not satisfy it.
  EXPECT_TRUE(absl::StrContains(listing, "zu/bin/zu.exe\n")) << listing;
  EXPECT_FALSE(absl::StrContains(listing, "zu.exe~")) << listing;
  EXPECT_FALSE(absl::StrContains(listing, "zu/pkg/obj")) << listing;
  EXPECT_TRUE(absl::StrContains(listing, "zu/src/runtime/race/race_windows_amd64.syso")) << listing;
  // The documentation's image is stored, the text deflated.
  const std::string methods = Sh({"unzip", "-v", Out("zu1.14.windows-amd64.zip")});
  EXPECT_TRUE(absl::StrContains(methods, "  Stored ")) << methods;
  // The verbose listing has a method column for each entry. Lines are matched by their end, with a
  // leading space, so that only the exact path counts.
  for (absl::string_view line : absl::StrSplit(methods, '\n')) {
    if (absl::EndsWith(line, " zu/doc/logo.png")) {
      EXPECT_TRUE(absl::StrContains(line, " Stored ")) << line;
    }
    if (absl::EndsWith(line, " zu/src/make.bash")) {
      EXPECT_TRUE(absl::StrContains(line, " Defl:N ")) << line;
    }
  }
  // The loop passes when no line matches, so this makes sure that the image was in the listing at
  // all.
  EXPECT_TRUE(absl::StrContains(methods, " zu/doc/logo.png")) << methods;
  EXPECT_FALSE(absl::StrContains(listing, "race_linux_amd64")) << listing;
  EXPECT_EQ(Leases(), 0);
}

// This target is built on an amd64 machine. Cross-compiled commands are first placed in
// zu/bin/linux_s390x and have to end up directly in zu/bin, in place of the host's, with the
// host's packages removed.
TEST_F(ReleaseBuild, CrossCompiledCommandsReplaceTheHosts) {
  rt::testutil::LogCapture log;
  ASSERT_TRUE(Make(Row("linux-s390x"), o_).ok());
  auto names = TarNames(Out("zu1.14.linux-s390x.tar.gz"));
  for (const auto& n : names) {
    EXPECT_FALSE(absl::StartsWith(n, "zu/bin/linux_s390x")) << n;
    EXPECT_FALSE(absl::StartsWith(n, "zu/pkg/linux_amd64")) << n;
  }
  Sh({"tar", "-C", out_.path(), "-xzf", Out("zu1.14.linux-s390x.tar.gz"), "zu/bin/zu"});
  // The command's content names its platform, which tells the cross-compiled one from a host
  // command left under the same name.
  EXPECT_TRUE(absl::StrContains(rt::ReadFile(Out("zu/bin/zu")).value_or(""), "(linux/s390x)"));
  // skipTests is not set here; the row itself leaves the tests out.
  EXPECT_TRUE(log.Has("linux-s390x: Skipping all.bash tests."));
}

TEST_F(ReleaseBuild, FailuresLeaveNoFinalFileAndNoLease) {
  // Each case commits content to one fixture file that makes a single step of the build fail, or,
  // for the relocation case, makes the built library unacceptable.
  struct Case {
    std::string what, target, file, content, want;
    bool staged;  // the archive was staged before the failure
  } cases[] = {
      {"failing test", "linux-386", "fixture/tests", "zu_test:bytes 0 fail\n", "Build failed: exit status 1\nOutput:\n",
       true},
      {"failing make script", "linux-386", "fixture/make", "fail\n", "Build failed: exit status 1\nOutput:\n", false},
      {"failing race build", "linux-amd64", "fixture/install-race", "fail\n", "zu install -race std: exit status 1\n",
       false},
      {"failing stagewright", "linux-386", "fixture/stagewright", "fail\n", "zu run stagewright.zu: exit status 1\n",
       false},
      {"relaxed relocations", "linux-amd64", "fixture/czu", "relax\n",
       "zu/pkg/linux_amd64/runtime/czu.a contained a R_X86_64_REX_GOTPCRELX relocation", false},
  };
  for (const auto& c : cases) {
    rt::testutil::LogCapture log;
    auto rev = toolchainfixture::Commit(fixture_.repo, c.file, c.content);
    ASSERT_TRUE(rev.ok()) << rev.status();
    // A fresh directory for each case; otherwise the archive staged by the first case would appear
    // in the later ones.
    rt::testutil::TempDir out;
    ASSERT_TRUE(rt::MkdirAll(out.path() + "/staging").ok());
    // A copy, so that the paths and revision of one case do not carry over into o_.
    Options o = o_;
    o.flags.rev = *rev;
    o.outDir = out.path();
    o.flags.stagingDir = out.path() + "/staging";
    absl::Status s = Make(Row(c.target), o);
    // A success has an empty message, which contains none of the wanted texts, so this check also
    // catches a build that passes.
    EXPECT_TRUE(absl::StrContains(s.message(), c.want)) << c.what << ": " << s;
    EXPECT_TRUE(Files(out.path()).empty()) << c.what;
    std::vector<std::string> staged = Files(out.path() + "/staging");
    if (c.staged) {
      // The .untested suffix stays on until the tests pass, so a leftover cannot be taken for a
      // release.
      EXPECT_EQ(staged, std::vector<std::string>{"zu1.14." + c.target + ".tar.gz.untested"}) << c.what;
    } else {
      EXPECT_TRUE(staged.empty()) << c.what;
    }
    // After this failure the remote directory is listed in the log; the file's mode may be either
    // of two, so both lines are accepted.
    if (c.file == "fixture/stagewright") {
      EXPECT_TRUE(log.Has("stagewright failed: zu run stagewright.zu: exit status 1")) << c.what;
      EXPECT_TRUE(log.Has("remote: -rw-rw-rw-\tstagewright.zu") || log.Has("remote: -rw-r--r--\tstagewright.zu"))
          << c.what;
    }
    EXPECT_EQ(Leases(), 0) << c.what;
    // Back to the fixture's own content.
    ASSERT_TRUE(toolchainfixture::Commit(fixture_.repo, c.file, c.file == "fixture/tests" ? "zu_test:bytes 0.1\n" : "")
                    .ok());
  }
}

TEST_F(ReleaseBuild, BadInput) {
  // An unknown builder leases nothing.
  Build bogus{.OS = "linux", .Arch = "amd64", .Builder = "linux-amd64-nosuch"};
  EXPECT_EQ(Make(bogus, o_).message(), "unknown builder: linux-amd64-nosuch");
  // This has to come before the cases below, which lease a machine before they put the source on
  // it.
  EXPECT_EQ(farm_.machines.Started(), 0);
  // A revision the review server does not hold.
  rt::testutil::LogCapture log;
  // Forty hexadecimal digits, the form of a full git hash, so the revision fails by being absent
  // and not by its shape.
  o_.flags.rev = "0123456789012345678901234567890123456789";
  EXPECT_FALSE(Make(Row("linux-386"), o_).ok());
  EXPECT_TRUE(log.Has("linux-386: failed to put tarball \"" + fixture_.srv->URL() +
                      "/zu/+archive/0123456789012345678901234567890123456789.tar.gz\" into dir \"zu\": "));
  // A tarball that is not there.
  o_.flags.rev.clear();
  o_.flags.tarball = Out("missing.tgz");
  EXPECT_FALSE(Make(Row("linux-386"), o_).ok());
  EXPECT_TRUE(log.Has("linux-386: failed to open tarball \"" + Out("missing.tgz") + "\": "));
  EXPECT_TRUE(Files(out_.path()).empty());
  EXPECT_EQ(Leases(), 0);
}

TEST_F(ReleaseBuild, StagingDirectoryThatCannotBeMadeFailsOneTarget) {
  // Once the machine is leased and building, the system temporary
  // directory becomes a file: this target fails, its machine is let go.
  ASSERT_TRUE(rt::WriteFile(Out("not-a-dir"), "").ok());
  // The make script waits until this file exists, which holds the build still while the
  // environment is changed.
  const std::string go = Out("go");
  auto rev = toolchainfixture::Commit(fixture_.repo, "fixture/make", "waitfor " + go + "\n");
  ASSERT_TRUE(rev.ok());
  o_.flags.rev = *rev;
  // Without a staging directory in the flags, Make creates one below the system's temporary
  // directory, which TMPDIR selects.
  o_.flags.stagingDir.clear();
  o_.flags.skipTests = true;
  // Set up before the task starts, so that the awaited line cannot be logged too early to be
  // caught.
  rt::testutil::LogCapture log;
  absl::Status s;
  rt::Event done;
  ASSERT_TRUE(rt::Spawn([&] {
                s = Make(Row("linux-386"), o_);
                done.Fire();
              }).ok());
  ASSERT_TRUE(log.WaitFor("linux-386: Building (make.bash only).", absl::Seconds(60)));
  {
    // The order matters: TMPDIR is replaced first, then the script is released, and the override
    // stays until Make has returned. Without the Wait inside this block, Make could see the old
    // directory again and succeed.
    rt::testutil::ScopedEnv e({{"TMPDIR", Out("not-a-dir")}});
    ASSERT_TRUE(rt::WriteFile(go, "").ok());
    done.Wait();
  }
  EXPECT_TRUE(absl::StartsWith(s.message(), "creating staging directory: ")) << s;
  EXPECT_EQ(Leases(), 0);
}

TEST_F(ReleaseBuild, WatchAndAgentKilledMidBuild) {
  // The script prints one line and then waits for a file that does not appear, so the build cannot
  // end before the agent is killed.
  auto rev = toolchainfixture::Commit(fixture_.repo, "fixture/make", "print make-is-running\nwaitfor /nonexistent/x\n");
  ASSERT_TRUE(rev.ok());
  rt::testutil::OutputRecorder watch;
  o_.flags.rev = *rev;
  o_.flags.watch = true;
  // Watching needs a target; with the flag alone, as in the first test, nothing would be copied
  // and the wait below would time out.
  o_.flags.target = "linux-386";
  o_.watchOut = &watch;
  absl::Status result;
  rt::Event done;
  ASSERT_TRUE(rt::Spawn([&] {
                result = Make(Row("linux-386"), o_);
                done.Fire();
              }).ok());
  // The watched output arrives while the script runs.
  ASSERT_TRUE(watch.WaitForText("make-is-running", absl::Seconds(60))) << watch.Text();
  // This test runs a single build, so its machine has index 0.
  farm_.machines.KillAgent(0);
  done.Wait();
  // Just failure is checked, not its text; what counts is that no file and no lease outlive the
  // dead agent.
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(Files(out_.path()).empty());
  EXPECT_TRUE(Files(out_.path() + "/staging").empty());
  EXPECT_EQ(Leases(), 0);
}

}  // namespace
}  // namespace release
