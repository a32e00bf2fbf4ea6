// Go's regexp syntax read ahead of RE2: the refusals Go makes where RE2 differs (\C, group names
// RE2 does not read, nesting), Go's words for the errors it finds, the cost of what the pattern
// expands to, counted without making it, how far a search reads around its matches, and the tree
// the automaton model reads.
#include "driver/core/rego/pattern.h"

#include <re2/re2.h>
#include <unicode/uniset.h>

#include <algorithm>
#include <bitset>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "driver/core/rego/builtins.h"
#include "driver/core/rego/utf8.h"

namespace qor::core::rego {
namespace {

using price::product;
using price::sum;

constexpr std::size_t kNoPos = std::string_view::npos;
constexpr std::uint64_t kUnbounded = PatternPlan::kUnbounded;

using Ranges = std::vector<std::pair<char32_t, char32_t>>;
using Node = PatternTree::Node;
using Op = PatternTree::Node::Op;

// What a search reads around the matches of a part (see PatternPlan), in bytes.
struct Span {
  std::uint64_t longest = 0;
  std::uint64_t first = 0;  // from a start to the first match
  std::uint64_t again = 0;  // from a match to the next
  std::uint64_t last = 0;   // `first`, backwards
  bool empty = true;        // matches the empty text wherever it stands
};

Span unknown_span() { return {kUnbounded, kUnbounded, kUnbounded, kUnbounded, false}; }

// A thread alive without a match is a prefix of some match, so no bound passes the longest.
Span bounded(Span s) {
  s.first = std::min(s.first, s.longest);
  s.again = std::min(s.again, s.longest);
  s.last = std::min(s.last, s.longest);
  return s;
}

// `a` followed by `b`: a match of both ends where b's does; before it, a's part is read whole.
Span then(const Span& a, const Span& b) {
  Span s;
  s.longest = sum(a.longest, b.longest);
  s.first = b.empty ? a.first : sum(a.longest, b.first);
  s.last = a.empty ? b.last : sum(b.longest, a.last);
  s.again = b.empty ? std::max(a.again, b.again) : b.again;
  s.empty = a.empty && b.empty;
  return bounded(s);
}

Span either(const Span& a, const Span& b) {
  return {std::max(a.longest, b.longest), std::max(a.first, b.first), std::max(a.again, b.again),
          std::max(a.last, b.last), a.empty || b.empty};
}

// x{min,max}, unbounded when max < 0: a match needs `min` copies, and each copy after them
// matches again.
Span repeated(const Span& x, int min, int max) {
  if (max == 0) return {};
  Span s;
  s.empty = min == 0 || x.empty;
  s.longest = max < 0 ? (x.longest == 0 ? 0 : kUnbounded)
                      : product(static_cast<std::uint64_t>(max), x.longest);
  const auto before = [&](std::uint64_t rest) {
    return s.empty ? 0 : sum(product(static_cast<std::uint64_t>(min - 1), x.longest), rest);
  };
  s.first = before(x.first);
  s.last = before(x.last);
  s.again = max < 0 || max > min ? std::max(x.again, x.first) : x.again;
  return bounded(s);
}

// The characters a part may read, as far as telling where copies of a repeat may start needs
// them: ASCII ones exactly, the others as one (a set with any of them is taken to hold all).
struct Chars {
  std::bitset<128> ascii;
  bool other = false;
  bool meets(const Chars& o) const { return (ascii & o.ascii).any() || (other && o.other); }
  Chars& operator|=(const Chars& o) {
    ascii |= o.ascii;
    other = other || o.other;
    return *this;
  }
};

Chars every_char() {
  Chars c;
  c.ascii.set();
  c.other = true;
  return c;
}

Chars chars_of(const std::vector<std::pair<char32_t, char32_t>>& ranges) {
  Chars c;
  for (const auto& [lo, hi] : ranges) {
    for (char32_t r = lo; r <= hi && r < 128; ++r) c.ascii.set(r);
    if (hi >= 128) c.other = true;
  }
  return c;
}

Chars complement(Chars c) {
  c.ascii.flip();
  c.other = true;
  return c;
}

// A class by Unicode property (\pL, \p{Greek}, \PN), as ICU knows it: its ASCII part and, as
// for every such class, other characters; every character where ICU does not know the name.
// Made once per process for each name: a pattern may name one class thousands of times.
Chars property_chars_uncached(std::string_view spelled);

Chars property_chars(std::string_view spelled) {
  static std::mutex mutex;
  static std::map<std::string, Chars, std::less<>> known;
  {
    std::lock_guard lock(mutex);
    if (const auto it = known.find(spelled); it != known.end()) return it->second;
  }
  const Chars chars = property_chars_uncached(spelled);
  std::lock_guard lock(mutex);
  known.emplace(spelled, chars);
  return chars;
}

Chars property_chars_uncached(std::string_view spelled) {
  std::string name(spelled.substr(2));
  bool negate = spelled[1] == 'P';
  if (!name.empty() && name.front() == '{') name = name.substr(1, name.size() - 2);
  if (!name.empty() && name.front() == '^') {
    negate = !negate;
    name = name.substr(1);
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeSet set(icu::UnicodeString::fromUTF8("[\\p{" + name + "}]"), status);
  if (U_FAILURE(status)) return every_char();
  Chars c;
  for (UChar32 r = 0; r < 128; ++r) {
    if (set.contains(r)) c.ascii.set(static_cast<std::size_t>(r));
  }
  c.other = true;
  return negate ? complement(c) : c;
}

// The code points of a class by Unicode property, as ICU knows it (RE2's tables are of a Unicode
// a version or so older, which differs in characters added since); nullopt where ICU does not
// know the name. Made once per process for each name.
std::optional<std::vector<std::pair<char32_t, char32_t>>> property_ranges(
    std::string_view spelled) {
  using Ranges = std::vector<std::pair<char32_t, char32_t>>;
  static std::mutex mutex;
  static std::map<std::string, std::optional<Ranges>, std::less<>> known;
  {
    std::lock_guard lock(mutex);
    if (const auto it = known.find(spelled); it != known.end()) return it->second;
  }
  std::string name(spelled.substr(2));
  bool negate = spelled[1] == 'P';
  if (!name.empty() && name.front() == '{') name = name.substr(1, name.size() - 2);
  if (!name.empty() && name.front() == '^') {
    negate = !negate;
    name = name.substr(1);
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString::fromUTF8("[\\p{" + name + "}]"), status);
  std::optional<Ranges> out;
  if (U_SUCCESS(status)) {
    if (negate) set.complement();
    set.removeAllStrings();
    Ranges r;
    for (int32_t i = 0; i < set.getRangeCount(); ++i) {
      r.emplace_back(static_cast<char32_t>(set.getRangeStart(i)),
                     static_cast<char32_t>(set.getRangeEnd(i)));
    }
    out = std::move(r);
  }
  std::lock_guard lock(mutex);
  known.emplace(spelled, out);
  return out;
}

// The same set, folded as (?i) folds ASCII letters.
Chars folded_chars(Chars c) {
  for (char32_t r = 'a'; r <= 'z'; ++r) {
    const char32_t upper = r - 'a' + 'A';
    if (c.ascii.test(r) || c.ascii.test(upper)) {
      c.ascii.set(r);
      c.ascii.set(upper);
    }
  }
  return c;
}

struct Cost {
  std::uint64_t instructions = 0;
  std::uint64_t visits = 0;
  // The largest product of counted repeats nested in the part ({n,m} in {n,m}): Go refuses more
  // than 1,000 copies of anything.
  std::uint64_t copies = 1;
  // What an anchored search of the part reads and visits (see PatternPlan::reach), for a part
  // read in sequence: the most bytes it may match (saturating: unbounded), the visits of one
  // copy of each repeat, and whether a byte meets at most one copy of each: every repeat
  // repeats one character, and none of several copies follows a part of varying length.
  std::uint64_t length = 0;
  std::uint64_t once = 0;
  bool single = true;
  bool one_char = false;  // the part is one character
  bool varies = false;    // its length varies
  bool copied = false;    // it holds a repeat of several copies
  Span span = {};         // in sequence only; a frame keeps its branches' apart
  // The characters the part may read, and those it may end with (where it reads any); whether
  // it may read none.
  Chars chars = {};
  Chars last = {};
  bool may_be_empty = true;
};

// In sequence (or, for the counts only, side by side: a part with branches is not single).
Cost operator+(const Cost& a, const Cost& b) {
  Cost c{sum(a.instructions, b.instructions), sum(a.visits, b.visits),
         std::max(a.copies, b.copies)};
  c.length = sum(a.length, b.length);
  c.once = sum(a.once, b.once);
  // Copies of b start where a ends, which a part of varying length does at many places; but where
  // b reads none of the characters a may end with, each new start ends the copies before it.
  c.single = a.single && b.single && !(a.varies && b.copied && a.last.meets(b.chars));
  c.chars = a.chars;
  c.chars |= b.chars;
  c.last = b.last;
  if (b.may_be_empty) c.last |= a.last;
  c.may_be_empty = a.may_be_empty && b.may_be_empty;
  c.varies = a.varies || b.varies;
  c.copied = a.copied || b.copied;
  c.span = then(a.span, b.span);
  return c;
}

// One character of at most `bytes`, with its instructions and visits.
Cost one_char(std::uint64_t instructions, std::uint64_t visits, std::uint64_t bytes) {
  Cost c{instructions, visits, 1};
  c.length = bytes;
  c.once = visits;
  c.one_char = true;
  c.span = {bytes, bytes - 1, 0, bytes - 1, false};
  c.chars = c.last = every_char();
  c.may_be_empty = false;
  return c;
}

// The same character, reading only `chars`.
Cost reading(Cost c, const Chars& chars) {
  c.chars = c.last = chars;
  return c;
}

// An assertion (^, $, \b): no character, and it may fail.
Cost assertion() {
  Cost c{1, 1, 1};
  c.once = 1;
  c.span.empty = false;
  return c;
}

// --- Classes as the automaton model reads them: sets of code points.

constexpr char32_t kMaxRune = 0x10FFFF;

Ranges cleaned(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto& [lo, hi] : r) {
    if (!out.empty() && lo <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, hi);
    } else {
      out.emplace_back(lo, hi);
    }
  }
  return out;
}

Ranges complement(const Ranges& clean) {
  Ranges out;
  char32_t next = 0;
  for (const auto& [lo, hi] : clean) {
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  if (next <= kMaxRune) out.emplace_back(next, kMaxRune);
  return out;
}

// Go's and RE2's case folding of a set: each character with every other it folds to (simple
// folding, as ICU closes a set over case and leaves out the multi-character folds). ASCII
// letters are done here, with the two signs outside ASCII that fold to them (the long s and the
// Kelvin sign); other scripts through ICU.
std::optional<Ranges> folded(const Ranges& r) {
  constexpr char32_t kLongS = 0x17F;
  constexpr char32_t kKelvin = 0x212A;
  Ranges out = r;
  const auto has = [&](char32_t c) {
    return std::any_of(r.begin(), r.end(),
                       [&](const auto& x) { return x.first <= c && c <= x.second; });
  };
  for (const auto& [lo, hi] : r) {
    if (hi >= 0x80 && !(lo == hi && (lo == kLongS || lo == kKelvin))) {
      icu::UnicodeSet set;
      for (const auto& [a, b] : r) set.add(static_cast<UChar32>(a), static_cast<UChar32>(b));
      set.closeOver(USET_CASE_INSENSITIVE);
      set.removeAllStrings();
      Ranges closed;
      for (int32_t i = 0; i < set.getRangeCount(); ++i) {
        closed.emplace_back(static_cast<char32_t>(set.getRangeStart(i)),
                            static_cast<char32_t>(set.getRangeEnd(i)));
      }
      return closed;
    }
  }
  for (char32_t c = 'a'; c <= 'z'; ++c) {
    const char32_t upper = c - 'a' + 'A';
    if (has(c) || has(upper)) {
      out.emplace_back(c, c);
      out.emplace_back(upper, upper);
    }
  }
  if (has('k') || has('K') || has(kKelvin)) {
    out.insert(out.end(), {{'k', 'k'}, {'K', 'K'}, {kKelvin, kKelvin}});
  }
  if (has('s') || has('S') || has(kLongS)) {
    out.insert(out.end(), {{'s', 's'}, {'S', 'S'}, {kLongS, kLongS}});
  }
  return cleaned(std::move(out));
}

// \d, \s and \w (lower case): ASCII only, in Go and RE2 alike.
Ranges perl_ranges(char c) {
  switch (c) {
    case 'd':
      return {{'0', '9'}};
    case 's':
      return {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}};
    default:
      return {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
  }
}

// [:name:] without its brackets and caret.
std::optional<Ranges> posix_ranges(std::string_view name) {
  static const std::map<std::string_view, Ranges, std::less<>> kClasses = {
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  const auto it = kClasses.find(name);
  if (it == kClasses.end()) return std::nullopt;
  return it->second;
}

// The model reads patterns up to this size; beyond, the worst case is priced.
constexpr std::size_t kMaxTreeText = 16 << 10;
constexpr std::size_t kMaxTreeNodes = 4'096;
constexpr std::size_t kMaxTreeRanges = 64 << 10;
// RE2 looks this deep into groups and sequences for the anchors it takes off a pattern.
constexpr int kAnchorDepth = 4;

// What RE2 makes of one class it knows by name (\pL, \d, [:alpha:], the dot): its
// instructions and its longest list of byte ranges, measured once per process by compiling it
// alone. Only names RE2 knows are kept, so the table stays small.
struct ClassSize {
  std::uint64_t instructions;
  std::uint64_t list;
};

std::optional<ClassSize> measured(const std::string& spelled) {
  static std::mutex mutex;
  static std::map<std::string, ClassSize, std::less<>> known;
  {
    std::lock_guard lock(mutex);
    if (const auto it = known.find(spelled); it != known.end()) return it->second;
  }
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(8 << 20);
  const RE2 re(spelled, options);
  if (!re.ok()) return std::nullopt;
  std::vector<int> histogram;
  const int bucket = std::clamp(re.ProgramFanout(&histogram), 0, 16);
  // What any program has besides its pattern (the search's loop, the match), counted once for
  // the whole pattern.
  static const int overhead = RE2("a").ProgramSize() - 1;
  const ClassSize size{static_cast<std::uint64_t>(std::max(re.ProgramSize() - overhead, 1)),
                       std::uint64_t{1} << bucket};
  std::lock_guard lock(mutex);
  known.emplace(spelled, size);
  return size;
}

struct Refused {
  PatternRefusal refusal;
};

[[noreturn]] void refuse(const char* code, std::string_view expr) {
  throw Refused{{PatternRefusal::Kind::kSyntax,
                 std::string("error parsing regexp: ") + code + ": `" + std::string(expr) + "`"}};
}

// Go's error codes.
constexpr const char* kInvalidCharRange = "invalid character class range";
constexpr const char* kInvalidEscape = "invalid escape sequence";
constexpr const char* kInvalidNamedCapture = "invalid named capture";
constexpr const char* kInvalidPerlOp = "invalid or unsupported Perl syntax";
constexpr const char* kInvalidRepeatOp = "invalid nested repetition operator";
constexpr const char* kInvalidRepeatSize = "invalid repeat count";
constexpr const char* kMissingBracket = "missing closing ]";
constexpr const char* kMissingParen = "missing closing )";
constexpr const char* kMissingRepeatArgument = "missing argument to repetition operator";
constexpr const char* kTrailingBackslash = "trailing backslash at end of expression";
constexpr const char* kUnexpectedParen = "unexpected )";
constexpr const char* kNestingDepth = "expression nests too deeply";

constexpr int kMaxRepeat = 1000;
constexpr int kMaxGoHeight = 1000;

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
int unhex(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s), tree_ok_(s.size() <= kMaxTreeText) {
    frames_.emplace_back();
    plan_.names.emplace_back();
  }

  PatternPlan run() {
    while (pos_ < s_.size()) {
      const std::size_t at = pos_;
      std::size_t repeat = kNoPos;
      switch (s_[pos_]) {
        case '(':
          open_group();
          break;
        case '|':
          alternative();
          break;
        case ')':
          close_group();
          break;
        case '^':
          // At the very start, outside any group and unless ^ may match after a newline.
          {
            const bool first = frames_.size() == 1 && !frame().has_last && frame().branches == 0 &&
                               frame().branch.instructions == 0;
            item(assertion(),
                 assert_node(multi_line_ ? PatternTree::kBeginLine : PatternTree::kBeginText));
            if (first && !multi_line_) anchored_ = anchor_last_ = true;
          }
          ++pos_;
          break;
        case '$':
          item(assertion(),
               assert_node(multi_line_ ? PatternTree::kEndLine : PatternTree::kEndText));
          ++pos_;
          break;
        case '.': {
          Ranges dot = {{0, kMaxRune}};
          if (!dot_nl_) dot = {{0, '\n' - 1}, {'\n' + 1, kMaxRune}};
          item(reading(named_class(".", dot_nl_ ? "(?s)." : "."), chars_of(dot)),
               class_node(std::move(dot)));
          ++pos_;
          break;
        }
        case '[':
          char_class();
          break;
        case '*':
        case '+':
        case '?':
          repeat = at;
          simple_repeat();
          break;
        case '{':
          if (counted_repeat()) repeat = at;
          break;
        case '\\':
          escape();
          break;
        default:
          literal(next_rune());
          break;
      }
      if (!rewritten_) copy(at);
      rewritten_ = false;
      last_repeat_ = repeat;
    }
    if (!levels_.empty()) refuse(kMissingParen, s_);
    if (max_depth_ > kMaxPatternNesting) {
      // Captures stay nodes of Go's parse tree whatever they hold, so a chain of them longer
      // than its height bound is Go's refusal; any other nesting this deep is ours.
      if (max_captures_ + 1 > kMaxGoHeight) refuse(kNestingDepth, s_);
      throw Refused{{PatternRefusal::Kind::kNesting, "regular expression nests more than " +
                                                         std::to_string(kMaxPatternNesting) +
                                                         " groups deep"}};
    }
    const Cost total = finish(frames_.back());
    plan_.longest = total.span.longest;
    plan_.to_first_match = total.span.first;
    plan_.between_matches = total.span.again;
    plan_.to_first_match_backward = total.span.last;
    if (tree_ok_) {
      const int root = finish_tree(frames_.back());
      if (root >= 0) {
        auto tree = std::make_shared<PatternTree>();
        tree->nodes = std::move(nodes_);
        tree->root = root;
        plan_.anchor_start = take_anchor(*tree, tree->root, true, 0);
        plan_.anchor_end = take_anchor(*tree, tree->root, false, 0);
        plan_.tree = std::move(tree);
      }
    }
    // Without the tree, the anchor at the start that this reader sees is one RE2 sees too.
    if (!plan_.tree) plan_.anchor_start = anchored_ && frames_.back().branches == 0;
    plan_.instructions = sum(total.instructions, 8);  // the search's own loop and the match
    plan_.visits = sum(total.visits, 4);
    plan_.anchored_visits = plan_.visits;
    if (anchored_ && frames_.back().branches == 0) {
      plan_.reach = sum(total.length, 1);
      if (total.single) plan_.anchored_visits = std::min(plan_.visits, sum(total.once, 4));
    }
    return std::move(plan_);
  }

 private:
  struct Frame {
    Cost alternatives;  // the branches read so far
    std::uint64_t branches = 0;
    Cost branch;  // the branch being read, but for its last item
    Cost last;    // the last item, which a repeat applies to
    bool has_last = false;
    Span either = {};  // of the branches read so far
    Chars either_chars = {};
    Chars either_last = {};
    bool either_may_be_empty = false;
    // The same for the tree: the branches read, the branch's items but its last, and that last.
    std::vector<int> branch_nodes;
    std::vector<int> items;
    int last_node = -1;
  };
  struct Level {
    bool capture;
    bool fold;  // the flags when the group opened, given back when it closes
    bool dot_nl;
    bool multi_line;
    bool ungreedy;
  };

  Frame& frame() { return frames_.back(); }

  void copy(std::size_t from) { plan_.re2_text.append(s_.substr(from, pos_ - from)); }

  // `node` is the item in the tree, or -1 where the model cannot read it.
  void item(const Cost& c, int node) {
    anchor_last_ = false;
    Frame& f = frame();
    if (f.has_last) {
      f.branch = f.branch + f.last;
      f.items.push_back(f.last_node);
    }
    f.last = c;
    f.has_last = true;
    f.last_node = node;
    if (node < 0) tree_ok_ = false;
  }

  static Span branch_span(const Frame& f) {
    return f.has_last ? then(f.branch.span, f.last.span) : f.branch.span;
  }

  static Cost finish(const Frame& f) {
    Cost c = f.alternatives + f.branch;
    if (f.has_last) c = c + f.last;
    c.instructions = sum(c.instructions, f.branches);  // one split for each further branch
    c.visits = sum(c.visits, f.branches);
    c.once = sum(c.once, f.branches);
    c.one_char = false;
    c.span = f.branches > 0 ? either(f.either, branch_span(f)) : branch_span(f);
    if (f.branches > 0) {
      const Cost b = f.has_last ? f.branch + f.last : f.branch;
      c.chars = f.either_chars;
      c.chars |= b.chars;
      c.last = f.either_last;
      c.last |= b.last;
      c.may_be_empty = f.either_may_be_empty || b.may_be_empty;
      c.single = false;
      c.length = UINT64_MAX;
    }
    return c;
  }

  // --- The tree.

  int add_node(Node n) {
    if (!tree_ok_) return -1;
    if (nodes_.size() >= kMaxTreeNodes) {
      tree_ok_ = false;
      return -1;
    }
    nodes_.push_back(std::move(n));
    return static_cast<int>(nodes_.size() - 1);
  }

  int class_node(std::optional<Ranges> ranges) {
    if (!ranges || !tree_ok_) return -1;
    // Classes of other scripts hold hundreds of ranges each: the tree holds so many in all.
    tree_ranges_ += ranges->size();
    if (tree_ranges_ > kMaxTreeRanges) {
      tree_ok_ = false;
      return -1;
    }
    Node n;
    n.op = Op::kClass;
    n.ranges = cleaned(std::move(*ranges));
    return add_node(std::move(n));
  }

  int assert_node(std::uint8_t assertion) {
    Node n;
    n.op = Op::kAssert;
    n.assertion = assertion;
    return add_node(std::move(n));
  }

  // A sequence or a choice of `subs`, those of the same kind spliced in, as RE2's parser does.
  int joined_node(Op op, const std::vector<int>& subs) {
    if (!tree_ok_) return -1;
    if (subs.size() == 1) return subs[0];
    Node n;
    n.op = subs.empty() ? Op::kEmpty : op;
    for (const int sub : subs) {
      if (sub < 0) return -1;
      if (nodes_[static_cast<std::size_t>(sub)].op == op) {
        const std::vector<int> inner = nodes_[static_cast<std::size_t>(sub)].subs;
        n.subs.insert(n.subs.end(), inner.begin(), inner.end());
      } else {
        n.subs.push_back(sub);
      }
    }
    return add_node(std::move(n));
  }

  int branch_node(const Frame& f) {
    std::vector<int> items = f.items;
    if (f.has_last) items.push_back(f.last_node);
    return joined_node(Op::kConcat, items);
  }

  int finish_tree(const Frame& f) {
    if (!tree_ok_) return -1;
    const int branch = branch_node(f);
    if (f.branch_nodes.empty()) return branch;
    std::vector<int> branches = f.branch_nodes;
    branches.push_back(branch);
    return joined_node(Op::kAlt, branches);
  }

  // Whether the part at `id` must match where the text starts (ends), as RE2 judges it; then RE2
  // takes the anchor off, and so does the tree.
  static bool take_anchor(PatternTree& t, int id, bool start, int depth) {
    if (id < 0 || depth >= kAnchorDepth) return false;
    Node& n = t.nodes[static_cast<std::size_t>(id)];
    switch (n.op) {
      case Op::kConcat:
        return !n.subs.empty() &&
               take_anchor(t, start ? n.subs.front() : n.subs.back(), start, depth + 1);
      case Op::kCapture:
        return take_anchor(t, n.subs[0], start, depth + 1);
      case Op::kAssert:
        if (n.assertion != (start ? PatternTree::kBeginText : PatternTree::kEndText)) return false;
        n = Node{};
        return true;
      default:
        return false;
    }
  }

  char32_t next_rune() { return pos_ < s_.size() ? utf8::next(s_, pos_) : char32_t{0xFFFD}; }

  void literal(char32_t r) {
    std::string bytes;
    utf8::append(bytes, r);
    // A letter under (?i) is a class of its case forms (k, K and the Kelvin sign).
    const Ranges one = {{r, r}};
    const std::optional<Ranges> set = fold_ ? folded(one) : std::optional<Ranges>(one);
    const Chars chars = set ? chars_of(*set) : folded_chars(chars_of(one));
    item(reading(
             fold_ ? one_char(3 * bytes.size() + 2, 6, 4) : one_char(bytes.size(), 2, bytes.size()),
             chars),
         class_node(set));
  }

  // A Perl or POSIX class as an item of a set: folded, then negated, as Go and RE2 do.
  std::optional<Ranges> group_ranges(std::optional<Ranges> positive, bool negate) const {
    if (positive && fold_) positive = folded(*positive);
    if (!positive) return std::nullopt;
    return negate ? complement(cleaned(std::move(*positive))) : std::move(*positive);
  }

  // `shown` is what Go names in its refusal, `spelled` the class for RE2 alone.
  Cost named_class(std::string_view shown, const std::string& spelled) {
    std::string key = (fold_ ? "(?i)" : "") + spelled;
    // Looked up here first: a pattern may name one class thousands of times.
    auto it = seen_.find(key);
    if (it == seen_.end()) {
      const auto size = measured(key);
      if (!size) refuse(kInvalidCharRange, shown);
      it = seen_.emplace(std::move(key), *size).first;
    }
    return one_char(it->second.instructions, 2 * it->second.list, 4);
  }

  void push(bool capture) {
    levels_.push_back({capture, fold_, dot_nl_, multi_line_, ungreedy_});
    max_depth_ = std::max(max_depth_, static_cast<int>(levels_.size()));
    if (capture) max_captures_ = std::max(max_captures_, ++captures_);
    // Past our nesting bound the pattern is refused at its end; until then its groups share
    // one frame, so that their count costs no memory.
    if (levels_.size() <= static_cast<std::size_t>(kMaxPatternNesting)) {
      frames_.emplace_back();
    } else {
      frame().has_last = false;
      tree_ok_ = false;
    }
  }

  void open_group() {
    const std::string_view t = s_.substr(pos_);
    if (t.size() < 2 || t[1] != '?') {
      plan_.names.emplace_back();
      ++pos_;
      push(true);
      return;
    }
    const bool p_form = t.size() > 4 && t[2] == 'P' && t[3] == '<';
    if (p_form || (t.size() > 3 && t[2] == '<')) {
      const std::size_t begin = p_form ? 4 : 3;
      const std::size_t end = t.find('>');
      if (end == kNoPos) refuse(kInvalidNamedCapture, t);
      const std::string_view name = t.substr(begin, end - begin);
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return c == '_' || is_alnum(static_cast<unsigned char>(c));
          })) {
        refuse(kInvalidNamedCapture, t.substr(0, end + 1));
      }
      // RE2 reads neither (?<name>) nor a name given twice, which Go allows: the names are
      // kept here and RE2 gets plain groups.
      plan_.names.emplace_back(name);
      plan_.re2_text += '(';
      rewritten_ = true;
      pos_ += end + 1;
      push(true);
      return;
    }
    bool fold = fold_;
    bool dot_nl = dot_nl_;
    bool multi_line = multi_line_;
    bool ungreedy = ungreedy_;
    bool negated = false;
    bool saw_flag = false;
    std::size_t i = pos_ + 2;
    while (i < s_.size()) {
      const char32_t c = utf8::next(s_, i);
      switch (c) {
        case 'i':
          fold = !negated;
          saw_flag = true;
          continue;
        case 's':
          dot_nl = !negated;
          saw_flag = true;
          continue;
        case 'm':
          multi_line = !negated;
          saw_flag = true;
          continue;
        case 'U':
          ungreedy = !negated;
          saw_flag = true;
          continue;
        case '-':
          if (negated) break;
          negated = true;
          saw_flag = false;
          continue;
        case ':':
        case ')':
          if (negated && !saw_flag) break;
          pos_ = i;
          if (c == ':') push(false);
          fold_ = fold;
          dot_nl_ = dot_nl;
          multi_line_ = multi_line;
          ungreedy_ = ungreedy;
          return;
        default:
          break;
      }
      refuse(kInvalidPerlOp, s_.substr(pos_, i - pos_));
    }
    refuse(kInvalidPerlOp, t);
  }

  void alternative() {
    Frame& f = frame();
    f.either = f.branches == 0 ? branch_span(f) : either(f.either, branch_span(f));
    const Cost b = f.has_last ? f.branch + f.last : f.branch;
    f.either_chars |= b.chars;
    f.either_last |= b.last;
    f.either_may_be_empty = f.either_may_be_empty || b.may_be_empty;
    if (tree_ok_) f.branch_nodes.push_back(branch_node(f));
    f.items.clear();
    f.last_node = -1;
    f.alternatives = f.alternatives + f.branch;
    if (f.has_last) f.alternatives = f.alternatives + f.last;
    ++f.branches;
    f.branch = {};
    f.last = {};
    f.has_last = false;
    ++pos_;
  }

  void close_group() {
    if (levels_.empty()) refuse(kUnexpectedParen, s_);
    const Level level = levels_.back();
    const bool own_frame = frames_.size() > levels_.size();
    levels_.pop_back();
    if (level.capture) --captures_;
    fold_ = level.fold;
    dot_nl_ = level.dot_nl;
    multi_line_ = level.multi_line;
    ungreedy_ = level.ungreedy;
    ++pos_;
    if (!own_frame) {
      Cost deep;
      deep.single = false;
      deep.length = UINT64_MAX;
      deep.span = unknown_span();
      deep.chars = deep.last = every_char();
      item(deep, -1);
      return;
    }
    Cost group = finish(frame());
    int node = finish_tree(frame());
    frames_.pop_back();
    if (level.capture) {
      Cost capture{2, 2, 1};
      capture.once = 2;
      group = group + capture;
      Node n;
      n.op = Op::kCapture;
      n.subs = {node};
      node = node < 0 ? -1 : add_node(std::move(n));
    }
    item(group, node);
  }

  // The last item, repeated.
  void repeat_node(int min, int max, bool lazy) {
    Frame& f = frame();
    if (f.last_node < 0) return;
    Node n;
    n.op = Op::kRepeat;
    n.subs = {f.last_node};
    n.min = min;
    n.max = max;
    n.greedy = lazy == ungreedy_;
    f.last_node = add_node(std::move(n));
    if (f.last_node < 0) tree_ok_ = false;
  }

  // Go's checks common to every repeat: no repeat of a repeat, and something to repeat.
  void check_repeat(std::size_t before, std::size_t after) {
    // A repeated anchor (^? or ^*) may match nothing: the pattern is no longer anchored.
    if (anchor_last_) anchored_ = false;
    if (last_repeat_ != kNoPos) {
      refuse(kInvalidRepeatOp, s_.substr(last_repeat_, after - last_repeat_));
    }
    if (!frame().has_last) refuse(kMissingRepeatArgument, s_.substr(before, after - before));
  }

  std::size_t lazy(std::size_t after) const {
    return after < s_.size() && s_[after] == '?' ? after + 1 : after;
  }

  void simple_repeat() {
    const std::size_t before = pos_;
    const char op = s_[pos_];
    const std::size_t after = lazy(pos_ + 1);
    check_repeat(before, after);
    Cost& x = frame().last;
    // x* and x? add a split, x+ a loop back; RE2 folds nothing away.
    x.instructions = sum(x.instructions, op == '+' ? 1 : 2);
    x.visits = sum(x.visits, 1);
    x.once = sum(x.once, 1);
    if (op != '?') x.length = UINT64_MAX;
    x.single = x.single && x.one_char;
    x.one_char = false;
    x.varies = true;
    const int min = op == '+' ? 1 : 0;
    const int max = op == '?' ? 1 : -1;
    x.span = repeated(x.span, min, max);
    x.may_be_empty = x.may_be_empty || min == 0;
    repeat_node(min, max, after > before + 1);
    pos_ = after;
  }

  // A number as Go's repeat reads it: digits without a leading zero; -1 past 10^8.
  std::optional<int> repeat_number(std::size_t& i) const {
    if (i >= s_.size() || !ascii_digit(s_[i])) return std::nullopt;
    if (s_[i] == '0' && i + 1 < s_.size() && ascii_digit(s_[i + 1])) return std::nullopt;
    int n = 0;
    for (; i < s_.size() && ascii_digit(s_[i]); ++i) {
      if (n >= 100'000'000) {
        n = -1;
      } else if (n >= 0) {
        n = n * 10 + (s_[i] - '0');
      }
    }
    return n;
  }

  // {n}, {n,} or {n,m}; anything else is a literal {.
  bool counted_repeat() {
    const std::size_t before = pos_;
    std::size_t i = pos_ + 1;
    const auto min_read = repeat_number(i);
    int min = min_read.value_or(0);
    int max = min;
    bool ok = min_read.has_value() && i < s_.size();
    if (ok && s_[i] == ',') {
      ++i;
      if (i >= s_.size()) {
        ok = false;
      } else if (s_[i] == '}') {
        max = -1;
      } else if (const auto max_read = repeat_number(i)) {
        max = *max_read;
        if (max < 0) min = -1;
      } else {
        ok = false;
      }
    }
    ok = ok && i < s_.size() && s_[i] == '}';
    if (!ok) {
      literal(U'{');
      ++pos_;
      return false;
    }
    const std::size_t end = i + 1;
    if (min < 0 || min > kMaxRepeat || max > kMaxRepeat || (max >= 0 && min > max)) {
      refuse(kInvalidRepeatSize, s_.substr(before, end - before));
    }
    const std::size_t after = lazy(end);
    check_repeat(before, after);
    Cost& x = frame().last;
    const auto count = static_cast<std::uint64_t>(max < 0 ? min : max);
    // Go counts the copies a counted repeat makes of what it holds, through every repeat
    // nested in it, and refuses more than 1,000.
    const std::uint64_t copies = count == 0 ? 1 : product(count, x.copies);
    if ((min >= 2 || max >= 2) && copies > kMaxRepeat) {
      refuse(kInvalidRepeatSize, s_.substr(before, after - before));
    }
    // RE2 writes x{n,m} as n copies of x and m - n nested optional ones, x{n,} as n copies and
    // a loop.
    Cost c;
    if (max < 0) {
      const std::uint64_t n = std::max<std::uint64_t>(count, 1);
      c = {sum(product(n, x.instructions), 2), sum(product(n, x.visits), 1), copies};
      c.length = UINT64_MAX;
    } else if (max == 0) {
      c = {1, 1, copies};
    } else {
      const auto optional = static_cast<std::uint64_t>(max - min);
      c = {sum(product(count, x.instructions), optional + 1),
           sum(product(count, x.visits), optional), copies};
      c.length = product(count, x.length);
    }
    // Past its first copy, the anchored search meets the copy of the character it is at.
    c.once = sum(x.once, 2);
    c.single = x.single && x.one_char;
    c.varies = max < 0 || min != max;
    c.copied = count >= 2;
    c.span = repeated(x.span, min, max);
    if (max != 0) {
      c.chars = x.chars;
      c.last = x.last;
    }
    c.may_be_empty = x.may_be_empty || min == 0;
    x = c;
    repeat_node(min, max, after > end);
    pos_ = after;
    return true;
  }

  // \p{Greek}, \pL, \P{^Greek}: the text that names it, from `at` (at the backslash).
  std::string_view unicode_class_text(std::size_t at) const {
    const std::size_t name = at + 2;
    if (name < s_.size() && s_[name] == '{') {
      const std::size_t end = s_.find('}', name);
      if (end == kNoPos) refuse(kInvalidCharRange, s_.substr(at));
      return s_.substr(at, end + 1 - at);
    }
    std::size_t after = name;
    if (after < s_.size()) utf8::next(s_, after);
    return s_.substr(at, after - at);
  }

  static bool perl_class(char c) {
    return c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'w' || c == 'W';
  }

  // Go's single-character escapes (after the checks for classes and assertions), from the
  // backslash at pos_; pos_ ends past it.
  char32_t escaped_rune() {
    const std::size_t at = pos_;
    ++pos_;
    if (pos_ >= s_.size()) refuse(kTrailingBackslash, "");
    const char32_t c = next_rune();
    const auto invalid = [&] { refuse(kInvalidEscape, s_.substr(at, pos_ - at)); };
    if (c < 0x80 && !is_alnum(c)) return c;
    switch (c) {
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
        // A lone digit would be a back reference, which Go does not have.
        if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '7') invalid();
        [[fallthrough]];
      case '0': {
        char32_t r = c - '0';
        for (int i = 1; i < 3 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++i) {
          r = r * 8 + static_cast<char32_t>(s_[pos_++] - '0');
        }
        return r;
      }
      case 'x': {
        if (pos_ >= s_.size()) invalid();
        char32_t d = next_rune();
        if (d == '{') {
          char32_t r = 0;
          int digits = 0;
          while (true) {
            if (pos_ >= s_.size()) invalid();
            d = next_rune();
            if (d == '}') break;
            const int v = unhex(d);
            if (v < 0) invalid();
            r = r * 16 + static_cast<char32_t>(v);
            if (r > 0x10FFFF) invalid();
            ++digits;
          }
          if (digits == 0) invalid();
          return r;
        }
        const int x = unhex(d);
        const int y = pos_ < s_.size() ? unhex(next_rune()) : -1;
        if (x < 0 || y < 0) invalid();
        return static_cast<char32_t>(x * 16 + y);
      }
      case 'a':
        return 7;
      case 'f':
        return 12;
      case 'n':
        return 10;
      case 'r':
        return 13;
      case 't':
        return 9;
      case 'v':
        return 11;
      default:
        invalid();
    }
    return 0;
  }

  void escape() {
    const std::size_t at = pos_;
    const char c = pos_ + 1 < s_.size() ? s_[pos_ + 1] : '\0';
    switch (c) {
      case 'A':
      case 'z':
      case 'b':
      case 'B': {
        const bool first = frames_.size() == 1 && !frame().has_last && frame().branches == 0 &&
                           frame().branch.instructions == 0;
        item(assertion(), assert_node(c == 'A'   ? PatternTree::kBeginText
                                      : c == 'z' ? PatternTree::kEndText
                                      : c == 'b' ? PatternTree::kWordBoundary
                                                 : PatternTree::kNonWordBoundary));
        // Only \A anchors the search at the text's start: \b, \B and \z hold elsewhere too.
        if (c == 'A' && first) anchored_ = anchor_last_ = true;
        pos_ += 2;
        return;
      }
      case 'C':
        // Any byte, which could cut a character in two: Go has no such escape.
        refuse(kInvalidEscape, s_.substr(at, 2));
      case 'Q': {
        const std::size_t end = s_.find("\\E", at + 2);
        const std::size_t stop = end == kNoPos ? s_.size() : end;
        for (pos_ = at + 2; pos_ < stop;) literal(utf8::next(s_.substr(0, stop), pos_));
        pos_ = end == kNoPos ? stop : end + 2;
        return;
      }
      case 'p':
      case 'P': {
        const std::string_view text = unicode_class_text(at);
        const Chars chars = property_chars(text);
        std::optional<Ranges> ranges;
        if (tree_ok_) ranges = property_ranges(text);
        if (ranges && fold_) ranges = folded(*ranges);
        item(reading(named_class(text, std::string(text)), fold_ ? folded_chars(chars) : chars),
             class_node(std::move(ranges)));
        pos_ = at + text.size();
        return;
      }
      default:
        break;
    }
    if (perl_class(c)) {
      const bool upper = c >= 'A' && c <= 'Z';
      const std::optional<Ranges> set =
          group_ranges(perl_ranges(static_cast<char>(upper ? c - 'A' + 'a' : c)), upper);
      item(reading(named_class(s_.substr(at, 2), std::string(s_.substr(at, 2))),
                   set ? chars_of(*set) : every_char()),
           class_node(set));
      pos_ += 2;
      return;
    }
    literal(escaped_rune());
  }

  // What one range of a bracketed class adds: RE2 spells it as byte sequences, a few per
  // length of encoding it spans; (?i) adds its other cases.
  Cost range_cost(char32_t lo, char32_t hi) const {
    const auto length = [](char32_t r) {
      return r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4;
    };
    const std::uint64_t lengths = static_cast<std::uint64_t>(length(hi) - length(lo) + 1);
    Cost c = hi < 0x80 ? Cost{1, 2, 1} : Cost{12 * lengths, 8 * lengths, 1};
    if (fold_) c = {3 * c.instructions + 4, 3 * c.visits, 1};
    return c;
  }

  char32_t class_char(std::size_t whole) {
    if (pos_ >= s_.size()) refuse(kMissingBracket, s_.substr(whole));
    if (s_[pos_] == '\\') return escaped_rune();
    return next_rune();
  }

  void char_class() {
    const std::size_t whole = pos_;
    ++pos_;
    bool negated = false;
    if (pos_ < s_.size() && s_[pos_] == '^') {
      negated = true;
      ++pos_;
    }
    Cost items;
    std::uint64_t list = 0;
    // Items' visits are two of their lists (see item()); the class adds up their lists.
    const auto add = [&](const Cost& c) {
      items.instructions = sum(items.instructions, c.instructions);
      list = sum(list, c.visits / 2);
    };
    // The code points of the class, while the model can spell out each item; its characters
    // as Chars holds them, for each item.
    std::optional<Ranges> set = Ranges{};
    Chars chars;
    // An item of Perl's or POSIX's (ASCII), or a range.
    const auto add_set = [&](std::optional<Ranges> r, const Ranges& written, bool negate) {
      chars |= r ? chars_of(*r) : negate ? every_char() : folded_chars(chars_of(written));
      if (!r || !set) {
        set.reset();
        return;
      }
      set->insert(set->end(), r->begin(), r->end());
    };
    bool first = true;
    while (pos_ >= s_.size() || s_[pos_] != ']' || first) {
      first = false;
      if (s_.size() - pos_ > 2 && s_[pos_] == '[' && s_[pos_ + 1] == ':') {
        const std::size_t end = s_.find(":]", pos_ + 2);
        if (end != kNoPos) {
          const std::string_view name = s_.substr(pos_, end + 2 - pos_);
          add(named_class(name, "[" + std::string(name) + "]"));
          const bool negate = name.size() > 2 && name[2] == '^';
          const auto posix =
              posix_ranges(name.substr(negate ? 3 : 2, end - pos_ - (negate ? 3 : 2)));
          add_set(group_ranges(posix, negate), posix.value_or(Ranges{}), negate);
          pos_ = end + 2;
          continue;
        }
      }
      if (s_.size() - pos_ >= 2 && s_[pos_] == '\\' &&
          (s_[pos_ + 1] == 'p' || s_[pos_ + 1] == 'P')) {
        const std::string_view text = unicode_class_text(pos_);
        add(named_class(text, std::string(text)));
        std::optional<Ranges> ranges;
        if (tree_ok_ && set) ranges = property_ranges(text);
        if (ranges && fold_) ranges = folded(*ranges);
        if (!ranges || !set) {
          set.reset();
        } else {
          set->insert(set->end(), ranges->begin(), ranges->end());
        }
        chars |= fold_ ? folded_chars(property_chars(text)) : property_chars(text);
        pos_ += text.size();
        continue;
      }
      if (s_.size() - pos_ >= 2 && s_[pos_] == '\\' && perl_class(s_[pos_ + 1])) {
        add(named_class(s_.substr(pos_, 2), std::string(s_.substr(pos_, 2))));
        const char c = s_[pos_ + 1];
        const bool upper = c >= 'A' && c <= 'Z';
        const Ranges perl = perl_ranges(static_cast<char>(upper ? c - 'A' + 'a' : c));
        add_set(group_ranges(perl, upper), perl, upper);
        pos_ += 2;
        continue;
      }
      const std::size_t range = pos_;
      const char32_t lo = class_char(whole);
      char32_t hi = lo;
      if (s_.size() - pos_ >= 2 && s_[pos_] == '-' && s_[pos_ + 1] != ']') {
        ++pos_;
        hi = class_char(whole);
        if (hi < lo) refuse(kInvalidCharRange, s_.substr(range, pos_ - range));
      }
      add(range_cost(lo, hi));
      const Ranges one = {{lo, hi}};
      add_set(fold_ ? folded(one) : std::optional<Ranges>(one), one, false);
    }
    ++pos_;
    // A class is one set of ranges, however it was written: its lists hold at most every byte.
    Cost c = one_char(sum(items.instructions, 1), 2 * std::min<std::uint64_t>(list, 256), 4);
    if (negated) c.instructions = sum(c.instructions, 16);  // the gaps between its ranges
    if (set && negated) set = complement(cleaned(std::move(*set)));
    item(reading(c, negated ? complement(chars) : chars), class_node(std::move(set)));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<Frame> frames_;
  std::vector<Level> levels_;
  int max_depth_ = 0;
  int captures_ = 0;
  int max_captures_ = 0;
  bool fold_ = false;
  bool dot_nl_ = false;
  bool multi_line_ = false;
  bool ungreedy_ = false;  // (?U): repeats prefer fewer copies unless marked lazy
  bool anchored_ = false;
  bool anchor_last_ = false;  // the last item read is the anchor at the start
  bool rewritten_ = false;    // the token just read wrote its own text for RE2
  std::size_t last_repeat_ = kNoPos;
  std::unordered_map<std::string, ClassSize> seen_;
  bool tree_ok_;  // the model reads the pattern so far
  std::size_t tree_ranges_ = 0;
  std::vector<Node> nodes_;
  PatternPlan plan_;
};

}  // namespace

std::expected<PatternPlan, PatternRefusal> plan_pattern(std::string_view pattern) {
  try {
    return Reader(pattern).run();
  } catch (const Refused& r) {
    return std::unexpected(r.refusal);
  }
}

}  // namespace qor::core::rego
