// Host types: the kinds of build machine, how a machine of each kind is
// obtained, what it runs, how it is sized and how the system reaches it.
//
// The built-in table `Hosts()` holds 66 rows keyed by host-type name (every
// name begins "host-"). It is built and validated once, the first time any
// table of this package is used (see tables.h for the start-up order), and is
// read-only afterwards; any number of threads may read it at once.
#ifndef ZU_DASHBOARD_HOSTS_H_
#define ZU_DASHBOARD_HOSTS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"

namespace buildenv {
struct Environment;
}  // namespace buildenv

namespace dashboard {

// One host type. Fields whose names begin with a lower-case letter are
// internal to this package: other packages read them only through the
// operations below (and the builder operations of builders.h).
struct HostConfig {
  // The host type's own name; equal to its key in Hosts(). The built-in rows
  // leave it empty and validation fills it from the key.
  std::string HostType{};
  // URL template of the build agent's executable; "$BUCKET" stands for the
  // deployment environment's taskling bucket. Required for VM and container
  // host types, empty for reverse ones.
  std::string tasklingURLTmpl{};
  // VM host types: the cloud VM image name. EC2: the machine image id.
  std::string VMImage{};
  // Container host types: "name:tag" in the project's container registry.
  std::string ContainerImage{};
  // Machines of this type dial in to the coordinator.
  bool IsReverse = false;
  // Cloud machine type; empty means the default of MachineType().
  std::string machineType{};
  // The boot disk is a standard persistent disk instead of an SSD.
  bool RegularDisk = false;
  // Minimum CPU platform to request ("Intel Skylake"); empty means none.
  std::string MinCPUPlatform{};
  // Machines of this type are EC2 instances (always with a VMImage).
  bool isEC2 = false;
  // Number of reverse machines expected to be connected; 0: no expectation.
  int64_t ExpectNum = 0;
  // A reverse machine that starts every boot with a fresh file system.
  bool HermeticReverse = false;
  // The VM needs nested virtualisation.
  bool NestedVirt = false;
  // Container host types: the VM image the container runs on, instead of
  // the container-optimised OS image.
  std::string SpindrelVMImage{};
  // KEY=VALUE entries given to every build on a machine of this type.
  std::vector<std::string> env{};
  // URL template of the bootstrap toolchain archive ("$BUCKET" as above).
  std::string zuBootstrapURLTmpl{};
  // E-mail address and GitHub handle of the person responsible.
  std::string Owner{};
  std::string OwnerGithub{};
  // Free-text description shown on the coordinator's builders page.
  std::string Notes{};
  // Account the SSH gateway logs into; empty means no SSH access.
  std::string SSHUsername{};

  // VMImage is non-empty (true also for the EC2 host type).
  bool IsVM() const { return !VMImage.empty(); }
  // ContainerImage is non-empty.
  bool IsContainer() const { return !ContainerImage.empty(); }
  bool IsEC2() const { return isEC2; }
  // machineType, else "n1-standard-4" for a container host type and
  // "n1-highcpu-2" for every other kind.
  std::string MachineType() const;
  // The decimal number after the last "-" of MachineType() (the whole text
  // when it has none); 0 when that is not a decimal number.
  int64_t QCENumCPU() const;
  // "Reverse (dedicated machine/VM)", "EC2 VM", "QCE VM" or "Container",
  // tested in that order. A record of no kind stops the program with
  // "unknown builder type".
  std::string PoolName() const;
  // Whether a machine starts clean for every use: HermeticReverse for a
  // reverse host type, true for EC2, VM and container host types; a record
  // of no kind stops the program with "unknown builder type".
  bool IsHermetic() const;
  // SpindrelVMImage, else "debian-stretch-vmx" when NestedVirt, else "" (use
  // the current container-optimised OS image).
  std::string ContainerVMImage() const;
  // tasklingURLTmpl with its first "$BUCKET" replaced by env.TasklingBucket;
  // "" for an empty template.
  std::string TasklingBinaryURL(const buildenv::Environment& env) const;
  // The JSON form: an object with the 14 public fields in declaration order,
  // every one written, empty or not; the internal fields never are.
  std::string ToJSON() const;
};

using HostMap = absl::flat_hash_map<std::string, std::shared_ptr<HostConfig>>;

// The built-in host table, built and validated on first use. Records are
// shared and live as long as the program. Only start-up code may change it
// (the VM probe tool replaces the image of the one row it uses).
HostMap& Hosts();

// The 66 built-in rows, freshly made and not yet validated (HostType empty).
// The SSH user of host-linux-amd64-localdev is $USER at the time of the call.
HostMap BuiltinHostRows();

// Validates every entry, filling an empty HostType from its key. Returns the
// first failure with the message the start-up stops with:
//   "empty string key in Hosts"
//   "HostType %q != key %q"
//   "exactly one of VMImage, ContainerImage, IsReverse must be set for host %q; got %v"
//   "missing tasklingURLTmpl for host type %q"
absl::Status ValidateHosts(HostMap& hosts);

// Replaces the first "$BUCKET" of tmpl with bucket; "" for an empty template.
std::string ExpandBucket(const std::string& tmpl, const std::string& bucket);

}  // namespace dashboard

#endif  // ZU_DASHBOARD_HOSTS_H_
