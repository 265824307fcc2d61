#include "gerrit/json_codec.h"

#include "absl/strings/str_cat.h"

namespace gerrit {

void RtJsonWrite(rt::json::Writer& w, const TimeStamp& ts) {
  // The text between the quotes of the JSON form.
  std::string s = ts.MarshalJSON();
  w.String(std::string_view(s).substr(1, s.size() - 2));
}

absl::Status RtJsonRead(const rt::json::Value& v, TimeStamp* ts) {
  if (v.is_string()) return ts->UnmarshalJSON(absl::StrCat("\"", v.str(), "\""));
  return ts->UnmarshalJSON(rt::json::Marshal(v));
}

}  // namespace gerrit
