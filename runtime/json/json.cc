#include "runtime/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "runtime/format.h"
#include "runtime/status.h"

namespace rt::json {
namespace {

// The JSON type name of v, as decoding errors word it.
std::string KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "null";
  }
}

absl::Status TypeError(const Value& v, std::string_view field, std::string_view type) {
  std::string what = KindName(v);
  if (v.is_number()) what = absl::StrCat("number ", v.dump());
  return absl::InvalidArgumentError(
      absl::StrCat("json: cannot unmarshal ", what, " into field ", std::string(field), " of type ", std::string(type)));
}

void AppendString(std::string* out, const std::string& s, bool html_safe) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        case '<':
        case '>':
        case '&':
          if (html_safe) {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
          } else {
            out->push_back(static_cast<char>(c));
          }
          break;
        default:
          if (c < 0x20) {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A multi-byte UTF-8 sequence: copied when valid, U+FFFD otherwise.
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = cp << 6 | (cc & 0x3F);
      }
    }
    if (ok) {
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out->append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      out->append(cp == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out->append(s, i, len);
    }
    i += len;
  }
  out->push_back('"');
}

void AppendFloat(std::string* out, double f) {
  if (!std::isfinite(f)) {
    out->append("null");
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // "1e-07" -> "1e-7", as the wire formats write exponents.
    size_t e = s.find('e');
    if (e != std::string::npos && s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  out->append(s);
}

void Encode(std::string* out, const Value& v, bool html_safe, bool pretty, const std::string& prefix,
            const std::string& indent, int depth) {
  auto newline = [&](int d) {
    out->push_back('\n');
    out->append(prefix);
    for (int i = 0; i < d; ++i) out->append(indent);
  };
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out->append("null");
      return;
    case Value::value_t::boolean:
      out->append(v.get<bool>() ? "true" : "false");
      return;
    case Value::value_t::number_integer:
      out->append(std::to_string(v.get<int64_t>()));
      return;
    case Value::value_t::number_unsigned:
      out->append(std::to_string(v.get<uint64_t>()));
      return;
    case Value::value_t::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case Value::value_t::string:
      AppendString(out, v.get_ref<const std::string&>(), html_safe);
      return;
    case Value::value_t::binary:
      out->append("null");
      return;
    case Value::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out->push_back(',');
        first = false;
        if (pretty) newline(depth + 1);
        Encode(out, e, html_safe, pretty, prefix, indent, depth + 1);
      }
      if (pretty && !v.empty()) newline(depth);
      out->push_back(']');
      return;
    }
    case Value::value_t::object: {
      out->push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        if (pretty) newline(depth + 1);
        AppendString(out, it.key(), html_safe);
        out->push_back(':');
        if (pretty) out->push_back(' ');
        Encode(out, it.value(), html_safe, pretty, prefix, indent, depth + 1);
      }
      if (pretty && !v.empty()) newline(depth);
      out->push_back('}');
      return;
    }
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (absl::ascii_tolower(static_cast<unsigned char>(a[i])) != absl::ascii_tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string Marshal(const Value& v, bool html_safe) {
  std::string out;
  Encode(&out, v, html_safe, false, "", "", 0);
  return out;
}

std::string MarshalIndent(const Value& v, const std::string& prefix, const std::string& indent, bool html_safe) {
  std::string out;
  Encode(&out, v, html_safe, true, prefix, indent, 0);
  return out;
}

absl::StatusOr<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("json: ", e.what()));
  }
}

const Value* Member(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Value* fold = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k == name) return &it.value();
    if (fold == nullptr && EqualFold(k, name)) fold = &it.value();
  }
  return fold;
}

std::string FormatTime(absl::Time t) {
  if (t == absl::InfiniteFuture()) t = absl::FromCivil(absl::CivilSecond(9999, 12, 31, 23, 59, 59), absl::UTCTimeZone());
  if (t == absl::InfinitePast()) t = absl::FromCivil(absl::CivilSecond(0, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  absl::TimeZone utc = absl::UTCTimeZone();
  absl::CivilSecond cs = absl::ToCivilSecond(t, utc);
  int64_t nanos = absl::ToInt64Nanoseconds(t - absl::FromCivil(cs, utc));
  std::string out = absl::StrFormat("%04d-%02d-%02dT%02d:%02d:%02d", cs.year(), cs.month(), cs.day(), cs.hour(),
                                    cs.minute(), cs.second());
  if (nanos > 0) {
    std::string frac = absl::StrFormat("%09d", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    absl::StrAppend(&out, ".", frac);
  }
  out += 'Z';
  return out;
}

absl::StatusOr<absl::Time> ParseTime(std::string_view s) {
  auto bad = [&] {
    return absl::InvalidArgumentError(
        absl::StrCat("parsing time ", rt::Quote(s), " as \"2006-01-02T15:04:05Z07:00\": invalid RFC 3339 time"));
  };
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) || s[7] != '-' ||
      !Digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return bad();
  absl::CivilDay cd(year, month, day);
  if (cd.month() != month || cd.day() != day) return bad();  // 30 February and the like
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  absl::Time t = absl::FromCivil(absl::CivilSecond(year, month, day, hour, minute, second), absl::UTCTimeZone());
  return t - absl::Seconds(offset) + absl::Nanoseconds(nanos);
}

namespace internal {

absl::Status Decode(const Value& v, std::string_view field, std::string* out) {
  if (!v.is_string()) return TypeError(v, field, "string");
  *out = v.get<std::string>();
  return absl::OkStatus();
}

absl::Status Decode(const Value& v, std::string_view field, bool* out) {
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  *out = v.get<bool>();
  return absl::OkStatus();
}

namespace {
absl::Status DecodeInt(const Value& v, std::string_view field, std::string_view type, int64_t lo, int64_t hi,
                       int64_t* out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t x = v.get<int64_t>();
    if (x < lo || x > hi) return TypeError(v, field, type);
    *out = x;
    return absl::OkStatus();
  }
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > static_cast<uint64_t>(hi)) return TypeError(v, field, type);
    *out = static_cast<int64_t>(x);
    return absl::OkStatus();
  }
  return TypeError(v, field, type);
}
}  // namespace

absl::Status Decode(const Value& v, std::string_view field, int* out) {
  int64_t x;
  RT_RETURN_IF_ERROR(
      DecodeInt(v, field, "int", std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &x));
  *out = static_cast<int>(x);
  return absl::OkStatus();
}

absl::Status Decode(const Value& v, std::string_view field, int64_t* out) {
  return DecodeInt(v, field, "int64", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), out);
}

absl::Status Decode(const Value& v, std::string_view field, double* out) {
  if (!v.is_number()) return TypeError(v, field, "float64");
  *out = v.get<double>();
  return absl::OkStatus();
}

absl::Status Decode(const Value& v, std::string_view field, std::vector<std::string>* out) {
  if (!v.is_array()) return TypeError(v, field, "[]string");
  std::vector<std::string> res;
  for (const auto& e : v) {
    if (e.is_null()) {
      res.emplace_back();
      continue;
    }
    if (!e.is_string()) return TypeError(e, field, "string");
    res.push_back(e.get<std::string>());
  }
  *out = std::move(res);
  return absl::OkStatus();
}

absl::Status Decode(const Value& v, std::string_view field, std::map<std::string, std::string>* out) {
  if (!v.is_object()) return TypeError(v, field, "map[string]string");
  std::map<std::string, std::string> res;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.value().is_null()) {
      res[it.key()] = "";
      continue;
    }
    if (!it.value().is_string()) return TypeError(it.value(), field, "string");
    res[it.key()] = it.value().get<std::string>();
  }
  // Decoding into a map adds to what it holds.
  for (auto& [k, val] : res) (*out)[k] = std::move(val);
  return absl::OkStatus();
}

absl::Status Decode(const Value& v, std::string_view field, absl::Time* out) {
  if (!v.is_string()) return TypeError(v, field, "time");
  auto t = ParseTime(v.get_ref<const std::string&>());
  if (!t.ok()) return t.status();
  *out = *t;
  return absl::OkStatus();
}

absl::Status Decode(const Value& v, std::string_view, Value* out) {
  *out = v;
  return absl::OkStatus();
}

}  // namespace internal
}  // namespace rt::json
