// What hostwarden knows of the Mac hosts and their build VMs, and every
// change it makes to them. Every inventory read and change runs the
// virtualisation client `govc` as a child process; govc finds its endpoint
// and credentials in its own environment, passed on unchanged.
//
//   hostwarden::Env env;                       // the settings' values
//   auto st = hostwarden::getState(ctx, env);  // one snapshot
//   auto slot = (*st)->CreateMac(ctx, 14);     // "macstadium_host03a"
//
// Settings: "hostwarden.govc" (the client program), "hostwarden.host_prefix"
// (the private address prefix of the Mac hosts), "hostwarden.mounts" (the
// mount table read for the read-only check).
#ifndef ZU_CMD_HOSTWARDEN_FLEET_H_
#define ZU_CMD_HOSTWARDEN_FLEET_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/context.h"

namespace hostwarden {

// Where the fleet operations find their programs and files, and where they
// log. Defaults are the settings' values.
struct Env {
  Env();
  std::string govc;          // the client program
  std::string host_prefix;   // private address prefix of the Mac hosts
  std::string mounts;        // "/proc/mounts"
  std::string keys_dir;      // "$HOME/keys": builder key files by host type
  // The echo lines "$ govc ..." (standard error by default).
  std::function<void(const std::string&)> echo;
};

// One VM's facts.
struct VMInfo {
  std::string IP;                                   // its host's name (private address)
  absl::Time BootTime = absl::UniversalEpoch();     // the zero time when not running
  std::string SlotName;                             // "macstadium_host03a"; "" without "_host"
};

// One snapshot of the inventory; every getState makes a new one.
class State {
 public:
  explicit State(const Env& env) : env_(env) {}

  // The lock of the maps: CreateMac and DestroyAllMacs hold it for their
  // whole run, the counting queries briefly, the status page while it
  // writes the snapshot.
  absl::Mutex mu;
  std::map<std::string, int> Hosts ABSL_GUARDED_BY(mu);           // host name -> build VMs on it
  std::map<std::string, std::string> VMHost ABSL_GUARDED_BY(mu);  // VM name -> host name ("" unknown)
  std::map<std::string, std::string> HostIP ABSL_GUARDED_BY(mu);  // host object id -> host name
  std::map<std::string, ::hostwarden::VMInfo> VMInfo ABSL_GUARDED_BY(mu);  // build VMs only
  std::map<std::string, std::string> VMOfSlot ABSL_GUARDED_BY(mu);  // slot -> VM name

  // The JSON form: "Hosts", "VMHost", "HostIP", "VMInfo", "VMOfSlot", keys
  // sorted; indent as rt::json::MarshalIndent takes it. The caller holds mu.
  std::string JSON(const std::string& indent) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // Free build-VM places (2 a host) over every host, including hosts
  // pickHost never picks (see PickableCreatableVMs).
  int NumCreatableVMs() ABSL_LOCKS_EXCLUDED(mu);
  // Free places on the hosts pickHost may choose.
  int PickableCreatableVMs() ABSL_LOCKS_EXCLUDED(mu);
  // Build VMs of macOS 10.<minor>.
  int NumMacVMsOfVersion(int minor) ABSL_LOCKS_EXCLUDED(mu);
  // A host under the private prefix with room: its number and the free
  // slot letter; "no usable host found" when there is none.
  absl::Status pickHost(int* number, std::string* letter) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  bool whichAInUse(int number) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  // Makes, sets up and powers on one VM of macOS 10.<minor>; its slot name.
  // A VM that fails after its creation is destroyed again.
  absl::StatusOr<std::string> CreateMac(const rt::Context& ctx, int minor) ABSL_LOCKS_EXCLUDED(mu);
  // Destroys every build VM; the first error, after trying all.
  absl::Status DestroyAllMacs(const rt::Context& ctx) ABSL_LOCKS_EXCLUDED(mu);

  const Env& env() const { return env_; }

 private:
  Env env_;
};

// The error of pickHost when no host qualifies.
absl::Status errNoHost();

// Runs govc with args, echoing "$ govc <args>" (the builder key in a
// guest setting shown as "<redacted>"). Failure:
// "govc <first> ...: <error>, <output>[; filesystem is read-only]".
absl::Status govc(const rt::Context& ctx, const Env& env, const std::vector<std::string>& args);
// Whether the root file system is mounted read-only (env.mounts).
bool isFileSystemReadOnly(const Env& env);
// A new snapshot of the inventory; duplicate-slot VMs are destroyed
// unless destroy_duplicates is false (a read-only look).
absl::StatusOr<std::unique_ptr<State>> getState(const rt::Context& ctx, const Env& env,
                                                 bool destroy_duplicates = true);
// The base disk path of macOS 10.<minor> inside the shared volume.
absl::StatusOr<std::string> findBaseDisk(const rt::Context& ctx, const Env& env, int minor);

// The guest id of macOS 10.<minor>; "" for a version that is not run.
std::string GuestID(int minor);
// "macstadium" + the name from its first "_host" on; "" without one.
std::string SlotOf(const std::string& vm_name);

}  // namespace hostwarden

#endif  // ZU_CMD_HOSTWARDEN_FLEET_H_
