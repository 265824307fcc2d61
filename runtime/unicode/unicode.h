// Unicode text rules over UTF-8: case folding and character classes.
//
//   rt::unicode::ContainsFold("Hi @ZubberBot", "@zubberbot")  // true
//   rt::unicode::Lower("ÄB")                                  // "äb"
//
// Invalid UTF-8 bytes are taken as U+FFFD.
#ifndef ZU_RUNTIME_UNICODE_UNICODE_H_
#define ZU_RUNTIME_UNICODE_UNICODE_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace rt::unicode {

// The full case folding of s.
std::string Fold(std::string_view s);
// Whether the case folding of s contains that of sub.
bool ContainsFold(std::string_view s, std::string_view sub);
// s with every character mapped to lower case (one character each).
std::string Lower(std::string_view s);
bool IsLetter(char32_t c);
bool IsNumber(char32_t c);
bool IsSpace(char32_t c);
// The fields of s between runs of characters for which sep holds; empty
// fields are dropped.
std::vector<std::string> FieldsFunc(std::string_view s, const std::function<bool(char32_t)>& sep);

}  // namespace rt::unicode

#endif  // ZU_RUNTIME_UNICODE_UNICODE_H_
