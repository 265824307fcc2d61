// hostwarden against the stand-in virtualisation client (fakegovc) and its
// inventory file: the state it reads, the VMs it makes and undoes, the
// base disk, the automatic pass against a coordinator's reverse status,
// the web routes and the command line.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "cmd/hostwarden/fleet.h"
#include "cmd/hostwarden/warden.h"
#include "gtest/gtest.h"
#include "runtime/digest.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/testing_env.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"
#include "types/status.h"

namespace hostwarden {
namespace {

// Both the fakegovc client and the hostwarden program that CommandLine runs are looked up here, so
// both have to be built before these tests run.
std::string BinDir() {
  return rt::testutil::BinaryDir() + "/bin";
}

// Boot times are set relative to the real clock because Opts() gives the Warden no clock of its
// own; a fixed date would make each VM look old.
std::string Ago(absl::Duration d) { return rt::json::FormatTime(absl::Now() - d); }

// An inventory of two Mac hosts (host 1 and 2) and the base VMs of 10.14
// and 10.15, for the test to add VMs to.
rt::json::Value BaseInventory() {
  // The 10.14 entry has two snapshots, and the second lists a .vmsd file before its .vmdk. A base
  // disk lookup that took the first snapshot, or the first file of the last one, would give a
  // wrong path.
  auto v = rt::json::Parse(R"({
    "hosts": [{"name": "10.88.203.11", "id": "host-11"}, {"name": "10.88.203.12", "id": "host-12"}],
    "vms": [],
    "base_vms": {
      "osx_14_frozen_nfs": {"snapshots": [["[KORVEN-A-001-STV1] osx_14/old.vmdk"],
                                           ["[KORVEN-A-001-STV1] osx_14/osx_14.vmsd", "[KORVEN-A-001-STV1] osx_14/disk-000002.vmdk"]]},
      "osx_15_frozen_nfs": {"snapshots": [["[KORVEN-A-001-STV1] osx_15/disk.vmdk"]]}
    }})");
  return *v;
}

// The boot time goes in as raw text, so a test can also pass an empty string or one that is not a
// time.
rt::json::Value VM(const std::string& name, const std::string& host, const std::string& boot) {
  rt::json::Value v;
  v["name"] = rt::json::Value(name);
  v["host"] = rt::json::Value(host);
  v["boot_time"] = rt::json::Value(boot);
  return v;
}

// Fixture that gives each test its own directory with an inventory, a call log, a mounts file and
// a key directory, and an Env that points at them. Tests set the inventory, run the code, then
// compare the inventory and the call log afterwards.
class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inv_ = dir_.path() + "/inventory.json";
    calls_ = dir_.path() + "/calls";
    std::filesystem::create_directories(dir_.path() + "/keys");
    // Only the 10.14 key exists, and the "no key file" case for 10.15 relies on that. The newline
    // at the end must not reach the VM's settings: CreateMac is expected to pass "key14secret"
    // alone.
    ASSERT_TRUE(rt::WriteFile(dir_.path() + "/keys/host-darwin-10_14", "key14secret\n").ok());
    // The root starts out writable, since a read-only one adds a note to govc errors and an entry
    // to the status page's errors.
    ASSERT_TRUE(rt::WriteFile(dir_.path() + "/mounts", "/dev/vda1 / ext4 rw,relatime 0 0\n").ok());
    // The fake client learns its files from the process environment, which is shared by the whole
    // test binary, so two of these tests cannot run at once in one process.
    setenv("FAKEGOVC_INVENTORY", inv_.c_str(), 1);
    setenv("FAKEGOVC_LOG", calls_.c_str(), 1);
    env_.govc = BinDir() + "/fakegovc";
    env_.host_prefix = "10.88.203.";
    env_.mounts = dir_.path() + "/mounts";
    env_.keys_dir = dir_.path() + "/keys";
    // Lines are added under mu_, the lock Echoed() also takes, so a test can read them whichever
    // thread echoes.
    env_.echo = [this](const std::string& line) {
      absl::MutexLock l(&mu_);
      echoed_ += line;
    };
    Write(BaseInventory());
  }
  void TearDown() override {
    // Unset again so that no later test is led to files in a directory that belonged to this one.
    unsetenv("FAKEGOVC_INVENTORY");
    unsetenv("FAKEGOVC_LOG");
  }

  // Replaces the whole inventory, so VMs from an earlier call are gone. A failed ASSERT here
  // leaves this helper but not the test that called it.
  void Write(const rt::json::Value& inv) { ASSERT_TRUE(rt::WriteFile(inv_, rt::json::Marshal(inv)).ok()); }
  // Starts from BaseInventory() again, dropping earlier changes. fail maps a govc subcommand to
  // the text it fails with: {"vm.power", "power-on refused"} makes that call end as "govc vm.power
  // ...: exit status 1, power-on refused".
  void WithVMs(std::vector<rt::json::Value> vms, std::map<std::string, std::string> fail = {}) {
    rt::json::Value inv = BaseInventory();
    for (auto& v : vms) inv["vms"].push_back(std::move(v));
    for (const auto& [k, v] : fail) inv["fail"][k] = rt::json::Value(v);
    Write(inv);
  }
  // Read from disk each time, because the fake client runs as another process and its changes show
  // up only in the file.
  rt::json::Value Inventory() { return *rt::json::Parse(*rt::ReadFile(inv_)); }
  // Names come in the inventory's order, which depends on when VMs were added; sort them before
  // comparing with a fixed list.
  std::vector<std::string> VMNames() {
    std::vector<std::string> out;
    rt::json::Value inv = Inventory();
    for (const auto& v : inv["vms"]) out.push_back(v.find("name")->str());
    return out;
  }
  // The govc calls since the last look.
  std::vector<std::string> Calls() {
    // The log is removed once read, so the next call returns just what ran since. A missing log
    // means no govc call was made and gives an empty list.
    auto text = rt::ReadFile(calls_);
    ::unlink(calls_.c_str());
    if (!text.ok()) return {};
    return absl::StrSplit(*text, '\n', absl::SkipEmpty());
  }
  std::string Echoed() {
    absl::MutexLock l(&mu_);
    return echoed_;
  }

  rt::testutil::TempDir dir_;
  std::string inv_, calls_;
  Env env_;
  absl::Mutex mu_;
  std::string echoed_ ABSL_GUARDED_BY(mu_);
};

// Two VMs claim slot host01a. The one listed first keeps it and the later one is destroyed,
// whatever their macOS versions.
TEST_F(FleetTest, StateOfHostsVMsAndSlotsWithTheDuplicateSlotRule) {
  WithVMs({VM("mac_10_14_host01a", "host-11", Ago(absl::Minutes(10))),
           VM("mac_10_15_host01a", "host-11", ""),               // same slot: destroyed
           VM("mac_10_14_host02b", "host-12", "not a time"),     // zero boot time
           VM("osx_14_frozen_nfs", "host-12", ""),               // not a build VM
           VM("mac_10_14_host09a", "host-99", "")});             // on an unknown host
  rt::testutil::LogCapture log;
  // Without the third argument getState destroys duplicates; the next test passes false to prevent
  // it.
  auto st = getState(rt::Background(), env_);
  ASSERT_TRUE(st.ok()) << st.status();
  State& s = **st;
  // Held to the end of the test, because the fields read below and JSON() are used under the
  // state's lock.
  absl::MutexLock l(&s.mu);
  // Host 1 counts 2 because the duplicate was there when the listing was read. Host 2 counts 1:
  // the frozen base VM on it takes no place.
  EXPECT_EQ(s.Hosts, (std::map<std::string, int>{{"10.88.203.11", 2}, {"10.88.203.12", 1}}));
  EXPECT_EQ(s.HostIP, (std::map<std::string, std::string>{{"host-11", "10.88.203.11"}, {"host-12", "10.88.203.12"}}));
  // The VM is still recorded, but host-99 has no address in HostIP, so its host is the empty
  // string.
  EXPECT_EQ(s.VMHost.at("mac_10_14_host09a"), "");
  EXPECT_EQ(s.VMOfSlot, (std::map<std::string, std::string>{{"macstadium_host01a", "mac_10_14_host01a"},
                                                            {"macstadium_host02b", "mac_10_14_host02b"}}));
  // The destroyed duplicate still counts for the rest of the pass.
  ASSERT_EQ(s.VMInfo.size(), 3u);
  // Five VMs are listed but three get an entry, and the duplicate is one of them, with the same
  // slot name as the VM that kept the slot.
  EXPECT_EQ(s.VMInfo.at("mac_10_15_host01a").SlotName, "macstadium_host01a");
  // A boot time that does not parse becomes the year 1. The automatic pass therefore sees such a
  // VM as old, not as one that is still starting.
  EXPECT_EQ(s.VMInfo.at("mac_10_14_host02b").BootTime, absl::UniversalEpoch());
  EXPECT_TRUE(log.Has(R"(ERROR: existing VM "mac_10_14_host01a" found in slot "macstadium_host01a"; destroying later VM "mac_10_15_host01a")"));
  EXPECT_TRUE(log.Has(R"(vm.destroy("mac_10_15_host01a") = <nil>)"));
  // The destroy comes last, after the listings from which the duplicate was found.
  auto calls = Calls();
  EXPECT_EQ(calls.back(), "vm.destroy mac_10_15_host01a");
  // The JSON form, keys sorted, the zero time as the year 1.
  std::string json = s.JSON("  ");
  EXPECT_TRUE(absl::StartsWith(json, "{\n  \"Hosts\": {\n    \"10.88.203.11\": 2,")) << json;
  EXPECT_TRUE(absl::StrContains(json, "\"BootTime\": \"0001-01-01T00:00:00Z\"")) << json;
  // Comparing offsets checks the order of the keys without fixing the text between them.
  EXPECT_LT(json.find("\"HostIP\""), json.find("\"VMInfo\""));
  EXPECT_LT(json.find("\"VMInfo\""), json.find("\"VMOfSlot\""));
}

// Uses the same duplicate pair as above in the mode behind -status: the listing must succeed, both
// VMs must remain and no vm.destroy may even be attempted.
TEST_F(FleetTest, ALookAtTheStateDestroysNothing) {
  WithVMs({VM("mac_10_14_host01a", "host-11", ""), VM("mac_10_15_host01a", "host-11", "")});
  ASSERT_TRUE(getState(rt::Background(), env_, /*destroy_duplicates=*/false).ok());
  EXPECT_EQ(VMNames().size(), 2u);
  for (const auto& c : Calls()) EXPECT_FALSE(absl::StartsWith(c, "vm.destroy")) << c;
}

TEST_F(FleetTest, CreateMacRunsTheStepsAndHidesTheKeyInItsEcho) {
  // A slot belongs to one VM of whatever version, so this 10.15 VM also keeps a new 10.14 one out
  // of host01a.
  WithVMs({VM("mac_10_15_host01a", "host-11", "")});
  auto st = getState(rt::Background(), env_);
  ASSERT_TRUE(st.ok()) << st.status();
  // Drops the calls getState made, so that the list compared below holds CreateMac's alone.
  Calls();
  auto slot = (*st)->CreateMac(rt::Background(), 14);
  ASSERT_TRUE(slot.ok()) << slot.status();
  // Host 1 has its "a" slot taken; host 2 is free: which one is picked is
  // not fixed.
  ASSERT_TRUE(*slot == "macstadium_host01b" || *slot == "macstadium_host02a") << *slot;
  // VM and slot names share their ending: slot macstadium_host01b holds VM mac_10_14_host01b.
  std::string vm = "mac_10_14_host" + slot->substr(strlen("macstadium_host"));
  // The two digits of the host number, "01" for host 1. std::stoi below drops the leading zero, as
  // the datastore is named BOOT_1.
  std::string n = slot->substr(strlen("macstadium_host"), 2);
  // The order matters as well as the content: the base disk is looked up before a VM exists, and
  // power-on comes last, once the key, the USB device and the disk are in place.
  std::vector<std::string> want = {
      "vm.info -json osx_14_frozen_nfs",
      absl::StrCat("vm.create -m 4096 -c 6 -on=false -net dvPortGroup-Private -g darwin18_64Guest -ds BOOT_",
                   std::stoi(n), " ", vm),
      absl::StrCat("vm.change -e smc.present=TRUE -e ich7m.present=TRUE -e firmware=efi -e "
                   "guestinfo.key-host-darwin-10_14=key14secret -e guestinfo.name=",
                   vm, " -vm ", vm),
      "device.usb.add -vm " + vm,
      "vm.disk.attach -vm " + vm + " -link=true -persist=false -ds=KORVEN-A-001-STV1 -disk osx_14/disk-000002.vmdk",
      "vm.power -on " + vm,
  };
  EXPECT_EQ(Calls(), want);
  // The key is hidden in the echo alone; the recorded calls above and the VM's own settings below
  // carry it in full.
  EXPECT_FALSE(absl::StrContains(Echoed(), "key14secret")) << Echoed();
  EXPECT_TRUE(absl::StrContains(Echoed(), "$ govc vm.change -e smc.present=TRUE -e ich7m.present=TRUE -e firmware=efi -e "
                                          "guestinfo.key-host-darwin-10_14=<redacted> -e guestinfo.name="))
      << Echoed();
  rt::json::Value made, inv = Inventory();
  for (const auto& v : inv["vms"]) {
    if (v.find("name")->str() == vm) made = v;
  }
  EXPECT_EQ(made["extra"]["guestinfo.key-host-darwin-10_14"].str(), "key14secret");
  EXPECT_FALSE(made["boot_time"].str().empty());
}

// A step that fails after vm.create must be followed by a vm.destroy. One that fails before it, or
// vm.create itself, must not be, as there is no VM to remove.
TEST_F(FleetTest, CreateMacFailuresLeaveNoHalfMadeVM) {
  struct Case {
    std::string name;
    int minor;
    std::map<std::string, std::string> fail;
    std::string error;
    bool created;  // vm.create ran (and so the VM is destroyed again)
  } cases[] = {
      {"unknown version", 7, {}, "unsupported hostwarden minor OS X version 7", false},
      {"no key file", 15, {}, "host-darwin-10_15: no such file or directory", false},
      {"power-on refused", 14, {{"vm.power", "power-on refused"}}, "govc vm.power ...: exit status 1, power-on refused", true},
      {"no USB", 14, {{"device.usb.add", "no usb"}}, "govc device.usb.add ...: exit status 1, no usb", true},
      {"create refused", 14, {{"vm.create", "no room"}}, "govc vm.create ...: exit status 1, no room", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with no VMs, so a name left in the inventory afterwards can only come from
    // this case's CreateMac.
    WithVMs({}, c.fail);
    auto st = getState(rt::Background(), env_);
    ASSERT_TRUE(st.ok()) << st.status();
    // Emptied here so that calls.back() below is CreateMac's last call and not one from getState.
    Calls();
    rt::testutil::LogCapture log;
    auto slot = (*st)->CreateMac(rt::Background(), c.minor);
    ASSERT_FALSE(slot.ok());
    EXPECT_TRUE(absl::StrContains(slot.status().message(), c.error)) << slot.status();
    EXPECT_TRUE(VMNames().empty());
    auto calls = Calls();
    // The prefix stops after "host0" because the host picked is not fixed. Version 10_14 is
    // enough, since each case that gets past vm.create asks for 14.
    bool destroyed = !calls.empty() && absl::StartsWith(calls.back(), "vm.destroy mac_10_14_host0");
    EXPECT_EQ(destroyed, c.created) << absl::StrJoin(calls, "\n");
    EXPECT_FALSE(log.Has("Success."));
  }
}

// In the first case the lookup skips old.vmdk in the earlier snapshot and osx_14.vmsd in the last,
// then cuts the volume from "[KORVEN-A-001-STV1] osx_14/disk-000002.vmdk", leaving
// "osx_14/disk-000002.vmdk".
TEST_F(FleetTest, BaseDisk) {
  struct Case {
    std::string name, base;  // base: the osx_14_frozen_nfs entry as JSON ("" none)
    // Exactly one of the two is set in each case; an empty error means the lookup must succeed.
    std::string want, error;
  } cases[] = {
      {"the last snapshot's first disk", "", "osx_14/disk-000002.vmdk", ""},
      {"no such VM", "null", "", "VM osx_14_frozen_nfs not found"},
      {"two VMs", R"({"snapshots": [["[V] a.vmdk"]], "count": 2})", "",
       "len(ret.VirtualMachines) = 2; want 1 in JSON to find base disk"},
      {"no snapshots", R"({"snapshots": []})", "", "VM osx_14_frozen_nfs does not have any snapshots; needs at least one"},
      {"a disk line without the volume", R"({"snapshots": [["[V]disk.vmdk"]]})", "",
       R"(unexpected vmdk line "[V]disk.vmdk" in SnapshotFile)"},
      {"no disk", R"({"snapshots": [["[V] x.vmsd"]]})", "", "no VMDK found in snapshot for osx_14_frozen_nfs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::json::Value inv = BaseInventory();
    // "null" is a mark for this test, not JSON to store: it removes the base VMs altogether, while
    // an empty base keeps the entry from BaseInventory().
    if (c.base == "null") {
      inv["base_vms"] = rt::json::Value::object();
    } else if (!c.base.empty()) {
      inv["base_vms"]["osx_14_frozen_nfs"] = *rt::json::Parse(c.base);
    }
    Write(inv);
    auto disk = findBaseDisk(rt::Background(), env_, 14);
    if (c.error.empty()) {
      ASSERT_TRUE(disk.ok()) << disk.status();
      EXPECT_EQ(*disk, c.want);
    } else {
      ASSERT_FALSE(disk.ok());
      EXPECT_TRUE(absl::StrContains(disk.status().message(), c.error)) << disk.status();
    }
  }
}

// Covers the read-only check by itself, then the note it adds to a failed govc call, then listings
// that cannot be parsed or fetched.
TEST_F(FleetTest, ReadOnlyRootAndBadListings) {
  struct Case {
    std::string mounts;
    bool ro;
  } mounts[] = {
      {"/dev/vda1 / ext4 ro,relatime 0 0\n", true},
      {"/dev/vda1 / ext4 rw,relatime 0 0\n", false},
      {"/dev/vda1 / ext4 ro 0 0\n", false},  // only "ro," counts
      {"proc /proc proc rw 0 0\n/dev/vda1 / ext4 rw 0 0\n/dev/vdb / ext4 ro,x 0 0\n", false},  // the first "/" line
      {"", false},
  };
  for (const Case& c : mounts) {
    ASSERT_TRUE(rt::WriteFile(env_.mounts, c.mounts).ok());
    EXPECT_EQ(isFileSystemReadOnly(env_), c.ro) << c.mounts;
  }
  // A mounts file that cannot be read counts as writable, so it does not raise a read-only error.
  Env missing = env_;
  missing.mounts = dir_.path() + "/none";
  EXPECT_FALSE(isFileSystemReadOnly(missing));

  ASSERT_TRUE(rt::WriteFile(env_.mounts, "/dev/vda1 / ext4 ro,relatime 0 0\n").ok());
  WithVMs({}, {{"vm.destroy", "gone"}});
  absl::Status s = govc(rt::Background(), env_, {"vm.destroy", "x"});
  // The note follows the client's own output, whose newline is kept, which is why the message has
  // a line break before the semicolon.
  EXPECT_EQ(s.message(), "govc vm.destroy ...: exit status 1, gone\n; filesystem is read-only");

  rt::json::Value inv = BaseInventory();
  // A raw entry replaces the answer to one exact command, so only the VM folder's listing is
  // broken and the error must name that path.
  inv["raw"]["ls /MacStadium-ATL/vm"] = rt::json::Value("{not json");
  Write(inv);
  auto st = getState(rt::Background(), env_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(absl::StartsWith(st.status().message(), "getState: reading /MacStadium-ATL/vm: ")) << st.status();
  // This starts from a new inventory, so the raw entry is gone. With ls itself failing, the error
  // is that of the host cluster's listing. The root is still read-only here, hence the check of
  // the beginning only.
  WithVMs({}, {{"ls", "cannot log in"}});
  st = getState(rt::Background(), env_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(absl::StartsWith(st.status().message(), "getState: reading /MacStadium-ATL/host/MacMini_Cluster: "))
      << st.status();
}

// A coordinator's reverse status and the object store's agent binary, on
// loopback; what they answer is set by the test.
class FakeServices {
 public:
  // Port 0 lets the system pick a free port. The address is read before the listener moves to the
  // serving thread, since URL() needs it later.
  FakeServices() {
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    addr_ = (*l)->Addr();
    srv_ = std::make_unique<rt::http::Server>([this](rt::http::ResponseWriter& w, rt::http::Request& r) {
      // Requests are answered on the server's side while the test changes the answers, so a whole
      // reply is built under the lock and never mixes two settings.
      absl::MutexLock lock(&mu_);
      requests_.push_back(r.method + " " + r.url.path);
      if (r.url.path == "/status/reverse.json") {
        w.WriteHeader(status_code_);
        w.Write(reverse_).IgnoreError();
      } else if (r.url.path == "/zu-builder/taskling.darwin-amd64") {
        // An empty etag_ leaves the header out altogether, which is how a test gets an object
        // without an ETag.
        if (!etag_.empty()) w.header().Set("ETag", etag_);
        w.header().Set("Content-Length", std::to_string(agent_.size()));
        // A HEAD reply gives the headers, length included, but no body.
        if (r.method != "HEAD") w.Write(agent_).IgnoreError();
      } else if (r.url.path == "/zu-builder/taskling.darwin-amd64.sha256") {
        // The newline makes tasklingDigest cut the digest out of the surrounding whitespace.
        w.Write(digest_ + "\n").IgnoreError();
      } else {
        rt::http::NotFound(w, r);
      }
    });
    auto* srv = srv_.get();
    auto ln = std::shared_ptr<rt::net::Listener>(std::move(*l));
    done_ = std::thread([srv, ln] { srv->ServeShared(ln).IgnoreError(); });
  }
  ~FakeServices() {
    // Close() must come before join(): the thread stays in ServeShared until the server is closed.
    srv_->Close();
    done_.join();
  }
  std::string URL(const std::string& path) const { return "http://" + addr_ + path; }
  void SetReverse(int code, const std::string& body) {
    absl::MutexLock l(&mu_);
    status_code_ = code;
    reverse_ = body;
  }
  // The digest is given and not computed from bytes, so a test can publish one that does not
  // match.
  void SetAgent(const std::string& bytes, const std::string& etag, const std::string& digest) {
    absl::MutexLock l(&mu_);
    agent_ = bytes;
    etag_ = etag;
    digest_ = digest;
  }
  // Matches method and path exactly, so a GET of the agent counts neither its HEAD nor the
  // ".sha256" file. Counts run from construction and are not reset.
  int Count(const std::string& req) {
    absl::MutexLock l(&mu_);
    return std::count(requests_.begin(), requests_.end(), req);
  }

 private:
  std::string addr_;
  std::unique_ptr<rt::http::Server> srv_;
  std::thread done_;
  absl::Mutex mu_;
  // Until a test sets something else, the coordinator answers 200 with no host types: no machine
  // is known and none is wanted.
  int status_code_ ABSL_GUARDED_BY(mu_) = 200;
  std::string reverse_ ABSL_GUARDED_BY(mu_) = "{}";
  std::string agent_ ABSL_GUARDED_BY(mu_), etag_ ABSL_GUARDED_BY(mu_), digest_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> requests_ ABSL_GUARDED_BY(mu_);
};

// Builds the page from host type to the number expected and the machines registered. It goes
// through the types the Warden decodes with, so field names cannot drift apart.
std::string Reverse(std::map<std::string, std::pair<int, std::vector<std::string>>> types) {
  types::ReverseBuilderStatus st;
  for (const auto& [t, em] : types) {
    types::ReverseHostStatus* h = st.Host(t);
    h->Expect = em.first;
    for (const auto& m : em.second) h->Machines[m].Name = m;
  }
  return types::ToJSON(st);
}

class WardenTest : public FleetTest {
 protected:
  // Copies env_, so changes a test makes to env_ must come before this call. The private address
  // is never contacted; it only has to appear in the bootstub script.
  Options Opts() {
    Options o;
    o.env = env_;
    o.coordinator_status_url = svc_.URL("/status/reverse.json");
    o.taskling_url = svc_.URL("/zu-builder/taskling.darwin-amd64");
    o.private_addr = "10.0.0.5:8713";
    return o;
  }
  FakeServices svc_;
};

// With no pass run there is no state, and empty lists print as null, not as [].
TEST_F(WardenTest, StatusBeforeTheFirstPass) {
  Warden w(Opts());
  EXPECT_EQ(w.StatusJSON(),
            "{\n\t\"LastCheck\": \"0001-01-01T00:00:00Z\",\n\t\"LastLog\": \"\",\n\t\"LastState\": null,\n\t"
            "\"Warnings\": null,\n\t\"Errors\": null\n}");
}

// Two hosts with two places each give four. Removing host02b leaves two VMs and room for two; 3
// expected against 2 present makes one more, and it must go to host 2, as host 1 is full.
TEST_F(WardenTest, APassDestroysUnknownVMsAndFillsTheSlotsTheCoordinatorExpects) {
  WithVMs({VM("mac_10_14_host02b", "host-12", Ago(absl::Minutes(10))),   // unknown, old: destroyed
           VM("mac_10_14_host01b", "host-11", Ago(absl::Minutes(2))),    // unknown, young: spared
           VM("mac_10_14_host01a", "host-11", Ago(absl::Minutes(30)))});  // registered under its slot
  // The bad type asks for five VMs but is logged and skipped. host02b is registered only under a
  // Linux type, which does not save it.
  svc_.SetReverse(200, Reverse({{"host-darwin-10_14", {3, {"macstadium_host01a"}}},
                                {"host-darwin-10_x", {5, {}}},
                                {"host-linux-arm", {9, {"mac_10_14_host02b"}}}}));  // not a Mac type
  rt::testutil::LogCapture log;
  Warden w(Opts());
  w.autoAdjust();
  EXPECT_TRUE(log.Has(R"(Destroying VM "mac_10_14_host02b" unknown to coordinator...)"));
  EXPECT_TRUE(log.Has(R"(ERROR: unexpected host type "host-darwin-10_x")"));
  EXPECT_TRUE(log.Has("Have capacity for 2 more Mac VMs; creating requested 10.14 ..."));
  EXPECT_TRUE(log.Has(R"(Created 10.14 VM on "macstadium_host02a")"));
  // Three 10.14 VMs expected, three there: the last place stays free.
  EXPECT_TRUE(log.Has("Have capacity for 1 more Mac VMs, but none requested by coordinator."));
  std::vector<std::string> names = VMNames();
  // The new VM's place in the inventory depends on when it was made, so the names are sorted
  // first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"mac_10_14_host01a", "mac_10_14_host01b", "mac_10_14_host02a"}));
  std::string status = w.StatusJSON();
  // An unexpected host type is logged but does not count as an error of the pass.
  EXPECT_TRUE(absl::StrContains(status, "\"Errors\": null")) << status;
  EXPECT_TRUE(absl::StrContains(status, "\"mac_10_14_host02a\": {")) << status;

  // With every place taken, passes log that once.
  svc_.SetReverse(200, Reverse({{"host-darwin-10_14", {4, {"macstadium_host01a", "macstadium_host01b", "macstadium_host02a"}}}}));
  // This pass makes the fourth VM, as 4 are expected and 3 exist, and then finds no room. The next
  // two spare that VM, though it is not registered, because it has just booted, and they repeat
  // the same message.
  w.autoAdjust();
  w.autoAdjust();
  w.autoAdjust();
  EXPECT_EQ(log.Count("All Mac VMs running."), 1);
  EXPECT_EQ(VMNames().size(), 4u);
}

// The VM is 30 minutes old and unknown, so it would be destroyed if a page were taken as an empty
// status. Both bodies in the loop decode without error, which leaves the HTTP code as the one sign
// that something is wrong.
TEST_F(WardenTest, AStatusPageThatIsNotTheStatusDestroysNothing) {
  WithVMs({VM("mac_10_14_host01a", "host-11", Ago(absl::Minutes(30)))});
  for (auto [code, body] : {std::pair{500, std::string("{}")}, std::pair{404, std::string("null")}}) {
    svc_.SetReverse(code, body);
    Warden w(Opts());
    w.autoAdjust();
    EXPECT_EQ(VMNames().size(), 1u) << code;
    EXPECT_TRUE(absl::StrContains(w.StatusJSON(), "getting /status/reverse.json from coordinator: ")) << code;
  }
  // Here the code is 200 and the body is at fault, so the pass ends at decoding, with a different
  // error text.
  svc_.SetReverse(200, "[not json");
  Warden w(Opts());
  w.autoAdjust();
  EXPECT_EQ(VMNames().size(), 1u);
  EXPECT_TRUE(absl::StrContains(w.StatusJSON(), "decoding /status/reverse.json from coordinator: "));
}

// The host's name lacks the prefix 10.88.203., so it has free places but is never chosen. Two VMs
// are wanted, yet the pass must end quietly and not report a failed creation.
TEST_F(WardenTest, RoomOnlyOnHostsThatAreNeverPickedIsNoRoom) {
  rt::json::Value inv = BaseInventory();
  inv["hosts"] = *rt::json::Parse(R"([{"name": "192.168.7.11", "id": "h"}])");
  Write(inv);
  svc_.SetReverse(200, Reverse({{"host-darwin-10_14", {2, {}}}}));
  rt::testutil::LogCapture log;
  Warden w(Opts());
  w.autoAdjust();
  EXPECT_TRUE(log.Has("All Mac VMs running."));
  EXPECT_FALSE(log.Has("no usable host found"));
  EXPECT_TRUE(absl::StrContains(w.StatusJSON(), "\"Errors\": null"));
}

// The read-only note comes before the listing error, and LastState stays null because no pass has
// stored a state yet.
TEST_F(WardenTest, AFailedListingIsTheErrorOfThePass) {
  ASSERT_TRUE(rt::WriteFile(env_.mounts, "/dev/vda1 / ext4 ro,relatime 0 0\n").ok());
  WithVMs({}, {{"ls", "cannot log in"}});
  Warden w(Opts());
  w.autoAdjust();
  std::string status = w.StatusJSON();
  EXPECT_TRUE(absl::StrContains(status, "\"Errors\": [\n\t\t\"Host filesystem is read-only\",\n\t\t\"getState: reading "))
      << status;
  EXPECT_TRUE(absl::StrContains(status, "\"LastState\": null")) << status;
}

TEST_F(WardenTest, Routes) {
  const std::string agent = "agent binary bytes";
  const std::string digest = rt::DigestHex(rt::DigestKind::kSHA256, agent);
  svc_.SetAgent(agent, "\"e1\"", digest);
  Warden w(Opts());
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string base = "http://" + (*l)->Addr();
  rt::http::Server srv(w.Handler());
  std::thread t([&srv, ln = std::shared_ptr<rt::net::Listener>(std::move(*l))] { srv.ServeShared(ln).IgnoreError(); });
  // Returns the code and body, or 0 and the error text if the request itself failed, so a broken
  // connection shows up as a mismatch.
  auto get = [&](const std::string& path) -> std::pair<int, std::string> {
    auto r = rt::http::DefaultClient().Get(rt::Background(), base + path);
    if (!r.ok()) return {0, std::string(r.status().message())};
    return {(*r)->status_code, (*r)->ReadBody().value_or("")};
  };
  EXPECT_EQ(get("/foo"), (std::pair<int, std::string>{404, "404 page not found\n"}));
  auto status = get("/");
  EXPECT_EQ(status.first, 200);
  // The two pages can be compared byte for byte because no pass runs in this test to change the
  // record.
  EXPECT_EQ(status, get("/status"));
  const std::string script = absl::StrCat(
      "set -e\nset -x\nexport ZU_BUILDER_ENV=macstadium_vm\n"
      "curl -o taskling http://10.0.0.5:8713/taskling.darwin-amd64\n"
      "echo '", digest, "  taskling' | shasum -a 256 -c -\nchmod +x taskling; ./taskling");
  EXPECT_EQ(get("/bootstub/"), (std::pair<int, std::string>{200, script}));
  EXPECT_EQ(get("/bootstub/anything"), (std::pair<int, std::string>{200, script}));

  rt::testutil::LogCapture log;
  // The first request downloads the agent. The second asks for the headers, sees the same ETag and
  // answers from memory, so the object store counts a single GET.
  EXPECT_EQ(get("/taskling.darwin-amd64"), (std::pair<int, std::string>{200, agent}));
  EXPECT_EQ(get("/taskling.darwin-amd64"), (std::pair<int, std::string>{200, agent}));
  EXPECT_TRUE(log.Has("served cached taskling of \"e1\""));
  EXPECT_EQ(svc_.Count("GET /zu-builder/taskling.darwin-amd64"), 1);
  // A new object that does not match its digest is not served.
  svc_.SetAgent("tampered", "\"e2\"", digest);
  // The VM gets a general message; the two digests go to the log alone.
  EXPECT_EQ(get("/taskling.darwin-amd64"), (std::pair<int, std::string>{500, "error getting taskling from QCS\n"}));
  EXPECT_TRUE(log.Has("SHA-256 of "));
  // Nor one without an ETag.
  svc_.SetAgent(agent, "", digest);
  // Refused at the HEAD request, so the copy kept from "e1" is not used in its place.
  EXPECT_EQ(get("/taskling.darwin-amd64").first, 500);
  EXPECT_TRUE(log.Has("lacked ETag"));
  // As in FakeServices, closing the server is what lets the thread return and be joined.
  srv.Close();
  t.join();
}

// The program's modes.
TEST_F(FleetTest, CommandLine) {
  WithVMs({VM("mac_10_14_host01a", "host-11", ""), VM("mac_10_15_host01a", "host-11", "")});
  // Runs the real program as a child process. It inherits this environment, FAKEGOVC_ variables
  // included, and gets the client and mounts paths as settings. Returns the exit status, or the
  // reason it could not run, and stdout followed by stderr.
  auto run = [&](std::vector<std::string> args) -> std::pair<std::string, std::string> {
    args.insert(args.begin(), BinDir() + "/hostwarden");
    rt::Command c(args);
    std::vector<std::string> env = rt::Environ();
    env.push_back("ZU_SETTING_HOSTWARDEN_GOVC=" + env_.govc);
    env.push_back("ZU_SETTING_HOSTWARDEN_MOUNTS=" + env_.mounts);
    c.env = env;
    rt::StringWriter out, err;
    c.stdout_writer = &out;
    c.stderr_writer = &err;
    auto st = c.Run();
    return {st.ok() ? st->String() : std::string(st.status().message()), out.str() + err.str()};
  };
  const std::string usage = "Usage:\n    hostwarden <osx_minor_version>\n    hostwarden -status\n    hostwarden -auto\n";
  // The first three give no mode or two. "abc" counts as one mode but is not a number, so it is
  // turned away later with the same usage text.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"-status", "14"}, {"-auto", "-status"}, {"abc"}}) {
    EXPECT_EQ(run(args), (std::pair<std::string, std::string>{"exit status 1", usage})) << absl::StrJoin(args, " ");
  }
  // The base disk is printed before modes are counted, so -auto beside it neither starts the loop
  // nor counts as an error.
  auto [st, out] = run({"-base-disk", "14", "-auto"});
  EXPECT_EQ(st, "exit status 0");
  EXPECT_EQ(out, "osx_14/disk-000002.vmdk\n");
  std::tie(st, out) = run({"-status"});
  EXPECT_EQ(st, "exit status 0");
  EXPECT_TRUE(absl::StartsWith(out, "{\n  \"Hosts\": {\n")) << out;
  // Printing the state destroys no duplicate.
  EXPECT_EQ(VMNames().size(), 2u);
}

}  // namespace
}  // namespace hostwarden
