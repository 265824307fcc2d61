// vmprobe on the local cloud: a real VM of the local VM service booting
// bootstub and the agent, the fixture toolchain from the review-server
// stand-in's archives.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "buildenv/buildenv.h"
#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "settings/settings.h"
#include "taskling/testing_localcloud.h"
#include "testdata/toolchain/fixture.h"

namespace {

// One finished run of vmprobe: exit is the process state's text, such as "exit status 0", or the
// error if the program could not be run; out is standard output and error together.
struct ProbeRun {
  std::string exit, out;
};

// Each test gets its own cloud, toolchain server and temporary directory. SetUp publishes what the
// VM will fetch, and Probe then runs the real vmprobe binary against it.
class VMProbeOnTheLocalCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine that cannot host the local cloud skips the tests instead of failing them.
    if (!cloud_.Init()) GTEST_SKIP() << cloud_.skip_reason();
    ASSERT_TRUE(fixture_.Start().ok());
    // The OpenBSD host type's agent and bootstrap archive, as this machine
    // runs them.
    auto agent = rt::ReadFile(taskling::testing::BinDir() + "/taskling");
    ASSERT_TRUE(agent.ok());
    // This machine's own agent binary is published under the OpenBSD name, because the VM of that
    // host type runs locally.
    ASSERT_TRUE(cloud_.Publish("taskling.openbsd-amd64", *agent, true));
    ASSERT_TRUE(rt::MkdirAll(tmp_.path() + "/boot/bin").ok());
    // The bootstrap archive needs no real toolchain: one marker file under bin is enough for the
    // push to have something to unpack.
    ASSERT_TRUE(rt::WriteFile(tmp_.path() + "/boot/bin/bootstrap-marker", "zu1.4\n", 0644).ok());
    rt::Command tar({"tar", "-czf", tmp_.path() + "/boot.tgz", "-C", tmp_.path() + "/boot", "bin"});
    std::string out;
    ASSERT_TRUE(tar.CombinedOutput(&out).ok()) << out;
    auto tgz = rt::ReadFile(tmp_.path() + "/boot.tgz");
    ASSERT_TRUE(tgz.ok());
    ASSERT_TRUE(cloud_.Publish("zubootstrap-openbsd-amd64-zu1_12.tar.gz", *tgz));
    // vmprobe demands credentials before it creates a VM; Probe points it at this file.
    ASSERT_TRUE(rt::WriteFile(tmp_.path() + "/credentials.json", R"({"project_id":"p","access_token":"t"})", 0600).ok());
  }

  ProbeRun Probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {taskling::testing::BinDir() + "/vmprobe"};
    argv.insert(argv.end(), args.begin(), args.end());
    rt::Command cmd(argv);
    // The cloud's settings are extended with the fixture's address, so the source archive is
    // fetched from the fixture and not from the default host.
    std::map<std::string, std::string> set = cloud_.Settings();
    set["vmprobe.source_url"] = fixture_.srv->URL();
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + tmp_.path(),
                                    "QCLOUD_APPLICATION_CREDENTIALS=" + tmp_.path() + "/credentials.json"};
    // Settings reach the child process as environment variables. The environment is built from
    // scratch, so nothing from the caller's own leaks into the run.
    for (const auto& [k, v] : set) env.push_back(settings::EnvName(k) + "=" + v);
    cmd.env = env;
    rt::StringWriter w;
    // Both streams share one writer, which lets a test check the order of log lines and build
    // output together.
    cmd.stdout_writer = &w;
    cmd.stderr_writer = &w;
    auto st = cmd.Run();
    return ProbeRun{st.ok() ? st->String() : std::string(st.status().message()), w.str()};
  }

  // Each part appears in out after the one before it.
  static void ExpectInOrder(const std::string& out, const std::vector<std::string>& parts) {
    // The search for each part starts where the previous match ended. Looking for "a" and then "b"
    // in "b a" therefore fails, although both occur.
    size_t at = 0;
    for (const auto& p : parts) {
      size_t i = out.find(p, at);
      ASSERT_NE(i, std::string::npos) << "missing or out of order: " << p << "\n" << out;
      at = i + p.size();
    }
  }

  taskling::testing::LocalCloud cloud_;
  toolchainfixture::Served fixture_;
  rt::testutil::TempDir tmp_{"vmprobe-e2e-"};
};

// Follows a successful run from the creation message to "done.", with the serial watch left at its
// default of on.
TEST_F(VMProbeOnTheLocalCloud, BuildRunsAndTheMachineHalts) {
  ProbeRun r = Probe({"-staging", "-host", "host-openbsd-amd64-64", "-run-build", "openbsd-amd64-64", "-rev", fixture_.rev});
  EXPECT_EQ(r.exit, "exit status 0") << r.out;
  ExpectInOrder(r.out, {"Creating debug-temp-", " (with VM image \"openbsd-amd64-64-190129a\")", "instance requested",
                        "instance created", "got instance info; running in ", "About to hit http://127.0.0.",
                        "to see if taskling is up yet...", "taskling probe: 200 OK", "WorkDir: /", ", <nil>",
                        "Pushing 'zu1.4' Zu bootstrap dir ...", "Pushing 'zu' dir...", "Running src/all.bash ...",
                        "ALL TESTS PASSED", "ran src/all.bash in ", "done."});
  // The machine's console: bootstub's and the agent's lines.
  EXPECT_TRUE(absl::StrContains(r.out, "SERIAL: ")) << r.out;
  // The VERSION file of the revision reached the build.
  EXPECT_FALSE(absl::StrContains(r.out, "remote failure")) << r.out;
  // The source archive of the revision was fetched once, so the push came from the fixture and was
  // not repeated.
  EXPECT_EQ(fixture_.ArchiveFetches(fixture_.rev), 1);
}

// A failing build must still pass through the pause and the halt, and show up in the exit status
// only after them.
TEST_F(VMProbeOnTheLocalCloud, FailingBuildExitsOneAfterTheHalt) {
  // The new commit marks one test as failing. Its hash is what -rev receives below, so the build
  // is of this commit and not of the fixture's default revision.
  auto bad = toolchainfixture::Commit(fixture_.repo, "fixture/tests", "zu_test:bytes 0.1 fail\n");
  ASSERT_TRUE(bad.ok()) << bad.status();
  ProbeRun r = Probe({"-staging", "-serial=false", "-run-build", "openbsd-amd64-64", "-host", "host-openbsd-amd64-64",
                 "-rev", *bad, "-pause-after-up", "10ms"});
  EXPECT_EQ(r.exit, "exit status 1") << r.out;
  ExpectInOrder(r.out, {"Running src/all.bash ...", "remote failure running src/all.bash: exit status 1",
                        "Sleeping for 10ms before shutting down...", "done."});
  // With -serial=false no watch is started, so no console line may appear.
  EXPECT_FALSE(absl::StrContains(r.out, "SERIAL:")) << r.out;
  // The line with the elapsed time belongs to successful builds alone.
  EXPECT_FALSE(absl::StrContains(r.out, "ran src/all.bash in")) << r.out;
}

}  // namespace
