// Tests of base/text.h: blank and trimmed text by Unicode white space, and the hidden characters
// as the pages flag them.
#include "base/text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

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

// The character class of the pages' hidden-character rule, read from the page's own source: \p{Cf}
// and code points or ranges of them written \uXXXX or \u{X...}. Anything else in it is a form
// this reading does not know, and the test says so rather than guess.
struct PageClass {
  bool format = false;  // \p{Cf}
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::string unknown;  // the first form not understood
};

PageClass page_hidden_class() {
  PageClass out;
  std::ifstream file(VELDRO_SOURCE_DIR "/ui/src/workspace/notch/approval/deceptive.ts");
  const std::string source((std::istreambuf_iterator<char>(file)), {});
  const std::string start = "const kHidden = /[";
  const std::size_t at = source.find(start);
  const std::size_t end = source.find("]/gu;", at);
  if (at == std::string::npos || end == std::string::npos) {
    out.unknown = "no kHidden class";
    return out;
  }
  const std::string body = source.substr(at + start.size(), end - at - start.size());
  std::size_t i = 0;
  auto code_point = [&]() -> std::optional<char32_t> {
    if (body.compare(i, 2, "\\u") != 0) return std::nullopt;
    i += 2;
    std::size_t digits = 4;
    if (i < body.size() && body[i] == '{') {
      const std::size_t close = body.find('}', i);
      if (close == std::string::npos) return std::nullopt;
      ++i;
      digits = close - i;
    }
    if (digits == 0 || digits > 6 || i + digits > body.size()) return std::nullopt;
    const auto value = static_cast<char32_t>(std::stoul(body.substr(i, digits), nullptr, 16));
    i += digits;
    if (i < body.size() && body[i] == '}') ++i;
    return value;
  };
  while (i < body.size() && out.unknown.empty()) {
    if (body.compare(i, 6, "\\p{Cf}") == 0) {
      out.format = true;
      i += 6;
      continue;
    }
    const std::size_t before = i;
    const auto first = code_point();
    if (!first) {
      out.unknown = body.substr(before, 12);
      break;
    }
    char32_t last = *first;
    if (i < body.size() && body[i] == '-') {
      ++i;
      const auto upper = code_point();
      if (!upper) {
        out.unknown = body.substr(before, 12);
        break;
      }
      last = *upper;
    }
    out.ranges.emplace_back(*first, last);
  }
  return out;
}

// The one native rule for hidden characters is the page's, at every code point: what a folder
// name drops is what the notch would flag.
TEST(TextHidden, FollowsThePagesRuleAtEveryCodePoint) {
  const PageClass page = page_hidden_class();
  ASSERT_EQ(page.unknown, "") << "a form of the page's class this test does not read";
  ASSERT_TRUE(page.format);
  ASSERT_FALSE(page.ranges.empty());
  std::size_t hidden = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    bool flagged = u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
    for (const auto& [first, last] : page.ranges) flagged = flagged || (c >= first && c <= last);
    ASSERT_EQ(is_hidden(c), flagged) << std::hex << "U+" << static_cast<std::uint32_t>(c);
    hidden += flagged;
  }
  // Some 200 with Unicode 15: the format characters and the page's own list.
  EXPECT_GT(hidden, 150u);
  // Reordering controls are among them; letters, marks, spaces and controls are not.
  for (const char32_t c : {U'\u202E', U'\u200B', U'\u3164', U'\uFE0F', U'\U000E0041'}) {
    EXPECT_TRUE(is_hidden(c)) << static_cast<std::uint32_t>(c);
  }
  for (const char32_t c : {U'a', U' ', U'\u00E9', U'\u0301', U'\u4E2D', U'\u0000', U'\n'}) {
    EXPECT_FALSE(is_hidden(c)) << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace base::text
