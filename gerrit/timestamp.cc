/*
 * Converts between an instant and its double-quoted UTC text. Reading cuts the quotes and hands
 * the rest to one left-to-right parser, which moves a cursor over the text and yields an instant
 * only once every byte is accounted for. Writing splits the instant into a civil second and a
 * nanosecond remainder. The zone a value holds affects neither the text nor the zero test.
 */
#include "gerrit/timestamp.h"

#include <cstdint>

#include "absl/strings/str_format.h"
#include "runtime/format.h"

namespace gerrit {

namespace {

const absl::Time kZeroTime = absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());

// Used in error texts alone; the accepted format is fixed by the order of steps in ParseLayout.
constexpr char kLayout[] = "2006-01-02 15:04:05.999999999";

struct Cursor {
  std::string_view s;
  size_t pos = 0;
};

absl::Status ParseError(std::string_view value, std::string_view rest, std::string_view elem) {
  return absl::InvalidArgumentError(absl::StrFormat("parsing time %s as %s: cannot parse %s as %s",
                                                    rt::Quote(value), rt::Quote(kLayout), rt::Quote(rest),
                                                    rt::Quote(elem)));
}

absl::Status RangeError(std::string_view value, std::string_view what) {
  return absl::InvalidArgumentError(
      absl::StrFormat("parsing time %s: %s out of range", rt::Quote(value), what));
}

// Reads exactly n digits.
bool Digits(Cursor& c, int n, int64_t* out) {
  if (c.pos + n > c.s.size()) return false;
  int64_t v = 0;
  for (int i = 0; i < n; i++) {
    char ch = c.s[c.pos + i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  // The cursor moves only after all n digits matched, so on failure it still stands at the start
  // of the field and the error can quote the text from there.
  c.pos += n;
  *out = v;
  return true;
}

bool Lit(Cursor& c, char ch) {
  if (c.pos >= c.s.size() || c.s[c.pos] != ch) return false;
  c.pos++;
  return true;
}

// Parses "YYYY-MM-DD hh:mm:ss[.fraction]" as UTC.
absl::Status ParseLayout(std::string_view value, absl::Time* out) {
  Cursor c{value};
  int64_t year, month, day, hour, min, sec;
  auto rest = [&] { return value.substr(c.pos); };
  if (!Digits(c, 4, &year)) return ParseError(value, rest(), "2006");
  if (!Lit(c, '-')) return ParseError(value, rest(), "-");
  if (!Digits(c, 2, &month)) return ParseError(value, rest(), "01");
  // Fields are checked as soon as they are read, so "2024-13-xx" reports the month, not the bad
  // day. The day's own check has to wait until the end.
  if (month < 1 || month > 12) return RangeError(value, "month");
  if (!Lit(c, '-')) return ParseError(value, rest(), "-");
  if (!Digits(c, 2, &day)) return ParseError(value, rest(), "02");
  if (!Lit(c, ' ')) return ParseError(value, rest(), " ");
  if (!Digits(c, 2, &hour)) return ParseError(value, rest(), "15");
  if (hour > 23) return RangeError(value, "hour");
  if (!Lit(c, ':')) return ParseError(value, rest(), ":");
  if (!Digits(c, 2, &min)) return ParseError(value, rest(), "04");
  if (min > 59) return RangeError(value, "minute");
  if (!Lit(c, ':')) return ParseError(value, rest(), ":");
  if (!Digits(c, 2, &sec)) return ParseError(value, rest(), "05");
  if (sec > 59) return RangeError(value, "second");
  int64_t nanos = 0;
  // A dot opens a fraction only when a digit follows; otherwise it is left for the extra text
  // check below.
  if (c.pos + 1 < value.size() && value[c.pos] == '.' && value[c.pos + 1] >= '0' && value[c.pos + 1] <= '9') {
    c.pos++;
    int ndigits = 0;
    while (c.pos < value.size() && value[c.pos] >= '0' && value[c.pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is cut, not rounded.
      if (ndigits < 9) {
        nanos = nanos * 10 + (value[c.pos] - '0');
        ndigits++;
      }
      c.pos++;
    }
    // Scales a short fraction to nanoseconds: ".5" arrives as 5 with one digit and becomes
    // 500000000.
    for (; ndigits < 9; ndigits++) nanos *= 10;
  }
  if (c.pos != value.size()) {
    return absl::InvalidArgumentError(
        absl::StrFormat("parsing time %s: extra text: %s", rt::Quote(value), rt::Quote(rest())));
  }
  // CivilDay normalizes impossible dates, so a changed day number reveals them: 2023-02-30 turns
  // into March 2, and 2 is not 30.
  absl::CivilDay d(year, month, day);
  if (d.day() != day) return RangeError(value, "day");
  *out = absl::FromCivil(absl::CivilSecond(year, month, day, hour, min, sec), absl::UTCTimeZone()) +
         absl::Nanoseconds(nanos);
  return absl::OkStatus();
}

}  // namespace

TimeStamp::TimeStamp() : t_(kZeroTime), zone_(absl::UTCTimeZone()) {}

TimeStamp::TimeStamp(absl::Time t, absl::TimeZone zone) : t_(t), zone_(zone) {}

bool TimeStamp::IsZero() const { return t_ == kZeroTime; }

std::string TimeStamp::MarshalJSON() const {
  absl::TimeZone utc = absl::UTCTimeZone();
  absl::CivilSecond cs = absl::ToCivilSecond(t_, utc);
  absl::Time whole = absl::FromCivil(cs, utc);
  int64_t nanos = absl::ToInt64Nanoseconds(t_ - whole);
  std::string out = absl::StrFormat("\"%04d-%02d-%02d %02d:%02d:%02d", cs.year(), cs.month(), cs.day(), cs.hour(),
                                    cs.minute(), cs.second());
  if (nanos > 0) {
    // Padding to nine digits keeps leading zeros in place: 50000000 ns gives "050000000", then
    // ".05".
    std::string frac = absl::StrFormat("%09d", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "\"";
  return out;
}

absl::Status TimeStamp::UnmarshalJSON(std::string_view raw) {
  if (raw.size() < 2) return absl::InvalidArgumentError("Timestamp too short");
  if (raw.front() != '"' || raw.back() != '"') return absl::InvalidArgumentError("not double-quoted");
  // All quotes at both ends go, and the bounds keep b from passing e, so a bare pair of quotes
  // leaves an empty text that the parser rejects.
  size_t b = 0, e = raw.size();
  while (b < e && raw[b] == '"') b++;
  while (e > b && raw[e - 1] == '"') e--;
  absl::Time t;
  if (auto s = ParseLayout(raw.substr(b, e - b), &t); !s.ok()) return s;
  t_ = t;
  zone_ = absl::UTCTimeZone();
  return absl::OkStatus();
}

}  // namespace gerrit
