/*
 * Tests the helpers of vmprobe directly and the start-up checks through the built program, without
 * booting a VM. The host test changes the process-wide host table and puts the old entries back.
 * The serial test drives the watch with a fake clock against a local VM service whose console is a
 * plain file, so each step waits for a log line or a pending sleep instead of real time. The
 * program test runs the binary with no credentials, which stops it before a VM is requested.
 */
#include "cmd/vmprobe/vmprobe.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "dashboard/hosts.h"
#include "gtest/gtest.h"
#include "platform/vmservice/vmservice.h"
#include "runtime/clock.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "runtime/testing_log.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"

namespace vmprobe {
namespace {

// The fourth case shows both rules: "  a\r\nb\r\n\r\nc\n" is trimmed to "a\r\nb\r\n\r\nc", and
// then each of the three "\r\n" gains an indent, so the blank line becomes 28 spaces. Trimming
// comes first, so a final "\r\n" leaves no dangling indent.
TEST(VMProbeSerial, TextIsTrimmedAndContinuedUnderThePrefix) {
  const std::string indent(28, ' ');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \r\n\t ", ""},
      {"booting\r\n", "booting"},
      {"  a\r\nb\r\n\r\nc\n", "a\r\n" + indent + "b\r\n" + indent + "\r\n" + indent + "c"},
      {"bare\nnewlines stay", "bare\nnewlines stay"},
  };
  for (const auto& c : cases) EXPECT_EQ(SerialText(c.in), c.want) << rt::Quote(c.in);
}

TEST(VMProbeSerial, ZoneNameOfAResourcePath) {
  EXPECT_EQ(ZoneName("us-central1-f"), "us-central1-f");
  EXPECT_EQ(ZoneName("https://qce.example/compute/v1/projects/p/zones/us-central1-b"), "us-central1-b");
}

TEST(VMProbeHosts, ChecksAndOverrides) {
  // This is a reference to the shared table, not a copy: the overrides below are visible through
  // it.
  auto& hosts = dashboard::Hosts();
  // The saved pointers serve twice: to show that an override leaves the old record alone, and to
  // restore the table at the end.
  const auto vmBefore = hosts.at("host-openbsd-amd64-64");
  const auto ctBefore = hosts.at("host-linux-stretch");

  EXPECT_EQ(CheckHost("host-nope", "").status().message(), "unknown host type \"host-nope\"");
  // Reverse and EC2 hosts fail, with or without another image (the check
  // looks at the unchanged entry, and changes nothing).
  for (const std::string img : {"", "other-image"}) {
    EXPECT_EQ(CheckHost("host-darwin-10_15", img).status().message(),
              "host type \"host-darwin-10_15\" is type \"Reverse (dedicated machine/VM)\"; want a VM or container host type");
    EXPECT_EQ(CheckHost("host-linux-arm64-aws", img).status().message(),
              "host type \"host-linux-arm64-aws\" is type \"EC2 VM\"; want a VM or container host type");
  }
  EXPECT_TRUE(hosts.at("host-linux-arm64-aws")->VMImage != "other-image");

  auto vm = CheckHost("host-openbsd-amd64-64", "");
  ASSERT_TRUE(vm.ok());
  // Without an override the very same record comes back, not an equal copy.
  EXPECT_EQ(*vm, vmBefore);
  EXPECT_EQ(ImageSummary(**vm), "\"openbsd-amd64-64-190129a\"");
  EXPECT_EQ(ImageSummary(*ctBefore), "default container host, running container \"linux-x86-stretch:latest\"");

  // The override lands in the table: a VM host's VM image, a container
  // host's container image (its container VM image stays).
  auto ovm = CheckHost("host-openbsd-amd64-64", "openbsd-test-img");
  ASSERT_TRUE(ovm.ok());
  EXPECT_EQ(hosts.at("host-openbsd-amd64-64")->VMImage, "openbsd-test-img");
  // The old record keeps its image because CheckHost swaps in a changed copy.
  EXPECT_EQ(vmBefore->VMImage, "openbsd-amd64-64-190129a");
  auto oct = CheckHost("host-linux-stretch", "my-image:v2");
  ASSERT_TRUE(oct.ok());
  EXPECT_EQ(hosts.at("host-linux-stretch")->ContainerImage, "my-image:v2");
  // Overriding a container host must not fill in its VM image.
  EXPECT_EQ(hosts.at("host-linux-stretch")->VMImage, "");
  EXPECT_EQ(ImageSummary(**oct), "default container host, running container \"my-image:v2\"");
  // A local copy with nested virtualisation turned on reaches the other branch of ImageSummary,
  // where the host names its own container VM image; the table is not touched.
  dashboard::HostConfig nested = *ctBefore;
  nested.NestedVirt = true;
  EXPECT_EQ(ImageSummary(nested), "debian-stretch-vmx, running container \"linux-x86-stretch:latest\"");
  // Other tests in this process read the same table and expect the original images.
  hosts["host-openbsd-amd64-64"] = vmBefore;
  hosts["host-linux-stretch"] = ctBefore;
}

// The watch follows the console from offset to offset, asks again after a
// second when nothing is new, and ends at the first failed request.
TEST(VMProbeSerial, WatchFollowsTheConsoleUntilTheMachineIsGone) {
  rt::testutil::TempDir tmp("vmprobe-serial-");
  platform::vmservice::LocalVMService svc(tmp.path() + "/qce");
  ASSERT_TRUE(svc.AddInstance("p", "z-a", "debug-temp-1").ok());
  // The local service reads an instance's serial output from this file, so writing to it plays the
  // part of the machine.
  const std::string console = tmp.path() + "/qce/p/z-a/debug-temp-1.d/console.log";
  ASSERT_TRUE(rt::MkdirAll(tmp.path() + "/qce/p/z-a/debug-temp-1.d").ok());
  ASSERT_TRUE(rt::WriteFile(console, "bootstub: starting\r\nfetching agent\r\n", 0644).ok());
  auto append = [&](const std::string& text) {
    std::ofstream f(console, std::ios::app);
    f << text;
  };

  rt::testutil::LogCapture log;
  rt::FakeClock clock;
  rt::TaskGroup g;
  // The watch runs beside the test and borrows svc and clock by reference, so both must live until
  // g.Wait() returns.
  ASSERT_TRUE(g.Spawn([&] { watchSerial(svc, "p", "z-a", "debug-temp-1", clock); }).ok());
  ASSERT_TRUE(log.WaitFor("SERIAL: bootstub: starting\r\n" + std::string(28, ' ') + "fetching agent"));
  // Nothing new: the watch waits a second of clock.
  clock.WaitForPending(1);
  // The text is added while the watch is asleep, so the request after the clock moves is the one
  // that finds it.
  append("agent listening\n");
  // One second is exactly the watch's sleep; a smaller step would leave it waiting.
  clock.Advance(absl::Seconds(1));
  ASSERT_TRUE(log.WaitFor("SERIAL: agent listening"));
  clock.WaitForPending(1);
  // The second pending sleep shows that the watch has already asked again and found nothing new,
  // so a repeated piece would have been counted by now.
  EXPECT_EQ(log.Count("SERIAL: "), 2);  // each piece once

  // The instance goes away while the watch sleeps; its next request then fails and ends the loop.
  ASSERT_TRUE(svc.DeleteInstance(rt::Background(), "p", "z-a", "debug-temp-1").ok());
  clock.Advance(absl::Seconds(1));
  ASSERT_TRUE(log.WaitFor("serial output error: qce: instance debug-temp-1 of project p in zone z-a not found"));
  // Returns because watchSerial returned; a watch that went on after the error would hang the test
  // here.
  g.Wait();
}

// Bad usage ends before any VM is asked for, with the check's line and
// status 1, in the order the checks are made.
TEST(VMProbeProgram, StartUpChecksInOrder) {
  rt::testutil::TempDir tmp("vmprobe-checks-");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-run-build", "no-such-builder", "-host", "host-nope"}, "unknown builder \"no-such-builder\""},
      {{}, "missing --host (or --run-build)"},
      {{"-host", "host-linux-stretch", "-sleep-test-secs", "-3"},
       "The --sleep-test-secs is currently only supported for openbsd hosts."},
      {{"-host", "host-nope-openbsd", "-sleep-test-secs", "5"}, "unknown host type \"host-nope-openbsd\""},
      {{"-host", "host-darwin-10_15", "-override-image", "x"},
       "host type \"host-darwin-10_15\" is type \"Reverse (dedicated machine/VM)\"; want a VM or container host type"},
      {{"-staging", "-run-build", "linux-amd64"}, ""},  // passes the checks; no credentials
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {rt::testutil::BinaryPath("vmprobe")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    rt::Command cmd(argv);
    // The credentials path names a file that does not exist, so a run that passes every usage
    // check still ends with status 1.
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + tmp.path(),
               "QCLOUD_APPLICATION_CREDENTIALS=" + tmp.path() + "/missing.json",
               "ZU_SETTING_QCE_DIR=" + tmp.path() + "/qce"};
    rt::StringWriter w;
    cmd.stdout_writer = &w;
    cmd.stderr_writer = &w;
    auto st = cmd.Run();
    const std::string out = w.str();
    SCOPED_TRACE(rt::FormatList(c.args));
    // An ok status means that the program ran; its failing exit is checked in the text on the next
    // line.
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->String(), "exit status 1") << out;
    // This line is logged just before the VM is requested, so its absence shows that the run
    // stopped earlier.
    EXPECT_FALSE(absl::StrContains(out, "Creating debug-temp-")) << out;
    // The case without a wanted text ends at the credentials, whose message is not pinned down
    // here.
    if (!c.want.empty()) {
      EXPECT_TRUE(absl::StrContains(out, c.want)) << out;
    }
  }
}

}  // namespace
}  // namespace vmprobe
