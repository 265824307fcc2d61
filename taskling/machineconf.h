// What a new agent machine is told by the code that creates it: the VM
// metadata attribute keys, their "META_" environment names in pods and
// containers, and the JSON user data of agents on EC2 instances.
#ifndef ZU_TASKLING_MACHINECONF_H_
#define ZU_TASKLING_MACHINECONF_H_

#include <map>
#include <string>

#include "absl/status/statusor.h"

namespace taskling {

// VM metadata attributes, in the order the VM creation writes them.
inline constexpr char kAttrBinaryURL[] = "taskling-binary-url";
inline constexpr char kAttrHostType[] = "taskling-host-type";
inline constexpr char kAttrTLSCert[] = "tls-cert";
inline constexpr char kAttrTLSKey[] = "tls-key";
inline constexpr char kAttrPassword[] = "password";
inline constexpr char kAttrContainerDeclaration[] = "qce-container-declaration";
inline constexpr char kAttrDeleteAt[] = "delete-at";

// The environment variable that carries attribute key into a pod or a
// container: "META_" and the key in upper case with every '-' made '_'
// ("tls-cert" -> "META_TLS_CERT"). A value beginning with '@' names a file
// that holds the value.
std::string MetaEnvName(const std::string& key);

// The base URL of the EC2 instance metadata service, "" when the machine is
// not on EC2 (the setting "taskling.ec2_metadata_url", read by the agent and
// by the container keeper of ARM machines); its current value.
std::string EC2MetadataURL();

// The JSON user data of an agent machine on an EC2 instance; every member
// is left out of the JSON when empty.
struct EC2UserData {
  std::string TasklingBinaryURL;          // "taskling_binary_url"
  std::string TasklingHostType;           // "taskling_host_type"
  std::string TasklingImageURL;           // "taskling_image_url"
  std::string TasklingName;               // "taskling_name"
  std::map<std::string, std::string> Metadata;  // "metadata"
  std::string TLSCert;                    // "tls_cert"
  std::string TLSKey;                     // "tls_key"
  std::string TLSPassword;                // "tls_password"

  std::string ToJSON() const;
  static absl::StatusOr<EC2UserData> FromJSON(const std::string& text);
};

}  // namespace taskling

#endif  // ZU_TASKLING_MACHINECONF_H_
