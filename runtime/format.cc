/*
 * Turns strings, records and durations into message texts, and reads quoted strings and durations
 * back. Quote walks its input rune by rune with DecodeRune and IsPrint, escaping what is invalid
 * or does not print, and Unquote reverses those escapes. Truncate shortens a cut prefix until
 * EndsInInvalidByte accepts its end. FormatDuration works on whole nanoseconds and leaves decimal
 * fractions to AppendFixed, while ParseDuration adds up number and unit pairs. The functions keep
 * no state between calls.
 */
#include "runtime/format.h"

#include <cstdint>

#include "absl/strings/str_format.h"

namespace rt {
namespace {

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 when invalid.
int DecodeRune(std::string_view s, size_t i, uint32_t* r) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  int n;
  // The smallest value that needs a sequence of this length. Anything lower is an overlong form:
  // C0 80 decodes to 0, which is below 0x80, and is rejected.
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, *r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, *r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, *r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; the check also keeps the loop below from
  // reading past s.
  if (i + n > s.size()) return 0;
  for (int k = 1; k < n; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    *r = (*r << 6) | (cc & 0x3F);
  }
  // Besides overlong forms, this refuses values beyond Unicode and the surrogates D800 to DFFF,
  // which UTF-8 may not encode.
  if (*r < min || *r > 0x10FFFF || (*r >= 0xD800 && *r <= 0xDFFF)) return 0;
  return n;
}

// Whether a rune prints as itself in a quoted text: letters, marks,
// numbers, punctuation, symbols and the ASCII space; not controls, format
// characters or other spaces.
bool IsPrint(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r < 0xA0) return false;   // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;  // no-break space, soft hyphen
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width, marks
  if (r >= 0x2028 && r <= 0x202F) return false;  // separators, embedding controls
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Matches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE, just as for
  // U+FFFE itself.
  if ((r & 0xFFFE) == 0xFFFE) return false;       // non-characters
  return true;
}

}  // namespace

namespace {

// Whether s ends in a byte that is not the end of a complete, valid UTF-8
// sequence (an ASCII byte or the last byte of a whole sequence).
bool EndsInInvalidByte(std::string_view s) {
  if (s.empty()) return false;
  size_t n = s.size();
  unsigned char last = static_cast<unsigned char>(s[n - 1]);
  if (last < 0x80) return false;
  // Step back over continuation bytes to the byte that should lead the sequence, at most four
  // bytes from the end, the longest UTF-8 form.
  size_t start = n - 1;
  while (start > 0 && n - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
  unsigned char lead = static_cast<unsigned char>(s[start]);
  // The length the lead byte promises, or 0 if it cannot lead. C0 and C1 are left out because they
  // could only start overlong forms, and F5 and up because they lie beyond U+10FFFF.
  size_t want = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (want == 0 || n - start != want) return true;
  for (size_t i = start + 1; i < n; i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return true;
  }
  // want is at least 2 here, so a second byte exists. These four leads are the ones for which not
  // every continuation byte is allowed.
  unsigned char second = static_cast<unsigned char>(s[start + 1]);
  if (lead == 0xE0 && second < 0xA0) return true;  // overlong
  if (lead == 0xED && second >= 0xA0) return true;  // surrogate
  if (lead == 0xF0 && second < 0x90) return true;   // overlong
  if (lead == 0xF4 && second >= 0x90) return true;  // beyond U+10FFFF
  return false;
}

}  // namespace

// The limit n covers the text only, and the marker comes on top. For "ab" plus a 3-byte rune and n
// = 4, the prefix ends in two bytes of that rune; n drops to 3 and then 2, where it ends in the
// ASCII "b". With n = 0 only the marker is left.
std::string Truncate(std::string_view s, size_t n, std::string_view marker) {
  if (s.size() <= n) return std::string(s);
  while (n > 0 && EndsInInvalidByte(s.substr(0, n))) n--;
  std::string out(s.substr(0, n));
  out.append(marker);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    int n = DecodeRune(s, i, &r);
    if (n == 0) {
      // Escape just one byte and try again at the next. The surrogate form ED A0 80 thus becomes
      // \xed\xa0\x80, and Unquote gets the same three bytes back.
      absl::StrAppendFormat(&out, "\\x%02x", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrint(r)) {
          out.append(s.data() + i, n);
        } else if (r < 0x80) {
          absl::StrAppendFormat(&out, "\\x%02x", r);
        } else if (r < 0x10000) {
          absl::StrAppendFormat(&out, "\\u%04x", r);
        } else {
          absl::StrAppendFormat(&out, "\\U%08x", r);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// Returns false on malformed input; out is cleared first and may then hold the part decoded so
// far.
bool Unquote(std::string_view q, std::string* out) {
  out->clear();
  // A lone quote would otherwise pass as both the opening and the closing one.
  if (q.size() < 2) return false;
  if (q.front() == '`' && q.back() == '`') {
    out->assign(q.substr(1, q.size() - 2));
    return out->find('`') == std::string::npos;
  }
  if (q.front() != '"' || q.back() != '"') return false;
  std::string_view s = q.substr(1, q.size() - 2);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Appends r as UTF-8, six bits to each continuation byte. U+00E9 gives C0 | 3 and 80 | 29 in
  // hex, which is C3 A9.
  auto put_rune = [&](uint32_t r) {
    if (r < 0x80) {
      out->push_back(static_cast<char>(r));
    } else if (r < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (r >> 6)));
      out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (r >> 12)));
      out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (r >> 18)));
      out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
  };
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '"') return false;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    // A backslash right before the closing quote has nothing left to escape.
    if (++i >= s.size()) return false;
    char e = s[i];
    switch (e) {
      case 'a': out->push_back('\a'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'v': out->push_back('\v'); break;
      case '\\': out->push_back('\\'); break;
      case '"': out->push_back('"'); break;
      case '\'': out->push_back('\''); break;
      case 'x': case 'u': case 'U': {
        // These escapes have a fixed width, so the digits must all be there: \x4 fails, and in
        // \x414 the last 4 is plain text.
        int len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t v = 0;
        for (int k = 1; k <= len; k++) {
          if (i + k >= s.size()) return false;
          int h = hex(s[i + k]);
          if (h < 0) return false;
          v = v * 16 + h;
        }
        // Leaves i on the last digit; the loop's own increment moves past it.
        i += len;
        if (e == 'x') {
          out->push_back(static_cast<char>(v));
        } else {
          if (v > 0x10FFFF) return false;
          put_rune(v);
        }
        break;
      }
      default:
        // Octal escapes take exactly three digits and give one byte: \101 is 64 + 1 = 65, "A",
        // while \400 is 256 and is refused.
        if (e >= '0' && e <= '7') {
          if (i + 2 >= s.size()) return false;
          int v = 0;
          for (int k = 0; k < 3; k++) {
            char d = s[i + k];
            if (d < '0' || d > '7') return false;
            v = v * 8 + (d - '0');
          }
          if (v > 255) return false;
          out->push_back(static_cast<char>(v));
          i += 2;
          break;
        }
        return false;
    }
  }
  return true;
}

std::string FormatRecord(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "&{";
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out += ' ';
    out += fields[i].first;
    out += ':';
    out += fields[i].second;
  }
  out += '}';
  return out;
}

namespace {

// Appends v / 10^prec with the fraction's trailing zeros (and a bare point)
// dropped: 1500, 3 -> "1.5".
void AppendFixed(std::string* out, uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; i++) pow *= 10;
  absl::StrAppend(out, v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  // Padding to prec digits keeps the leading zeros: 3 with prec 9 must become 000000003, or it
  // would read as 0.3.
  std::string digits = absl::StrFormat("%0*d", prec, frac);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  absl::StrAppend(out, ".", digits);
}

}  // namespace

std::string FormatDuration(absl::Duration d) {
  if (d == absl::InfiniteDuration()) return "inf";
  if (d == -absl::InfiniteDuration()) return "-inf";
  // The infinities are dealt with first because this conversion would saturate them to the int64
  // limits and print them as ordinary numbers.
  int64_t ns = absl::ToInt64Nanoseconds(d);
  if (ns == 0) return "0s";
  std::string out;
  uint64_t u = static_cast<uint64_t>(ns);
  if (ns < 0) {
    out = "-";
    // Negating in unsigned arithmetic also works for the lowest int64, whose magnitude does not
    // fit in int64_t.
    u = 0 - u;
  }
  if (u < 1000000000ULL) {
    // Below a second: the largest unit that keeps a leading digit.
    if (u < 1000ULL) {
      absl::StrAppend(&out, u, "ns");
    } else if (u < 1000000ULL) {
      AppendFixed(&out, u, 3);
      out += "\xC2\xB5s";  // µs
    } else {
      AppendFixed(&out, u, 6);
      out += "ms";
    }
    return out;
  }
  // Seconds keep their fraction in nanoseconds. For 90.5s, u is 90500000000, which splits into 1
  // minute and 30500000000 ns, giving "1m30.5s".
  uint64_t secs_ns = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  uint64_t hours = mins / 60;
  mins %= 60;
  if (hours > 0) absl::StrAppend(&out, hours, "h");
  // Once hours are shown, minutes are too, even when zero: "2h0m0s".
  if (hours > 0 || mins > 0) absl::StrAppend(&out, mins, "m");
  AppendFixed(&out, secs_ns, 9);
  out += "s";
  return out;
}

// Writes *out only on success. The sign is taken off once at the front and applies to the whole
// sum, so "-1m30s" is -90s.
bool ParseDuration(std::string_view s, absl::Duration* out) {
  // [-+]? ([0-9]*(\.[0-9]*)?[a-z\xB5]+)+, or "0".
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *out = absl::ZeroDuration();
    return true;
  }
  if (s.empty()) return false;
  absl::Duration total = absl::ZeroDuration();
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return false;
    // Whole part.
    uint64_t whole = 0;
    bool any_digit = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      // Stops before whole * 10 + 9 could wrap around.
      if (whole > (UINT64_MAX - 9) / 10) return false;
      whole = whole * 10 + static_cast<uint64_t>(s[0] - '0');
      s.remove_prefix(1);
      any_digit = true;
    }
    // Fraction.
    double frac = 0, scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        // Each digit counts a tenth of the one before: ".25" adds 0.2 and then 0.05.
        scale /= 10;
        frac += (s[0] - '0') * scale;
        s.remove_prefix(1);
        any_digit = true;
      }
    }
    // Refuses a point without digits on either side, as in ".s".
    if (!any_digit) return false;
    // The unit runs up to the next digit or point, so "ms" is never taken for "m", and the
    // trailing space in "1s " makes the unit unknown.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    if (u == 0) return false;  // missing unit
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    absl::Duration mult;
    if (unit == "ns") {
      mult = absl::Nanoseconds(1);
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = absl::Microseconds(1);
    } else if (unit == "ms") {
      mult = absl::Milliseconds(1);
    } else if (unit == "s") {
      mult = absl::Seconds(1);
    } else if (unit == "m") {
      mult = absl::Minutes(1);
    } else if (unit == "h") {
      mult = absl::Hours(1);
    } else {
      return false;
    }
    if (whole > static_cast<uint64_t>(INT64_MAX)) return false;
    absl::Duration part = mult * static_cast<int64_t>(whole);
    // The fraction is cut to whole nanoseconds, so "1.5ns" gives 1ns.
    part += absl::Trunc(mult * frac, absl::Nanoseconds(1));
    total += part;
    // Abseil durations saturate at infinity instead of wrapping, so an oversized product or sum is
    // still caught here. 3000000h is about 1.08e10 seconds, above the limit of about 9.22e9.
    if (total > absl::Nanoseconds(INT64_MAX)) return false;  // beyond the range of a duration
  }
  *out = neg ? -total : total;
  return true;
}

}  // namespace rt
