// Name matching: substring and glob forms over the full Unicode lowercase of both sides.
#include "src/local_folders/name_match.h"

#include <gtest/gtest.h>

#include "src/local_folders/fs.h"

namespace veldro::local_folders {
namespace {

TEST(NameMatch, Table) {
  const struct {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"REPORT", "report.pdf", true},
      {"REPORT", "Old-Report.txt", true},
      {"port.p", "report.pdf", true},
      {"reports", "report.pdf", false},
      {"*.PDF", "report.pdf", true},
      {"*.PDF", "report.pdf.bak", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"?.txt", ".txt", false},
      {"*", "", true},
      {"*", "anything", true},
      {"**a**", "banana", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYYcZ", false},
      {"a*bc", "abcbc", true},  // the star absorbs one more character after a false start
      {"*ab", "aab", true},
      {"a?", "a", false},
      {"a*", "a", true},
      // A "*" in the name is first compared as a literal: once matched so, it is no star to
      // fall back on.
      {"a*b", "a*b", true},
      {"a*c", "a*bc", false},
      {"a*c", "abc", true},
      {"ÉCOLE", "école.txt", true},
      {"école", "ÉCOLE", true},
      {"Ñ?", "ñu", true},
      // Full lowercase: U+0130 becomes "i" and a combining dot, two characters.
      {"i", "\xC4\xB0stanbul", true},
      {"?stanbul", "\xC4\xB0stanbul", false},
      {"??stanbul", "\xC4\xB0stanbul", true},
      {"ß", "STRASSE", false},
      {"straße", "STRAßE", true},
      // Characters, not bytes: "?" stands for one two-byte character.
      {"?", "é", true},
      {"??", "é", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::matches(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
  }
}

TEST(NameMatch, ReusedMatcherForgetsTheLastName) {
  NameMatcher matcher("*.md");
  EXPECT_TRUE(matcher("README.MD"));
  EXPECT_FALSE(matcher("a.mdx"));
  EXPECT_TRUE(matcher("b.md"));
}

}  // namespace
}  // namespace veldro::local_folders
