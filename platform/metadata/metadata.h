// The instance metadata of the machine the program runs on: whether it is a
// cloud VM, its project, zone, name, addresses, service-account scopes and
// instance attributes.
//
// Answers come from settings, so a deployment describes its machine once;
// by default the program is not on the cloud, and then every query but
// OnCloud fails with NotOnCloudError(). A value that the settings leave
// empty, or an attribute that is not defined, is NotFound.
#ifndef ZU_PLATFORM_METADATA_METADATA_H_
#define ZU_PLATFORM_METADATA_METADATA_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace platform::metadata {

// Setting "metadata.on_cloud": "true" when the program is to act as a cloud VM.
bool OnCloud();

absl::StatusOr<std::string> ProjectID();         // "metadata.project_id"
absl::StatusOr<std::string> NumericProjectID();  // "metadata.numeric_project_id"
absl::StatusOr<std::string> Zone();              // "metadata.zone"
absl::StatusOr<std::string> InstanceName();      // "metadata.instance_name"
absl::StatusOr<std::string> Hostname();          // "metadata.hostname"
absl::StatusOr<std::string> ExternalIP();        // "metadata.external_ip"
absl::StatusOr<std::string> InternalIP();        // "metadata.internal_ip"
// Scopes of a service account ("default"): "metadata.scopes", comma-separated.
absl::StatusOr<std::vector<std::string>> Scopes(const std::string& service_account);
// One instance attribute: the line "name=value" of the file named by
// "metadata.attributes_file" (the value is everything after the first "=").
absl::StatusOr<std::string> InstanceAttributeValue(const std::string& name);

// "metadata: not running on the cloud", code Unavailable.
absl::Status NotOnCloudError();
// True for the error of an attribute or value that is not defined.
bool IsNotDefined(const absl::Status& s);

}  // namespace platform::metadata

#endif  // ZU_PLATFORM_METADATA_METADATA_H_
