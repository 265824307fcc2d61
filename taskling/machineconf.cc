#include "taskling/machineconf.h"

#include "absl/strings/ascii.h"
#include "runtime/json/json.h"
#include "runtime/status.h"

namespace taskling {

std::string MetaEnvName(const std::string& key) {
  std::string out = "META_" + absl::AsciiStrToUpper(key);
  for (char& ch : out) {
    if (ch == '-') ch = '_';
  }
  return out;
}

std::string EC2UserData::ToJSON() const {
  rt::json::Value v = rt::json::Value::object();
  rt::json::PutOmitEmpty(v, "taskling_binary_url", TasklingBinaryURL);
  rt::json::PutOmitEmpty(v, "taskling_host_type", TasklingHostType);
  rt::json::PutOmitEmpty(v, "taskling_image_url", TasklingImageURL);
  rt::json::PutOmitEmpty(v, "taskling_name", TasklingName);
  if (!Metadata.empty()) {
    rt::json::Value m = rt::json::Value::object();
    for (const auto& [k, val] : Metadata) m[k] = val;
    v["metadata"] = m;
  }
  rt::json::PutOmitEmpty(v, "tls_cert", TLSCert);
  rt::json::PutOmitEmpty(v, "tls_key", TLSKey);
  rt::json::PutOmitEmpty(v, "tls_password", TLSPassword);
  return rt::json::Marshal(v);
}

absl::StatusOr<EC2UserData> EC2UserData::FromJSON(const std::string& text) {
  RT_ASSIGN_OR_RETURN(rt::json::Value v, rt::json::Parse(text));
  if (!v.is_object()) return absl::InvalidArgumentError("ec2 user data: not a JSON object");
  EC2UserData u;
  RT_RETURN_IF_ERROR(rt::json::Get(v, "taskling_binary_url", &u.TasklingBinaryURL));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "taskling_host_type", &u.TasklingHostType));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "taskling_image_url", &u.TasklingImageURL));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "taskling_name", &u.TasklingName));
  if (const rt::json::Value* m = rt::json::Member(v, "metadata"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return absl::InvalidArgumentError("ec2 user data: metadata is not an object");
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (!it.value().is_string()) return absl::InvalidArgumentError("ec2 user data: metadata value is not a string");
      u.Metadata[it.key()] = it.value().get<std::string>();
    }
  }
  RT_RETURN_IF_ERROR(rt::json::Get(v, "tls_cert", &u.TLSCert));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "tls_key", &u.TLSKey));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "tls_password", &u.TLSPassword));
  return u;
}

}  // namespace taskling
