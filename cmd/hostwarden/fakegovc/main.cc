// A stand-in for the virtualisation client that hostwarden runs, over an
// inventory file of our own (FAKEGOVC_INVENTORY, JSON): hosts, VMs with
// their host, boot time and guest settings, base VMs with their snapshots.
// It answers "ls -json" and "vm.info -json" in the client's shapes, applies
// vm.create, vm.change, device.usb.add, vm.disk.attach, vm.power and
// vm.destroy, appends each call to FAKEGOVC_LOG, and fails a command named
// in the inventory's "fail" map with that message.
//
// Powering a VM on boots it: the inventory's "boot" command runs in a new
// session in <inventory dir>/vms/<name>/ with the "boot_env" entries and
// FAKEGOVC_VM=<name>, its output in vms/<name>.log; destroying the VM ends
// that session.
//
// The same program stands in for two tools inside a booted VM:
//   fakegovc --cmd "info-get <key>"  (the guest tools: a guest setting of FAKEGOVC_VM)
//   sw_vers -productVersion          (as a link named sw_vers: "10.<minor>" of its base disk)
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/process.h"

namespace {

// The id is what a VM's host member holds. The end of the name matters too: vm.create picks the
// host by the number after its last dot.
struct Host {
  std::string name, id;
};
RT_JSON_RECORD(Host, Field("name", &R::name), Field("id", &R::id));

// boot_time stays empty until vm.power sets it, and disk until vm.disk.attach does. extra holds
// the guest settings that vm.change writes and GuestInfo reads back.
struct VM {
  std::string name, host, boot_time, guest, disk;
  std::map<std::string, std::string> extra;
  bool usb = false;
};
// Load and Save both go through this list, and each changing command rewrites the whole inventory,
// so a member left out here would not last from one call to the next.
RT_JSON_RECORD(VM, Field("name", &R::name), Field("host", &R::host), Field("boot_time", &R::boot_time),
               Field("guest", &R::guest), Field("disk", &R::disk), Field("extra", &R::extra), Field("usb", &R::usb));

// Each inner list holds the files of one snapshot, written as "[datastore] path". SwVers looks
// only at the last snapshot, so their order matters.
struct Base {
  std::vector<std::vector<std::string>> snapshots;
  int count = 1;  // how many VMs vm.info reports under the name
};
RT_JSON_RECORD(Base, Field("snapshots", &R::snapshots), Field("count", &R::count));

struct Inventory {
  std::vector<Host> hosts;
  std::vector<VM> vms;
  std::map<std::string, Base> base_vms;
  std::map<std::string, std::string> fail;  // command -> message on standard error
  std::map<std::string, std::string> raw;   // "ls <path>" -> standard output as given
  std::vector<std::string> boot;
  std::vector<std::string> boot_env;
};
RT_JSON_RECORD(Inventory, Field("hosts", &R::hosts), Field("vms", &R::vms), Field("base_vms", &R::base_vms),
               Field("fail", &R::fail), Field("raw", &R::raw), Field("boot", &R::boot), Field("boot_env", &R::boot_env));

// Ends the process with status 1, which also releases the inventory lock. Changes made in memory
// are dropped unless Save has already run.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::exit(1);
}

std::string InventoryPath() {
  std::string p = rt::Getenv("FAKEGOVC_INVENTORY");
  if (p.empty()) Die("FAKEGOVC_INVENTORY is not set");
  return p;
}

std::string Dir(const std::string& path) {
  size_t i = path.rfind('/');
  return i == std::string::npos ? "." : path.substr(0, i);
}

Inventory Load(const std::string& path) {
  auto text = rt::ReadFile(path);
  if (!text.ok()) Die(std::string(text.status().message()));
  Inventory inv;
  if (absl::Status s = rt::json::Unmarshal(*text, &inv); !s.ok()) Die(std::string(s.message()));
  return inv;
}

// The guest tools read the inventory without taking the lock, so the file has to be replaced in
// one step; a plain write could show them half of it.
void Save(const std::string& path, const Inventory& inv) {
  if (absl::Status s = rt::WriteFileAtomic(path, rt::json::MarshalIndent(inv, "", "  ")); !s.ok()) {
    Die(std::string(s.message()));
  }
}

// The pointer leads into inv.vms, so adding or erasing a VM makes it invalid. nullptr means there
// is no VM of that name.
VM* FindVM(Inventory& inv, const std::string& name) {
  for (VM& v : inv.vms) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// The value after flag in args ("" when absent).
std::string FlagValue(const std::vector<std::string>& args, const std::string& flag) {
  // The bound i + 1 leaves out a flag that is the last argument, as it has no value, and holds for
  // empty args too. The first occurrence wins.
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

rt::json::Value Ref(const std::string& type, const std::string& value) {
  rt::json::Value r;
  r["Type"] = rt::json::Value(type);
  r["Value"] = rt::json::Value(value);
  return r;
}

void List(const Inventory& inv, const std::string& path) {
  rt::json::Value out;
  rt::json::Value& elems = out["elements"];
  // Set to an array up front, so that an inventory without entries prints an empty list.
  elems = rt::json::Value::array();
  if (absl::EndsWith(path, "/host/MacMini_Cluster")) {
    for (const Host& h : inv.hosts) {
      rt::json::Value e;
      e["Path"] = rt::json::Value(path + "/" + h.name);
      e["Object"]["Self"] = Ref("HostSystem", h.id);
      elems.push_back(std::move(e));
    }
  } else if (absl::EndsWith(path, "/vm")) {
    // The ids count positions in the inventory and are not stored: once the first VM is destroyed,
    // the one that was vm-2 is listed as vm-1.
    int n = 0;
    for (const VM& v : inv.vms) {
      rt::json::Value e;
      e["Path"] = rt::json::Value(path + "/" + v.name);
      e["Object"]["Self"] = Ref("VirtualMachine", absl::StrCat("vm-", ++n));
      // The same id appears as the host's own reference in the host listing, which lets a client
      // match VMs to hosts.
      e["Object"]["Runtime"]["Host"] = Ref("HostSystem", v.host);
      e["Object"]["Summary"]["Runtime"]["BootTime"] = rt::json::Value(v.boot_time);
      elems.push_back(std::move(e));
    }
  } else {
    Die(absl::StrCat("ls: ", path, " not found"));
  }
  std::printf("%s\n", rt::json::Marshal(out).c_str());
}

// Looks only among the base VMs. Any other name, even that of a VM in the inventory, gives an
// empty list and success rather than an error.
void Info(const Inventory& inv, const std::string& name) {
  rt::json::Value out;
  rt::json::Value& vms = out["VirtualMachines"];
  vms = rt::json::Value::array();
  auto it = inv.base_vms.find(name);
  if (it != inv.base_vms.end()) {
    // The entries are identical copies: a count of 2 makes the name ambiguous, and 0 makes the
    // base VM look absent.
    for (int i = 0; i < it->second.count; i++) {
      rt::json::Value vm;
      rt::json::Value& snaps = vm["Layout"]["Snapshot"];
      snaps = rt::json::Value::array();
      for (const auto& files : it->second.snapshots) {
        rt::json::Value s;
        rt::json::Value& list = s["SnapshotFile"];
        list = rt::json::Value::array();
        for (const auto& f : files) list.push_back(rt::json::Value(f));
        snaps.push_back(std::move(s));
      }
      vms.push_back(std::move(vm));
    }
  }
  std::printf("%s\n", rt::json::Marshal(out).c_str());
}

// Has to name the file that Boot's shell writes as "pid" in its working directory, or Halt would
// find nothing to kill.
std::string PidFile(const std::string& inv_path, const std::string& vm) { return Dir(inv_path) + "/vms/" + vm + "/pid"; }

void Boot(const std::string& inv_path, const Inventory& inv, const std::string& vm) {
  if (inv.boot.empty()) return;
  std::string dir = Dir(inv_path) + "/vms/" + vm;
  if (absl::Status s = rt::MkdirAll(dir); !s.ok()) Die("boot: " + std::string(s.message()));
  // setsid -f returns at once and makes the shell the leader of a new session and process group,
  // so $$ is also the group's number. exec keeps that number for the boot command, and Halt kills
  // the group by it. The "vm" after the script fills $0, so that "$@" starts with the first word
  // of the boot command. Success here means only that the session was started.
  std::vector<std::string> argv = {"setsid", "-f", "sh", "-c", "echo $$ > pid; exec \"$@\" >>../" + vm + ".log 2>&1",
                                   "vm"};
  argv.insert(argv.end(), inv.boot.begin(), inv.boot.end());
  rt::Command c(argv);
  c.dir = dir;
  // Our environment, with the boot entries in place of ours of the same name.
  std::vector<std::string> add = inv.boot_env;
  // These let the guest tools in the session find their VM and the inventory.
  add.push_back("FAKEGOVC_VM=" + vm);
  add.push_back("FAKEGOVC_INVENTORY=" + inv_path);
  // The part before the first '=', or the whole entry if there is none. With "PATH=/x" among the
  // added entries, our own PATH is left out below, so the name does not appear twice.
  auto name = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env;
  for (const std::string& e : rt::Environ()) {
    if (std::none_of(add.begin(), add.end(), [&](const std::string& a) { return name(a) == name(e); })) {
      env.push_back(e);
    }
  }
  env.insert(env.end(), add.begin(), add.end());
  c.env = env;
  auto st = c.Run();
  if (!st.ok() || !st->Success()) Die("boot: " + (st.ok() ? st->String() : std::string(st.status().message())));
}

void Halt(const std::string& inv_path, const std::string& vm) {
  auto pid = rt::ReadFile(PidFile(inv_path, vm));
  int n = 0;
  // The negative number signals the whole process group, so children of the boot command die too.
  // n > 1 is essential: kill(-1) would hit every process we may signal, and 0 would hit our own
  // group. A missing or unreadable pid file means there is nothing to kill.
  if (pid.ok() && absl::SimpleAtoi(absl::StripAsciiWhitespace(*pid), &n) && n > 1) ::kill(-n, SIGKILL);
  ::unlink(PidFile(inv_path, vm).c_str());
}

// The guest tools inside a booted VM.
int GuestInfo(const std::string& cmd) {
  std::string key(absl::StripPrefix(cmd, "info-get "));
  Inventory inv = Load(InventoryPath());
  VM* v = FindVM(inv, rt::Getenv("FAKEGOVC_VM"));
  // An unknown VM and an unset key get the same answer. The count check comes first because
  // extra[key] would insert a missing key and print an empty line.
  if (v == nullptr || !v->extra.count(key)) {
    std::fprintf(stderr, "No value found\n");
    return 1;
  }
  std::printf("%s\n", v->extra[key].c_str());
  return 0;
}

// sw_vers: the version of the frozen image the VM booted.
int SwVers() {
  Inventory inv = Load(InventoryPath());
  VM* v = FindVM(inv, rt::Getenv("FAKEGOVC_VM"));
  if (v == nullptr) Die("sw_vers: not in a VM");
  for (const auto& [name, base] : inv.base_vms) {
    if (base.snapshots.empty()) continue;
    for (const auto& f : base.snapshots.back()) {
      // The disk was attached without its datastore, so only the text after "] " is compared:
      // "[ds] a/b.vmdk" matches the disk "a/b.vmdk".
      size_t i = f.find("] ");
      if (i != std::string::npos && f.substr(i + 2) == v->disk) {
        int minor = 0;
        // The version comes from the base VM's name: "osx_14_frozen_nfs" leaves 14 and prints
        // 10.14. A name that leaves no number is passed over and the search goes on.
        if (absl::SimpleAtoi(absl::StripSuffix(absl::StripPrefix(name, "osx_"), "_frozen_nfs"), &minor)) {
          std::printf("10.%d\n", minor);
          return 0;
        }
      }
    }
  }
  Die("sw_vers: no base disk");
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  std::string self = argv[0];
  std::vector<std::string> args(argv + 1, argv + argc);
  // The two guest roles are settled before the lock and the log, so calls from inside a VM neither
  // wait for other commands nor show up in FAKEGOVC_LOG.
  if (absl::EndsWith(self, "sw_vers")) return SwVers();
  if (args.size() == 2 && args[0] == "--cmd") return GuestInfo(args[1]);
  if (args.empty()) Die("usage: fakegovc <command> [args]");

  const std::string path = InventoryPath();
  // O_CLOEXEC matters because a booted session outlives this process: if it inherited the
  // descriptor, it would keep the lock and block every later command. The lock has a file of its
  // own since Save replaces the inventory.
  int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Held until the process exits, so loading, changing and saving form one step and parallel calls
  // cannot overwrite each other's changes.
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) Die("locking the inventory");
  // Logged under the lock, so the lines follow the order in which commands ran, and before the
  // "fail" check, so commands made to fail are logged too.
  if (std::string log = rt::Getenv("FAKEGOVC_LOG"); !log.empty()) {
    auto f = rt::File::OpenFile(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (f.ok()) (*f)->Write(absl::StrJoin(args, " ") + "\n").IgnoreError();
  }
  Inventory inv = Load(path);
  const std::string& cmd = args[0];
  if (auto f = inv.fail.find(cmd); f != inv.fail.end()) Die(f->second);
  const std::string target = args.back();

  if (cmd == "ls") {
    if (auto r = inv.raw.find("ls " + target); r != inv.raw.end()) {
      std::fputs(r->second.c_str(), stdout);
      return 0;
    }
    List(inv, target);
    return 0;
  }
  if (cmd == "vm.info") {
    Info(inv, target);
    return 0;
  }
  if (cmd == "vm.create") {
    if (FindVM(inv, target)) Die(absl::StrCat("vm.create: ", target, " already exists"));
    std::string volume = FlagValue(args, "-ds");
    int n = 0;
    // A missing -ds gives an empty string, which is no number, so it fails here as well.
    if (!absl::SimpleAtoi(absl::StripPrefix(volume, "BOOT_"), &n)) Die("vm.create: no datastore " + volume);
    const Host* host = nullptr;
    for (const Host& h : inv.hosts) {
      // BOOT_1 belongs to the host whose name ends in ".11". The dot keeps a name ending in ".111"
      // from matching; if several hosts match, the last one is taken.
      if (absl::EndsWith(h.name, absl::StrCat(".", n + 10))) host = &h;
    }
    if (host == nullptr) Die("vm.create: datastore " + volume + " not found");
    VM v;
    v.name = target;
    v.host = host->id;
    v.guest = FlagValue(args, "-g");
    inv.vms.push_back(v);
    Save(path, inv);
    return 0;
  }
  // vm.power and vm.destroy take the VM's name as their last argument, the other commands after
  // -vm. An unknown command without a valid -vm therefore stops at the "not found" error below.
  std::string name = cmd == "vm.power" || cmd == "vm.destroy" ? target : FlagValue(args, "-vm");
  VM* v = FindVM(inv, name);
  if (v == nullptr) Die(absl::StrCat(cmd, ": vm '", name, "' not found"));
  if (cmd == "vm.change") {
    // -e may be repeated, and a later value for the same key replaces the earlier one. The split
    // is at the first '=', so "a=b=c" sets a to "b=c"; an entry without '=' is ignored.
    for (size_t i = 1; i + 1 < args.size(); i++) {
      if (args[i] != "-e") continue;
      size_t eq = args[i + 1].find('=');
      if (eq != std::string::npos) v->extra[args[i + 1].substr(0, eq)] = args[i + 1].substr(eq + 1);
    }
  } else if (cmd == "device.usb.add") {
    v->usb = true;
  } else if (cmd == "vm.disk.attach") {
    v->disk = FlagValue(args, "-disk");
  } else if (cmd == "vm.power") {
    // Any vm.power call counts as powering on, whatever its flags.
    v->boot_time = rt::json::FormatTime(absl::Now());
    // Saved before booting, so that the guest tools see the new state from the start. If Boot then
    // fails, the boot time stays recorded.
    Save(path, inv);
    Boot(path, inv, name);
    return 0;
  } else if (cmd == "vm.destroy") {
    Halt(path, name);
    // v still points into inv.vms, so its distance from the start is the index to erase; v must
    // not be used afterwards.
    inv.vms.erase(inv.vms.begin() + (v - inv.vms.data()));
  } else {
    Die("fakegovc: unknown command " + cmd);
  }
  Save(path, inv);
  return 0;
}
