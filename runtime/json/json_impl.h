// Template definitions for json.h; included only through it.
#ifndef ZU_RUNTIME_JSON_JSON_IMPL_H_
#define ZU_RUNTIME_JSON_JSON_IMPL_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"

namespace rt::json {
namespace internal {

// Decodes v (never null) into *out; errors name the field.
absl::Status Decode(const Value& v, std::string_view field, std::string* out);
absl::Status Decode(const Value& v, std::string_view field, bool* out);
absl::Status Decode(const Value& v, std::string_view field, int* out);
absl::Status Decode(const Value& v, std::string_view field, int64_t* out);
absl::Status Decode(const Value& v, std::string_view field, double* out);
absl::Status Decode(const Value& v, std::string_view field, std::vector<std::string>* out);
absl::Status Decode(const Value& v, std::string_view field, std::map<std::string, std::string>* out);
absl::Status Decode(const Value& v, std::string_view field, absl::Time* out);
absl::Status Decode(const Value& v, std::string_view field, Value* out);

inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(const char* v) { return v == nullptr || *v == '\0'; }
inline bool IsEmpty(bool v) { return !v; }
inline bool IsEmpty(int v) { return v == 0; }
inline bool IsEmpty(long v) { return v == 0; }
inline bool IsEmpty(long long v) { return v == 0; }
inline bool IsEmpty(unsigned v) { return v == 0; }
inline bool IsEmpty(unsigned long v) { return v == 0; }
inline bool IsEmpty(unsigned long long v) { return v == 0; }
inline bool IsEmpty(double v) { return v == 0; }
// A time is a record, never "empty" (as the wire formats have it).
inline bool IsEmpty(absl::Time) { return false; }
template <typename E>
bool IsEmpty(const std::vector<E>& v) {
  return v.empty();
}
template <typename K, typename E>
bool IsEmpty(const std::map<K, E>& v) {
  return v.empty();
}
inline bool IsEmpty(const Value& v) {
  if (v.is_null()) return true;
  if (v.is_object() || v.is_array()) return v.empty();
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  return false;
}

template <typename T>
Value ToValue(const T& v) {
  return Value(v);
}
inline Value ToValue(absl::Time t) { return Value(::rt::json::FormatTime(t)); }

}  // namespace internal

template <typename T>
absl::Status Get(const Value& obj, std::string_view name, T* out) {
  const Value* m = Member(obj, name);
  if (m == nullptr || m->is_null()) return absl::OkStatus();
  return internal::Decode(*m, name, out);
}

template <typename T>
void PutOmitEmpty(Value& obj, const std::string& name, const T& v) {
  if (internal::IsEmpty(v)) return;
  if (!obj.is_object() && !obj.is_null()) return;  // members belong to objects only
  obj[name] = internal::ToValue(v);
}

}  // namespace rt::json

#endif  // ZU_RUNTIME_JSON_JSON_IMPL_H_
