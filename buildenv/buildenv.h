// Deployment environments: production, staging and local development.
//
// Each is one process-wide Environment record, reached through Production(),
// Staging() and Development(); comparing the pointers tells which one is in
// use. Records are built on first use from constants and deployment
// settings ("buildenv.*") and are not copied on selection, so a change made
// by the coordinator at its start-up (ControlZone, StaticIP) is seen by
// every user. Apart from that start-up change they are read-only, and any
// thread may read them.
#ifndef ZU_BUILDENV_BUILDENV_H_
#define ZU_BUILDENV_BUILDENV_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "buildenv/credentials.h"
#include "runtime/context.h"

namespace rt {
class FlagSet;
}  // namespace rt

namespace buildenv {

// One container cluster of the managed container-cluster service.
struct KubeConfig {
  int64_t MinNodes = 0;  // node count the cluster is created with
  int64_t MaxNodes = 0;  // largest node count; 0: the build cluster is not used
  std::string MachineType;
  std::string Name;
};

struct Environment {
  // Cloud project of the coordinator, VMs, clusters, buckets and documents.
  std::string ProjectName;
  int64_t ProjectNumber = 0;
  // Cloud project whose document store holds the results dashboard's data.
  std::string ZuProjectName;
  bool IsProd = false;
  // Zone of the coordinator and both clusters; also the fallback VM zone.
  std::string ControlZone;
  // EC2 zone used when VMEC2Zones is empty.
  std::string PreferredEC2Zone;
  std::vector<std::string> VMZones;
  std::vector<std::string> VMEC2Zones;
  // The coordinator's external IPv4 address.
  std::string StaticIP;
  std::string MachineType;
  KubeConfig KubeBuild;  // pods that serve as build machines
  KubeConfig KubeTools;  // the system's own services
  // Container host types run on VMs with the container-optimised OS image
  // rather than as cluster pods.
  bool PreferContainersOnPodnix = false;
  std::string DashURL;      // HTTPS, ends in "/"
  std::string PerfDataURL;  // HTTPS, no trailing "/"
  std::string CoordinatorName;
  // Bucket of agent binaries and bootstrap toolchains; replaces "$BUCKET".
  std::string TasklingBucket;
  std::string LogBucket;
  std::string SnapBucket;
  int64_t MaxBuilds = 0;
  // Bucket of the coordinator's certificate cache; empty: no automatic certificates.
  std::string AutoCertCacheBucket;
  // Service account given to VMs that run a container image.
  std::string PodnixServiceAccount;

  // Base address of the cloud VM service's REST interface for ProjectName:
  // "https://<api host>/compute/v1/projects/<ProjectName>".
  std::string ComputePrefix() const;
  // One of VMZones at random; ControlZone when there are none.
  std::string RandomVMZone() const;
  // One of VMEC2Zones at random; PreferredEC2Zone when there are none.
  std::string RandomEC2VMZone() const;
  // ControlZone up to its last "-" ("us-central1-f" -> "us-central1"); empty
  // when ControlZone holds no "-".
  std::string Region() const;
  // Public address of a build snapshot archive:
  // "https://<object store host>/<SnapBucket>/zu/<builder>/<rev>.tar.gz",
  // the texts inserted as they are.
  std::string SnapshotURL(const std::string& builder_type, const std::string& revision) const;
  // DashURL, or Production's when empty.
  std::string DashBase() const;
  // The cloud credentials of the running user or machine, for the scopes of
  // CredentialScopes(). Failing token fetches of the returned source (and a
  // failing discovery) check for a missing local credentials file and warn
  // once per process. The discovery's error is returned unchanged.
  absl::StatusOr<CloudCredentials> Credentials(const rt::Context& ctx) const;
};

// Settings of this package that other packages read, each its current value
// (not the one a record was built with):
// the host (and ":port" when not 443) of the object store's public object
// addresses ("buildenv.objstore_public_host");
std::string ObjStorePublicHost();
// the production coordinator's external IPv4 address ("buildenv.prod.static_ip");
std::string ProdStaticIP();
// the staging coordinator's static IPv4 address ("coordinator_instance.staging_addr").
std::string StagingStaticIP();

// The public HTTPS address of an object of the object store:
// "https://<object store host>/<bucket>/<object>", the texts inserted as
// they are.
std::string PublicObjectURL(const std::string& bucket, const std::string& object);

// The record as indented JSON, members named and ordered like the fields
// (the coordinator logs its record this way when it starts).
std::string ToJSON(const Environment& env);

Environment* Production();
Environment* Staging();
Environment* Development();

// The record of a cloud project id, or of the key "dev". Any other id stops
// the program: "Can't get buildenv for unknown project %q. Possible envs are [...]".
Environment* ByProjectID(const std::string& project_id);

// Register the switches on the flag set that the program parses:
// RegisterFlags registers "-localdev" and "-staging", RegisterStagingFlag
// only "-staging". Either may be called once per process, and not both; a
// second call stops the program. Call before parsing; not thread-safe.
void RegisterFlags(rt::FlagSet* flags);
void RegisterStagingFlag(rt::FlagSet* flags);

// After parsing: Development with "-localdev" (also with "-staging"),
// Staging with "-staging", else Production. Stops the program when no
// switch was registered.
Environment* FromFlags();

// Warns once per process, through the process logger, when the cloud
// command-line tool's local credentials file is missing. Thread-safe.
void CheckUserCredentials();

}  // namespace buildenv

#endif  // ZU_BUILDENV_BUILDENV_H_
