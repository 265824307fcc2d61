/*
 * Converts bytes to lower-case hex and back, taking either case when decoding, and tests whether a
 * string is lower-case hex of a given length.
 */
#include "runtime/hex.h"

#include "absl/strings/str_format.h"

namespace rt {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

absl::StatusOr<std::string> HexDecode(std::string_view s) {
  std::string out(s.size() / 2, '\0');
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? s[i] : s[i + 1];
      // The mask undoes sign extension where char is signed: byte 0xE9 prints as U+00E9, not
      // U+FFFFFFE9.
      return absl::InvalidArgumentError(absl::StrFormat("encoding/hex: invalid byte: U+%04X", bad & 0xff));
    }
    out[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  if (s.size() % 2 != 0) {
    // A bad last character is reported ahead of the odd length: "abg" fails on the g, "abc" on its
    // length.
    if (HexDigit(s.back()) < 0) {
      return absl::InvalidArgumentError(absl::StrFormat("encoding/hex: invalid byte: U+%04X", s.back() & 0xff));
    }
    return absl::InvalidArgumentError("encoding/hex: odd length hex string");
  }
  return out;
}

std::string HexEncode(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; i++) {
    // High half first: 0x4a gives 4 and then 10, so "4a".
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 15];
  }
  return s;
}

// n counts characters, twice the number of bytes they encode.
bool IsLowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace rt
