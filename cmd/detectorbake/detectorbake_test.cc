// detectorbake: the platform table and its scripts, the -platforms value,
// the object and README writes, the program's refusals, and builds through
// real lorrin against the coordinator with local agents, whose PATH holds a
// recording apt-get.
#include "cmd/detectorbake/detectorbake.h"

#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "cmd/coordinator/testing_remote.h"
#include "gtest/gtest.h"
#include "runtime/gzip.h"
#include "runtime/net/tls.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/random.h"
#include "runtime/testing_env.h"
#include "runtime/task.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "taskling/testing_server.h"
#include "testdata/toolchain/fixture.h"
#include "testdata/toolchain/testing_bootstrap.h"

namespace detectorbake {
namespace {

// gtest takes ownership of the environment and sets it up before the first test, so the build
// fixture can ask whether the bootstrap host is ready.
[[maybe_unused]] ::testing::Environment* const kBootstrapHost =
    ::testing::AddGlobalTestEnvironment(new toolchainfixture::BootstrapHost);

// Returns a reference into t, so the table must outlive the result. For an unknown name it records
// a failure and returns an empty static row, which lets the test go on without a dangling
// reference.
const Platform& Row(const std::vector<Platform>& t, const std::string& name) {
  for (const auto& p : t) {
    if (p.Name() == name) return p;
  }
  static Platform none;
  ADD_FAILURE() << name;
  return none;
}

// Checks the table as text, order included, and then each script for the steps its platform needs.
TEST(Detectorbake, TableAndScripts) {
  auto t = Platforms();
  std::vector<std::string> names;
  for (const auto& p : t) {
    names.push_back(p.Name() + "=" + p.Type + ":" + p.ScriptName());
    // An instance set in the table would be used as it is, and Build would neither lease nor
    // destroy a machine.
    EXPECT_TRUE(p.Inst.empty());
  }
  EXPECT_EQ(absl::StrJoin(names, " "),
            "freebsd/amd64=freebsd-amd64-race:script.bash darwin/amd64=darwin-amd64-10_12:script.bash "
            "linux/amd64=linux-amd64-race:script.bash linux/ppc64le=linux-ppc64le-taskling:script.bash "
            "linux/arm64=linux-arm64-packet:script.bash netbsd/amd64=netbsd-amd64-9_0:script.bash "
            "windows/amd64=windows-amd64-race:script.bat");
  EXPECT_EQ(Row(t, "linux/amd64").Basename(), "race_linux_amd64.syso");
  // Each bash script: the interpreter line, set -e, the steps in order.
  struct Case {
    std::string name;
    // The same three switches bashScript takes, written out again here so that a changed row in
    // the table is noticed.
    bool apt, clang, test;
  } cases[] = {{"freebsd/amd64", false, true, true}, {"darwin/amd64", false, true, true},
               {"linux/amd64", true, false, true},   {"linux/ppc64le", true, false, false},
               {"linux/arm64", true, false, true},   {"netbsd/amd64", false, true, false}};
  for (const auto& c : cases) {
    const Platform& p = Row(t, c.name);
    const std::string& s = p.Script;
    EXPECT_TRUE(absl::StartsWith(s, "#!/usr/bin/env bash\nset -e\n")) << c.name;
    // Comparing with the flag also demands that the step is absent where it is not wanted, which a
    // plain EXPECT_TRUE would not do.
    EXPECT_EQ(absl::StrContains(s, "apt-get update\napt-get install -y git g++\n"), c.apt) << c.name;
    EXPECT_EQ(absl::StrContains(s, "&& CC=clang ./buildzu.sh)"), c.clang) << c.name;
    EXPECT_TRUE(absl::StrContains(s, "(cd zu && git checkout $ZUREV)\n")) << c.name;
    EXPECT_TRUE(absl::StrContains(s, "(cd llvm-project && git checkout $REV)\n")) << c.name;
    // The copied file must carry the name Basename() gives, since Build later fetches exactly that
    // path from the machine.
    EXPECT_TRUE(absl::StrContains(s, "cp llvm-project/compiler-rt/lib/tsan/zu/" + p.Basename() + " zu/src/runtime/race\n"))
        << c.name;
    EXPECT_TRUE(absl::EndsWith(s, std::string(c.test ? "" : "# ") + "(cd zu/src && ./race.bash)\n")) << c.name;
    // The sources have to be cloned before the build script inside them can run.
    EXPECT_LT(s.find("git clone"), s.find("buildzu.sh")) << c.name;
  }
  // The Windows script runs the package manager's installer only once its
  // digest matched, and stops at the first failing step.
  const std::string& w = Row(t, "windows/amd64").Script;
  EXPECT_TRUE(absl::StrContains(w, "-ExecutionPolicy Bypass")) << w;
  EXPECT_TRUE(absl::StrContains(w, "Get-FileHash -Algorithm SHA256")) << w;
  // The searched text includes the backslash before the quote, as it stands in the batch file. The
  // position of the hash check must come before that of the call operator that runs the installer.
  EXPECT_LT(w.find("Get-FileHash"), w.find("& \\\"$env:TEMP\\choco-install.ps1\\\"")) << w;
  EXPECT_TRUE(absl::StrContains(w, "choco install mingw --version 5.3.0 -y")) << w;
  EXPECT_TRUE(absl::StrContains(w, "call build.bat\r\nif %errorlevel% neq 0 exit /b %errorlevel%")) << w;
  EXPECT_TRUE(absl::StrContains(w, "call race.bat")) << w;
  // Each check line holds four percent signs, so the division estimates the number of checks. The
  // script has ten of them and four other variable uses, 48 signs in all, which gives 12; the
  // bound of 8 leaves some room.
  EXPECT_GE(std::count(w.begin(), w.end(), '%') / 4, 8);
}

TEST(Detectorbake, PlatformsFlag) {
  auto t = Platforms();
  EXPECT_EQ(parsePlatformsFlag("all", t)->size(), 7u);
  // The same name twice is accepted and gives one entry, because the result is a map.
  auto one = parsePlatformsFlag("linux/amd64,linux/amd64", t);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);
  const std::string list =
      "\tfreebsd/amd64\n\tdarwin/amd64\n\tlinux/amd64\n\tlinux/ppc64le\n\tlinux/arm64\n\tnetbsd/amd64\n\twindows/amd64\n";
  // A trailing comma leaves an empty piece after it, and quoting makes that piece visible as "" in
  // the message.
  EXPECT_EQ(parsePlatformsFlag("linux/amd64,", t).status().message(),
            "Unrecognized platforms: [\"\"]. Supported platforms are:\n" + list);
  // Both bad pieces appear in the order given, although the valid linux/amd64 follows them.
  EXPECT_EQ(parsePlatformsFlag("plan9/386,,linux/amd64", t).status().message(),
            "Unrecognized platforms: [\"plan9/386\" \"\"]. Supported platforms are:\n" + list);
  // The empty value is refused as well: it splits into one empty piece, not into none.
  EXPECT_FALSE(parsePlatformsFlag("", t).ok());
}

// Packs the files with the system's tar, in the order given, which matters because WriteSyso takes
// the first entry. The archive is read into memory before the temporary directory goes away.
std::string Tgz(const std::vector<std::pair<std::string, std::string>>& files) {
  rt::testutil::TempDir d;
  std::vector<std::string> argv = {"tar", "-C", d.path(), "-czf", d.path() + "/x.tgz"};
  for (const auto& [name, data] : files) {
    EXPECT_TRUE(rt::WriteFile(d.path() + "/" + name, data).ok());
    argv.push_back(name);
  }
  // tar refuses to create an archive when no names are given; an empty list file gets a valid
  // archive without entries out of it.
  if (files.empty()) argv.push_back("--files-from=/dev/null");
  EXPECT_TRUE(rt::Command(argv).Run().ok());
  return rt::ReadFile(d.path() + "/x.tgz").value_or("");
}

TEST(Detectorbake, WriteSyso) {
  rt::testutil::TempDir d;
  const std::string obj = d.path() + "/race_linux_amd64.syso";
  ASSERT_TRUE(rt::WriteFile(obj, "checked in").ok());
  // The first entry, whatever its name; later ones ignored.
  ASSERT_TRUE(WriteSyso(obj, Tgz({{"a", "new object"}, {"b", "other"}})).ok());
  EXPECT_EQ(rt::ReadFile(obj).value_or(""), "new object");
  // Failures leave the object in place.
  struct Case {
    std::string archive, want;
  } cases[] = {
      {"not gzip", "failed to read gzip archive: "},
      {Tgz({}), "failed to read tar archive: "},
  };
  // The two cases stop at different layers: the first is not gzip at all, the second unpacks well
  // but holds no tar entry.
  for (const auto& c : cases) {
    EXPECT_TRUE(absl::StartsWith(WriteSyso(obj, c.archive).message(), c.want)) << c.want;
    EXPECT_EQ(rt::ReadFile(obj).value_or(""), "new object");
  }
  // An archive cut inside the entry: the old object stays whole.
  std::string whole = Tgz({{"a", rt::RandomBytes(200000)}});
  // Random bytes hardly compress, so half of the archive still holds the entry's header and part
  // of its data. The failure therefore comes while the data is copied, after the temporary file
  // was created.
  EXPECT_TRUE(absl::StartsWith(WriteSyso(obj, whole.substr(0, whole.size() / 2)).message(),
                               "failed to write race runtime: "));
  EXPECT_EQ(rt::ReadFile(obj).value_or(""), "new object");
  // The failed write must remove its temporary file too.
  EXPECT_FALSE(std::filesystem::exists(obj + ".tmp"));
  // The archive is good here; creating the temporary file fails because the directory does not
  // exist.
  EXPECT_TRUE(absl::StartsWith(WriteSyso(d.path() + "/missing/x.syso", Tgz({{"a", "x"}})).message(),
                               "failed to open race runtime: "));
}

TEST(Detectorbake, UpdateReadme) {
  rt::testutil::TempDir d;
  ASSERT_TRUE(rt::MkdirAll(d.path() + "/src/runtime/race").ok());
  const std::string readme = d.path() + "/src/runtime/race/README";
  const std::string head = "The race runtime.\n\n";
  ASSERT_TRUE(rt::WriteFile(readme, head + "race_darwin_amd64.syso built with LLVM aaa and Zu bbb.\n" +
                                        "race_linux_amd64.syso built with LLVM 0f0f and Zu 1e1e.\n")
                  .ok());
  auto t = Platforms();
  // Both revisions consist of hex digits, so the line written for them can be found and replaced
  // by a later update.
  Options o{.zuroot = d.path(), .rev = "c0ffee", .zuRev = "deadbeef"};
  // The existing line is replaced where it stands, and the darwin line above it keeps its own
  // revisions.
  ASSERT_TRUE(Row(t, "linux/amd64").UpdateReadme(o).ok());
  EXPECT_EQ(rt::ReadFile(readme).value_or(""), head + "race_darwin_amd64.syso built with LLVM aaa and Zu bbb.\n" +
                                                   "race_linux_amd64.syso built with LLVM c0ffee and Zu deadbeef.\n");
  // No line yet: appended. Two platforms at once: both lines.
  rt::TaskGroup g;
  for (const char* n : {"linux/arm64", "netbsd/amd64"}) {
    // The task holds a pointer into t and a reference to o; both outlive it because Wait comes
    // before the end of the test.
    const Platform* p = &Row(t, n);
    ASSERT_TRUE(g.Spawn([p, &o] { EXPECT_TRUE(p->UpdateReadme(o).ok()); }).ok());
  }
  g.Wait();
  const std::string text = rt::ReadFile(readme).value_or("");
  // Either task may append first, so the test looks for each line by itself. The leading newline
  // makes sure that it starts a line.
  EXPECT_TRUE(absl::StrContains(text, "\nrace_linux_arm64.syso built with LLVM c0ffee and Zu deadbeef.\n")) << text;
  EXPECT_TRUE(absl::StrContains(text, "\nrace_netbsd_amd64.syso built with LLVM c0ffee and Zu deadbeef.\n")) << text;
  // A revision that is not hex is written, but is not found again.
  Options odd = o;
  // "v15.0" contains a v and a dot, which the README pattern's hex class does not accept.
  odd.rev = "v15.0";
  // The first update still matches the old line with aaa and bbb and replaces it. The second finds
  // no hex line for darwin and appends, so the same text stands in the file twice.
  ASSERT_TRUE(Row(t, "darwin/amd64").UpdateReadme(odd).ok());
  ASSERT_TRUE(Row(t, "darwin/amd64").UpdateReadme(odd).ok());
  const std::string after = rt::ReadFile(readme).value_or("");
  size_t first = after.find("race_darwin_amd64.syso built with LLVM v15.0 and Zu deadbeef.\n");
  ASSERT_NE(first, std::string::npos) << after;
  // Searching from just past the first hit finds the second copy.
  EXPECT_NE(after.find("race_darwin_amd64.syso built with LLVM v15.0 and Zu deadbeef.\n", first + 1), std::string::npos);
  // No README: an error of this platform, not the end of the process.
  Options bad{.zuroot = d.path() + "/nowhere", .rev = "1", .zuRev = "2"};
  EXPECT_TRUE(absl::StartsWith(Row(t, "linux/amd64").UpdateReadme(bad).message(), "bad -zuroot? ")) ;
}

// Runs the real program to its end with the given extra environment and returns its exit code and
// output.
rt::testutil::RunResult Detectorbake(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {rt::testutil::BinaryPath("detectorbake")};
  argv.insert(argv.end(), args.begin(), args.end());
  return rt::testutil::RunProgram(argv, env);
}

// None of these runs is given a coordinator, so each refusal has to come from the arguments or the
// checkout alone.
TEST(DetectorbakeProgram, RefusesBeforeLeasing) {
  rt::testutil::TempDir d;
  // An empty -zurev is refused like a missing required flag, and the usage text goes to standard
  // error.
  auto noZurev = Detectorbake({"-zuroot=" + d.path(), "-rev=abc", "-zurev="});
  EXPECT_EQ(noZurev.code, 1);
  EXPECT_TRUE(absl::StrContains(noZurev.err, "-platforms")) << noZurev.err;
  EXPECT_TRUE(absl::StrContains(noZurev.err, "path to Zu repository to update (required)")) << noZurev.err;
  auto noRev = Detectorbake({"-zuroot=" + d.path()});
  EXPECT_EQ(noRev.code, 1);
  auto badPlat = Detectorbake({"-zuroot=" + d.path(), "-rev=abc", "-platforms=linux/amd64,"});
  EXPECT_EQ(badPlat.code, 1);
  // The text is the one parsePlatformsFlag composes, carried through to the user.
  EXPECT_TRUE(absl::StrContains(badPlat.err, "Unrecognized platforms: [\"\"]. Supported platforms are:\n\tfreebsd/amd64\n"))
      << badPlat.err;
  // Not a git checkout: git's own complaint, then the failure.
  auto noGit = Detectorbake({"-zuroot=" + d.path(), "-rev=abc", "-platforms=linux/amd64"},
                            {"GIT_CEILING_DIRECTORIES=" + d.path()});
  // Without -zurev the program asks git for the checkout's HEAD. git ends with 128 on a fatal
  // error, and that status is part of the message.
  EXPECT_EQ(noGit.code, 1);
  EXPECT_TRUE(absl::StrContains(noGit.err, "git rev-parse HEAD failed: exit status 128")) << noGit.err;
  EXPECT_TRUE(absl::StrContains(noGit.err, "fatal: not a git repository")) << noGit.err;
}

// The coordinator with local agents, serving a certificate the system's
// roots (SSL_CERT_FILE) trust: lorrin on detectorbake's PATH reaches it as
// the production coordinator. The agents' PATH holds a recording apt-get.
class DetectorbakeBuild : public ::testing::Test {
 protected:
  // The order matters: the server needs its certificate, the agents need the changed PATH, and the
  // repositories come last because their revisions are only known once they are committed.
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running, so machines without the bootstrap
    // host report a skip rather than a failure.
    if (!toolchainfixture::BootstrapHost::ready()) GTEST_SKIP() << "no bootstrap host (openssl missing?)";
    auto cfg = std::make_shared<rt::tls::Config>();
    cfg->certificates.push_back(toolchainfixture::BootstrapHost::Issue("coordinator", {"DNS:localhost"}));
    farm_.srv = std::make_unique<taskling::testing::TestServer>(coordinator::httpRouter(farm_.mux, farm_.routes), cfg);
    bin_ = tmp_.path() + "/bin";
    ASSERT_TRUE(rt::MkdirAll(bin_).ok());
    // Instead of installing anything, the script appends its arguments to apt.log, one line for
    // each call, which a test later compares in full.
    ASSERT_TRUE(rt::WriteFile(bin_ + "/apt-get", "#!/bin/sh\necho \"$*\" >> '" + tmp_.path() + "/apt.log'\n", 0755).ok());
    std::filesystem::create_symlink(rt::testutil::BinaryPath("lorrin"), bin_ + "/lorrin");
    // Agents started from here on see the recording apt-get first.
    path_.emplace(rt::testutil::ScopedEnv::Vars{{"PATH", bin_ + ":" + rt::Getenv("PATH")}});
    ASSERT_TRUE(rt::MkdirAll(tmp_.path() + "/config/lorrin").ok());
    // lorrin finds this token through XDG_CONFIG_HOME and USER=dev1 in Env(); the user name in the
    // file's name has to agree with that.
    ASSERT_TRUE(rt::WriteFile(tmp_.path() + "/config/lorrin/user-dev1.token", farm_.Token("dev1") + "\n").ok());
    zuroot_ = tmp_.path() + "/zu";
    auto zr = toolchainfixture::MakeRepo(zuroot_);
    ASSERT_TRUE(zr.ok());
    zuRev_ = *zr;
    auto lr = toolchainfixture::MakeLLVMRepo(tmp_.path() + "/llvm");
    ASSERT_TRUE(lr.ok()) << lr.status();
    llvmRev_ = *lr;
  }
  // PATH must stay the first element, because the retry test replaces env[0] to put its stub in
  // front. The settings travel as environment variables, and the two repository URLs are local
  // paths, so the clones need no network.
  std::vector<std::string> Env() {
    return {"PATH=" + bin_ + ":" + rt::Getenv("PATH"), "HOME=" + tmp_.path(), "USER=dev1",
            "XDG_CONFIG_HOME=" + tmp_.path() + "/config", "SSL_CERT_FILE=" + toolchainfixture::BootstrapHost::caFile(),
            settings::EnvName("coordinator_instance.prod_host") + "=" + farm_.Instance(),
            settings::EnvName("detectorbake.zu_git_url") + "=" + zuroot_,
            settings::EnvName("detectorbake.llvm_git_url") + "=" + tmp_.path() + "/llvm",
            settings::EnvName("buildenv.objstore_public_host") + "=" + toolchainfixture::BootstrapHost::addr()};
  }
  // What "lorrin list" shows: "" once every lease ended.
  std::string Leases() {
    // Asks through lorrin itself, as a user would, and so sees the coordinator's view rather than
    // the program's.
    auto r = rt::testutil::RunProgram({rt::testutil::BinaryPath("lorrin"), "list"}, Env());
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }

  // Members are destroyed in reverse order: PATH is restored, the farm ends, and the directory
  // both were using is removed last.
  rt::testutil::TempDir tmp_;
  coordinator::testutil::RemoteFarm farm_;
  std::optional<rt::testutil::ScopedEnv> path_;
  std::string bin_, zuroot_, zuRev_, llvmRev_;
};

TEST_F(DetectorbakeBuild, OnePlatformLiveThenAFailingOne) {
  auto r = Detectorbake({"-zuroot=" + zuroot_, "-rev=" + llvmRev_, "-platforms=linux/amd64"}, Env());
  ASSERT_EQ(r.code, 0) << r.err;
  // No -zurev was given, so the revision comes from the checkout's HEAD.
  EXPECT_TRUE(absl::StrContains(r.err, "using Zu revision: " + zuRev_)) << r.err;
  // lorrin's output shown live: the script's own lines.
  EXPECT_TRUE(absl::StrContains(r.err, "\nbuilding race_linux_amd64.syso\n")) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "ALL TESTS PASSED")) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "linux/amd64: build completed")) << r.err;
  // The destroy step is logged even after success, since the cleanup runs on every way out of
  // Build.
  EXPECT_TRUE(absl::StrContains(r.err, "linux/amd64: lorrin [destroy user-dev1-linux-amd64-race-0]")) << r.err;
  EXPECT_EQ(rt::ReadFile(zuroot_ + "/src/runtime/race/race_linux_amd64.syso").value_or(""),
            "race runtime linux_amd64 from LLVM " + llvmRev_ + "\n");
  const std::string readme = rt::ReadFile(zuroot_ + "/src/runtime/race/README").value_or("");
  EXPECT_TRUE(absl::StrContains(readme, "\nrace_linux_amd64.syso built with LLVM " + llvmRev_ + " and Zu " + zuRev_ +
                                            ".\n"))
      << readme;
  // The line of a platform that was not built keeps its old revision.
  EXPECT_TRUE(absl::StrContains(readme, "race_darwin_amd64.syso built with LLVM 0123")) << readme;
  // The exact content shows that the script made its two apt-get calls once each.
  EXPECT_EQ(rt::ReadFile(tmp_.path() + "/apt.log").value_or(""), "update\ninstall -y git g++\n");
  EXPECT_EQ(Leases(), "");

  // A revision the LLVM repository does not hold: the script fails, the
  // machine is destroyed, the object and README stay as they were.
  auto bad = Detectorbake({"-zuroot=" + zuroot_, "-rev=feedfacefeedfacefeedfacefeedfacefeedface",
                           "-platforms=linux/amd64"},
                          Env());
  // The script's checkout step fails, set -e ends it, and lorrin's "exit status 1" becomes the
  // error printed after the platform's name.
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(absl::StrContains(bad.err, "linux/amd64 failed: exit status 1")) << bad.err;
  EXPECT_TRUE(absl::StrContains(bad.err, "lorrin [destroy user-dev1-linux-amd64-race-")) << bad.err;
  // The README is updated only after a successful build, so it must be identical to the copy taken
  // before.
  EXPECT_EQ(rt::ReadFile(zuroot_ + "/src/runtime/race/README").value_or(""), readme);
  EXPECT_EQ(Leases(), "");
}

TEST_F(DetectorbakeBuild, PlatformsTogetherAndOneFailing) {
  // A container and two VM host types (these two with a bootstrap toolchain).
  const std::string three = "linux/amd64,freebsd/amd64,netbsd/amd64";
  auto r = Detectorbake({"-zuroot=" + zuroot_, "-rev=" + llvmRev_, "-platforms=" + three}, Env());
  ASSERT_EQ(r.code, 0) << r.err;
  // Not live with several platforms: the script's lines appear only in
  // lorrin's logged output.
  const size_t ran = r.err.find("script.bash] succeeded:\n", r.err.find("linux/amd64: lorrin [run "));
  // The inner search finds the linux run's first log line, and the outer one the success line that
  // follows it.
  ASSERT_NE(ran, std::string::npos) << r.err;
  // This is the first occurrence in the whole output. Had the script's lines been shown live, they
  // would come before the success line.
  EXPECT_GT(r.err.find("\nbuilding race_linux_amd64.syso\n"), ran) << r.err;
  const std::string readme = rt::ReadFile(zuroot_ + "/src/runtime/race/README").value_or("");
  // The three builds ran side by side, so each object must hold its own platform's text and each
  // README line must have survived the others' updates.
  for (const char* os : {"linux", "freebsd", "netbsd"}) {
    const std::string obj = absl::StrCat("race_", os, "_amd64.syso");
    EXPECT_EQ(rt::ReadFile(zuroot_ + "/src/runtime/race/" + obj).value_or(""),
              absl::StrCat("race runtime ", os, "_amd64 from LLVM ", llvmRev_, "\n"));
    EXPECT_TRUE(absl::StrContains(readme, "\n" + obj + " built with LLVM " + llvmRev_ + " and Zu " + zuRev_ + ".\n"))
        << obj << "\n" << readme;
  }
  EXPECT_TRUE(absl::StrContains(r.err, "freebsd/amd64: lorrin [put14 ")) << r.err;
  EXPECT_EQ(Leases(), "");

  // One platform fails while the others still build: they are cancelled,
  // every machine is destroyed, nothing more is written.
  const std::string llvm = tmp_.path() + "/llvm";
  const std::string tsan = "compiler-rt/lib/tsan/zu/";
  // The hold files keep the linux and netbsd builds waiting, so that the freebsd failure finds
  // them still at work.
  ASSERT_TRUE(rt::WriteFile(llvm + "/" + tsan + "hold-linux_amd64", "").ok());
  ASSERT_TRUE(rt::WriteFile(llvm + "/" + tsan + "hold-netbsd_amd64", "").ok());
  auto rev = toolchainfixture::Commit(llvm, tsan + "fail-freebsd_amd64", "");
  ASSERT_TRUE(rev.ok()) << rev.status();
  // The failing revision is the new commit, while the repositories and the machines' types are the
  // same as in the good run.
  auto bad = Detectorbake({"-zuroot=" + zuroot_, "-rev=" + *rev, "-platforms=" + three}, Env());
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(absl::StrContains(bad.err, "freebsd/amd64 failed: exit status 1\n")) << bad.err;
  EXPECT_TRUE(absl::StrContains(bad.err, "buildzu: fixture failure")) << bad.err;
  // The cancelled platforms must destroy their machines too, which works because Build does so
  // with a context of its own rather than the cancelled one.
  for (const char* p : {"linux-amd64-race", "freebsd-amd64-race", "netbsd-amd64-9_0"}) {
    EXPECT_TRUE(absl::StrContains(bad.err, absl::StrCat("lorrin [destroy user-dev1-", p, "-"))) << p << bad.err;
  }
  EXPECT_EQ(rt::ReadFile(zuroot_ + "/src/runtime/race/README").value_or(""), readme);
  EXPECT_EQ(Leases(), "");
}

TEST_F(DetectorbakeBuild, CreationRetriedAfterAPauseAndAnInterrupt) {
  // lorrin fails to create the first two machines.
  const std::string stub = tmp_.path() + "/stub";
  // The stub stands before the real lorrin on PATH. It counts create calls in a file, as each call
  // is a new process, fails while the count is 1 or 2, and hands everything else to the real
  // program.
  ASSERT_TRUE(rt::MkdirAll(stub).ok());
  const std::string count = tmp_.path() + "/creates";
  ASSERT_TRUE(rt::WriteFile(stub + "/lorrin",
                            "#!/bin/sh\nif [ \"$1\" = create ]; then\n"
                            "  n=$(cat '" + count + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + count + "'\n"
                            "  if [ $n -le 2 ]; then echo 'Error running create: no machine' >&2; exit 1; fi\n"
                            "fi\nexec '" + rt::testutil::BinaryPath("lorrin") + "' \"$@\"\n",
                            0755)
                  .ok());
  std::vector<std::string> env = Env();
  // Only the program's own environment is changed; the agents keep the PATH set in SetUp.
  env[0] = "PATH=" + stub + ":" + bin_ + ":" + rt::Getenv("PATH");
  // Keeps the two waits short; with the default the test would sleep for several seconds.
  env.push_back(settings::EnvName("detectorbake.create_retry_pause") + "=10ms");
  auto r = Detectorbake({"-zuroot=" + zuroot_, "-rev=" + llvmRev_, "-platforms=linux/amd64"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  size_t retries = 0;
  // Stepping at past the hit keeps the search from finding the same one again.
  for (size_t at = 0; (at = r.err.find("linux/amd64: instance creation failed, retrying\n", at)) != std::string::npos; ++at) {
    ++retries;
  }
  EXPECT_EQ(retries, 2u) << r.err;
  // Two failed calls and the one that succeeded; no machine was asked for beyond that.
  EXPECT_EQ(rt::ReadFile(count).value_or(""), "3\n");

  // An interrupt while the script runs: the machine is destroyed and the
  // run ends naming the platform.
  const std::string llvm = tmp_.path() + "/llvm";
  // The commit makes the linux build wait, so the interrupt arrives while the script runs and not
  // after it.
  auto held = toolchainfixture::Commit(llvm, "compiler-rt/lib/tsan/zu/hold-linux_amd64", "");
  ASSERT_TRUE(held.ok());
  std::map<std::string, std::string> penv;
  // Program takes a map, so each entry is split at its first equals sign; a value may contain
  // further ones.
  for (const auto& e : Env()) penv[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  rt::testutil::Program p({rt::testutil::BinaryPath("detectorbake"), "-zuroot=" + zuroot_, "-rev=" + *held,
                           "-platforms=linux/amd64"},
                          penv);
  ASSERT_TRUE(p.started());
  // The signal is sent only after the script's own line was seen, which proves that a machine is
  // leased and the run step has begun.
  ASSERT_TRUE(p.err.WaitForText("\nbuilding race_linux_amd64.syso\n", absl::Seconds(60))) << p.err.Text();
  ASSERT_TRUE(p.Signal(SIGINT).ok());
  EXPECT_EQ(p.Wait(), "exit status 1");
  // Lorrin returns the context's error ahead of the child's exit state, so the message names the
  // cancellation.
  EXPECT_TRUE(absl::StrContains(p.err.Text(), "linux/amd64 failed: context canceled\n")) << p.err.Text();
  EXPECT_TRUE(absl::StrContains(p.err.Text(), "lorrin [destroy user-dev1-linux-amd64-race-")) << p.err.Text();
  // The destroy call ran to its end although the program was already stopping.
  EXPECT_EQ(Leases(), "");
}

}  // namespace
}  // namespace detectorbake
