/*
 * Turns the configuration of an agent machine into the forms it travels in. Attribute keys become
 * environment names, and the EC2 user data goes to JSON and back through one field table, so
 * writing and reading agree on member names and on leaving empty ones out.
 */
#include "taskling/machineconf.h"

#include "absl/strings/ascii.h"
#include "runtime/json/json.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace taskling {
namespace {

settings::String kEC2MetadataURL("taskling.ec2_metadata_url", "",
                                 "base URL of the EC2 instance metadata service; empty: not on EC2");

}  // namespace

std::string EC2MetadataURL() { return kEC2MetadataURL.Get(); }

std::string MetaEnvName(const std::string& key) {
  std::string out = "META_" + absl::AsciiStrToUpper(key);
  // The prefix holds no '-', so running over the whole string changes just the key's part:
  // "META_DELETE-AT" becomes "META_DELETE_AT".
  for (char& ch : out) {
    if (ch == '-') ch = '_';
  }
  return out;
}

RT_JSON_RECORD(EC2UserData, Field("taskling_binary_url", &R::TasklingBinaryURL, kOmitEmpty),
               Field("taskling_host_type", &R::TasklingHostType, kOmitEmpty),
               Field("taskling_image_url", &R::TasklingImageURL, kOmitEmpty),
               Field("taskling_name", &R::TasklingName, kOmitEmpty), Field("metadata", &R::Metadata, kOmitEmpty),
               Field("tls_cert", &R::TLSCert, kOmitEmpty), Field("tls_key", &R::TLSKey, kOmitEmpty),
               Field("tls_password", &R::TLSPassword, kOmitEmpty));

std::string EC2UserData::ToJSON() const { return rt::json::Marshal(*this); }

absl::StatusOr<EC2UserData> EC2UserData::FromJSON(const std::string& text) {
  RT_ASSIGN_OR_RETURN(rt::json::Value v, rt::json::Parse(text));
  // Text such as "[1]" is valid JSON but has no members to decode, so it is refused here as an
  // invalid argument.
  if (!v.is_object()) return absl::InvalidArgumentError("ec2 user data: not a JSON object");
  EC2UserData u;
  RT_RETURN_IF_ERROR(rt::json::Decode(v, &u));
  return u;
}

}  // namespace taskling
