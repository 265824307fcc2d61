/*
 * Turns Time and IntOrString values into JSON and back. UnmarshalJSON parses raw bytes and hands
 * the value to the matching RtJsonRead, which reports a bad value as a status and changes its
 * target only on success. On the writing side MarshalJSON and RtJsonWrite each build the text
 * themselves, so a change of format must be made in both.
 */
#include "platform/kubeapi/api/types.h"

#include "absl/strings/str_cat.h"

namespace api {

Time Time::Rfc3339Copy() const {
  // Without this return the infinite past would become a finite time and IsZero would turn false.
  // Other times round down to the second: 10.9 gives 10, -0.5 gives -1.
  if (IsZero()) return *this;
  return Time{absl::FromUnixSeconds(absl::ToUnixSeconds(t))};
}

std::string Time::MarshalJSON() const {
  if (IsZero()) return "null";
  return "\"" + absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", absl::FromUnixSeconds(absl::ToUnixSeconds(t)),
                                 absl::UTCTimeZone()) +
         "\"";
}

absl::Status Time::UnmarshalJSON(std::string_view bytes) {
  if (bytes == "null") {
    t = absl::InfinitePast();
    return absl::OkStatus();
  }
  auto v = rt::json::Parse(bytes);
  if (!v.ok()) return v.status();
  return RtJsonRead(*v, this);
}

void RtJsonWrite(rt::json::Writer& w, const Time& t) {
  if (t.IsZero()) {
    w.Null();
    return;
  }
  w.String(absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", absl::FromUnixSeconds(absl::ToUnixSeconds(t.t)),
                            absl::UTCTimeZone()));
}

absl::Status RtJsonRead(const rt::json::Value& v, Time* t) {
  if (v.is_null()) {
    t->t = absl::InfinitePast();
    return absl::OkStatus();
  }
  // A value that is not a string reads as the empty text, which fails.
  std::string s = v.is_string() ? v.str() : "";
  absl::Time parsed;
  std::string err;
  // Fractions and offsets are accepted: "2020-01-02T03:04:05.5+01:00" is kept as 02:04:05.5 UTC
  // and written back as "2020-01-02T02:04:05Z".
  if (!absl::ParseTime(absl::RFC3339_full, s, &parsed, &err)) {
    return absl::InvalidArgumentError(absl::StrCat("parsing time \"", s, "\" as RFC 3339: ", err));
  }
  t->t = parsed;
  return absl::OkStatus();
}

std::string IntOrString::String() const {
  if (Kind == 1) return StrVal;
  return absl::StrCat(IntVal);
}

absl::StatusOr<std::string> IntOrString::MarshalJSON() const {
  if (Kind == 0) return absl::StrCat(IntVal);
  if (Kind == 1) return rt::json::Marshal(rt::json::Value(StrVal));
  return absl::InvalidArgumentError("impossible IntOrString.Kind");
}

absl::Status IntOrString::UnmarshalJSON(std::string_view bytes) {
  auto v = rt::json::Parse(bytes);
  if (!v.ok()) return v.status();
  return RtJsonRead(*v, this);
}

// A kind other than 0 or 1 is written as IntVal here, where MarshalJSON fails.
void RtJsonWrite(rt::json::Writer& w, const IntOrString& v) {
  if (v.Kind == 1) {
    w.String(v.StrVal);
  } else {
    w.Int(v.IntVal);
  }
}

absl::Status RtJsonRead(const rt::json::Value& v, IntOrString* out) {
  if (v.is_string()) {
    out->Kind = 1;
    out->StrVal = v.str();
    return absl::OkStatus();
  }
  // Null, booleans, fractions and integers held as kUint stop here.
  if (!v.is_number_integer() || v.kind() == rt::json::Value::Kind::kUint) {
    return absl::InvalidArgumentError(
        absl::StrCat("json: cannot unmarshal ", v.type_name(), " into an int-or-string"));
  }
  out->Kind = 0;
  out->IntVal = v.get<int64_t>();
  return absl::OkStatus();
}

}  // namespace api
