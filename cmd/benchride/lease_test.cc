// benchride with a builder name: the machine is leased from the
// coordinator the flags name, as the user whose token file is there, and
// let go again when the run ends, here at its first step.
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "cmd/coordinator/testing_remote.h"
#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace {

std::string Bin(const std::string& name) {
  return rt::testutil::BinaryPath(name);
}

TEST(BenchrideLease, ABuilderNameLeasesAMachineAndTheRunLetsItGo) {
  coordinator::testutil::RemoteFarm farm;
  rt::testutil::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/config/lorrin");
  ASSERT_TRUE(rt::WriteFile(dir.path() + "/config/lorrin/user-dev1.token", farm.Token("dev1") + "\n").ok());
  auto run = [&](const std::string& user) {
    rt::Command c({Bin("benchride"), "-localdev", "-user", user, "-taskling", "linux-amd64", std::string(40, 'a')});
    c.env = std::vector<std::string>{"PATH=" + rt::Getenv("PATH"), "HOME=" + dir.path(),
                                     "XDG_CONFIG_HOME=" + dir.path() + "/config",
                                     settings::EnvName("taskling.localdev_coordinator") + "=" + farm.Instance()};
    c.dir = dir.path();
    rt::StringWriter out;
    c.stdout_writer = &out;
    c.stderr_writer = &out;
    auto st = c.Run();
    return std::pair{st.ok() ? st->String() : std::string(st.status().message()), out.str()};
  };
  // The snapshot of a revision nobody built cannot be installed: the run
  // ends there, after taking the machine, and gives it back.
  auto [status, out] = run("dev1");
  EXPECT_EQ(status, "exit status 1") << out;
  EXPECT_TRUE(absl::StrContains(out, "Using taskling user-dev1-linux-amd64-0")) << out;
  EXPECT_TRUE(absl::StrContains(out, "Failed running bench: ")) << out;
  auto leases = farm.Client("dev1").RemoteTasklings();
  ASSERT_TRUE(leases.ok()) << leases.status();
  EXPECT_TRUE(leases->empty()) << leases->size() << " leases left";

  // A user without a token file is told where it should be.
  std::tie(status, out) = run("nobody");
  EXPECT_EQ(status, "exit status 1") << out;
  EXPECT_TRUE(absl::StrContains(out, "for user \"nobody\". Change --user or obtain a token")) << out;
}

}  // namespace
