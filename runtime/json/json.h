// JSON conventions of the system's wire formats, on nlohmann::ordered_json.
// Include only from .cc files (keep the JSON headers out of public headers).
//
// Encoding: members in the order they are added (declare them in the
// record's field order), compact output, HTML-safe escaping of '<', '>', '&'
// (as \u003c, \u003e, \u0026) and of U+2028/U+2029, omitted empty members
// where a format says so (PutOmitEmpty).
// Decoding: member names match case-insensitively (an exact match first),
// unknown members are ignored, null or a missing member leaves the field
// unchanged, and a member of the wrong type is an error naming the field.
#ifndef ZU_RUNTIME_JSON_JSON_H_
#define ZU_RUNTIME_JSON_JSON_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace rt::json {

using Value = nlohmann::ordered_json;

// Compact encoding, HTML-safe unless html_safe is false.
std::string Marshal(const Value& v, bool html_safe = true);
// Indented encoding ("  " style), HTML-safe; no trailing newline.
std::string MarshalIndent(const Value& v, const std::string& prefix, const std::string& indent,
                          bool html_safe = true);
absl::StatusOr<Value> Parse(std::string_view text);

// The member of obj named name, matched case-insensitively; nullptr when
// absent or obj is not an object.
const Value* Member(const Value& obj, std::string_view name);

// Sets *out from obj's member name; unchanged when absent or null. Errors
// name the member ("json: cannot unmarshal string into field Name of type int").
template <typename T>
absl::Status Get(const Value& obj, std::string_view name, T* out);

// Puts v under name unless v is empty (""/0/false/empty container).
template <typename T>
void PutOmitEmpty(Value& obj, const std::string& name, const T& v);

// RFC 3339 times as the wire formats write them ("2006-01-02T15:04:05Z",
// fractional seconds only when nonzero, trailing zeros trimmed).
std::string FormatTime(absl::Time t);
absl::StatusOr<absl::Time> ParseTime(std::string_view s);

}  // namespace rt::json

#include "runtime/json/json_impl.h"  // template definitions

#endif  // ZU_RUNTIME_JSON_JSON_H_
