// detectorbake against the farm on one machine: the six platforms of bash
// scripts built together through real lorrin, the Linux machines finding a
// recording apt-get first on their PATH.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "cmd/release/testing_farm_release.h"
#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "testdata/toolchain/fixture.h"

namespace {

// Runs detectorbake for six platforms at once against a local farm, then checks the objects, the
// README, the apt log and the list of machines. Order matters: the recording apt-get and the
// lorrin link go into bin before the farm is started with that directory, and three Linux builder
// types are probed before any set-up script runs. Two fixture repositories supply the Zu and LLVM
// revisions that the objects and README lines must name.
TEST(DetectorbakeOnFarm, SixBashPlatformsTogether) {
  rt::testutil::TempDir tmp;
  const std::string bin = tmp.path() + "/bin";
  ASSERT_TRUE(rt::MkdirAll(bin).ok());
  ASSERT_TRUE(rt::WriteFile(bin + "/apt-get", "#!/bin/sh\necho \"$*\" >> '" + tmp.path() + "/apt.log'\n", 0755).ok());
  std::filesystem::create_symlink(rt::testutil::BinaryPath("lorrin"), bin + "/lorrin");
  farmrelease::Farm farm(tmp.path(), "dev1",
                         "host-darwin-10_12,host-linux-arm64-packet,host-linux-ppc64le-osu,host-linux-s390x", bin,
                         // The FreeBSD race builder's VM has 16 processors.
                         24);
  ASSERT_TRUE(farm.Up()) << farm.launcher().Output();

  // Before any script may run apt-get: each Linux builder's machine finds
  // the recording one.
  for (const char* type : {"linux-amd64-race", "linux-ppc64le-taskling", "linux-arm64-packet"}) {
    auto c = farm.Lorrin({"create", "-status=false", type});
    ASSERT_EQ(c.code, 0) << type << c.Err();
    const std::string inst(absl::StripAsciiWhitespace(c.out));
    auto which = farm.Lorrin({"run", inst, "/bin/sh", "-c", "command -v apt-get"});
    // Destroyed before the check on its output, since a failing ASSERT returns at once and would
    // leave the instance behind.
    farm.Lorrin({"destroy", inst});
    ASSERT_EQ(which.out, bin + "/apt-get\n") << type << ": the machine would run the host's apt-get";
  }

  const std::string zuroot = tmp.path() + "/zu";
  auto zuRev = toolchainfixture::MakeRepo(zuroot);
  ASSERT_TRUE(zuRev.ok());
  auto llvmRev = toolchainfixture::MakeLLVMRepo(tmp.path() + "/llvm");
  ASSERT_TRUE(llvmRev.ok());
  const std::vector<std::string> six = {"freebsd/amd64", "darwin/amd64", "linux/amd64",
                                        "linux/ppc64le", "linux/arm64",  "netbsd/amd64"};
  // No -zurev is passed, so the default HEAD is resolved in zuroot and must equal zuRev. The two
  // settings point both git URLs at the fixtures.
  auto r = farm.Run(rt::testutil::BinaryPath("detectorbake"),
                    {"-zuroot=" + zuroot, "-rev=" + *llvmRev, "-platforms=" + absl::StrJoin(six, ",")}, tmp.path(),
                    {settings::EnvName("detectorbake.zu_git_url") + "=" + zuroot,
                     settings::EnvName("detectorbake.llvm_git_url") + "=" + tmp.path() + "/llvm"});
  ASSERT_EQ(r.code, 0) << r.Err();
  const std::string readme = rt::ReadFile(zuroot + "/src/runtime/race/README").value_or("");
  for (const auto& name : six) {
    // For example, "linux/ppc64le" splits into "linux" and "ppc64le", giving
    // race_linux_ppc64le.syso.
    const std::string os = name.substr(0, name.find('/')), arch = name.substr(name.find('/') + 1);
    const std::string obj = absl::StrCat("race_", os, "_", arch, ".syso");
    EXPECT_EQ(rt::ReadFile(zuroot + "/src/runtime/race/" + obj).value_or(""),
              absl::StrCat("race runtime ", os, "_", arch, " from LLVM ", *llvmRev, "\n"));
    // The newlines at both ends make this match a whole line, not part of a longer one.
    EXPECT_TRUE(absl::StrContains(readme, "\n" + obj + " built with LLVM " + *llvmRev + " and Zu " + *zuRev + ".\n"))
        << obj << "\n" << readme;
  }
  // Three machines run their set-up at once, so their lines interleave.
  std::vector<std::string> apt = absl::StrSplit(rt::ReadFile(tmp.path() + "/apt.log").value_or(""), '\n');
  std::sort(apt.begin(), apt.end());
  EXPECT_EQ(absl::StrJoin(apt, "|"), "|install -y git g++|install -y git g++|install -y git g++|update|update|update");
  // An empty list means that neither the probes nor detectorbake left an instance running.
  auto list = farm.Lorrin({"list"});
  EXPECT_EQ(list.code, 0) << list.Err();
  EXPECT_EQ(list.out, "");
}

}  // namespace
