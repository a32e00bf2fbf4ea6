// Tests of base/text.h: blank text by Unicode white space.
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

}  // namespace
}  // namespace base::text
