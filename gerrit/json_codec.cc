#include "gerrit/json_codec.h"

#include <cctype>

#include "absl/strings/str_format.h"

namespace gerrit::internal {

std::string MarshalIndent(const Json& j) {
  std::string raw = j.dump(2, ' ', false, Json::error_handler_t::replace);
  // These bytes occur only inside JSON texts, so escaping them here is safe.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string JsonKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + j.dump();
    default:
      return "null";
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void TypeError(DecodeState& st, const Json& j, std::string_view field, std::string_view type) {
  if (!st.type_err.ok()) return;
  std::string kind = JsonKind(j);
  if (field.empty()) {
    st.type_err = absl::InvalidArgumentError(
        absl::StrFormat("json: cannot unmarshal %s into value of type %s", kind, std::string(type)));
  } else {
    st.type_err = absl::InvalidArgumentError(absl::StrFormat("json: cannot unmarshal %s into field %s of type %s",
                                                             kind, std::string(field), std::string(type)));
  }
}

absl::Status ParseJSON(std::string_view text, Json* out) {
  try {
    *out = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("json: ", e.what()));
  }
  return absl::OkStatus();
}

}  // namespace gerrit::internal
