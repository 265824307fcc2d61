/*
 * Takes a snapshot of the Mac hosts and their VMs, counts the free places in it, and creates or
 * destroys build VMs. Everything goes through a govc child process: read commands have their JSON
 * decoded into the small records below, while changes go through govc(), which echoes the command
 * and folds the output into the error. getState fills the maps of a State, and the counting
 * queries, pickHost and CreateMac then work from those maps. The maps are not updated after a
 * creation or a destruction, so a caller needs a new getState to see the result. VM names carry
 * the version, host number and letter, and the code parses them back by prefix and suffix.
 */
#include "cmd/hostwarden/fleet.h"

#include <cstdio>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace hostwarden {

RT_JSON_RECORD(VMInfo, Field("IP", &R::IP), Field("BootTime", &R::BootTime), Field("SlotName", &R::SlotName));

namespace {

settings::String kGovc("hostwarden.govc", "govc", "the virtualisation client program that reads and changes the inventory");
settings::String kHostPrefix("hostwarden.host_prefix", "10.88.203.",
                             "private address prefix of the Mac hosts; a host's number is what follows, minus 10");
settings::String kMounts("hostwarden.mounts", "/proc/mounts", "mount table read to tell a read-only root file system");

constexpr char kHostsPath[] = "/MacStadium-ATL/host/MacMini_Cluster";
constexpr char kVMsPath[] = "/MacStadium-ATL/vm";
// Datastore that CreateMac names when attaching the base disk; findBaseDisk returns the path
// without its datastore part, so the two belong together.
constexpr char kBaseVolume[] = "KORVEN-A-001-STV1";
// Tied to the slot letters: pickHost knows just "a" and "b", so a larger value here would also
// need more letters there.
constexpr int kVMsPerHost = 2;

// The inventory listing's records.
struct objRef {
  // For a host listing this is, for example, Type "HostSystem" and Value "host-11"; getState
  // filters on Type and joins VMs to hosts on Value.
  std::string Type, Value;
};
RT_JSON_RECORD(objRef, Field("Type", &R::Type), Field("Value", &R::Value));
struct runtimeInfo {
  objRef Host;
};
RT_JSON_RECORD(runtimeInfo, Field("Host", &R::Host));
struct summaryRuntime {
  std::string BootTime;
};
RT_JSON_RECORD(summaryRuntime, Field("BootTime", &R::BootTime));
struct summaryInfo {
  summaryRuntime Runtime;
};
RT_JSON_RECORD(summaryInfo, Field("Runtime", &R::Runtime));
struct objectInfo {
  objRef Self;
  runtimeInfo Runtime;
  summaryInfo Summary;
};
RT_JSON_RECORD(objectInfo, Field("Self", &R::Self), Field("Runtime", &R::Runtime), Field("Summary", &R::Summary));
struct elementJSON {
  std::string Path;
  objectInfo Object;
};
RT_JSON_RECORD(elementJSON, Field("Path", &R::Path), Field("Object", &R::Object));
struct elementList {
  std::vector<elementJSON> Elements;
};
// This key is lower case, unlike those of the other listing records.
RT_JSON_RECORD(elementList, Field("elements", &R::Elements));

// The base VM's information record, as far as the disk goes.
struct snapshotLayout {
  std::vector<std::string> SnapshotFile;
};
RT_JSON_RECORD(snapshotLayout, Field("SnapshotFile", &R::SnapshotFile));
struct vmLayout {
  std::vector<snapshotLayout> Snapshot;
};
RT_JSON_RECORD(vmLayout, Field("Snapshot", &R::Snapshot));
struct vmRecord {
  vmLayout Layout;
};
RT_JSON_RECORD(vmRecord, Field("Layout", &R::Layout));
struct vmInfoList {
  std::vector<vmRecord> VirtualMachines;
};
RT_JSON_RECORD(vmInfoList, Field("VirtualMachines", &R::VirtualMachines));

// The snapshot's JSON form.
struct StateJSON {
  // JSON() fills this record by position, so the member order here must match its initialiser.
  // VMHost, HostIP and VMOfSlot share one type, so a swap would compile and put the data under the
  // wrong key.
  std::map<std::string, int> Hosts;
  std::map<std::string, std::string> VMHost, HostIP;
  // The type is written in full because the member of the same name hides it inside this struct.
  std::map<std::string, ::hostwarden::VMInfo> VMInfo;
  std::map<std::string, std::string> VMOfSlot;
};
RT_JSON_RECORD(StateJSON, Field("Hosts", &R::Hosts), Field("VMHost", &R::VMHost), Field("HostIP", &R::HostIP),
               Field("VMInfo", &R::VMInfo), Field("VMOfSlot", &R::VMOfSlot));

std::string LastPathElement(const std::string& p) {
  size_t i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// Runs govc; its standard output (and, with combined, its standard error).
absl::Status RunGovc(const rt::Context& ctx, const Env& env, const std::vector<std::string>& args, bool combined,
                     std::string* out) {
  // The program is the first argument, and the rest follow as separate items, so names need no
  // shell quoting.
  std::vector<std::string> argv = {env.govc};
  argv.insert(argv.end(), args.begin(), args.end());
  rt::Command c(argv);
  c.ctx = ctx;
  return combined ? c.CombinedOutput(out) : c.Output(out);
}

// Runs govc (no echo, standard error dropped) and decodes one JSON value
// of its output into *out: the decoding error first, else the process's.
template <typename T>
absl::Status govcJSONDecode(const rt::Context& ctx, const Env& env, T* out, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {env.govc};
  argv.insert(argv.end(), args.begin(), args.end());
  rt::Command c(argv);
  c.ctx = ctx;
  rt::StringWriter text;
  c.stdout_writer = &text;
  RT_RETURN_IF_ERROR(c.Start());
  // Waiting comes before decoding so that the text is complete and the child has ended, even when
  // the output then proves not to be JSON.
  absl::StatusOr<rt::ProcessState> st = c.Wait();
  RT_RETURN_IF_ERROR(rt::json::Unmarshal(text.str(), out));
  if (!st.ok()) return st.status();
  if (!st->Success()) return absl::UnknownError(st->String());
  return absl::OkStatus();
}

// The echo line's arguments, the builder key of a guest setting hidden.
std::string EchoArgs(const std::vector<std::string>& args) {
  std::vector<std::string> shown;
  for (const std::string& a : args) {
    // Matches the setting CreateMac passes as its own argument after "-e":
    // "guestinfo.key-host-darwin-10_14=abc" is shown as
    // "guestinfo.key-host-darwin-10_14=<redacted>". An argument without "=" is shown whole.
    if (absl::StartsWith(a, "guestinfo.key-") && a.find('=') != std::string::npos) {
      shown.push_back(a.substr(0, a.find('=') + 1) + "<redacted>");
    } else {
      shown.push_back(a);
    }
  }
  return absl::StrJoin(shown, " ");
}

// Minor 14, host 3 and letter "a" give "mac_10_14_host03a". getState, SlotOf, whichAInUse and
// NumMacVMsOfVersion all match on parts of this form, the two-digit padding included, so they must
// change together with it.
std::string VMName(int minor, int host, const std::string& letter) {
  return absl::StrFormat("mac_10_%d_host%02d%s", minor, host, letter);
}

}  // namespace

Env::Env()
    : govc(kGovc.Get()),
      host_prefix(kHostPrefix.Get()),
      mounts(kMounts.Get()),
      keys_dir(rt::Getenv("HOME") + "/keys"),
      echo([](const std::string& line) { std::fputs(line.c_str(), stderr); }) {}

absl::Status errNoHost() { return absl::UnavailableError("no usable host found"); }

// The number in the id is the minor version plus 4 up to 14, and 15 shares the id of 14. The empty
// result makes CreateMac refuse a version before it has created anything.
std::string GuestID(int minor) {
  switch (minor) {
    case 8: return "darwin12_64Guest";
    case 9: return "darwin13_64Guest";
    case 10: return "darwin14_64Guest";
    case 11: return "darwin15_64Guest";
    case 12: return "darwin16_64Guest";
    case 13: return "darwin17_64Guest";
    case 14:
    case 15: return "darwin18_64Guest";
    default: return "";
  }
}

std::string SlotOf(const std::string& vm_name) {
  size_t i = vm_name.find("_host");
  return i == std::string::npos ? "" : "macstadium" + vm_name.substr(i);
}

// The first mount entry for "/" decides. An unreadable table or one without such an entry counts
// as not read-only, since the answer just adds a hint to govc's error text.
bool isFileSystemReadOnly(const Env& env) {
  auto f = rt::File::Open(env.mounts);
  if (!f.ok()) return false;
  rt::BufReader r(**f);
  for (;;) {
    bool eof = false;
    auto line = r.ReadLine(&eof, 64 << 10);
    if (!line.ok()) return false;
    std::vector<std::string> fields = absl::StrSplit(*line, absl::ByAnyChar(" \t"), absl::SkipEmpty());
    if (fields.size() > 3 && fields[1] == "/") return absl::StartsWith(fields[3], "ro,");
    // Tested after the line is examined, so a last line without a newline still counts.
    if (eof) return false;
  }
}

absl::Status govc(const rt::Context& ctx, const Env& env, const std::vector<std::string>& args) {
  if (env.echo) env.echo(absl::StrCat("$ govc ", EchoArgs(args), "\n"));
  std::string out;
  // Standard error is captured too, because the failure message below includes the output.
  absl::Status s = RunGovc(ctx, env, args, /*combined=*/true, &out);
  if (s.ok()) return s;
  if (isFileSystemReadOnly(env)) out += "; filesystem is read-only";
  // Keeps the status code of the run and names just the first argument, so the builder key among
  // the vm.change arguments is not copied from them into the error.
  return absl::Status(s.code(), absl::StrFormat("govc %s ...: %s, %s", args.empty() ? "" : args[0], s.message(), out));
}

absl::StatusOr<std::unique_ptr<State>> getState(const rt::Context& ctx, const Env& env, bool destroy_duplicates) {
  auto st = std::make_unique<State>(env);
  // Declared after st, so an early return unlocks before the State is freed. On success the State
  // stays at the same heap address while its pointer moves to the result, so the unlock still
  // reaches a live mutex.
  absl::MutexLock l(&st->mu);  // not yet seen by anyone; held for the annotations
  elementList hosts;
  // Hosts are read before VMs because each VM names its host by object id, which is resolved
  // through HostIP.
  if (absl::Status s = govcJSONDecode(ctx, env, &hosts, {"ls", "-json", kHostsPath}); !s.ok()) {
    return absl::Status(s.code(), absl::StrFormat("getState: reading %s: %s", kHostsPath, s.message()));
  }
  for (const elementJSON& e : hosts.Elements) {
    if (e.Object.Self.Type != "HostSystem") continue;
    std::string name = LastPathElement(e.Path);
    // The zero entry makes a host without VMs visible to pickHost and the counting queries.
    st->Hosts[name] = 0;
    st->HostIP[e.Object.Self.Value] = name;
  }
  elementList vms;
  if (absl::Status s = govcJSONDecode(ctx, env, &vms, {"ls", "-json", kVMsPath}); !s.ok()) {
    return absl::Status(s.code(), absl::StrFormat("getState: reading %s: %s", kVMsPath, s.message()));
  }
  for (const elementJSON& e : vms.Elements) {
    if (e.Object.Self.Type != "VirtualMachine") continue;
    std::string name = LastPathElement(e.Path);
    auto hit = st->HostIP.find(e.Object.Runtime.Host.Value);
    std::string host = hit == st->HostIP.end() ? "" : hit->second;
    // Recorded for VMs of every kind, even with an unknown host (""), so whichAInUse sees each
    // name. The next line keeps VMs that are not build VMs, or whose host is unknown, out of the
    // counts and out of VMInfo, and so out of reach of DestroyAllMacs.
    st->VMHost[name] = host;
    if (host.empty() || !absl::StartsWith(name, "mac_10_")) continue;
    st->Hosts[host]++;
    ::hostwarden::VMInfo info;
    info.IP = host;
    // An empty or unparsable time leaves BootTime at its default, the Unix-independent universal
    // epoch, which stands for not running.
    if (!e.Object.Summary.Runtime.BootTime.empty()) {
      if (auto t = rt::json::ParseTime(e.Object.Summary.Runtime.BootTime); t.ok()) info.BootTime = *t;
    }
    info.SlotName = SlotOf(name);
    if (!info.SlotName.empty()) {
      auto have = st->VMOfSlot.find(info.SlotName);
      // The slot leaves out the version, so mac_10_12_host03a and mac_10_14_host03a both claim
      // macstadium_host03a. The one listed first keeps it; the same name listed twice is no
      // conflict.
      if (have != st->VMOfSlot.end() && have->second != name) {
        rt::log::Printf("ERROR: existing VM %s found in slot %s; destroying later VM %s", rt::Quote(have->second),
                        rt::Quote(info.SlotName), rt::Quote(name));
        if (destroy_duplicates) {
          // A failure here is logged and does not fail the snapshot.
          absl::Status d = govc(ctx, env, {"vm.destroy", name});
          rt::log::Printf("vm.destroy(%s) = %s", rt::Quote(name), d.ok() ? "<nil>" : std::string(d.message()));
        }
      } else {
        st->VMOfSlot[info.SlotName] = name;
      }
    }
    st->VMInfo[name] = info;
  }
  return st;
}

absl::StatusOr<std::string> findBaseDisk(const rt::Context& ctx, const Env& env, int minor) {
  std::string base = absl::StrFormat("osx_%d_frozen_nfs", minor);
  std::string out;
  // Standard error is left out so that it can't mix with the JSON. Here a failed process is
  // reported before any parsing, unlike in govcJSONDecode.
  RT_RETURN_IF_ERROR(RunGovc(ctx, env, {"vm.info", "-json", base}, /*combined=*/false, &out));
  vmInfoList ret;
  if (absl::Status s = rt::json::Unmarshal(out, &ret); !s.ok()) {
    return absl::DataLossError(absl::StrCat("failed to parse vm.info JSON to find base disk: ", s.message()));
  }
  if (ret.VirtualMachines.empty()) return absl::NotFoundError(absl::StrFormat("VM %s not found", base));
  if (ret.VirtualMachines.size() > 1) {
    return absl::FailedPreconditionError(absl::StrFormat(
        "len(ret.VirtualMachines) = %d; want 1 in JSON to find base disk: <nil>", ret.VirtualMachines.size()));
  }
  const auto& snaps = ret.VirtualMachines[0].Layout.Snapshot;
  if (snaps.empty()) {
    return absl::FailedPreconditionError(
        absl::StrFormat("VM %s does not have any snapshots; needs at least one", base));
  }
  // Takes the first .vmdk file of the last snapshot in the list.
  for (const std::string& f : snaps.back().SnapshotFile) {
    if (!absl::EndsWith(f, ".vmdk")) continue;
    size_t i = f.find("] ");
    if (i == std::string::npos) {
      return absl::DataLossError(absl::StrFormat("unexpected vmdk line %s in SnapshotFile", rt::Quote(f)));
    }
    // Skips the datastore and the two characters "] ": "[KORVEN-A-001-STV1] osx_14/disk.vmdk"
    // becomes "osx_14/disk.vmdk".
    return f.substr(i + 2);
  }
  return absl::NotFoundError(absl::StrFormat("no VMDK found in snapshot for %s", base));
}

int State::NumCreatableVMs() {
  absl::MutexLock l(&mu);
  int n = 0;
  for (const auto& [host, count] : Hosts) {
    // The test keeps an overfull host from subtracting places: counts of 0, 1 and 3 add 2, 1 and
    // 0.
    if (count < kVMsPerHost) n += kVMsPerHost - count;
  }
  return n;
}

int State::PickableCreatableVMs() {
  absl::MutexLock l(&mu);
  int n = 0;
  for (const auto& [host, count] : Hosts) {
    int num = 0;
    if (count >= kVMsPerHost || !absl::StartsWith(host, env_.host_prefix)) continue;
    // The parsed number is not used; parsing just leaves out hosts whose name has no number after
    // the prefix.
    if (!absl::SimpleAtoi(host.substr(env_.host_prefix.size()), &num)) continue;
    n += kVMsPerHost - count;
  }
  return n;
}

int State::NumMacVMsOfVersion(int minor) {
  absl::MutexLock l(&mu);
  // The closing underscore keeps minor 1 from matching the names of minor 14.
  std::string prefix = absl::StrFormat("mac_10_%d_", minor);
  int n = 0;
  for (const auto& [name, info] : VMInfo) {
    if (absl::StartsWith(name, prefix)) n++;
  }
  return n;
}

bool State::whichAInUse(int number) const {
  std::string suffix = absl::StrFormat("_host%02da", number);
  for (const auto& [name, host] : VMHost) {
    if (absl::EndsWith(name, suffix)) return true;
  }
  return false;
}

absl::Status State::pickHost(int* number, std::string* letter) {
  for (const auto& [host, count] : Hosts) {
    if (!absl::StartsWith(host, env_.host_prefix) || count >= kVMsPerHost) continue;
    std::string rest = host.substr(env_.host_prefix.size());
    int n = 0;
    if (!absl::SimpleAtoi(rest, &n)) {
      return absl::InvalidArgumentError(absl::StrFormat("strconv.Atoi: parsing %s: invalid syntax", rt::Quote(rest)));
    }
    *number = n - 10;
    *letter = whichAInUse(*number) ? "b" : "a";
    return absl::OkStatus();
  }
  return errNoHost();
}

// The guest id, key file, base disk and host are all settled before vm.create, so a failure in any
// of them leaves nothing to clean up. The maps are not changed, so a second call on the same State
// would pick the same host and letter.
absl::StatusOr<std::string> State::CreateMac(const rt::Context& ctx, int minor) {
  absl::MutexLock l(&mu);
  std::string guest = GuestID(minor);
  if (guest.empty()) return absl::InvalidArgumentError(absl::StrFormat("unsupported hostwarden minor OS X version %d", minor));
  std::string host_type = absl::StrFormat("host-darwin-10_%d", minor);
  RT_ASSIGN_OR_RETURN(std::string key, rt::ReadFile(env_.keys_dir + "/" + host_type));
  auto disk = findBaseDisk(ctx, env_, minor);
  if (!disk.ok()) {
    return absl::Status(disk.status().code(), absl::StrFormat("failed to find osx_%d_frozen_nfs base disk: %s", minor,
                                                              disk.status().message()));
  }
  int number = 0;
  std::string letter;
  RT_RETURN_IF_ERROR(pickHost(&number, &letter));
  std::string name = VMName(minor, number, letter);
  std::string slot = absl::StrFormat("macstadium_host%02d%s", number, letter);
  std::string volume = absl::StrFormat("BOOT_%d", number);
  // Created powered off, so that the guest settings and the disk are in place before the first
  // boot. If this command itself fails, no destroy is tried. The volume number is not padded: host
  // 3 uses BOOT_3, although its name has host03.
  RT_RETURN_IF_ERROR(govc(ctx, env_,
                          {"vm.create", "-m", "4096", "-c", "6", "-on=false", "-net", "dvPortGroup-Private", "-g", guest,
                           "-ds", volume, name}));
  std::vector<std::vector<std::string>> steps = {
      {"vm.change", "-e", "smc.present=TRUE", "-e", "ich7m.present=TRUE", "-e", "firmware=efi", "-e",
       absl::StrFormat("guestinfo.key-%s=%s", host_type, absl::StripAsciiWhitespace(key)), "-e",
       "guestinfo.name=" + name, "-vm", name},
      {"device.usb.add", "-vm", name},
      {"vm.disk.attach", "-vm", name, "-link=true", "-persist=false", absl::StrCat("-ds=", kBaseVolume), "-disk", *disk},
      {"vm.power", "-on", name},
  };
  for (const auto& args : steps) {
    absl::Status s = govc(ctx, env_, args);
    if (s.ok()) continue;
    // The error of the failed step is what the caller gets; a failed clean-up is just logged.
    if (absl::Status d = govc(ctx, env_, {"vm.destroy", name}); !d.ok()) {
      rt::log::Printf("failed to destroy %s: %s", name, d.message());
    }
    return s;
  }
  rt::log::Print("Success.");
  return slot;
}

absl::Status State::DestroyAllMacs(const rt::Context& ctx) {
  absl::MutexLock l(&mu);
  absl::Status first;
  for (const auto& [name, info] : VMInfo) {
    rt::log::Printf("destroying %s ...", name);
    absl::Status s = govc(ctx, env_, {"vm.destroy", name});
    rt::log::Printf("vm.destroy(%s) = %s", rt::Quote(name), s.ok() ? "<nil>" : std::string(s.message()));
    // A later failure does not replace the first one, and the loop carries on after each.
    if (first.ok()) first = s;
  }
  return first;
}

std::string State::JSON(const std::string& indent) const {
  // Copies the maps in the member order of StateJSON.
  StateJSON out{Hosts, VMHost, HostIP, VMInfo, VMOfSlot};
  return rt::json::MarshalIndent(out, "", indent);
}

}  // namespace hostwarden
