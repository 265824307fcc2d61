/*
 * Parses, adds, rounds and prints resource amounts exactly, without floating point. An amount is a
 * Decimal: a sign, a string of digits and a scale, worth mag / 10^scale, so a negative scale
 * stands for trailing zeros. ParseQuantity splits the text into number and suffix, folds the
 * suffix into the Decimal, then rounds to thousandths and caps at 2^63 - 1. Add and Sub align
 * scales and work on the digit strings, while Canonicalize picks the suffix for String and the
 * JSON functions. The digit helpers rely on magnitudes having no leading zeros, with zero as the
 * empty string.
 */
#include "platform/kubeapi/api/quantity.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "re2/re2.h"
#include "runtime/log.h"

namespace api {
namespace {

constexpr char kMaxAllowed[] = "9223372036854775807";  // 2^63 - 1

// The IsErr functions compare these texts, so each must stay distinct and reach the caller
// unaltered.
constexpr char kFormatWrongText[] =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEimkKMGTP]*[-+]?[0-9]*)$'";
constexpr char kNumericText[] = "unable to parse numeric part of quantity";
constexpr char kSuffixText[] = "unable to parse quantity's suffix";

// ---- Magnitudes: decimal digit strings without leading zeros ("" = 0) ----

std::string Trim(std::string m) {
  size_t i = 0;
  while (i < m.size() && m[i] == '0') ++i;
  return m.substr(i);
}

int CmpMag(const std::string& a, const std::string& b) {
  // Without leading zeros the longer string is the larger number, so "100" beats "99"; equal
  // lengths compare digit by digit.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string AddMag(const std::string& a, const std::string& b) {
  std::string r;
  int carry = 0;
  // The loop runs on while a carry is left, so 99 + 1 gains its third digit.
  for (size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int d = carry;
    if (i < a.size()) d += a[a.size() - 1 - i] - '0';
    if (i < b.size()) d += b[b.size() - 1 - i] - '0';
    r.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  std::reverse(r.begin(), r.end());
  return Trim(r);
}

// a - b for a >= b.
std::string SubMag(const std::string& a, const std::string& b) {
  std::string r;
  int borrow = 0;
  // Digits are taken from the right; because a >= b, no borrow is left after the last one.
  for (size_t i = 0; i < a.size(); ++i) {
    int d = (a[a.size() - 1 - i] - '0') - borrow;
    if (i < b.size()) d -= b[b.size() - 1 - i] - '0';
    borrow = d < 0;
    if (d < 0) d += 10;
    r.push_back(static_cast<char>('0' + d));
  }
  std::reverse(r.begin(), r.end());
  return Trim(r);
}

std::string MulSmall(const std::string& a, int m) {
  std::string r;
  int carry = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int d = (a[a.size() - 1 - i] - '0') * m + carry;
    r.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  // The remaining carry can have several digits when m is above 10, so it is written out one digit
  // at a time.
  while (carry) {
    r.push_back(static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
  std::reverse(r.begin(), r.end());
  return Trim(r);
}

// a / d and the remainder.
std::pair<std::string, int> DivSmall(const std::string& a, int d) {
  std::string q;
  int rem = 0;
  for (char c : a) {
    // Long division from the left: rem is below d before each step, so every quotient digit is 0
    // to 9. For 1536 / 1024 the digits are 0001, trimmed to 1, with 512 left over.
    rem = rem * 10 + (c - '0');
    q.push_back(static_cast<char>('0' + rem / d));
    rem %= d;
  }
  return {Trim(q), rem};
}

// ---- Decimals ----

bool IsZero(const Decimal& d) { return d.mag.empty(); }

// d with its scale raised to s (s >= d.scale), exactly.
Decimal Rescale(Decimal d, int64_t s) {
  // Zero gets no digits appended, since it must stay the empty string.
  if (s > d.scale && !d.mag.empty()) d.mag.append(static_cast<size_t>(s - d.scale), '0');
  d.scale = s;
  return d;
}

// The magnitude rounded away from zero to scale s (only when it has more
// places than s).
Decimal RoundUp(Decimal d, int64_t s) {
  if (d.scale <= s) return d;
  size_t drop = static_cast<size_t>(d.scale - s);
  std::string kept, gone;
  // All digits fall below the new scale. For 0.0001 at scale 3 the kept part is empty and the lost
  // "1" pushes the result up to 0.001.
  if (drop >= d.mag.size()) {
    gone = d.mag;
  } else {
    kept = d.mag.substr(0, d.mag.size() - drop);
    gone = d.mag.substr(d.mag.size() - drop);
  }
  bool any = gone.find_first_not_of('0') != std::string::npos;
  d.mag = Trim(kept);
  if (any) d.mag = AddMag(d.mag, "1");
  d.scale = s;
  return d;
}

// The magnitude as a whole number (rounded away from zero).
std::string WholeMag(const Decimal& d) {
  // A scale of zero or less has no fraction, so zeros are appended: 1e3 is "1" at scale -3 and
  // becomes "1000".
  Decimal r = d.scale > 0 ? RoundUp(d, 0) : Rescale(d, 0);
  return r.mag;
}

Decimal AddDec(const Decimal& a, const Decimal& b) {
  // Both sides take the larger scale so that their digits line up; 0.5 + 1 becomes 5 + 10 at scale
  // 1.
  int64_t s = std::max(a.scale, b.scale);
  Decimal x = Rescale(a, s), y = Rescale(b, s);
  Decimal r;
  r.scale = s;
  if (x.neg == y.neg) {
    r.neg = x.neg;
    r.mag = AddMag(x.mag, y.mag);
  } else if (CmpMag(x.mag, y.mag) >= 0) {
    r.neg = x.neg;
    r.mag = SubMag(x.mag, y.mag);
  } else {
    r.neg = y.neg;
    r.mag = SubMag(y.mag, x.mag);
  }
  // Equal amounts of opposite sign cancel to plain zero, not to a negative one.
  if (r.mag.empty()) r.neg = false;
  return r;
}

// Whether |d| > 2^63 - 1.
bool AboveMax(const Decimal& d) {
  if (d.scale <= 0) return CmpMag(Rescale(d, 0).mag, kMaxAllowed) > 0;
  return CmpMag(d.mag, Rescale(Decimal{false, kMaxAllowed, 0}, d.scale).mag) > 0;
}

// Compares |d| with n.
int CmpAbs(const Decimal& d, int64_t n) {
  // n must not be negative, since its decimal text is used as a magnitude.
  int64_t s = std::max<int64_t>(d.scale, 0);
  Decimal x = Rescale(d, s), y = Rescale(Decimal{false, Trim(absl::StrCat(n)), 0}, s);
  return CmpMag(x.mag, y.mag);
}

// Whether d has no fraction.
bool IsWhole(const Decimal& d) {
  if (d.scale <= 0 || d.mag.empty()) return true;
  // With more places than digits, a non-zero value is below one: 0.05 is "5" at scale 2.
  if (static_cast<size_t>(d.scale) > d.mag.size()) return false;
  return d.mag.find_first_not_of('0', d.mag.size() - static_cast<size_t>(d.scale)) == std::string::npos;
}

int64_t ToInt64(const std::string& mag, bool neg) {
  if (mag.empty()) return 0;
  // Too large a magnitude saturates. The minimum, -2^63, also comes this way, as its magnitude is
  // one above the limit, and is returned exactly.
  if (CmpMag(mag, kMaxAllowed) > 0) {
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  int64_t v = 0;
  (void)absl::SimpleAtoi(mag, &v);
  return neg ? -v : v;
}

Decimal FromInt(int64_t v) {
  Decimal d;
  d.neg = v < 0;
  // Negating the lowest int64 directly would overflow; adding one first, negating, then adding one
  // back as unsigned gives 2^63.
  uint64_t u = d.neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  d.mag = Trim(absl::StrCat(u));
  return d;
}

// ---- Suffixes ----

struct BEPair {
  int base;
  int64_t exponent;
};
struct Suffix {
  const char* text;
  BEPair pair;
};
constexpr Suffix kDecimalTable[] = {{"m", {10, -3}}, {"", {10, 0}},  {"k", {10, 3}},  {"M", {10, 6}},
                                    {"G", {10, 9}},  {"T", {10, 12}}, {"P", {10, 15}}, {"E", {10, 18}}};
// Canonicalize indexes this table by the number of divisions by 1024, so the entries must stay in
// rising order.
constexpr Suffix kBinaryTable[] = {{"Ki", {2, 10}}, {"Mi", {2, 20}}, {"Gi", {2, 30}},
                                   {"Ti", {2, 40}}, {"Pi", {2, 50}}, {"Ei", {2, 60}}};

// Sets p and f only on success. Matching is exact and case-sensitive, so "k" is known and "K" is
// not.
bool InterpretSuffix(const std::string& s, BEPair* p, Format* f) {
  for (const auto& e : kDecimalTable) {
    if (s == e.text) {
      *p = e.pair;
      *f = kDecimalSI;
      return true;
    }
  }
  for (const auto& e : kBinaryTable) {
    if (s == e.text) {
      *p = e.pair;
      *f = kBinarySI;
      return true;
    }
  }
  // A lone "E" has already matched the table as 10^18, while a lone "e" is too short here and is
  // refused.
  if (s.size() >= 2 && (s[0] == 'e' || s[0] == 'E')) {
    int64_t e = 0;
    std::string rest = s.substr(1);
    // A signed decimal: an optional sign and digits only.
    size_t i = (rest[0] == '+' || rest[0] == '-') ? 1 : 0;
    // An exponent that does not fit in int64 makes SimpleAtoi fail, and the suffix is then
    // refused.
    if (i < rest.size() && rest.find_first_not_of("0123456789", i) == std::string::npos &&
        absl::SimpleAtoi(rest, &e)) {
      *p = {10, e};
      *f = kDecimalExponent;
      return true;
    }
  }
  return false;
}

const char* DecimalSuffix(int64_t exponent) {
  for (const auto& e : kDecimalTable) {
    if (e.pair.exponent == exponent) return e.text;
  }
  return nullptr;
}

const re2::RE2& Pattern() {
  // Built once on first use and not deleted, so the reference stays valid until the process ends.
  static const re2::RE2* rx = new re2::RE2(R"(^([+-]?[0-9.]+)([eEimkKMGTP]*[-+]?[0-9]*)$)");
  return *rx;
}

absl::Status Mismatch(const Format& a, const Format& b) {
  return absl::InvalidArgumentError(absl::StrCat("format mismatch: ", a, " vs. ", b));
}

}  // namespace

absl::Status ErrFormatWrong() { return absl::InvalidArgumentError(kFormatWrongText); }
absl::Status ErrNumeric() { return absl::InvalidArgumentError(kNumericText); }
absl::Status ErrSuffix() { return absl::InvalidArgumentError(kSuffixText); }
bool IsErrFormatWrong(const absl::Status& s) { return s.message() == kFormatWrongText; }
bool IsErrNumeric(const absl::Status& s) { return s.message() == kNumericText; }
bool IsErrSuffix(const absl::Status& s) { return s.message() == kSuffixText; }

absl::StatusOr<Quantity> ParseQuantity(std::string_view text) {
  std::string s(absl::StripAsciiWhitespace(absl::string_view(text.data(), text.size())));
  std::string num, suffix;
  // The pattern only limits the characters; the number and the suffix are checked separately
  // below, in that order, so "1.2.3K" reports the number.
  if (!re2::RE2::FullMatch(s, Pattern(), &num, &suffix)) return ErrFormatWrong();

  // The number: a sign, digits with at most one point, at least one digit.
  Decimal d;
  size_t i = 0;
  if (num[0] == '+' || num[0] == '-') {
    d.neg = num[0] == '-';
    i = 1;
  }
  std::string digits;
  bool point = false;
  for (; i < num.size(); ++i) {
    if (num[i] == '.') {
      if (point) return ErrNumeric();
      point = true;
    } else {
      digits.push_back(num[i]);
      if (point) ++d.scale;
    }
  }
  if (digits.empty()) return ErrNumeric();
  d.mag = Trim(digits);

  BEPair be;
  Format format;
  if (!InterpretSuffix(suffix, &be, &format)) return ErrSuffix();
  if (be.base == 10) {
    // A decimal suffix just moves the scale: 1.5k is "15" at scale 1 - 3 = -2, which is 1500.
    d.scale -= be.exponent;
  } else {
    // A binary suffix multiplies the digits by doubling: 1.5Ki goes from "15" to "15360" at scale
    // 1, which is 1536.
    for (int64_t k = 0; k < be.exponent; ++k) d.mag = MulSmall(d.mag, 2);
  }

  bool neg = d.neg;
  d.neg = false;
  // Rounding to thousandths comes before the cap, so a value pushed over the limit by rounding is
  // still caught.
  if (!IsZero(d)) d = RoundUp(d, 3);
  if (AboveMax(d)) d = Decimal{false, kMaxAllowed, 0};
  if (IsZero(d)) d.scale = 0;
  // A binary amount below one can't be shown with a binary suffix, so its format changes for good;
  // zero keeps BinarySI.
  if (format == kBinarySI && !IsZero(d) && CmpAbs(d, 1) < 0) format = kDecimalSI;
  // The sign returns last and not on zero, so "-0" becomes plain 0.
  d.neg = neg && !IsZero(d);
  Quantity q;
  q.Amount = d;
  q.format = format;
  return q;
}

Quantity MustParse(std::string_view text) {
  auto q = ParseQuantity(text);
  // The dereference below relies on Fatalf not returning.
  if (!q.ok()) rt::log::Fatalf("cannot parse '%s': %s", std::string(text), std::string(q.status().message()));
  return *q;
}

Quantity NewQuantity(int64_t v, const Format& format) {
  Quantity q;
  q.Amount = FromInt(v);
  q.format = format;
  return q;
}

// Returns the number and its suffix apart. The format used for printing is a local choice, so the
// stored one stays as it was.
std::pair<std::string, std::string> Quantity::Canonicalize() const {
  if (!Amount || IsZero(*Amount)) return {"0", ""};
  const Decimal& a = *Amount;
  Format f = format;
  if (f == kBinarySI) {
    // Below 1024 or with a fraction no binary suffix fits exactly, so 512 prints as 512 and 2.5 as
    // 2500m.
    if (CmpAbs(a, 1024) < 0 || !IsWhole(a)) f = kDecimalSI;
  } else if (f != kDecimalSI && f != kDecimalExponent) {
    f = kDecimalExponent;
  }
  const std::string sign = a.neg ? "-" : "";
  if (f == kBinarySI) {
    std::string m = WholeMag(a);
    int n = 0;
    // Six steps at most, one for each binary suffix. 1024Mi divides evenly three times down to 1
    // and prints as 1Gi.
    while (n < 6) {
      auto [q, r] = DivSmall(m, 1024);
      if (r != 0 || q.empty()) break;
      m = q;
      ++n;
    }
    return {sign + m, n == 0 ? "" : kBinaryTable[n - 1].text};
  }
  std::string m = a.mag;
  int64_t exp = -a.scale;
  // Trailing zeros go into the exponent, then some return until it is a multiple of 3: 20000
  // becomes "2" with 4, then "20" with 3, printed as 20k. The remainder of a negative exponent is
  // non-zero too, so 1.5 ends as "1500" with -3.
  while (!m.empty() && m.back() == '0') {
    m.pop_back();
    ++exp;
  }
  while (exp % 3 != 0) {
    m.push_back('0');
    --exp;
  }
  if (f == kDecimalSI) {
    if (const char* s = DecimalSuffix(exp)) return {sign + m, s};
    // Beyond the table's suffixes (only sums of huge amounts get here).
  }
  return {sign + m, exp == 0 ? "" : absl::StrCat("e", exp)};
}

std::string Quantity::String() const {
  auto [n, s] = Canonicalize();
  return n + s;
}

// Formats must be equal even when one side is absent, and a mismatch changes nothing. The sum is
// neither rounded nor capped, so it can pass the limit set in parsing.
absl::Status Quantity::Add(const Quantity& o) {
  if (format != o.format) return Mismatch(format, o.format);
  Amount = AddDec(Amount.value_or(Decimal{}), o.Amount.value_or(Decimal{}));
  return absl::OkStatus();
}

absl::Status Quantity::Sub(const Quantity& o) {
  if (format != o.format) return Mismatch(format, o.format);
  Decimal neg = o.Amount.value_or(Decimal{});
  // Zero keeps its sign, so no negative zero is passed on.
  if (!IsZero(neg)) neg.neg = !neg.neg;
  Amount = AddDec(Amount.value_or(Decimal{}), neg);
  return absl::OkStatus();
}

int64_t Quantity::Value() const {
  if (!Amount) return 0;
  return ToInt64(WholeMag(*Amount), Amount->neg);
}

int64_t Quantity::MilliValue() const {
  if (!Amount) return 0;
  Decimal d = *Amount;
  // Lowering the scale by 3 multiplies by 1000: 1.5 goes from scale 1 to -2 and reads as 1500.
  // Smaller parts round away from zero.
  d.scale -= 3;
  return ToInt64(WholeMag(d), d.neg);
}

// The format stays, so a BinarySI quantity goes on printing by the binary rules.
void Quantity::Set(int64_t v) { Amount = FromInt(v); }

void Quantity::SetMilli(int64_t v) {
  Decimal d = FromInt(v);
  d.scale = 3;
  Amount = d;
}

Quantity Quantity::Copy() const {
  // An absent amount is copied as an explicit zero, so a copy has an amount in either case.
  if (!Amount) return NewQuantity(0, format);
  return *this;
}

std::string Quantity::MarshalJSON() const { return "\"" + String() + "\""; }

// Quotes are stripped from both ends if present, so "2" and a bare 2 read alike. On failure the
// old value stays.
absl::Status Quantity::UnmarshalJSON(std::string_view bytes) {
  size_t b = 0, e = bytes.size();
  while (b < e && bytes[b] == '"') ++b;
  while (e > b && bytes[e - 1] == '"') --e;
  auto q = ParseQuantity(bytes.substr(b, e - b));
  if (!q.ok()) return q.status();
  *this = *std::move(q);
  return absl::OkStatus();
}

void RtJsonWrite(rt::json::Writer& w, const Quantity& q) { w.String(q.String()); }

absl::Status RtJsonRead(const rt::json::Value& v, Quantity* q) {
  if (v.is_string()) return q->UnmarshalJSON(v.str());
  // Other JSON values are turned back into text and parsed, so the number 3 works while null ends
  // in a format error.
  return q->UnmarshalJSON(rt::json::Marshal(v));
}

}  // namespace api
