// Reads a regular expression as Go's regexp syntax does, before RE2 sees it: what Go refuses, the
// pattern as RE2 spells it, and what RE2's program of it will cost to make and to run.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qor::core::rego {

struct PatternPlan {
  std::string re2_text;            // named groups written as plain ones (RE2 lacks Go's forms)
  std::vector<std::string> names;  // by group number; [0] is the whole match, "" is unnamed
  // About the size of RE2's program for it, counted from what its classes and repeats expand to
  // (\pL alone is some 1,200 instructions, x{n,m} m copies of x); saturating.
  std::uint64_t instructions = 0;
  // The instructions a search may visit for one byte of text, at most: for each class or
  // character the repeats expand to, two of its lists of byte ranges, and the groups'
  // bookkeeping. Saturating.
  std::uint64_t visits = 0;
  // A search that must start where the text does (^ or \A before all else) and can match at
  // most `reach` - 1 bytes reads no more than `reach` of them; kNoReach otherwise. Such a
  // search visits at most `anchored_visits` instructions for a byte when each repeat in the
  // pattern repeats one character, so that no more than one copy of it is alive at a byte.
  std::uint64_t reach = kNoReach;
  std::uint64_t anchored_visits = 0;
  static constexpr std::uint64_t kNoReach = UINT64_MAX;
};

struct PatternRefusal {
  // kSyntax: Go refuses the pattern (Rego's regex.* are then undefined). kNesting: the pattern
  // nests deeper than this reader follows, which is a bound of ours.
  enum class Kind { kSyntax, kNesting } kind;
  std::string text;  // "error parsing regexp: <Go's words>: `<the part>`" for kSyntax
};

// Groups nested deeper than this are refused as our bound (Go's own bound, a parse tree 1,000
// levels high, is reached by fewer groups of some shapes and more of others).
inline constexpr int kMaxPatternNesting = 100;

// Linear in the pattern's length.
std::expected<PatternPlan, PatternRefusal> plan_pattern(std::string_view pattern);

}  // namespace qor::core::rego
