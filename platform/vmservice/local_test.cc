/*
 * Drives LocalVMService end to end against a scratch directory, with a small shell script standing
 * in as the boot program of each machine. The fixture points the service at that script through
 * overridden settings, and the script reports back through a named pipe, so a test waits for its
 * machine before it reads the files written there. Results are then checked from three sides: the
 * service's answers, the files under the machine's directory, and the state of the real process.
 * Booted machines are live processes, so tests that boot them delete them before they end. The
 * disk test boots nothing and does without the fixture.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "platform/vmservice/vmservice.h"
#include "runtime/io.h"
#include "runtime/testing_process.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace platform::vmservice {
namespace {

// A boot program that tells what it was given and then runs until killed.
class LocalVMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The boot program names its machine on this pipe once its files are
    // written; the test holds a writing end too, so the pipe never ends.
    const std::string fifo = tmp_ / "booted";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reading end must be opened first: a non-blocking open for writing fails with ENXIO while
    // a FIFO has no reader, whereas a non-blocking open for reading succeeds at once.
    booted_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(booted_, 0);
    booted_w_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(booted_w_, 0);
    boot_ = tmp_ / "boot.sh";
    // The order of the script's lines matters: the name goes to the pipe last, so whoever reads it
    // finds env.txt, attrs.txt and the console line complete. The name is that of the working
    // directory, such as "vm-1.d". With exec, sleep takes over the shell's pid, so the pid the
    // service started stays the one to watch and kill.
    ASSERT_TRUE(rt::WriteFile(boot_,
                              "#!/bin/sh\n"
                              "env > env.txt\n"
                              "cp \"$ZU_SETTING_METADATA_ATTRIBUTES_FILE\" attrs.txt\n"
                              "echo booted\n"
                              "basename \"$PWD\" > " + fifo + "\n"
                              "exec sleep 600\n",
                              0755)
                    .ok());
    // The limits are small so that a few machines reach them: 6 CPUs and 3 instances. The port
    // shows up again in the listen address that the boot test expects.
    settings_.emplace(settings::ScopedOverride::Values{{"qce.local.bootstub", boot_},
                                                       {"qce.local.agent_port", "18080"},
                                                       {"qce.local.cpus", "6"},
                                                       {"qce.local.instances", "3"}});
  }
  // Runs even when an assertion in SetUp failed halfway, hence the checks for descriptors still at
  // -1.
  void TearDown() override {
    if (booted_ >= 0) ::close(booted_);
    if (booted_w_ >= 0) ::close(booted_w_);
    settings_.reset();
  }

  // Describes a machine with one network interface whose external address is left empty for the
  // service to fill in. The digits at the end of type are its CPU count, 2 by default. The "multi"
  // attribute holds a newline on purpose, to show that it is kept out of the attributes file.
  static Instance VM(const std::string& name, const std::string& type = "n1-highcpu-2") {
    Instance in;
    in.Name = name;
    in.MachineType = "projects/p/zones/us-x1-a/machineTypes/" + type;
    NetworkInterface ni;
    ni.AccessConfigs.push_back(AccessConfig{"External NAT", "ONE_TO_ONE_NAT", ""});
    in.NetworkInterfaces.push_back(ni);
    in.Metadata = MetadataRecord{{{"taskling-host-type", "host-x"}, {"delete-at", "123"}, {"multi", "a\nb"}}};
    return in;
  }

  // Waits (bounded) until the boot program of the machine whose directory is
  // dir ("vm-1.d") has written its files.
  bool WaitBooted(const std::string& dir) {
    const absl::Time end = absl::Now() + absl::Seconds(20);
    while (true) {
      // Takes whole lines off the front and drops those that don't match, so machines have to be
      // waited for in the order they report: waiting for "vm-2.d" would discard an earlier
      // "vm-1.d". A line without its newline yet stays in the buffer for the next read.
      for (size_t nl; (nl = booted_text_.find('\n')) != std::string::npos;) {
        std::string line = booted_text_.substr(0, nl);
        booted_text_.erase(0, nl + 1);
        if (line == dir) return true;
      }
      pollfd p{booted_, POLLIN, 0};
      // The time left is worked out anew each round, so several short reads can't stretch the wait
      // beyond 20 seconds in total.
      int ms = static_cast<int>(absl::ToInt64Milliseconds(end - absl::Now()));
      if (ms <= 0 || ::poll(&p, 1, ms) <= 0) return false;
      char buf[256];
      ssize_t n = ::read(booted_, buf, sizeof buf);
      if (n > 0) booted_text_.append(buf, n);
    }
  }

  // Running, and not a zombie waiting for whoever adopted it.
  static bool Alive(int pid) {
    if (pid <= 0) return false;
    auto st = rt::ReadFile(absl::StrCat("/proc/", pid, "/stat"));
    if (!st.ok()) return false;
    // The command name stands in parentheses and may itself contain spaces or a ')', so the search
    // runs from the end. In "42 (sleep) S 1" the last ')' is at index 9 and the state letter at
    // 11, two further on.
    auto close = st->rfind(')');
    return close != std::string::npos && close + 2 < st->size() && (*st)[close + 2] != 'Z';
  }

  rt::testutil::TempDir tmp_{"qce-local-"};
  std::string boot_;
  int booted_ = -1, booted_w_ = -1;
  // Optional because the override can only be built once SetUp knows the script's path; resetting
  // it ends the override.
  std::optional<settings::ScopedOverride> settings_;
  std::string booted_text_;  // read from the pipe, not yet taken
};

TEST_F(LocalVMTest, BootsListsAndDeletes) {
  LocalVMService svc(tmp_ / "qce");
  auto op = svc.InsertInstance(rt::Background(), "p", "us-x1-a", VM("vm-1"));
  ASSERT_TRUE(op.ok()) << op.status();
  // The insert answers with a pending operation; its outcome has to be fetched by the operation's
  // name, and is already there on the first look.
  EXPECT_EQ(op->Status, "PENDING");
  auto done = svc.GetZoneOperation(rt::Background(), "p", "us-x1-a", op->Name);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->Status, "DONE");
  EXPECT_FALSE(done->Errors.has_value());

  auto inst = svc.GetInstance(rt::Background(), "p", "us-x1-a", "vm-1");
  ASSERT_TRUE(inst.ok()) << inst.status();
  const std::string ip = inst->NetworkInterfaces[0].NetworkIP;
  EXPECT_TRUE(absl::StartsWith(ip, "127.0.0.")) << ip;
  EXPECT_EQ(inst->NetworkInterfaces[0].AccessConfigs[0].NatIP, ip);
  EXPECT_EQ(inst->Status, "RUNNING");

  const std::string vmdir = tmp_ / "qce/p/us-x1-a/vm-1.d";
  // Without this wait the reads below would race with the script that writes the files.
  ASSERT_TRUE(WaitBooted("vm-1.d"));
  std::string env = rt::ReadFile(vmdir + "/env.txt").value_or("");
  EXPECT_TRUE(absl::StrContains(env, "ZU_SETTING_TASKLING_LISTEN_ADDR=" + ip + ":18080\n")) << env;
  EXPECT_TRUE(absl::StrContains(env, "ZU_SETTING_METADATA_ON_CLOUD=true\n")) << env;
  EXPECT_TRUE(absl::StrContains(env, "ZU_SETTING_TASKLING_HALT_COMMAND=" + vmdir + "/poweroff\n")) << env;
  // The machine is a process on this host: no outbound firewall of its own.
  EXPECT_TRUE(absl::StrContains(env, "ZU_SETTING_TASKLING_IPTABLES=\n")) << env;
  // Single-line attributes only: the file has one line per attribute.
  EXPECT_EQ(rt::ReadFile(vmdir + "/attrs.txt").value_or(""), "taskling-host-type=host-x\ndelete-at=123\n");
  // The script's standard output ends up in console.log, which is also what the serial console
  // test reads.
  EXPECT_EQ(rt::ReadFile(vmdir + "/console.log").value_or(""), "booted\n");

  // A second machine gets another address.
  ASSERT_TRUE(svc.InsertInstance(rt::Background(), "p", "us-x1-b", VM("vm-2")).ok());
  auto inst2 = svc.GetInstance(rt::Background(), "p", "us-x1-b", "vm-2");
  ASSERT_TRUE(inst2.ok());
  EXPECT_NE(inst2->NetworkInterfaces[0].NetworkIP, ip);

  auto list = svc.ListInstances(rt::Background(), "p", "us-x1-a");
  ASSERT_TRUE(list.ok());
  // Listing goes by zone: vm-2 is in us-x1-b and must not appear here.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "vm-1");
  ASSERT_TRUE((*list)[0].Metadata.has_value());
  EXPECT_EQ((*list)[0].Metadata->Items[1].Value.value_or(""), "123");

  auto region = svc.GetRegion(rt::Background(), "p", "us-x1");
  ASSERT_TRUE(region.ok());
  // Quotas are counted per region, across its zones: vm-1 in us-x1-a and vm-2 in us-x1-b have 2
  // CPUs each, so CPU usage is 4 of 6 and the second quota shows 2 for the two machines.
  ASSERT_EQ(region->Quotas.size(), 3u);
  EXPECT_EQ(region->Quotas[0].Metric, "CPUS");
  EXPECT_EQ(region->Quotas[0].Limit, 6);
  EXPECT_EQ(region->Quotas[0].Usage, 4);
  EXPECT_EQ(region->Quotas[1].Usage, 2);

  int pid1 = svc.BootPid("p", "us-x1-a", "vm-1");
  int pid2 = svc.BootPid("p", "us-x1-b", "vm-2");
  ASSERT_TRUE(Alive(pid1));
  ASSERT_TRUE(Alive(pid2));
  // The watches are set while both processes still run, before anything is deleted.
  rt::testutil::ExitWatch gone1, gone2;
  ASSERT_TRUE(gone1.Add(pid1));
  ASSERT_TRUE(gone2.Add(pid2));
  {
    // Another service over the same directory (a restarted program) knows
    // the machines and ends them.
    LocalVMService again(tmp_ / "qce");
    auto del = again.DeleteInstance(rt::Background(), "p", "us-x1-a", "vm-1");
    ASSERT_TRUE(del.ok()) << del.status();
    EXPECT_EQ(del->OperationType, "delete");
  }
  // Waiting for the exit first keeps the Alive check from racing with the kill. The other machine
  // must survive, as a delete ends just the one it names.
  EXPECT_TRUE(gone1.Wait());
  EXPECT_FALSE(Alive(pid1));
  EXPECT_TRUE(Alive(pid2));
  EXPECT_FALSE(rt::ReadFile(vmdir + "/console.log").ok());
  // svc did not carry out this delete itself, yet it must know of it: the directory, not the
  // service object, holds the truth about which machines exist.
  EXPECT_TRUE(absl::IsNotFound(svc.DeleteInstance(rt::Background(), "p", "us-x1-a", "vm-1").status()));
  EXPECT_TRUE(absl::IsNotFound(svc.GetInstance(rt::Background(), "p", "us-x1-a", "vm-1").status()));
  ASSERT_TRUE(svc.DeleteInstance(rt::Background(), "p", "us-x1-b", "vm-2").ok());
  EXPECT_TRUE(gone2.Wait());
  EXPECT_FALSE(Alive(pid2));
}

// The serial console is the machine's console.log read from an offset; the
// answer's next offset picks up where it ended, and stays put when nothing
// is new; a gone machine's console is NotFound.
TEST_F(LocalVMTest, SerialPortOutputFollowsTheConsole) {
  LocalVMService svc(tmp_ / "qce");
  ASSERT_TRUE(svc.InsertInstance(rt::Background(), "p", "us-x1-a", VM("vm-s")).ok());
  ASSERT_TRUE(WaitBooted("vm-s.d"));
  auto first = svc.GetSerialPortOutput(rt::Background(), "p", "us-x1-a", "vm-s", 0);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->Contents, "booted\n");
  EXPECT_EQ(first->Start, 0);
  // "booted\n" is 7 bytes, so the next read starts at offset 7.
  EXPECT_EQ(first->Next, 7);
  auto same = svc.GetSerialPortOutput(rt::Background(), "p", "us-x1-a", "vm-s", first->Next);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->Contents, "");
  EXPECT_EQ(same->Next, 7);

  {
    // Opened for appending so the first 7 bytes stay in place; the block closes the stream, which
    // flushes the text before the service reads it.
    std::ofstream console(tmp_ / "qce/p/us-x1-a/vm-s.d/console.log", std::ios::app);
    console << "agent up\r\nlistening\n";
  }
  auto more = svc.GetSerialPortOutput(rt::Background(), "p", "us-x1-a", "vm-s", 7);
  ASSERT_TRUE(more.ok());
  EXPECT_EQ(more->Contents, "agent up\r\nlistening\n");
  // Offsets count raw bytes, with the carriage return kept: 8 + 2 + 9 + 1 = 20 new bytes, so Next
  // becomes 27.
  EXPECT_EQ(more->Next, 7 + static_cast<int64_t>(more->Contents.size()));
  // From inside the text, and past its end.
  EXPECT_EQ(svc.GetSerialPortOutput(rt::Background(), "p", "us-x1-a", "vm-s", 15)->Contents, "\r\nlistening\n");
  // Offset 15 above is 7 + 8, just behind "agent up". An offset beyond the 27 bytes is no error
  // and gives empty text.
  EXPECT_EQ(svc.GetSerialPortOutput(rt::Background(), "p", "us-x1-a", "vm-s", 1000)->Contents, "");

  // A negative offset or a malformed name is an invalid argument, while a well-formed name without
  // a machine is NotFound, as after the delete below.
  EXPECT_TRUE(absl::IsInvalidArgument(svc.GetSerialPortOutput(rt::Background(), "p", "us-x1-a", "vm-s", -1).status()));
  EXPECT_TRUE(absl::IsInvalidArgument(svc.GetSerialPortOutput(rt::Background(), "p", "us-x1-a", "../x", 0).status()));
  ASSERT_TRUE(svc.DeleteInstance(rt::Background(), "p", "us-x1-a", "vm-s").ok());
  EXPECT_TRUE(absl::IsNotFound(svc.GetSerialPortOutput(rt::Background(), "p", "us-x1-a", "vm-s", 0).status()));
}

TEST_F(LocalVMTest, RefusedInsertsLeaveNothing) {
  LocalVMService svc(tmp_ / "qce");
  // Takes 4 of the 6 CPUs. The duplicate vm-1 below asks for 2 and would just fit, so its name
  // alone is the reason for refusal.
  ASSERT_TRUE(svc.InsertInstance(rt::Background(), "p", "us-x1-a", VM("vm-1", "n1-highcpu-4")).ok());
  struct Case {
    std::string name, type, code;
  } cases[] = {
      {"vm-1", "n1-highcpu-2", "RESOURCE_ALREADY_EXISTS"},
      {"vm-2", "n1-highcpu-4", "QUOTA_EXCEEDED"},  // 4 + 4 CPUs > 6
  };
  for (const auto& c : cases) {
    auto op = svc.InsertInstance(rt::Background(), "p", "us-x1-a", VM(c.name, c.type));
    // A refusal for a taken name or a full quota is not a failed call: the insert returns OK and
    // the error sits in the operation.
    ASSERT_TRUE(op.ok()) << c.name;
    auto done = svc.GetZoneOperation(rt::Background(), "p", "us-x1-a", op->Name);
    ASSERT_TRUE(done.ok() && done->Errors.has_value() && done->Errors->size() == 1) << c.name;
    EXPECT_EQ((*done->Errors)[0].Code, c.code) << c.name;
  }
  auto err = svc.GetZoneOperation(rt::Background(), "p", "us-x1-a", "nope");
  EXPECT_TRUE(absl::IsNotFound(err.status()));
  EXPECT_TRUE(absl::IsNotFound(svc.GetInstance(rt::Background(), "p", "us-x1-a", "vm-2").status()));
  EXPECT_FALSE(rt::ReadFile(tmp_ / "qce/p/us-x1-a/vm-2.d/console.log").ok());
  // The instance quota: 3 machines in the region.
  ASSERT_TRUE(svc.InsertInstance(rt::Background(), "p", "us-x1-b", VM("vm-3", "n1-highcpu-1")).ok());
  // Now 4 + 1 + 1 CPUs are in use, which shows that reaching the limit of 6 exactly is allowed;
  // the machines number 3, also at their limit.
  ASSERT_TRUE(svc.InsertInstance(rt::Background(), "p", "us-x1-b", VM("vm-4", "n1-highcpu-1")).ok());
  // With 0 CPUs the CPU sum stays at 6, so only the instance quota can refuse this one. It sits in
  // a third zone to show that the count spans the region.
  auto op = svc.InsertInstance(rt::Background(), "p", "us-x1-c", VM("vm-5", "n1-highcpu-0"));
  ASSERT_TRUE(op.ok());
  auto done = svc.GetZoneOperation(rt::Background(), "p", "us-x1-c", op->Name);
  ASSERT_TRUE(done.ok() && done->Errors.has_value());
  EXPECT_EQ((*done->Errors)[0].Message, "Quota 'INSTANCES' exceeded.  Limit: 3 in region us-x1.");
  // Names that could leave the zone's directory are refused.
  for (std::string bad : {"..", "a/b", "vm.json", ""}) {
    // Unlike quota errors, these fail the call itself, and do so although both quotas are full by
    // now. ValidateNames would accept "vm.json", so that refusal comes from a stricter rule in the
    // local service.
    EXPECT_TRUE(absl::IsInvalidArgument(svc.InsertInstance(rt::Background(), "p", "us-x1-a", VM(bad)).status()))
        << bad;
  }
  for (const char* n : {"vm-1"}) ASSERT_TRUE(svc.DeleteInstance(rt::Background(), "p", "us-x1-a", n).ok());
  for (const char* n : {"vm-3", "vm-4"}) ASSERT_TRUE(svc.DeleteInstance(rt::Background(), "p", "us-x1-b", n).ok());
}

// Seeded instances are records without a process: the boot pid is 0, the given creation time is
// kept, absent metadata stays absent, and deletion still works. Image listing takes a filter on
// the family and rejects one it can't interpret instead of ignoring it.
TEST_F(LocalVMTest, SeededInstancesAndImages) {
  LocalVMService svc(tmp_ / "qce");
  Instance old;
  old.Name = "taskling-old";
  old.CreationTimestamp = "2020-01-01T00:00:00Z";
  { auto s = svc.AddInstance("p", "us-x1-a", old); ASSERT_TRUE(s.ok()) << s; }
  auto got = svc.GetInstance(rt::Background(), "p", "us-x1-a", "taskling-old");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_FALSE(got->Metadata.has_value());
  EXPECT_EQ(got->CreationTimestamp, "2020-01-01T00:00:00Z");
  EXPECT_EQ(svc.BootPid("p", "us-x1-a", "taskling-old"), 0);
  EXPECT_TRUE(svc.DeleteInstance(rt::Background(), "p", "us-x1-a", "taskling-old").ok());

  ASSERT_TRUE(svc.AddImage("pub", Image{"podnix-1", "pub/podnix-1", "podnix-stable", "2020-01-01T00:00:00Z", ""}).ok());
  ASSERT_TRUE(svc.AddImage("pub", Image{"other-1", "pub/other-1", "other", "2021-01-01T00:00:00Z", ""}).ok());
  auto imgs = svc.ListImages(rt::Background(), "pub", "(family eq \"podnix-stable\")");
  ASSERT_TRUE(imgs.ok()) << imgs.status();
  ASSERT_EQ(imgs->Items.size(), 1u);
  EXPECT_EQ(imgs->Items[0].SelfLink, "pub/podnix-1");
  EXPECT_TRUE(absl::IsInvalidArgument(svc.ListImages(rt::Background(), "pub", "name eq x").status()));
}


// Disks: made from a known image only, once per name; deleted once; kept
// apart from the zone's instances.
TEST(LocalVMService, Disks) {
  rt::testutil::TempDir dir("qce-disks-");
  LocalVMService svc(dir.path());
  const rt::Context bg = rt::Background();
  ASSERT_TRUE(svc.AddImage("p", Image{"img-1", "https://x/projects/p/global/images/img-1", "f", "", "", 7, 10}).ok());
  // Looks up the finished operation and hands back its errors, nullopt meaning success. A failed
  // call gives nullopt too, but has by then been recorded as a test failure.
  auto done = [&](const absl::StatusOr<Operation>& op) -> std::optional<std::vector<OperationError>> {
    EXPECT_TRUE(op.ok()) << op.status();
    if (!op.ok()) return std::nullopt;
    auto got = svc.GetZoneOperation(bg, "p", "us-x1-a", op->Name);
    EXPECT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->Status, "DONE");
    return got->Errors;
  };
  Disk d;
  d.Name = "basepin-img-1-7";
  d.SourceImage = "https://x/projects/p/global/images/img-1";
  d.SourceImageId = "7";
  EXPECT_EQ(done(svc.InsertDisk(bg, "p", "us-x1-a", d)), std::nullopt);
  auto again = done(svc.InsertDisk(bg, "p", "us-x1-a", d));
  ASSERT_TRUE(again && again->size() == 1);
  EXPECT_EQ((*again)[0].Code, "RESOURCE_ALREADY_EXISTS");
  Disk unknown = d;
  // A fresh name, so that the missing image is the only thing wrong with this disk.
  unknown.Name = "basepin-none";
  unknown.SourceImage = "https://x/projects/p/global/images/none";
  auto missing = done(svc.InsertDisk(bg, "p", "us-x1-a", unknown));
  ASSERT_TRUE(missing && missing->size() == 1);
  EXPECT_EQ((*missing)[0].Code, "RESOURCE_NOT_FOUND");

  auto list = svc.ListDisks(bg, "p", "us-x1-a");
  ASSERT_TRUE(list.ok());
  // Of three inserts one succeeded; the two refused ones must leave no disk behind.
  ASSERT_EQ(list->Items.size(), 1u);
  EXPECT_EQ(list->Items[0].SourceImageId, "7");
  // The test never set a zone on the disk; the service fills it in from the call.
  EXPECT_EQ(list->Items[0].Zone, "us-x1-a");
  auto inst = svc.ListInstances(bg, "p", "us-x1-a");
  ASSERT_TRUE(inst.ok());
  EXPECT_TRUE(inst->empty());
  auto region = svc.GetRegion(bg, "p", "us-x1");
  ASSERT_TRUE(region.ok());
  EXPECT_EQ(region->Quotas[1].Usage, 0);

  EXPECT_EQ(done(svc.DeleteDisk(bg, "p", "us-x1-a", d.Name)), std::nullopt);
  // A second delete fails as a call with NotFound, where a second insert reported its error inside
  // the operation.
  EXPECT_TRUE(absl::IsNotFound(svc.DeleteDisk(bg, "p", "us-x1-a", d.Name).status()));
  EXPECT_TRUE(svc.ListDisks(bg, "p", "us-x1-a")->Items.empty());
  EXPECT_TRUE(absl::IsInvalidArgument(svc.InsertDisk(bg, "p", "../z", d).status()));
}

}  // namespace
}  // namespace platform::vmservice
