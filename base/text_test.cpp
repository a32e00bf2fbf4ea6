// Tests of base/text.h: blank and trimmed text by Unicode white space.
#include "base/text.h"

#include <gtest/gtest.h>

namespace base::text {
namespace {

TEST(TextBlank, OnlyUnicodeWhiteSpaceIsBlank) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n"));
  EXPECT_TRUE(is_blank("\u00A0\u3000\u2028"));
  EXPECT_FALSE(is_blank(" a "));
  EXPECT_FALSE(is_blank("\u200B"));  // zero-width space is not White_Space
  EXPECT_FALSE(is_blank(" \xFF "));  // ill-formed text is never blank
}

TEST(TextTrim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {"  s1  ", "s1"},
      {"\u3000a b\u00A0\u2029", "a b"},
      {" \t\n ", ""},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // not White_Space
      {" \xFF ", "\xFF"},                  // an ill-formed byte stops trimming
      {"a\xA0", "a\xA0"},                  // a lone continuation byte is not U+00A0
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace base::text
