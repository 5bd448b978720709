#include "base/unicode.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Unicode, TrimSpaceUsesWhiteSpaceProperty) {
  EXPECT_EQ(TrimSpace(" \t\n\r\v\f x y \xc2\x85\xc2\xa0\xe3\x80\x80"), "x y");
  EXPECT_EQ(TrimSpace("\xe2\x80\x8b"
                      "x"),
            "\xe2\x80\x8b"
            "x");  // zero-width space is not White_Space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(Unicode, ToLowerIsSimpleMapping) {
  EXPECT_EQ(ToLower("TRUE Yes"), "true yes");
  EXPECT_EQ(ToLower("ÅÄÖ ΣΑΣ"), "åäö σασ");  // simple mapping: no final sigma
  EXPECT_EQ(ToLower("İ"), "i");              // U+0130 lower-cases to a plain i
  EXPECT_EQ(ToLower("A\xffZ"), "a\xffz");
}

TEST(Unicode, DecodeRuneRejectsOverlongAndSurrogates) {
  EXPECT_EQ(DecodeRune("\xc0\x80").second, 0u);
  EXPECT_EQ(DecodeRune("\xed\xa0\x80").second, 0u);
  EXPECT_EQ(DecodeRune("\xf4\x90\x80\x80").second, 0u);
  EXPECT_EQ(DecodeRune("µ"), (std::pair<char32_t, size_t>{0xb5, 2}));
}

}  // namespace
}  // namespace base
