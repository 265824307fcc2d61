// The cloud VM service: the operations callers need on the firm's VMs
// (instances with their metadata and boot disk, zone operations, region
// quotas, images).
//
// A VMService is made from the caller's cloud credentials; LocalVMService is
// the embedded implementation: it keeps one record per instance under a
// directory (setting "qce.dir", default the platform data directory's "qce")
// and boots each instance as a local process (see LocalVMService).
// Implementations are safe for concurrent use. Errors a caller branches on:
// NotFound for a missing instance, operation, region or project;
// InvalidArgument for a name that cannot name a resource.
#ifndef ZU_PLATFORM_VMSERVICE_VMSERVICE_H_
#define ZU_PLATFORM_VMSERVICE_VMSERVICE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "runtime/context.h"

namespace platform::vmservice {

struct MetadataItem {
  std::string Key;
  std::optional<std::string> Value;  // nullopt: an item without a value
};

// The instance's metadata record; Instance::Metadata is nullopt when the
// instance has none at all.
struct MetadataRecord {
  std::vector<MetadataItem> Items;
};

struct AccessConfig {
  std::string Name;  // "External NAT"
  std::string Type;  // "ONE_TO_ONE_NAT"
  std::string NatIP;  // the external address (set by the service)
};

struct NetworkInterface {
  std::string Network;    // resource URL of the network
  std::string NetworkIP;  // the internal address (set by the service)
  std::vector<AccessConfig> AccessConfigs;
};

struct AttachedDisk {
  std::string Type;  // "PERSISTENT"
  bool Boot = false;
  bool AutoDelete = false;
  std::string DiskName;     // initialise params: the new disk's name
  std::string SourceImage;  // resource URL of the image
  std::string DiskType;     // resource URL of the disk type; "": the service's default
};

struct ServiceAccount {
  std::string Email;
  std::vector<std::string> Scopes;
};

struct Instance {
  std::string Name;
  std::string Description;
  std::string MachineType;     // resource URL ".../machineTypes/n1-highcpu-2"
  std::string MinCpuPlatform;  // "" for none
  std::vector<AttachedDisk> Disks;
  std::vector<std::string> Tags;
  std::vector<NetworkInterface> NetworkInterfaces;
  std::vector<ServiceAccount> ServiceAccounts;
  std::optional<MetadataRecord> Metadata;
  // Set by the service:
  uint64_t Id = 0;
  std::string Zone;
  std::string Status;             // "PROVISIONING", "RUNNING", "STOPPING", "TERMINATED"
  std::string CreationTimestamp;  // RFC 3339
};

struct OperationError {
  std::string Code;  // "QUOTA_EXCEEDED", "RESOURCE_NOT_FOUND", ...
  std::string Location;
  std::string Message;
};

// A zone operation: an insert or a delete and how it went.
struct Operation {
  uint64_t Id = 0;
  std::string Name;
  std::string OperationType;  // "insert", "delete"
  std::string TargetLink;     // the instance's resource URL
  std::string Zone;
  std::string Status;  // "PENDING", "RUNNING", "DONE"
  // Set when the operation failed: its error part (whose list may be empty).
  std::optional<std::vector<OperationError>> Errors;
};
// %+v of an operation record ("&{Id:1 Name:op-1 ...}") and of an error
// record ("&{Code:... Location:... Message:...}").
std::string FormatOperation(const Operation& op);
std::string FormatOperationError(const OperationError& e);

struct Quota {
  std::string Metric;  // "CPUS", "INSTANCES", "IN_USE_ADDRESSES", ...
  double Limit = 0;
  double Usage = 0;
};

struct Region {
  std::string Name;
  std::vector<Quota> Quotas;
};

struct Image {
  std::string Name;
  std::string SelfLink;
  std::string Family;
  std::string CreationTimestamp;  // RFC 3339
  std::string Deprecated;         // the deprecation state; "" when not deprecated
  uint64_t Id = 0;                // the image's numeric id
  int64_t DiskSizeGb = 0;         // the size of a disk made from it, in GB
};

struct ImageList {
  std::vector<Image> Items;
  std::string NextPageToken;  // not empty: a further page exists
};

// A persistent disk of a zone.
struct Disk {
  std::string Name{};
  std::string Description{};
  int64_t SizeGb = 0;
  std::string SourceImage{};    // resource URL (self link) of the image it was made from
  std::string SourceImageId{};  // that image's numeric id, in decimal
  std::string Type{};          // resource URL of the disk type
  // Set by the service:
  uint64_t Id = 0;
  std::string Zone{};
  std::string CreationTimestamp{};  // RFC 3339
};

struct DiskList {
  std::vector<Disk> Items;
  std::string NextPageToken;  // not empty: a further page exists
};

// A piece of an instance's serial console (port 1).
struct SerialPortOutput {
  std::string Contents;  // the bytes from Start on, at most one answer's worth
  int64_t Start = 0;     // the offset Contents begins at
  int64_t Next = 0;      // the offset to ask for next; equal to the request's when nothing was new
};

class VMService {
 public:
  virtual ~VMService() = default;
  // Starts creating the instance; the returned operation tells how it goes.
  // A creation the service refuses once it has started (quota, a missing
  // image) is a DONE operation with errors, not an error here.
  virtual absl::StatusOr<Operation> InsertInstance(const rt::Context& ctx, const std::string& project,
                                                   const std::string& zone, const Instance& inst) = 0;
  virtual absl::StatusOr<Operation> GetZoneOperation(const rt::Context& ctx, const std::string& project,
                                                     const std::string& zone, const std::string& op) = 0;
  virtual absl::StatusOr<Instance> GetInstance(const rt::Context& ctx, const std::string& project,
                                               const std::string& zone, const std::string& instance) = 0;
  // Every instance of the zone, in one answer.
  virtual absl::StatusOr<std::vector<Instance>> ListInstances(const rt::Context& ctx, const std::string& project,
                                                              const std::string& zone) = 0;
  // Asks for the instance's deletion; does not wait for it to finish.
  // NotFound when there is no such instance.
  virtual absl::StatusOr<Operation> DeleteInstance(const rt::Context& ctx, const std::string& project,
                                                   const std::string& zone, const std::string& instance) = 0;
  virtual absl::StatusOr<Region> GetRegion(const rt::Context& ctx, const std::string& project,
                                           const std::string& region) = 0;
  // The images of project; filter is in the service's syntax
  // ("(family eq \"name\")"), "" for all.
  virtual absl::StatusOr<ImageList> ListImages(const rt::Context& ctx, const std::string& project,
                                               const std::string& filter) = 0;
  // The disks of a zone (one page). A service without disks: Unimplemented.
  virtual absl::StatusOr<DiskList> ListDisks(const rt::Context& ctx, const std::string& project,
                                             const std::string& zone);
  // Starts creating the disk from its source image; a source image the
  // project does not hold or a name in use ends the operation with an
  // error ("RESOURCE_NOT_FOUND", "RESOURCE_ALREADY_EXISTS").
  virtual absl::StatusOr<Operation> InsertDisk(const rt::Context& ctx, const std::string& project,
                                               const std::string& zone, const Disk& disk);
  // Starts deleting the disk; NotFound when there is none.
  virtual absl::StatusOr<Operation> DeleteDisk(const rt::Context& ctx, const std::string& project,
                                               const std::string& zone, const std::string& disk);

  // The instance's serial console from byte offset start on (what it has
  // written since it booted). NotFound when there is no such instance; a
  // service without consoles: Unimplemented.
  virtual absl::StatusOr<SerialPortOutput> GetSerialPortOutput(const rt::Context& ctx, const std::string& project,
                                                               const std::string& zone, const std::string& instance,
                                                               int64_t start);

  // The first characters of an internal address in this service's network
  // ("10." on the cloud).
  virtual std::string InternalAddressPrefix() const { return "10."; }
  // The port on which an agent without TLS listens on its internal address.
  virtual int PlainAgentPort() const { return 80; }
};

// OK when project, zone and instance can name an instance: not empty, not
// "." or "..", without '/' or NUL; else InvalidArgument
// "qce: invalid project, zone or instance name".
absl::Status ValidateNames(const std::string& project, const std::string& zone, const std::string& instance);

// The number after the last '-' of a machine type (its resource URL or its
// name: "n1-highcpu-4" -> 4); 0 when that is not a decimal number.
int64_t MachineTypeCPUs(const std::string& machine_type);

// The VM service of this deployment: the setting "qce.backend" (default and
// only backend "local": the LocalVMService of the "qce.dir" directory, one
// per directory and process).
absl::StatusOr<std::shared_ptr<VMService>> NewClient();

// The embedded VM service.
//
// Instances are records <dir>/<project>/<zone>/<instance>.json (state,
// metadata and addresses survive a restart of the program). Inserting an
// instance boots it: the service gives it the next free loopback address
// 127.0.0.N (N from 2) and starts, in a new session, the boot program
// (setting "qce.local.bootstub", default "bootstub" on PATH) in the
// instance's directory <instance>.d, with its console in
// <instance>.d/console.log and an environment that makes the machine's
// programs see themselves on the cloud: the instance's metadata attributes
// (single-line values), its name, zone, project and address, the agent's
// listen address <address>:<port> (setting "qce.local.agent_port", default
// "80"), the host that answers the network check (setting
// "qce.local.netcheck_host", default the object store's public host) and the
// CA bundle that verifies it (setting "qce.local.ca_file", default the
// system's). Deleting an instance ends that process group (after checking
// that the recorded process is still the one that was started) and removes
// the record.
//
// Quota: the region is the zone up to its last '-'; its limits are the
// settings "qce.local.cpus" (default 64), "qce.local.instances" (default
// 24) and "qce.local.addresses" (default 24); usage is counted from the
// region's instances. An insert beyond a limit ends as a DONE operation with
// the error "QUOTA_EXCEEDED" and leaves nothing behind. Images are records
// <dir>/<project>/images/<name>.json (AddImage); any source image boots the
// same boot program. The serial console of an instance is its console.log
// (the boot program's and the agent's output), read from the asked offset
// in pieces of at most 1 MiB. Disks are records <dir>/<project>/disks/<zone>/<name>.json;
// a disk's operations finish at once.
class LocalVMService : public VMService {
 public:
  explicit LocalVMService(std::string dir = "");  // "": the setting
  ~LocalVMService() override;
  LocalVMService(const LocalVMService&) = delete;
  LocalVMService& operator=(const LocalVMService&) = delete;

  absl::StatusOr<Operation> InsertInstance(const rt::Context& ctx, const std::string& project,
                                           const std::string& zone, const Instance& inst) override;
  absl::StatusOr<Operation> GetZoneOperation(const rt::Context& ctx, const std::string& project,
                                             const std::string& zone, const std::string& op) override;
  absl::StatusOr<Instance> GetInstance(const rt::Context& ctx, const std::string& project, const std::string& zone,
                                       const std::string& instance) override;
  absl::StatusOr<std::vector<Instance>> ListInstances(const rt::Context& ctx, const std::string& project,
                                                      const std::string& zone) override;
  absl::StatusOr<Operation> DeleteInstance(const rt::Context& ctx, const std::string& project,
                                           const std::string& zone, const std::string& instance) override;
  absl::StatusOr<Region> GetRegion(const rt::Context& ctx, const std::string& project,
                                   const std::string& region) override;
  absl::StatusOr<ImageList> ListImages(const rt::Context& ctx, const std::string& project,
                                       const std::string& filter) override;
  absl::StatusOr<DiskList> ListDisks(const rt::Context& ctx, const std::string& project,
                                     const std::string& zone) override;
  absl::StatusOr<Operation> InsertDisk(const rt::Context& ctx, const std::string& project, const std::string& zone,
                                       const Disk& disk) override;
  absl::StatusOr<Operation> DeleteDisk(const rt::Context& ctx, const std::string& project, const std::string& zone,
                                       const std::string& disk) override;
  absl::StatusOr<SerialPortOutput> GetSerialPortOutput(const rt::Context& ctx, const std::string& project,
                                                       const std::string& zone, const std::string& instance,
                                                       int64_t start) override;
  // Records a disk as it is given (zone and creation time filled in when
  // empty), without an operation: one left from earlier.
  absl::Status AddDisk(const std::string& project, const std::string& zone, Disk disk);
  // Makes the next operation of this service on a disk end with errs (a
  // DONE operation carrying them, nothing changed); for tests of callers.
  void FailNextDiskOp(std::vector<OperationError> errs);
  std::string InternalAddressPrefix() const override { return "127."; }
  int PlainAgentPort() const override;

  // Records an instance without booting it (a machine this service did not
  // start, or one left from earlier): the record as given, with Zone,
  // Status "RUNNING" and a creation time filled in when empty.
  absl::Status AddInstance(const std::string& project, const std::string& zone, Instance inst);
  absl::Status AddInstance(const std::string& project, const std::string& zone, const std::string& instance);
  absl::Status AddImage(const std::string& project, const Image& image);
  // The process id of the instance's boot program, 0 when none runs.
  int BootPid(const std::string& project, const std::string& zone, const std::string& instance);
  const std::string& dir() const { return dir_; }

 private:
  struct State;
  std::string dir_;
  std::unique_ptr<State> s_;
};

}  // namespace platform::vmservice

#endif  // ZU_PLATFORM_VMSERVICE_VMSERVICE_H_
