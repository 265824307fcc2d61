// The embedded VM service: instance records in files, each instance booted
// as a local process group on its own loopback address.
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <set>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "buildenv/buildenv.h"
#include "platform/datadir.h"
#include "platform/vmservice/vmservice.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/net/port.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace platform::vmservice {

// These keys are the format of the record files, so a renamed key no longer matches records
// already on disk. Fields marked kOmitEmpty are left out when they hold nothing.
RT_JSON_RECORD(MetadataItem, Field("key", &R::Key), Field("value", &R::Value, kOmitEmpty));
RT_JSON_RECORD(MetadataRecord, Field("items", &R::Items));
RT_JSON_RECORD(AccessConfig, Field("name", &R::Name), Field("type", &R::Type), Field("natIP", &R::NatIP, kOmitEmpty));
RT_JSON_RECORD(NetworkInterface, Field("network", &R::Network), Field("networkIP", &R::NetworkIP, kOmitEmpty),
               Field("accessConfigs", &R::AccessConfigs));
RT_JSON_RECORD(AttachedDisk, Field("type", &R::Type), Field("boot", &R::Boot), Field("autoDelete", &R::AutoDelete),
               Field("diskName", &R::DiskName), Field("sourceImage", &R::SourceImage),
               Field("diskType", &R::DiskType, kOmitEmpty));
RT_JSON_RECORD(ServiceAccount, Field("email", &R::Email), Field("scopes", &R::Scopes));
RT_JSON_RECORD(Instance, Field("id", &R::Id), Field("name", &R::Name), Field("description", &R::Description),
               Field("machineType", &R::MachineType), Field("minCpuPlatform", &R::MinCpuPlatform, kOmitEmpty),
               Field("disks", &R::Disks), Field("tags", &R::Tags),
               Field("networkInterfaces", &R::NetworkInterfaces), Field("serviceAccounts", &R::ServiceAccounts),
               Field("metadata", &R::Metadata, kOmitEmpty), Field("zone", &R::Zone), Field("status", &R::Status),
               Field("creationTimestamp", &R::CreationTimestamp));
RT_JSON_RECORD(Image, Field("name", &R::Name), Field("selfLink", &R::SelfLink), Field("family", &R::Family),
               Field("creationTimestamp", &R::CreationTimestamp), Field("deprecated", &R::Deprecated, kOmitEmpty),
               Field("id", &R::Id, kOmitEmpty), Field("diskSizeGb", &R::DiskSizeGb, kOmitEmpty));
RT_JSON_RECORD(Disk, Field("name", &R::Name), Field("description", &R::Description), Field("sizeGb", &R::SizeGb),
               Field("sourceImage", &R::SourceImage), Field("sourceImageId", &R::SourceImageId),
               Field("type", &R::Type), Field("id", &R::Id), Field("zone", &R::Zone),
               Field("creationTimestamp", &R::CreationTimestamp));

namespace {

settings::Setting kQCEDir("qce.dir", "", "directory of the embedded VM service's instances (default: <data dir>/qce)");
settings::Setting kBootstub("qce.local.bootstub", "bootstub", "program a local VM boots (a path, or a name on PATH)");
settings::Int kAgentPort("qce.local.agent_port", 80, "port of the agents of local VMs on their own addresses", 1,
                         65535);
settings::Setting kNetcheckHost("qce.local.netcheck_host", "",
                                "host[:port] that answers a local VM's network check (default: the object store's "
                                "public host)");
settings::Setting kCAFile("qce.local.ca_file", "", "CA bundle a local VM trusts (default: the system's)");
settings::Int kCPUs("qce.local.cpus", 64, "CPU quota of a region of the embedded VM service", 0);
// With a limit of 0 every insert is refused, because the check counts the new instance too.
settings::Int kInstances("qce.local.instances", 24, "instance quota of a region of the embedded VM service", 0);
settings::Int kAddresses("qce.local.addresses", 24, "in-use address quota of a region of the embedded VM service", 0);

// The settings a booting machine reads that the service passes on as they
// are in this process.
const char* const kPassedSettings[] = {"buildenv.objstore_public_host", "bootstub.taskling_sha256",
                                       "bootstub.retry_pause"};

// Cuts the zone at its last dash: "us-central1-b" gives "us-central1". A zone without a dash is
// its own region.
std::string RegionOf(const std::string& zone) {
  auto i = zone.rfind('-');
  return i == std::string::npos ? zone : zone.substr(0, i);
}

using platform::DirNames;

using rt::ReadProcStat;

// A limit of 64 on CPUS in region r1 reads "Quota 'CPUS' exceeded.  Limit: 64 in region r1."
OperationError QuotaError(const std::string& metric, int64_t limit, const std::string& region) {
  return OperationError{"QUOTA_EXCEEDED", "",
                        absl::StrCat("Quota '", metric, "' exceeded.  Limit: ", limit, " in region ", region, ".")};
}

}  // namespace

// What the service records beside an instance: its boot process.
struct BootRecord {
  // This is the process the boot shell started in the background, so it differs from pgid, which
  // is the number of the shell itself.
  int pid = 0;         // the boot program
  int pgid = 0;        // its process group and session
  // A process number can be reused, but together with the start time it tells the recorded process
  // from a later one; EndBoot and BootPid both compare it.
  uint64_t start = 0;  // its start time as /proc tells it
};
RT_JSON_RECORD(BootRecord, Field("pid", &R::pid), Field("pgid", &R::pgid), Field("start", &R::start));

// The content of one instance file. The boot part stays at its zeros for an instance that
// AddInstance recorded without starting anything.
struct StoredInstance {
  Instance inst;
  BootRecord boot;
};
RT_JSON_RECORD(StoredInstance, Field("instance", &R::inst), Field("boot", &R::boot));

// Operations live only in this object's memory, while instances and disks are files. After a
// restart the machines are still known, but their old operations are not found.
struct LocalVMService::State {
  absl::Mutex mu;  // guards the files under dir and ops
  std::map<std::string, Operation> ops ABSL_GUARDED_BY(mu);  // by project/zone/name
  std::mt19937_64 rng ABSL_GUARDED_BY(mu){std::random_device{}()};
  uint64_t next_op ABSL_GUARDED_BY(mu) = 1;
  // Errors set by FailNextDiskOp, waiting for the next disk insert or delete to take them. An
  // empty list still counts as set.
  std::optional<std::vector<OperationError>> failNextDiskOp ABSL_GUARDED_BY(mu);

  // A new operation of type on the resource "projects/<project>/zones/<zone>/<kind>/<name>",
  // its zone given as zoneField.
  Operation newOpLocked(const std::string& type, const std::string& project, const std::string& zone,
                        const std::string& kind, const std::string& name, const std::string& zoneField)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    // The counter starts at 1 in each object; the time in milliseconds in the name keeps
    // operations of different runs apart. The third operation is named "operation-<ms>-3". The
    // caller fills in the status and stores the operation.
    Operation op;
    op.Id = next_op++;
    op.Name = absl::StrCat("operation-", absl::ToUnixMillis(absl::Now()), "-", op.Id);
    op.OperationType = type;
    op.TargetLink = absl::StrCat("projects/", project, "/zones/", zone, "/", kind, "/", name);
    op.Zone = zoneField;
    return op;
  }
};

// An empty dir means the configured one; otherwise the given path is used as it is.
LocalVMService::LocalVMService(std::string dir)
    : dir_(dir.empty() ? platform::DataPath(kQCEDir.Get(), "qce") : std::move(dir)), s_(std::make_unique<State>()) {}

LocalVMService::~LocalVMService() = default;

int LocalVMService::PlainAgentPort() const {
  return static_cast<int>(kAgentPort.Get());
}

namespace {

// An instance is <dir>/<project>/<zone>/<name>.json, with its machine's files beside it in
// <name>.d. The listing code relies on the .json ending to tell records from those directories.
std::string InstancePath(const std::string& dir, const std::string& project, const std::string& zone,
                         const std::string& name) {
  return absl::StrCat(dir, "/", project, "/", zone, "/", name, ".json");
}

absl::StatusOr<StoredInstance> ReadStored(const std::string& path) {
  RT_ASSIGN_OR_RETURN(std::string text, rt::ReadFile(path));
  StoredInstance si;
  RT_RETURN_IF_ERROR(rt::Prefix("qce: reading " + path, rt::json::Unmarshal(text, &si)));
  return si;
}

// Used with the lock held, so the object's own readers and writers of instance records take turns.
absl::Status WriteStored(const std::string& path, const StoredInstance& si) {
  return rt::WriteFileAtomic(path, rt::json::MarshalIndent(si, "", "  ") + "\n");
}

// Every stored instance of the service (all projects and zones).
std::vector<StoredInstance> AllStored(const std::string& dir) {
  std::vector<StoredInstance> out;
  for (const auto& project : DirNames(dir)) {
    for (const auto& zone : DirNames(dir + "/" + project)) {
      // Images and disks have their directories at the same level as the zones, and their .json
      // files are not instances.
      if (zone == "images" || zone == "disks") continue;
      std::string zd = dir + "/" + project + "/" + zone;
      for (const auto& f : DirNames(zd)) {
        if (!absl::EndsWith(f, ".json")) continue;
        // A record that cannot be read is skipped, so one damaged file does not block every
        // insert.
        if (auto si = ReadStored(zd + "/" + f); si.ok()) out.push_back(*std::move(si));
      }
    }
  }
  return out;
}

// The first address set on an interface. InsertInstance gives all interfaces of a machine the same
// one, so the first is enough; the result is empty for a record without an address.
std::string InternalIP(const Instance& inst) {
  for (const auto& ni : inst.NetworkInterfaces) {
    if (!ni.NetworkIP.empty()) return ni.NetworkIP;
  }
  return "";
}

// Ends the boot process group of a stored instance. The recorded leader
// must still be the process that was started (same start time); when it is
// gone, the group is signalled only while a member of the recorded session
// that started no earlier than it remains, so a reused number is not hit.
void EndBoot(const BootRecord& b) {
  // Records made by AddInstance have a group of 0, and kill with 0 would signal this process's own
  // group.
  if (b.pgid <= 0) return;
  bool ours = false;
  // The usual case: the boot program is still running with the recorded start time and group.
  if (auto st = ReadProcStat(b.pid); st && st->start == b.start && st->pgrp == b.pgid) ours = true;
  if (!ours) {
    // The boot program may have exited and left children behind. They keep its session and group,
    // so a scan of the numeric entries of /proc finds them.
    for (const auto& n : DirNames("/proc")) {
      int pid = 0;
      if (!absl::SimpleAtoi(n, &pid)) continue;
      auto st = ReadProcStat(pid);
      if (st && st->session == b.pgid && st->pgrp == b.pgid && st->start >= b.start) {
        ours = true;
        break;
      }
    }
  }
  // A negative number signals the whole group, so the children of the boot program end with it.
  if (ours) ::kill(-b.pgid, SIGKILL);
}

}  // namespace

// Records an instance without booting it or checking quotas, and replaces a record of the same
// name. Only empty fields get defaults, so a caller can choose its own status, creation time or
// id. The boot part is zero, which makes a later delete remove the files and signal nothing.
absl::Status LocalVMService::AddInstance(const std::string& project, const std::string& zone, Instance inst) {
  RT_RETURN_IF_ERROR(ValidateNames(project, zone, inst.Name));
  if (inst.Zone.empty()) inst.Zone = zone;
  if (inst.Status.empty()) inst.Status = "RUNNING";
  if (inst.CreationTimestamp.empty()) inst.CreationTimestamp = rt::json::FormatTime(absl::Now());
  absl::MutexLock l(&s_->mu);
  // The shift clears the top bit, so the id also fits a signed 64-bit number.
  if (inst.Id == 0) inst.Id = s_->rng() >> 1;
  RT_RETURN_IF_ERROR(platform::MakeDirs(absl::StrCat(dir_, "/", project, "/", zone)));
  // Computed first because the next line moves inst away, its name included.
  const std::string path = InstancePath(dir_, project, zone, inst.Name);
  return WriteStored(path, StoredInstance{std::move(inst), {}});
}

absl::Status LocalVMService::AddInstance(const std::string& project, const std::string& zone,
                                         const std::string& instance) {
  Instance inst;
  inst.Name = instance;
  return AddInstance(project, zone, std::move(inst));
}

// Stores the image under its project, where ListImages and the source check of InsertDisk look for
// it. The file is named after the image; an existing one is replaced.
absl::Status LocalVMService::AddImage(const std::string& project, const Image& image) {
  RT_RETURN_IF_ERROR(ValidateNames(project, "images", image.Name));
  std::string d = absl::StrCat(dir_, "/", project, "/images");
  RT_RETURN_IF_ERROR(platform::MakeDirs(d));
  return rt::WriteFileAtomic(d + "/" + image.Name + ".json", rt::json::Marshal(image) + "\n");
}

// Does all the work before returning: checks, address, files, boot and record. The caller still
// gets a PENDING operation and finds the outcome with GetZoneOperation. A refusal such as a full
// quota ends as a DONE operation with errors; a fault of the host, such as a failed write, is
// returned as a status and stores no operation.
absl::StatusOr<Operation> LocalVMService::InsertInstance(const rt::Context& ctx, const std::string& project,
                                                         const std::string& zone, const Instance& in) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(ValidateNames(project, zone, in.Name));
  // The test finds the text anywhere in the name, so "a.db" is refused as well as "a.d".
  if (absl::StrContains(in.Name, ".json") || absl::StrContains(in.Name, ".d")) {
    // Names of the service's own files; the cloud's names are [a-z0-9-].
    return absl::InvalidArgumentError("qce: invalid project, zone or instance name");
  }
  const std::string path = InstancePath(dir_, project, zone, in.Name);
  // Held until the machine is booted and recorded, so that two inserts through this object cannot
  // pick the same name or address or both take the last of a quota.
  absl::MutexLock l(&s_->mu);
  Operation op = s_->newOpLocked("insert", project, zone, "instances", in.Name, zone);
  op.Status = "PENDING";
  Operation done = op;
  done.Status = "DONE";
  // Stores the DONE form, with the error if there is one, and returns the PENDING form. Every path
  // that accepted the request ends here, since an operation not stored could not be read later.
  auto finish = [&](std::optional<OperationError> err) -> absl::StatusOr<Operation> {
    if (err) done.Errors = std::vector<OperationError>{*err};
    s_->ops[absl::StrCat(project, "/", zone, "/", op.Name)] = done;
    return op;
  };

  std::vector<StoredInstance> all = AllStored(dir_);
  const std::string region = RegionOf(zone);
  int64_t cpus = 0, count = 0;
  std::set<std::string> ips;
  for (const auto& si : all) {
    // Taken before the region check: regions share the one loopback range, so an address used in
    // another region is taken here too.
    if (std::string ip = InternalIP(si.inst); !ip.empty()) ips.insert(ip);
    if (RegionOf(si.inst.Zone) != region) continue;
    if (si.inst.Zone == zone && si.inst.Name == in.Name) {
      return finish(OperationError{"RESOURCE_ALREADY_EXISTS", "",
                                   absl::StrCat("The resource '", op.TargetLink, "' already exists")});
    }
    cpus += MachineTypeCPUs(si.inst.MachineType);
    ++count;
  }
  // The new machine is counted in: with a limit of 64 and 60 in use, a machine of 4 CPUs fits
  // exactly and one of 8 gives 68 and is refused.
  if (cpus + MachineTypeCPUs(in.MachineType) > kCPUs.Get()) {
    return finish(QuotaError("CPUS", kCPUs.Get(), region));
  }
  if (count + 1 > kInstances.Get()) return finish(QuotaError("INSTANCES", kInstances.Get(), region));
  // Each instance counts as one address, so the same count is held against both limits.
  if (count + 1 > kAddresses.Get()) {
    return finish(QuotaError("IN_USE_ADDRESSES", kAddresses.Get(), region));
  }
  const int port = PlainAgentPort();
  std::string ip;
  for (int n = 2; n < 255 && ip.empty(); ++n) {
    std::string a = absl::StrCat("127.0.0.", n);
    if (!ips.count(a) && rt::net::PortFree(a, port, {.reuse_addr = true})) ip = a;
  }
  if (ip.empty()) {
    return finish(OperationError{"IP_SPACE_EXHAUSTED", "", "no free loopback address for the instance"});
  }

  StoredInstance si;
  si.inst = in;
  si.inst.Id = s_->rng() >> 1;
  si.inst.Zone = zone;
  si.inst.Status = "RUNNING";
  si.inst.CreationTimestamp = rt::json::FormatTime(absl::Now());
  // A machine needs at least one interface, or its address would not be in the record and
  // InternalIP could not report it as taken.
  if (si.inst.NetworkInterfaces.empty()) si.inst.NetworkInterfaces.emplace_back();
  for (auto& ni : si.inst.NetworkInterfaces) {
    ni.NetworkIP = ip;
    for (auto& ac : ni.AccessConfigs) {
      // The external address equals the internal one; an access config of another type gets none.
      if (ac.Type == "ONE_TO_ONE_NAT") ac.NatIP = ip;
    }
  }

  // The machine's disk: its directory, the metadata server's answers and
  // the console.
  const std::string vmdir = absl::StrCat(dir_, "/", project, "/", zone, "/", in.Name, ".d");
  // Clears what an earlier machine of this name left. The console log is opened for appending, so
  // old output would otherwise show up as this machine's.
  RT_RETURN_IF_ERROR(rt::RemoveAll(vmdir));
  RT_RETURN_IF_ERROR(platform::MakeDirs(vmdir + "/tmp"));
  std::string attrs;
  if (si.inst.Metadata) {
    for (const auto& it : si.inst.Metadata->Items) {
      // An item without a value is left out, while an empty value is written as "key=".
      if (!it.Value) continue;
      if (absl::StrContains(*it.Value, "\n")) {
        // The attributes file holds one line per attribute.
        rt::log::Printf("qce: instance %s: attribute %s spans lines; not given to the machine", in.Name, it.Key);
        continue;
      }
      absl::StrAppend(&attrs, it.Key, "=", *it.Value, "\n");
    }
  }
  // The attributes can hold private values, so only the owner may read the file.
  RT_RETURN_IF_ERROR(rt::WriteFileAtomic(vmdir + "/attributes", attrs, 0600));
  // Halting the machine's system powers off this machine only: its own
  // process group.
  RT_RETURN_IF_ERROR(rt::WriteFileAtomic(vmdir + "/poweroff", "#!/bin/sh\nkill -KILL 0\n", 0755));

  std::map<std::string, std::string> set;
  for (const char* name : kPassedSettings) {
    // An empty value (one not set here that this program does not declare)
    // is left out: the machine's own default applies.
    if (std::string v = settings::Get(name); !v.empty()) set[name] = v;
  }
  set["metadata.on_cloud"] = "true";
  set["metadata.attributes_file"] = vmdir + "/attributes";
  set["metadata.project_id"] = project;
  set["metadata.zone"] = zone;
  set["metadata.instance_name"] = in.Name;
  set["metadata.hostname"] = in.Name;
  set["metadata.internal_ip"] = ip;
  set["metadata.external_ip"] = ip;
  set["taskling.listen_addr"] = absl::StrCat(ip, ":", port);
  set["taskling.halt_command"] = vmdir + "/poweroff";
  // There is no machine to restart, so a reboot ends the process group just as a halt does.
  set["taskling.reboot_command"] = vmdir + "/poweroff";
  set["taskling.tmpfs_workdir"] = vmdir + "/no-tmpfs";
  // A machine here is a process on this host: its outbound firewall would
  // be the host's.
  set["taskling.iptables"] = "";
  std::string netcheck = kNetcheckHost.Get();
  if (netcheck.empty()) netcheck = buildenv::ObjStorePublicHost();
  set["coordinator_instance.prod_host"] = netcheck;
  std::vector<std::string> env;
  // Names that must not come from this process's environment. Dropping them first keeps each
  // variable from appearing twice with different values. WORKDIR is dropped and not set again.
  std::set<std::string> replaced;
  for (const auto& [k, v] : set) replaced.insert(settings::EnvName(k));
  replaced.insert("TMPDIR");
  replaced.insert("HOME");
  replaced.insert("WORKDIR");
  // Without a configured bundle, a value inherited from the host stays in force.
  if (!kCAFile.Get().empty()) replaced.insert("SSL_CERT_FILE");
  for (const auto& e : rt::Environ()) {
    // Compares the part before the first '=': "TMPDIR=/var/tmp" is dropped as TMPDIR, whatever its
    // value.
    if (!replaced.count(e.substr(0, e.find('=')))) env.push_back(e);
  }
  for (const auto& [k, v] : set) env.push_back(settings::EnvName(k) + "=" + v);
  env.push_back("TMPDIR=" + vmdir + "/tmp");
  env.push_back("HOME=" + vmdir);
  if (!kCAFile.Get().empty()) env.push_back("SSL_CERT_FILE=" + kCAFile.Get());

  // A session of its own, left running by a shell that tells its number: the
  // machine lives on when this process ends, and its deletion ends the group.
  rt::Command sh({"/bin/sh", "-c", "\"$1\" </dev/null >>\"$2\" 2>&1 & echo $!", "sh", kBootstub.Get(),
                  vmdir + "/console.log"});
  sh.env = env;
  sh.dir = vmdir;
  sh.new_session = true;
  std::string out;
  if (absl::Status s = sh.Output(&out); !s.ok()) {
    RT_RETURN_IF_ERROR(rt::RemoveAll(vmdir));
    return rt::Prefix("qce: booting " + in.Name, s);
  }
  // The shell's only output is the number printed by echo, with a newline that is stripped here.
  // Anything but a positive number counts as a failed boot.
  int pid = 0;
  if (!absl::SimpleAtoi(absl::StripAsciiWhitespace(out), &pid) || pid <= 0) {
    RT_RETURN_IF_ERROR(rt::RemoveAll(vmdir));
    return absl::InternalError("qce: booting " + in.Name + ": no process id");
  }
  si.boot.pid = pid;
  // The shell leads the new session, so its number is the group's. The shell exits at once, but
  // the group keeps that number while a member lives.
  si.boot.pgid = sh.Pid();
  if (auto st = ReadProcStat(pid)) si.boot.start = st->start;
  // Without a record nothing could find or delete the machine again, so a failed write ends it and
  // removes its directory.
  if (absl::Status s = WriteStored(path, si); !s.ok()) {
    EndBoot(si.boot);
    rt::RemoveAll(vmdir).IgnoreError();
    return rt::Prefix("qce: recording " + in.Name, s);
  }
  return finish(std::nullopt);
}

// Finds operations on instances and on disks alike, by project, zone and name. Only finished ones
// are stored, so the first read already shows DONE together with any errors.
absl::StatusOr<Operation> LocalVMService::GetZoneOperation(const rt::Context& ctx, const std::string& project,
                                                           const std::string& zone, const std::string& op) {
  RT_RETURN_IF_ERROR(ctx.Err());
  absl::MutexLock l(&s_->mu);
  auto it = s_->ops.find(absl::StrCat(project, "/", zone, "/", op));
  if (it == s_->ops.end()) {
    return absl::NotFoundError(absl::StrCat("qce: operation ", op, " of project ", project, " in zone ", zone,
                                            " not found"));
  }
  return it->second;
}

// Returns the record as it was written; the status is the stored one and is not checked against
// the process. BootPid tells whether the boot program still runs.
absl::StatusOr<Instance> LocalVMService::GetInstance(const rt::Context& ctx, const std::string& project,
                                                     const std::string& zone, const std::string& instance) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(ValidateNames(project, zone, instance));
  absl::MutexLock l(&s_->mu);
  auto si = ReadStored(InstancePath(dir_, project, zone, instance));
  if (!si.ok()) {
    if (absl::IsNotFound(si.status())) {
      return absl::NotFoundError(absl::StrCat("qce: instance ", instance, " of project ", project, " in zone ",
                                              zone, " not found"));
    }
    return si.status();
  }
  return si->inst;
}

absl::StatusOr<std::vector<Instance>> LocalVMService::ListInstances(const rt::Context& ctx,
                                                                    const std::string& project,
                                                                    const std::string& zone) {
  RT_RETURN_IF_ERROR(ctx.Err());
  // The "x" only fills the name argument of the check; the project and zone are what is tested.
  RT_RETURN_IF_ERROR(ValidateNames(project, zone, "x"));
  absl::MutexLock l(&s_->mu);
  std::vector<Instance> out;
  std::string zd = absl::StrCat(dir_, "/", project, "/", zone);
  for (const auto& f : DirNames(zd)) {
    if (!absl::EndsWith(f, ".json")) continue;
    // One unreadable record fails the whole list, unlike in AllStored, so a caller does not take a
    // partial list for a full one.
    RT_ASSIGN_OR_RETURN(StoredInstance si, ReadStored(zd + "/" + f));
    out.push_back(std::move(si.inst));
  }
  return out;
}

// Ends the machine, removes its record, then its directory. The operation is returned as DONE at
// once, unlike the PENDING one of an insert.
absl::StatusOr<Operation> LocalVMService::DeleteInstance(const rt::Context& ctx, const std::string& project,
                                                         const std::string& zone, const std::string& instance) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(ValidateNames(project, zone, instance));
  const std::string path = InstancePath(dir_, project, zone, instance);
  absl::MutexLock l(&s_->mu);
  auto si = ReadStored(path);
  if (!si.ok()) {
    if (absl::IsNotFound(si.status())) {
      return absl::NotFoundError(absl::StrCat("qce: instance ", instance, " of project ", project, " in zone ",
                                              zone, " not found"));
    }
    return si.status();
  }
  // Comes before the record is removed, because the record holds the only note of the process
  // group. If the removal then fails, the delete can be repeated.
  EndBoot(si->boot);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return rt::ErrnoError(errno, "qce: delete " + path);
  // The record is already gone, so a leftover directory does not fail the delete; the next insert
  // of this name clears it.
  rt::RemoveAll(absl::StrCat(dir_, "/", project, "/", zone, "/", instance, ".d")).IgnoreError();
  Operation op = s_->newOpLocked("delete", project, zone, "instances", instance, zone);
  op.Status = "DONE";
  s_->ops[absl::StrCat(project, "/", zone, "/", op.Name)] = op;
  return op;
}

// Returns one piece of the console from the offset start, and in Next the offset to ask for in the
// following call, so a caller can follow the log by passing Next back.
absl::StatusOr<SerialPortOutput> LocalVMService::GetSerialPortOutput(const rt::Context& ctx,
                                                                     const std::string& project,
                                                                     const std::string& zone,
                                                                     const std::string& instance, int64_t start) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(ValidateNames(project, zone, instance));
  if (start < 0) return absl::InvalidArgumentError("qce: negative serial port offset");
  // The most that one call returns, 1 MiB; the rest comes with later calls.
  constexpr int64_t kMaxPiece = 1 << 20;
  std::string console = absl::StrCat(dir_, "/", project, "/", zone, "/", instance, ".d/console.log");
  {
    // Only the check for the record needs the lock; the log is read without it, so a large read
    // does not hold up other calls.
    absl::MutexLock l(&s_->mu);
    if (::access(InstancePath(dir_, project, zone, instance).c_str(), F_OK) != 0) {
      return absl::NotFoundError(absl::StrCat("qce: instance ", instance, " of project ", project, " in zone ",
                                              zone, " not found"));
    }
  }
  SerialPortOutput out;
  out.Start = start;
  out.Next = start;
  auto f = rt::File::Open(console);
  if (!f.ok()) {
    // A machine whose boot program has not written yet.
    if (absl::IsNotFound(f.status())) return out;
    return f.status();
  }
  struct stat sb;
  if (::fstat((*f)->fd(), &sb) != 0) return rt::ErrnoError(errno, "qce: reading the console of " + instance);
  // Nothing new yet: Next stays equal to start, so the caller can ask again with the same offset.
  if (sb.st_size <= start) return out;
  // For a log of 1,500,000 bytes, start 0 gives 1,048,576 bytes; start 1,048,576 then gives the
  // remaining 451,424.
  std::string buf(static_cast<size_t>(std::min<int64_t>(kMaxPiece, sb.st_size - start)), '\0');
  ssize_t n = ::pread((*f)->fd(), buf.data(), buf.size(), start);
  if (n < 0) return rt::ErrnoError(errno, "qce: reading the console of " + instance);
  buf.resize(static_cast<size_t>(n));
  out.Contents = std::move(buf);
  // Advances by what was really read, which can be less than was asked for, so no bytes are
  // skipped.
  out.Next = start + n;
  return out;
}

// Adds up the CPUs and instances of this project in all zones of the region, by the same rule for
// zones as InsertInstance. The region is checked in the place of a zone, and one without instances
// gives zero usage rather than an error.
absl::StatusOr<Region> LocalVMService::GetRegion(const rt::Context& ctx, const std::string& project,
                                                 const std::string& region) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(ValidateNames(project, region, "x"));
  absl::MutexLock l(&s_->mu);
  int64_t cpus = 0, count = 0;
  std::string pd = dir_ + "/" + project;
  for (const auto& zone : DirNames(pd)) {
    if (zone == "images" || zone == "disks" || RegionOf(zone) != region) continue;
    for (const auto& f : DirNames(pd + "/" + zone)) {
      if (!absl::EndsWith(f, ".json")) continue;
      if (auto si = ReadStored(pd + "/" + zone + "/" + f); si.ok()) {
        cpus += MachineTypeCPUs(si->inst.MachineType);
        ++count;
      }
    }
  }
  Region r;
  r.Name = region;
  r.Quotas = {Quota{"CPUS", static_cast<double>(kCPUs.Get()), static_cast<double>(cpus)},
              Quota{"INSTANCES", static_cast<double>(kInstances.Get()), static_cast<double>(count)},
              Quota{"IN_USE_ADDRESSES", static_cast<double>(kAddresses.Get()), static_cast<double>(count)}};
  return r;
}

absl::StatusOr<ImageList> LocalVMService::ListImages(const rt::Context& ctx, const std::string& project,
                                                     const std::string& filter) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(ValidateNames(project, "images", "x"));
  // The one filter callers use: (family eq "name").
  std::string family;
  if (!filter.empty()) {
    absl::string_view f(filter.data(), filter.size());
    // Both ends must match: (family eq "base") leaves base. A filter of another form is an error,
    // since ignoring it would return too many images.
    if (!absl::ConsumePrefix(&f, "(family eq \"") || !absl::ConsumeSuffix(&f, "\")")) {
      return absl::InvalidArgumentError("qce: unsupported image filter " + filter);
    }
    family = std::string(f);
  }
  absl::MutexLock l(&s_->mu);
  ImageList out;
  std::string d = absl::StrCat(dir_, "/", project, "/images");
  for (const auto& f : DirNames(d)) {
    if (!absl::EndsWith(f, ".json")) continue;
    RT_ASSIGN_OR_RETURN(std::string text, rt::ReadFile(d + "/" + f));
    Image img;
    RT_RETURN_IF_ERROR(rt::Prefix("qce: reading image " + f, rt::json::Unmarshal(text, &img)));
    // An empty family lets every image through, which covers the call without a filter.
    if (!family.empty() && img.Family != family) continue;
    out.Items.push_back(std::move(img));
  }
  return out;
}

namespace {

// Disks are nested the other way round from instances, <project>/disks/<zone>, so a disk and an
// instance may share a name.
std::string DiskDir(const std::string& dir, const std::string& project, const std::string& zone) {
  return absl::StrCat(dir, "/", project, "/disks/", zone);
}

// The last path element of a resource URL.
std::string LastElem(const std::string& s) {
  size_t i = s.rfind('/');
  return i == std::string::npos ? s : s.substr(i + 1);
}

}  // namespace

// Records a disk directly, with no operation and no check of its source image. Empty zone, time
// and id are filled in, and a disk of the same name is replaced.
absl::Status LocalVMService::AddDisk(const std::string& project, const std::string& zone, Disk disk) {
  RT_RETURN_IF_ERROR(ValidateNames(project, zone, disk.Name));
  if (disk.Zone.empty()) disk.Zone = zone;
  if (disk.CreationTimestamp.empty()) disk.CreationTimestamp = rt::json::FormatTime(absl::Now());
  absl::MutexLock l(&s_->mu);
  if (disk.Id == 0) disk.Id = s_->rng() >> 1;
  const std::string d = DiskDir(dir_, project, zone);
  RT_RETURN_IF_ERROR(platform::MakeDirs(d));
  return rt::WriteFileAtomic(d + "/" + disk.Name + ".json", rt::json::MarshalIndent(disk, "", "  ") + "\n");
}

// Works once: the next insert or delete that gets past its argument checks takes the errors and
// clears them. A second call before that replaces the first.
void LocalVMService::FailNextDiskOp(std::vector<OperationError> errs) {
  absl::MutexLock l(&s_->mu);
  s_->failNextDiskOp = std::move(errs);
}

absl::StatusOr<DiskList> LocalVMService::ListDisks(const rt::Context& ctx, const std::string& project,
                                                   const std::string& zone) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(ValidateNames(project, zone, "x"));
  absl::MutexLock l(&s_->mu);
  DiskList out;
  const std::string d = DiskDir(dir_, project, zone);
  for (const auto& f : DirNames(d)) {
    if (!absl::EndsWith(f, ".json")) continue;
    RT_ASSIGN_OR_RETURN(std::string text, rt::ReadFile(d + "/" + f));
    Disk disk;
    RT_RETURN_IF_ERROR(rt::Prefix("qce: reading disk " + f, rt::json::Unmarshal(text, &disk)));
    out.Items.push_back(std::move(disk));
  }
  return out;
}

// Refusals are reported through the stored operation, as with InsertInstance, and a failed write
// through the status.
absl::StatusOr<Operation> LocalVMService::InsertDisk(const rt::Context& ctx, const std::string& project,
                                                     const std::string& zone, const Disk& in) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(ValidateNames(project, zone, in.Name));
  if (absl::StrContains(in.Name, ".json")) return absl::InvalidArgumentError("qce: invalid project, zone or disk name");
  absl::MutexLock l(&s_->mu);
  Operation op =
      s_->newOpLocked("insert", project, zone, "disks", in.Name, absl::StrCat("projects/", project, "/zones/", zone));
  op.Status = "PENDING";
  Operation done = op;
  done.Status = "DONE";
  auto finish = [&](std::optional<OperationError> err) -> absl::StatusOr<Operation> {
    // Errors set by FailNextDiskOp come before the real outcome and are used up here, even when
    // the insert was going to be refused anyway.
    if (s_->failNextDiskOp) {
      done.Errors = std::move(*s_->failNextDiskOp);
      s_->failNextDiskOp.reset();
    } else if (err) {
      done.Errors = std::vector<OperationError>{*err};
    }
    s_->ops[absl::StrCat(project, "/", zone, "/", op.Name)] = done;
    return op;
  };
  const std::string d = DiskDir(dir_, project, zone);
  const std::string path = d + "/" + in.Name + ".json";
  // A readable file of this name means that the disk exists; it is left as it was.
  if (rt::ReadFile(path).ok()) {
    return finish(OperationError{"RESOURCE_ALREADY_EXISTS", "", absl::StrCat("the disk ", in.Name, " already exists")});
  }
  // The source image: one of this service's images, by self link or name.
  const std::string imgName = LastElem(in.SourceImage);
  bool found = false;
  // Looks through the images of every project. For a source ending in "/images/base" it opens each
  // project's base.json.
  for (const auto& p : DirNames(dir_)) {
    auto text = rt::ReadFile(absl::StrCat(dir_, "/", p, "/images/", imgName, ".json"));
    if (!text.ok()) continue;
    Image img;
    if (!rt::json::Unmarshal(*text, &img).ok()) continue;
    // The file name alone is not enough, as two projects can each have an image "base": the whole
    // self link must match, or the source must be just the name.
    if (img.SelfLink == in.SourceImage || img.Name == in.SourceImage) found = true;
  }
  if (!found) {
    return finish(OperationError{"RESOURCE_NOT_FOUND", "", absl::StrCat("the image ", in.SourceImage, " was not found")});
  }
  // Returns before anything is written, so a disk whose creation is made to fail does not exist
  // afterwards.
  if (s_->failNextDiskOp) return finish(std::nullopt);
  Disk disk = in;
  disk.Zone = zone;
  disk.Id = s_->rng() >> 1;
  disk.CreationTimestamp = rt::json::FormatTime(absl::Now());
  RT_RETURN_IF_ERROR(platform::MakeDirs(d));
  RT_RETURN_IF_ERROR(rt::Prefix("qce: recording " + in.Name,
                                rt::WriteFileAtomic(path, rt::json::MarshalIndent(disk, "", "  ") + "\n")));
  return finish(std::nullopt);
}

// Deletes the disk at once but answers with a PENDING operation; the stored one is DONE. A missing
// disk is a NotFound status, not an operation with errors.
absl::StatusOr<Operation> LocalVMService::DeleteDisk(const rt::Context& ctx, const std::string& project,
                                                     const std::string& zone, const std::string& disk) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(ValidateNames(project, zone, disk));
  absl::MutexLock l(&s_->mu);
  const std::string path = DiskDir(dir_, project, zone) + "/" + disk + ".json";
  Operation op =
      s_->newOpLocked("delete", project, zone, "disks", disk, absl::StrCat("projects/", project, "/zones/", zone));
  op.Status = "DONE";
  // A deletion made to fail leaves the disk's file in place, and is accepted even if there is no
  // such disk.
  if (s_->failNextDiskOp) {
    op.Errors = std::move(*s_->failNextDiskOp);
    s_->failNextDiskOp.reset();
  } else {
    if (unlink(path.c_str()) != 0) {
      if (errno == ENOENT) {
        return absl::NotFoundError(absl::StrCat("qce: disk ", disk, " of project ", project, " in zone ", zone,
                                                " not found"));
      }
      return rt::ErrnoError(errno, "qce: delete " + path);
    }
  }
  s_->ops[absl::StrCat(project, "/", zone, "/", op.Name)] = op;
  Operation pending = op;
  pending.Status = "PENDING";
  // The caller is to meet the errors only when reading the finished operation.
  pending.Errors.reset();
  return pending;
}

// Gives one shared service for each directory. Operations and the lock live inside the object, so
// two objects over one directory would not find each other's operations or wait for each other.
absl::StatusOr<std::shared_ptr<VMService>> NewClient() {
  static settings::Setting backend("qce.backend", "local", "backend of the VM service");
  if (backend.Get() != "local") return absl::InvalidArgumentError("qce: unknown backend " + backend.Get());
  static absl::Mutex mu;
  // Never deleted, so no destructor runs at exit while another thread may still use a service.
  static auto* by_dir = new std::map<std::string, std::shared_ptr<VMService>>;
  const std::string dir = platform::DataPath(kQCEDir.Get(), "qce");
  absl::MutexLock l(&mu);
  auto& svc = (*by_dir)[dir];
  if (svc == nullptr) svc = std::make_shared<LocalVMService>(dir);
  return svc;
}

// The number of the running boot program, or 0 when there is no readable record, the process has
// ended, or its number now belongs to a process with another start time.
int LocalVMService::BootPid(const std::string& project, const std::string& zone, const std::string& instance) {
  absl::MutexLock l(&s_->mu);
  auto si = ReadStored(InstancePath(dir_, project, zone, instance));
  if (!si.ok()) return 0;
  auto st = ReadProcStat(si->boot.pid);
  return st && st->start == si->boot.start ? si->boot.pid : 0;
}

}  // namespace platform::vmservice
