/*
 * Answers questions about the machine from settings, read anew on each query. Each query first
 * checks OnCloud and fails with NotOnCloudError when it is false, whatever the other settings
 * hold. Single values go through Value, which turns an empty setting into NotFound; scopes and
 * instance attributes have their own parsing.
 */
#include "platform/metadata/metadata.h"

#include <fstream>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "settings/settings.h"

namespace platform::metadata {
namespace {

settings::Bool kOnCloud("metadata.on_cloud", false, "\"true\" when the program runs on a cloud VM");
settings::Setting kProjectID("metadata.project_id", "", "cloud project of this machine");
settings::Setting kNumericProjectID("metadata.numeric_project_id", "", "number of the cloud project of this machine");
settings::Setting kZone("metadata.zone", "", "zone of this machine");
settings::Setting kInstanceName("metadata.instance_name", "", "VM instance name of this machine");
settings::Setting kHostname("metadata.hostname", "", "host name of this machine");
settings::Setting kExternalIP("metadata.external_ip", "", "external IP address of this machine");
settings::Setting kInternalIP("metadata.internal_ip", "", "internal IP address of this machine");
settings::Setting kScopes("metadata.scopes", "", "OAuth2 scopes of the machine's default service account, comma-separated");
settings::Setting kAttributes("metadata.attributes_file", "", "file of instance attributes, one \"name=value\" a line");

// what only names the value in the error text. The cloud check comes first, so a value that is set
// stays hidden while the program is off the cloud.
absl::StatusOr<std::string> Value(const settings::Setting& s, const std::string& what) {
  if (!OnCloud()) return NotOnCloudError();
  std::string v = s.Get();
  if (v.empty()) return absl::NotFoundError(absl::StrCat("metadata: ", what, " not defined"));
  return v;
}

}  // namespace

absl::Status NotOnCloudError() { return absl::UnavailableError("metadata: not running on the cloud"); }
// Goes by the status code alone, so NotOnCloudError and an unreadable attributes file, both
// Unavailable, do not count as "not defined".
bool IsNotDefined(const absl::Status& s) { return absl::IsNotFound(s); }

bool OnCloud() { return kOnCloud.Get(); }

absl::StatusOr<std::string> ProjectID() { return Value(kProjectID, "project-id"); }
absl::StatusOr<std::string> NumericProjectID() { return Value(kNumericProjectID, "numeric-project-id"); }
absl::StatusOr<std::string> Zone() { return Value(kZone, "zone"); }
absl::StatusOr<std::string> InstanceName() { return Value(kInstanceName, "instance name"); }
absl::StatusOr<std::string> Hostname() { return Value(kHostname, "hostname"); }
absl::StatusOr<std::string> ExternalIP() { return Value(kExternalIP, "external-ip"); }
absl::StatusOr<std::string> InternalIP() { return Value(kInternalIP, "internal-ip"); }

absl::StatusOr<std::vector<std::string>> Scopes(const std::string& service_account) {
  if (!OnCloud()) return NotOnCloudError();
  if (service_account != "default") {
    return absl::NotFoundError(absl::StrCat("metadata: service account ", service_account, " not defined"));
  }
  std::vector<std::string> out;
  // Blank pieces are dropped and the rest trimmed: "a, b,," gives {"a", "b"}. An empty setting
  // gives an empty list with OK status, unlike the single values.
  for (absl::string_view s : absl::StrSplit(kScopes.Get(), ',', absl::SkipWhitespace())) {
    out.emplace_back(absl::StripAsciiWhitespace(s));
  }
  return out;
}

absl::StatusOr<std::string> InstanceAttributeValue(const std::string& name) {
  if (!OnCloud()) return NotOnCloudError();
  std::string path = kAttributes.Get();
  if (!path.empty()) {
    std::ifstream in(path);
    if (!in) return absl::UnavailableError(absl::StrCat("metadata: cannot read ", path));
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      // The whole name before the first "=" must be equal: "host-type" does not match the line
      // "host-type-x=1". Nothing is trimmed, the first matching line wins, lines without "=" are
      // passed over, and "empty=" yields an empty value rather than NotFound.
      if (eq != std::string::npos && line.compare(0, eq, name) == 0 && eq == name.size()) {
        return line.substr(eq + 1);
      }
    }
  }
  return absl::NotFoundError(absl::StrCat("metadata: instance attribute ", name, " not defined"));
}

}  // namespace platform::metadata
