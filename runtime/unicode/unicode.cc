/*
 * Folds, lowercases, classifies and splits UTF-8 text on top of ICU. Lower and FieldsFunc walk
 * their input through eachChar, which hands them byte offsets with each decoded character. Fold
 * instead converts the whole string to UTF-16 and back, and ContainsFold searches one folded copy
 * for the other.
 */
#include "runtime/unicode/unicode.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace rt::unicode {

namespace {

// Calls fn(start, length, character) for each character of s.
template <typename F>
void eachChar(std::string_view s, F fn) {
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT has already moved i past the ill-formed bytes, so the loop still advances and the
    // length given to fn counts the bytes consumed, not the three of U+FFFD.
    if (c < 0) c = 0xFFFD;
    fn(start, i - start, static_cast<char32_t>(c));
  }
}

}  // namespace

std::string Fold(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .foldCase()
      .toUTF8String(out);
  return out;
}

bool ContainsFold(std::string_view s, std::string_view sub) {
  return Fold(s).find(Fold(sub)) != std::string::npos;
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  eachChar(s, [&](int32_t, int32_t, char32_t c) {
    UChar32 l = u_tolower(static_cast<UChar32>(c));
    char buf[U8_MAX_LENGTH];
    int32_t k = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), k, l);
    out.append(buf, k);
  });
  return out;
}

bool IsLetter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }
bool IsNumber(char32_t c) {
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool IsSpace(char32_t c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0 ||
         u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::vector<std::string> FieldsFunc(std::string_view s, const std::function<bool(char32_t)>& sep) {
  std::vector<std::string> out;
  // Byte offset of the open field, or -1 between fields. For "a,,b" the first comma emits "a", the
  // second finds -1 and adds nothing, and "b" is emitted after the walk.
  int32_t begin = -1;
  eachChar(s, [&](int32_t start, int32_t, char32_t c) {
    if (sep(c)) {
      if (begin >= 0) out.emplace_back(s.substr(begin, start - begin));
      begin = -1;
    } else if (begin < 0) {
      begin = start;
    }
  });
  if (begin >= 0) out.emplace_back(s.substr(begin));
  return out;
}

}  // namespace rt::unicode
