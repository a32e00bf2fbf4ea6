// Reads a regular expression as Go's regexp syntax does, before RE2 sees it: what Go refuses, the
// pattern as RE2 spells it, and what RE2's program of it will cost to make and to run.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::core::rego {

// A pattern as the automaton model reads it (automaton.h): only patterns whose every class it can
// spell out as code point ranges (characters, ASCII classes and their negations, the dot; not
// classes by Unicode property, nor other scripts' case folding), and small enough.
struct PatternTree {
  struct Node {
    enum class Op : std::uint8_t { kEmpty, kClass, kAssert, kConcat, kAlt, kRepeat, kCapture };
    Op op = Op::kEmpty;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // kClass: sorted, apart
    std::uint8_t assertion = 0;                         // kAssert: one of the flags below
    std::vector<int> subs;                              // kConcat, kAlt; one for kRepeat, kCapture
    int min = 0;                                        // kRepeat
    int max = 0;                                        // kRepeat; -1 when unbounded
    bool greedy = true;                                 // kRepeat
  };
  // The empty-width assertions, with RE2's numbers for them.
  static constexpr std::uint8_t kBeginLine = 1, kEndLine = 2, kBeginText = 4, kEndText = 8,
                                kWordBoundary = 16, kNonWordBoundary = 32;
  std::vector<Node> nodes;
  int root = -1;
};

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

  // In bytes, kUnbounded where no bound holds: the longest text a match may span; what a search
  // reads from where a match may start before that match is found, or no match can be (a thread
  // of the search dies); what it reads past a match before a further one is found, or none can
  // be; and `to_first_match` read backwards, from where a match may end.
  static constexpr std::uint64_t kUnbounded = UINT64_MAX;
  std::uint64_t longest = kUnbounded;
  std::uint64_t to_first_match = kUnbounded;
  std::uint64_t between_matches = kUnbounded;
  std::uint64_t to_first_match_backward = kUnbounded;
  // As RE2 reads the pattern: it must match where the text starts (ends), so RE2 searches from
  // there only. Known for patterns with a tree; false otherwise.
  bool anchor_start = false;
  bool anchor_end = false;
  // Null where the model cannot read the pattern; without RE2's own anchors (see above).
  std::shared_ptr<const PatternTree> tree;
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
