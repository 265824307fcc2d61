/*
 * Checks folding, lowercasing, character classes and field splitting on literals that mix ASCII,
 * multi-byte and invalid UTF-8.
 */
#include "runtime/unicode/unicode.h"

#include "gtest/gtest.h"

namespace rt::unicode {
namespace {

TEST(Unicode, FoldAndLower) {
  EXPECT_TRUE(ContainsFold("Hi @ZubberBot: add", "@zubberbot"));
  EXPECT_TRUE(ContainsFold("STRASSE", "straße"));  // full folding: ß is ss
  EXPECT_FALSE(ContainsFold("@zubber bot", "@zubberbot"));
  EXPECT_EQ(Lower("ÄbC Ω"), "äbc ω");
  // The literals are split because a hex escape takes in every hex digit that follows, and "B" and
  // "b" are hex digits.
  EXPECT_EQ(Lower("a\xff" "B"), "a\xef\xbf\xbd" "b");  // a bad byte is U+FFFD
}

TEST(Unicode, ClassesAndFields) {
  EXPECT_TRUE(IsLetter(U'é'));
  EXPECT_TRUE(IsNumber(U'7'));
  EXPECT_TRUE(IsNumber(U'½'));
  EXPECT_FALSE(IsLetter(U'_'));
  EXPECT_TRUE(IsSpace(0x2003));  // em space
  EXPECT_FALSE(IsSpace(U'x'));
  auto notWord = [](char32_t c) { return !IsLetter(c) && !IsNumber(c) && c != '-'; };
  // The trailing "__" closes "x" and adds no empty field.
  EXPECT_EQ(FieldsFunc("help-wanted, été/x__", notWord), (std::vector<std::string>{"help-wanted", "été", "x"}));
  EXPECT_EQ(FieldsFunc("", notWord), std::vector<std::string>{});
}

}  // namespace
}  // namespace rt::unicode
