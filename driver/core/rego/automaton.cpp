// RE2's program of a pattern and its DFA's states, built the way RE2 builds them (compile.cc,
// prog.cc and dfa.cc of the RE2 that Debian 12 ships), to count the states before any search.
#include "driver/core/rego/automaton.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

namespace qor::core::rego {
namespace {

using Inst = Automaton::Inst;
using IOp = Automaton::Inst::Op;
using Node = PatternTree::Node;
using NOp = PatternTree::Node::Op;

// The DFA's flag word: the empty-width flags met before the next byte, whether the state
// matched, whether the last byte was a word character, and (shifted up) the flags its
// empty-width instructions wait for.
constexpr std::uint32_t kFlagEmptyMask = 0xFF;
constexpr std::uint32_t kFlagMatch = 0x100;
constexpr std::uint32_t kFlagLastWord = 0x200;
constexpr int kFlagNeedShift = 16;
constexpr int kMark = -1;
constexpr int kByteEndText = 256;

bool word_byte(int c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// A piece of program: where it begins, the outs left to point at what follows, and whether it
// may match the empty text.
struct Frag {
  int begin = 0;
  std::vector<int> ends;  // instruction << 1, | 1 for its second out
  bool nullable = false;
};

class Compiler {
 public:
  Compiler(const PatternTree& tree, bool backward, std::size_t max)
      : tree_(tree), backward_(backward), max_(max) {
    prog_.push_back(Inst{});  // 0: fail
  }

  bool run(int& start, int& start_unanchored) {
    Frag all = tree_.root >= 0 ? compile(tree_.root) : nop();
    const int match = alloc(IOp::kMatch);
    if (failed_) return false;
    // The match ends the program whichever way it reads.
    backward_ = false;
    all = cat(std::move(all), Frag{match, {}, false});
    start = all.begin;
    // The unanchored search's .*? over bytes: the pattern first, then the loop.
    const int loop = alloc(IOp::kAlt);
    const int any = alloc(IOp::kByte);
    if (failed_) return false;
    prog_[any].lo = 0x00;
    prog_[any].hi = 0xFF;
    prog_[any].out = loop;
    prog_[loop].out = start;
    prog_[loop].out1 = any;
    start_unanchored = loop;
    return true;
  }

  std::vector<Inst>& program() { return prog_; }

 private:
  int alloc(IOp op) {
    if (prog_.size() >= max_) {
      failed_ = true;
      return 0;
    }
    Inst i;
    i.op = op;
    prog_.push_back(i);
    return static_cast<int>(prog_.size() - 1);
  }

  void patch(const std::vector<int>& ends, int to) {
    for (const int e : ends) {
      Inst& i = prog_[static_cast<std::size_t>(e >> 1)];
      (e & 1 ? i.out1 : i.out) = to;
    }
  }

  static Frag no_match() { return {}; }

  Frag nop() {
    const int id = alloc(IOp::kNop);
    return {id, {id << 1}, true};
  }

  Frag cat(Frag a, Frag b) {
    if (a.begin == 0 || b.begin == 0) return no_match();
    // A lone no-op is left out.
    const Inst& first = prog_[static_cast<std::size_t>(a.begin)];
    if (first.op == IOp::kNop && a.ends.size() == 1 && a.ends[0] == (a.begin << 1) &&
        first.out == 0) {
      patch(a.ends, b.begin);
      return b;
    }
    // Read backwards, every sequence is reversed.
    if (backward_) {
      patch(b.ends, a.begin);
      return {b.begin, std::move(a.ends), a.nullable && b.nullable};
    }
    patch(a.ends, b.begin);
    return {a.begin, std::move(b.ends), a.nullable && b.nullable};
  }

  Frag alt(Frag a, Frag b) {
    if (a.begin == 0) return b;
    if (b.begin == 0) return a;
    const int id = alloc(IOp::kAlt);
    if (failed_) return no_match();
    prog_[id].out = a.begin;
    prog_[id].out1 = b.begin;
    a.ends.insert(a.ends.end(), b.ends.begin(), b.ends.end());
    return {id, std::move(a.ends), a.nullable || b.nullable};
  }

  Frag plus(Frag a, bool greedy) {
    const int id = alloc(IOp::kAlt);
    if (failed_ || a.begin == 0) return no_match();
    patch(a.ends, id);
    if (greedy) {
      prog_[id].out = a.begin;
      return {a.begin, {(id << 1) | 1}, a.nullable};
    }
    prog_[id].out1 = a.begin;
    return {a.begin, {id << 1}, a.nullable};
  }

  Frag quest(Frag a, bool greedy) {
    if (a.begin == 0) return nop();
    const int id = alloc(IOp::kAlt);
    if (failed_) return no_match();
    std::vector<int> ends;
    if (greedy) {
      prog_[id].out = a.begin;
      ends.push_back((id << 1) | 1);
    } else {
      prog_[id].out1 = a.begin;
      ends.push_back(id << 1);
    }
    ends.insert(ends.end(), a.ends.begin(), a.ends.end());
    return {id, std::move(ends), true};
  }

  Frag star(Frag a, bool greedy) {
    // A nullable loop is written as (x+)?, which keeps the order of its threads.
    if (a.nullable) return quest(plus(std::move(a), greedy), greedy);
    const int id = alloc(IOp::kAlt);
    if (failed_ || a.begin == 0) return no_match();
    patch(a.ends, id);
    if (greedy) {
      prog_[id].out = a.begin;
      return {id, {(id << 1) | 1}, true};
    }
    prog_[id].out1 = a.begin;
    return {id, {id << 1}, true};
  }

  // RE2's UTF-8 sequences for the code points lo..hi, split as RE2 splits them.
  void sequences(char32_t lo, char32_t hi, std::vector<std::vector<std::pair<int, int>>>& out) {
    if (lo > hi) return;
    if (lo == 0x80 && hi == 0x10FFFF) {
      // RE2 writes every character past ASCII loosely: a lead byte and its continuations.
      out.push_back({{0xC2, 0xDF}, {0x80, 0xBF}});
      out.push_back({{0xE0, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}});
      out.push_back({{0xF0, 0xF4}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}});
      return;
    }
    for (const char32_t max : {char32_t{0x7F}, char32_t{0x7FF}, char32_t{0xFFFF}}) {
      if (lo <= max && max < hi) {
        sequences(lo, max, out);
        sequences(max + 1, hi, out);
        return;
      }
    }
    if (hi < 0x80) {
      out.push_back({{static_cast<int>(lo), static_cast<int>(hi)}});
      return;
    }
    for (int i = 1; i < 4; ++i) {
      const char32_t m = (char32_t{1} << (6 * i)) - 1;
      if ((lo & ~m) != (hi & ~m)) {
        if ((lo & m) != 0) {
          sequences(lo, lo | m, out);
          sequences((lo | m) + 1, hi, out);
          return;
        }
        if ((hi & m) != m) {
          sequences(lo, (hi & ~m) - 1, out);
          sequences(hi & ~m, hi, out);
          return;
        }
      }
    }
    const auto encode = [](char32_t r) {
      std::vector<int> b;
      if (r < 0x800) {
        b = {static_cast<int>(0xC0 | (r >> 6)), static_cast<int>(0x80 | (r & 0x3F))};
      } else if (r < 0x10000) {
        b = {static_cast<int>(0xE0 | (r >> 12)), static_cast<int>(0x80 | ((r >> 6) & 0x3F)),
             static_cast<int>(0x80 | (r & 0x3F))};
      } else {
        b = {static_cast<int>(0xF0 | (r >> 18)), static_cast<int>(0x80 | ((r >> 12) & 0x3F)),
             static_cast<int>(0x80 | ((r >> 6) & 0x3F)), static_cast<int>(0x80 | (r & 0x3F))};
      }
      return b;
    };
    const std::vector<int> a = encode(lo);
    const std::vector<int> b = encode(hi);
    std::vector<std::pair<int, int>> seq;
    for (std::size_t i = 0; i < a.size(); ++i) seq.emplace_back(a[i], b[i]);
    out.push_back(std::move(seq));
  }

  Frag char_class(const Node& n) {
    std::vector<std::vector<std::pair<int, int>>> seqs;
    for (const auto& [lo, hi] : n.ranges) sequences(lo, hi, seqs);
    Frag f = no_match();
    for (auto it = seqs.rbegin(); it != seqs.rend(); ++it) {
      std::vector<std::pair<int, int>> seq = *it;
      if (backward_) std::reverse(seq.begin(), seq.end());
      int begin = 0;
      int prev = 0;
      for (const auto& [lo, hi] : seq) {
        const int id = alloc(IOp::kByte);
        if (failed_) return no_match();
        prog_[id].lo = static_cast<std::uint8_t>(lo);
        prog_[id].hi = static_cast<std::uint8_t>(hi);
        if (prev != 0) prog_[prev].out = id;
        if (begin == 0) begin = id;
        prev = id;
      }
      f = alt(Frag{begin, {prev << 1}, false}, std::move(f));
    }
    return f;
  }

  static std::uint8_t swapped(std::uint8_t flag) {
    switch (flag) {
      case PatternTree::kBeginLine:
        return PatternTree::kEndLine;
      case PatternTree::kEndLine:
        return PatternTree::kBeginLine;
      case PatternTree::kBeginText:
        return PatternTree::kEndText;
      case PatternTree::kEndText:
        return PatternTree::kBeginText;
      default:
        return flag;
    }
  }

  // x{min,max} as RE2's simplifier writes it: min copies, then the rest nested, x{2,5} being
  // xx(x(x(x)?)?)?; x{n,} being n-1 copies and x+.
  Frag repeat(const Node& n) {
    const int sub = n.subs[0];
    if (n.max == 0) return nop();
    if (n.max < 0) {
      if (n.min == 0) return star(compile(sub), n.greedy);
      Frag f = nop();
      for (int i = 0; i + 1 < n.min && !failed_; ++i) f = cat(std::move(f), compile(sub));
      return cat(std::move(f), plus(compile(sub), n.greedy));
    }
    if (n.min == 1 && n.max == 1) return compile(sub);
    Frag prefix = nop();
    for (int i = 0; i < n.min && !failed_; ++i) prefix = cat(std::move(prefix), compile(sub));
    if (n.max == n.min) return prefix;
    Frag suffix = quest(compile(sub), n.greedy);
    for (int i = n.min + 1; i < n.max && !failed_; ++i) {
      suffix = quest(cat(compile(sub), std::move(suffix)), n.greedy);
    }
    return cat(std::move(prefix), std::move(suffix));
  }

  Frag compile(int id) {
    if (failed_) return no_match();
    const Node& n = tree_.nodes[static_cast<std::size_t>(id)];
    switch (n.op) {
      case NOp::kEmpty:
        return nop();
      case NOp::kClass:
        return char_class(n);
      case NOp::kAssert: {
        const int e = alloc(IOp::kEmpty);
        if (failed_) return no_match();
        prog_[e].empty = backward_ ? swapped(n.assertion) : n.assertion;
        return {e, {e << 1}, true};
      }
      case NOp::kConcat: {
        Frag f = nop();
        for (const int sub : n.subs) f = cat(std::move(f), compile(sub));
        return f;
      }
      case NOp::kAlt: {
        Frag f = no_match();
        for (auto it = n.subs.rbegin(); it != n.subs.rend(); ++it)
          f = alt(compile(*it), std::move(f));
        return f;
      }
      case NOp::kRepeat:
        return repeat(n);
      case NOp::kCapture: {
        Frag a = compile(n.subs[0]);
        const int open = alloc(IOp::kCapture);
        const int close = alloc(IOp::kCapture);
        if (failed_ || a.begin == 0) return no_match();
        prog_[open].out = a.begin;
        patch(a.ends, close);
        return {open, {close << 1}, a.nullable};
      }
    }
    return no_match();
  }

  const PatternTree& tree_;
  bool backward_;
  std::size_t max_;
  bool failed_ = false;
  std::vector<Inst> prog_;
};

// RE2's flattening: the roots (the starts, and whatever a byte, a capture or an empty-width
// instruction leads to, and what more than one root reaches), each given the list of what it
// reaches without reading a byte, another root's list standing as a no-op that points at it.
class Flattener {
 public:
  explicit Flattener(const std::vector<Inst>& prog) : prog_(prog), root_of_(prog.size(), -1) {}

  std::vector<Inst> run(int start, int start_unanchored, int& flat_start,
                        int& flat_start_unanchored) {
    add_root(0);
    add_root(start_unanchored);
    add_root(start);
    mark_successors(start_unanchored);
    for (std::size_t i = 0; i < roots_.size(); ++i) mark_dominator(roots_[i]);
    std::vector<Inst> flat;
    std::vector<int> list_of(roots_.size());
    for (std::size_t i = 0; i < roots_.size(); ++i) {
      list_of[i] = static_cast<int>(flat.size());
      emit_list(roots_[i], flat);
    }
    for (Inst& inst : flat) {
      if (inst.op != IOp::kFail && inst.op != IOp::kMatch)
        inst.out = list_of[static_cast<std::size_t>(inst.out)];
    }
    flat_start = list_of[static_cast<std::size_t>(root_of_[static_cast<std::size_t>(start)])];
    flat_start_unanchored =
        list_of[static_cast<std::size_t>(root_of_[static_cast<std::size_t>(start_unanchored)])];
    return flat;
  }

 private:
  void add_root(int id) {
    if (root_of_[static_cast<std::size_t>(id)] >= 0) return;
    root_of_[static_cast<std::size_t>(id)] = static_cast<int>(roots_.size());
    roots_.push_back(id);
  }

  void mark_successors(int from) {
    std::vector<char> seen(prog_.size(), 0);
    std::vector<int> stack = {from};
    preds_.assign(prog_.size(), {});
    while (!stack.empty()) {
      int id = stack.back();
      stack.pop_back();
      while (!seen[static_cast<std::size_t>(id)]) {
        seen[static_cast<std::size_t>(id)] = 1;
        const Inst& i = prog_[static_cast<std::size_t>(id)];
        if (i.op == IOp::kAlt) {
          preds_[static_cast<std::size_t>(i.out)].push_back(id);
          preds_[static_cast<std::size_t>(i.out1)].push_back(id);
          stack.push_back(i.out1);
          id = i.out;
        } else if (i.op == IOp::kByte || i.op == IOp::kCapture || i.op == IOp::kEmpty) {
          add_root(i.out);
          id = i.out;
        } else if (i.op == IOp::kNop) {
          id = i.out;
        } else {
          break;
        }
      }
    }
  }

  // Walks what `root` reaches without reading a byte, in RE2's order (a choice's first way
  // first), each instruction once: `reach` is told of each, and of another root where the walk
  // stops; `emit` of each instruction that is no choice or no-op, and of another root met.
  template <class Reach, class Emit>
  void walk(int root, std::vector<char>& seen, Reach reach, Emit emit) const {
    std::vector<int> stack = {root};
    while (!stack.empty()) {
      int id = stack.back();
      stack.pop_back();
      while (!seen[static_cast<std::size_t>(id)]) {
        seen[static_cast<std::size_t>(id)] = 1;
        reach(id);
        if (id != root && root_of_[static_cast<std::size_t>(id)] >= 0) {
          emit(id, true);
          break;
        }
        const Inst& i = prog_[static_cast<std::size_t>(id)];
        if (i.op == IOp::kAlt) {
          stack.push_back(i.out1);
          id = i.out;
        } else if (i.op == IOp::kNop) {
          id = i.out;
        } else {
          emit(id, false);
          break;
        }
      }
    }
  }

  // Whatever `root` reaches through choices that another root may also reach is a root too.
  void mark_dominator(int root) {
    std::vector<char> seen(prog_.size(), 0);
    std::vector<int> reached;
    walk(
        root, seen, [&](int id) { reached.push_back(id); }, [](int, bool) {});
    for (const int id : reached) {
      for (const int pred : preds_[static_cast<std::size_t>(id)]) {
        if (!seen[static_cast<std::size_t>(pred)]) add_root(id);
      }
    }
  }

  void emit_list(int root, std::vector<Inst>& flat) {
    const std::size_t first = flat.size();
    std::vector<char> seen(prog_.size(), 0);
    walk(
        root, seen, [](int) {},
        [&](int id, bool other_root) {
          if (other_root) {
            Inst nop;
            nop.op = IOp::kNop;
            nop.out = root_of_[static_cast<std::size_t>(id)];
            flat.push_back(nop);
            return;
          }
          const Inst& i = prog_[static_cast<std::size_t>(id)];
          Inst copy = i;
          if (i.op == IOp::kByte || i.op == IOp::kCapture || i.op == IOp::kEmpty) {
            copy.out = root_of_[static_cast<std::size_t>(i.out)];
          }
          flat.push_back(copy);
        });
    if (flat.size() == first) flat.push_back(Inst{});  // an empty list fails
    for (std::size_t i = first; i < flat.size(); ++i) flat[i].last = i + 1 == flat.size();
  }

  const std::vector<Inst>& prog_;
  std::vector<int> root_of_;  // index among the roots, or -1
  std::vector<int> roots_;
  std::vector<std::vector<int>> preds_;  // through choices only
};

// A state of the DFA: its flag word, then the heads of the lists it holds, in order, with marks
// between the threads of different starts (leftmost-longest only), as bytes for hashing.
using Key = std::string;

std::uint32_t key_flag(const Key& k) {
  std::uint32_t flag = 0;
  std::memcpy(&flag, k.data(), sizeof flag);
  return flag;
}

std::size_t key_length(const Key& k) { return (k.size() - sizeof(std::uint32_t)) / sizeof(int); }

int key_at(const Key& k, std::size_t i) {
  int v = 0;
  std::memcpy(&v, k.data() + sizeof(std::uint32_t) + i * sizeof(int), sizeof v);
  return v;
}

// The work queue: instructions in the order met, marks between, each instruction once.
// Beside them, in the same order, the entries a state is made of: the heads of lists, the
// empty-width instructions and matches, and the marks.
class Workq {
 public:
  explicit Workq(std::size_t n) : stamp_(n, 0) {}
  void clear() {
    entries_.clear();
    notable_.clear();
    ++gen_;
  }
  bool contains(int id) const { return stamp_[static_cast<std::size_t>(id)] == gen_; }
  void insert(int id, bool notable) {
    stamp_[static_cast<std::size_t>(id)] = gen_;
    entries_.push_back(id);
    if (notable) notable_.push_back(id);
  }
  void mark() {
    entries_.push_back(kMark);
    notable_.push_back(kMark);
  }
  const std::vector<int>& entries() const { return entries_; }
  const std::vector<int>& notable() const { return notable_; }

 private:
  std::vector<std::uint32_t> stamp_;
  std::uint32_t gen_ = 1;
  std::vector<int> entries_;
  std::vector<int> notable_;
};

class Explorer {
 public:
  Explorer(const std::vector<Inst>& flat, int start, int start_unanchored, const DfaSearch& search,
           const std::vector<int>& bytes, std::uint64_t& work)
      : flat_(flat),
        start_(start),
        start_unanchored_(start_unanchored),
        search_(search),
        work_(work),
        bytes_(bytes),
        class_of_byte_(256, 0),
        q0_(flat.size()),
        q1_(flat.size()),
        qe_(flat.size()) {
    for (std::size_t k = 0; k < bytes_.size(); ++k) {
      const int from = bytes_[k];
      const int to = k + 1 < bytes_.size() ? bytes_[k + 1] : 256;
      for (int b = from; b < to; ++b)
        class_of_byte_[static_cast<std::size_t>(b)] = static_cast<int>(k);
    }
  }

  bool out_of_work() const { return work_ == 0; }

  void spend(std::uint64_t units) { work_ = units >= work_ ? 0 : work_ - units; }

  void add_to_queue(Workq& q, int id, std::uint32_t flag) {
    stack_.clear();
    stack_.push_back(id);
    while (!stack_.empty()) {
      id = stack_.back();
      stack_.pop_back();
      while (true) {
        spend(1);
        if (id == kMark) {
          q.mark();
          break;
        }
        if (id == 0 || q.contains(id)) break;
        const Inst& ip = flat_[static_cast<std::size_t>(id)];
        q.insert(id, flat_[static_cast<std::size_t>(id - 1)].last || ip.op == IOp::kEmpty ||
                         ip.op == IOp::kMatch);
        if (ip.op == IOp::kByte || ip.op == IOp::kMatch) {
          if (ip.last) break;
          ++id;
          continue;
        }
        if (ip.op == IOp::kCapture || ip.op == IOp::kNop) {
          if (!ip.last) stack_.push_back(id + 1);
          // Leftmost-longest: the threads of later starts come after a mark.
          if (ip.op == IOp::kNop && search_.longest && id == start_unanchored_ && id != start_) {
            stack_.push_back(kMark);
          }
          id = ip.out;
          continue;
        }
        if (ip.op == IOp::kEmpty) {
          if (!ip.last) stack_.push_back(id + 1);
          if ((ip.empty & ~flag) != 0) break;
          id = ip.out;
          continue;
        }
        break;
      }
    }
  }

  // Empty for the dead state.
  Key to_state(const Workq& q, std::uint32_t flag) {
    heads_.clear();
    std::uint32_t needflags = 0;
    bool sawmatch = false;
    for (const int id : q.notable()) {
      spend(1);
      if (sawmatch && (!search_.longest || id == kMark)) break;
      if (id == kMark) {
        if (!heads_.empty() && heads_.back() != kMark) heads_.push_back(kMark);
        continue;
      }
      const Inst& ip = flat_[static_cast<std::size_t>(id)];
      if (flat_[static_cast<std::size_t>(id - 1)].last) heads_.push_back(id);
      if (ip.op == IOp::kEmpty) needflags |= ip.empty;
      if (ip.op == IOp::kMatch && !search_.anchor_end) sawmatch = true;
    }
    if (!heads_.empty() && heads_.back() == kMark) heads_.pop_back();
    if (needflags == 0) flag &= kFlagMatch;
    if (heads_.empty() && flag == 0) return {};
    if (search_.longest) {
      auto begin = heads_.begin();
      while (begin != heads_.end()) {
        auto end = std::find(begin, heads_.end(), kMark);
        std::sort(begin, end);
        begin = end == heads_.end() ? end : end + 1;
      }
    }
    flag |= needflags << kFlagNeedShift;
    Key k(sizeof flag + heads_.size() * sizeof(int), '\0');
    std::memcpy(k.data(), &flag, sizeof flag);
    if (!heads_.empty())
      std::memcpy(k.data() + sizeof flag, heads_.data(), heads_.size() * sizeof(int));
    return k;
  }

  void state_to_queue(const Key& s, Workq& q) {
    q.clear();
    const std::uint32_t flag = key_flag(s);
    for (std::size_t i = 0; i < key_length(s); ++i) {
      const int id = key_at(s, i);
      if (id == kMark) {
        q.mark();
      } else {
        add_to_queue(q, id, flag & kFlagEmptyMask);
      }
    }
  }

  // The state after `s` reads `c` (a byte or the text's end), RE2's RunStateOnByte; `q` holds
  // `s` run on the empty text with the flags before `c`.
  Key step(const std::vector<int>& q, std::uint32_t afterflag, bool isword, int c) {
    bool ismatch = false;
    q1_.clear();
    for (const int id : q) {
      spend(1);
      if (id == kMark) {
        if (ismatch) break;
        q1_.mark();
        continue;
      }
      const Inst& ip = flat_[static_cast<std::size_t>(id)];
      if (ip.op == IOp::kByte) {
        if (c != kByteEndText && ip.lo <= c && c <= ip.hi) add_to_queue(q1_, ip.out, afterflag);
      } else if (ip.op == IOp::kMatch) {
        if (search_.anchor_end && c != kByteEndText) continue;
        ismatch = true;
        if (!search_.longest) break;
      }
    }
    std::uint32_t flag = afterflag;
    if (ismatch) flag |= kFlagMatch;
    if (isword) flag |= kFlagLastWord;
    return to_state(q1_, flag);
  }

  // What matters of each class of bytes (and, last, of the text's end) in `entries`, in order:
  // the byte instructions that read it, every match and every mark.
  void bucket(const std::vector<int>& entries, std::vector<std::vector<int>>& per_class) {
    per_class.resize(bytes_.size() + 1);
    for (auto& list : per_class) list.clear();
    for (const int id : entries) {
      if (id == kMark || flat_[static_cast<std::size_t>(id)].op == IOp::kMatch) {
        for (auto& list : per_class) list.push_back(id);
        spend(per_class.size());
        continue;
      }
      const Inst& ip = flat_[static_cast<std::size_t>(id)];
      if (ip.op != IOp::kByte) continue;
      const int from = class_of_byte_[ip.lo];
      const int to = class_of_byte_[ip.hi];
      for (int k = from; k <= to; ++k) per_class[static_cast<std::size_t>(k)].push_back(id);
      spend(static_cast<std::uint64_t>(to - from + 1));
    }
  }

  // Every state `s` leads to: for each class of bytes, then the text's end (last).
  void successors(const Key& s, std::vector<Key>& out) {
    out.clear();
    state_to_queue(s, q0_);
    const std::uint32_t flag = key_flag(s);
    const std::uint32_t needflag = flag >> kFlagNeedShift;
    const std::uint32_t oldbeforeflag = flag & kFlagEmptyMask;
    const bool islastword = (flag & kFlagLastWord) != 0;
    // The queue as the flags before each class leave it (run again where they open empty-width
    // instructions), each cut into what its classes meet; classes that meet the same
    // instructions under the same flags lead to the same state.
    std::size_t variants = 0;
    same_.clear();
    for (std::size_t k = 0; k <= bytes_.size() && !out_of_work(); ++k) {
      const int c = k < bytes_.size() ? bytes_[k] : kByteEndText;
      std::uint32_t beforeflag = oldbeforeflag;
      std::uint32_t afterflag = 0;
      if (c == '\n') {
        beforeflag |= PatternTree::kEndLine;
        afterflag |= PatternTree::kBeginLine;
      }
      if (c == kByteEndText) beforeflag |= PatternTree::kEndLine | PatternTree::kEndText;
      const bool isword = c != kByteEndText && word_byte(c);
      beforeflag |=
          isword == islastword ? PatternTree::kNonWordBoundary : PatternTree::kWordBoundary;
      const std::uint32_t variant =
          (beforeflag & ~oldbeforeflag & needflag) != 0 ? beforeflag : 0x100;
      std::size_t v = 0;
      while (v < variants && variant_flags_[v] != variant) ++v;
      if (v == variants) {
        if (variants_.size() <= v) variants_.emplace_back();
        if (variant_flags_.size() <= v) variant_flags_.push_back(0);
        variant_flags_[v] = variant;
        ++variants;
        if (variant == 0x100) {
          bucket(q0_.entries(), variants_[v]);
        } else {
          qe_.clear();
          for (const int id : q0_.entries()) {
            if (id == kMark) {
              qe_.mark();
            } else {
              add_to_queue(qe_, id, beforeflag);
            }
          }
          bucket(qe_.entries(), variants_[v]);
        }
      }
      const std::vector<int>& entries = variants_[v][k];
      const std::uint32_t kind =
          (isword ? 1 : 0) | (c == '\n' ? 2 : 0) | (c == kByteEndText ? 4 : 0);
      signature_.assign(2 * sizeof(std::uint32_t) + entries.size() * sizeof(int), '\0');
      std::memcpy(signature_.data(), &variant, sizeof variant);
      std::memcpy(signature_.data() + sizeof variant, &kind, sizeof kind);
      if (!entries.empty()) {
        std::memcpy(signature_.data() + 2 * sizeof variant, entries.data(),
                    entries.size() * sizeof(int));
      }
      // Hashing a signature and looking it up, beside its entries.
      spend(entries.size() + 16);
      auto [it, fresh] = same_.try_emplace(signature_, Key{});
      if (fresh) it->second = step(entries, afterflag, isword, c);
      out.push_back(it->second);
    }
  }

  DfaStates run(std::uint64_t max_states) {
    DfaStates result;
    result.classes = bytes_.size();
    std::unordered_map<Key, std::size_t> index;
    std::vector<Key> states;
    std::vector<char> expanded;
    std::vector<std::size_t> todo;
    bool over = false;
    const auto add = [&](const Key& k, bool expand) -> std::optional<std::size_t> {
      if (k.empty()) return std::nullopt;
      // Hashing a state and finding it among those met, or keeping it.
      spend(key_length(k) + 32);
      auto [it, fresh] = index.try_emplace(k, states.size());
      if (fresh) {
        states.push_back(k);
        expanded.push_back(0);
        result.longest_state = std::max<std::uint64_t>(result.longest_state, key_length(k));
        if (states.size() > max_states) over = true;
      }
      // A search that stops at a match never reads past a matching state.
      if (expand && !(search_.earliest && (key_flag(k) & kFlagMatch) != 0) &&
          !expanded[it->second]) {
        expanded[it->second] = 1;
        todo.push_back(it->second);
      }
      return it->second;
    };
    const std::uint32_t contexts[] = {PatternTree::kBeginText | PatternTree::kBeginLine,
                                      PatternTree::kBeginLine, kFlagLastWord, 0};
    for (const std::uint32_t flags : contexts) {
      q0_.clear();
      add_to_queue(q0_, search_.anchored ? start_ : start_unanchored_, flags);
      add(to_state(q0_, flags), true);
    }
    std::vector<Key> next;
    for (std::size_t i = 0; i < todo.size() && !over && !out_of_work(); ++i) {
      const Key s = states[todo[i]];
      successors(s, next);
      for (std::size_t k = 0; k < next.size() && !over; ++k) {
        const bool byte = k + 1 < next.size();
        add(next[k], byte);
      }
    }
    result.complete = !over && !out_of_work();
    result.states = states.size();
    return result;
  }

 private:
  const std::vector<Inst>& flat_;
  int start_;
  int start_unanchored_;
  DfaSearch search_;
  std::uint64_t& work_;
  const std::vector<int>& bytes_;
  std::vector<int> class_of_byte_;
  Workq q0_;
  Workq q1_;
  Workq qe_;
  std::vector<int> stack_;
  std::vector<int> heads_;
  // Scratch of successors(): the queue under each set of flags, cut by class; and the states
  // already found for a class's signature.
  std::vector<std::vector<std::vector<int>>> variants_;
  std::vector<std::uint32_t> variant_flags_;
  std::unordered_map<std::string, Key> same_;
  std::string signature_;
};

}  // namespace

std::optional<Automaton> Automaton::build(const PatternTree& tree, bool backward,
                                          std::size_t max_instructions) {
  Compiler compiler(tree, backward, max_instructions);
  int start = 0;
  int start_unanchored = 0;
  if (!compiler.run(start, start_unanchored)) return std::nullopt;
  Automaton a;
  a.flat_ =
      Flattener(compiler.program()).run(start, start_unanchored, a.start_, a.start_unanchored_);
  // The classes of bytes: every range's ends, the newline and the word characters' edges (which
  // the empty-width flags tell apart).
  std::vector<char> edge(257, 0);
  edge[0] = 1;
  for (const Inst& i : a.flat_) {
    if (i.op != Inst::Op::kByte) continue;
    edge[i.lo] = 1;
    edge[i.hi + 1u] = 1;
  }
  for (const int e : {int{'\n'}, '\n' + 1, int{'0'}, '9' + 1, int{'A'}, 'Z' + 1, int{'_'}, '_' + 1,
                      int{'a'}, 'z' + 1}) {
    edge[static_cast<std::size_t>(e)] = 1;
  }
  for (int b = 0; b < 256; ++b) {
    if (edge[static_cast<std::size_t>(b)]) a.class_of_.push_back(b);
  }
  return a;
}

Gaps Automaton::gaps() const {
  // A list of the program is where a thread stands after a byte. It matches there when a match
  // is reached without reading a byte or passing an empty-width test (which may fail).
  const std::size_t n = flat_.size();
  std::vector<char> matching(n, 0);
  std::vector<std::vector<int>> next(n);  // the lists a thread goes on to by a byte
  for (std::size_t head = 1; head < n; ++head) {
    if (!flat_[head - 1].last) continue;
    std::vector<char> seen(n, 0);
    std::vector<std::pair<int, bool>> stack = {{static_cast<int>(head), true}};
    while (!stack.empty()) {
      auto [id, sure] = stack.back();
      stack.pop_back();
      for (; !seen[static_cast<std::size_t>(id)]; ++id) {
        seen[static_cast<std::size_t>(id)] = 1;
        const Inst& i = flat_[static_cast<std::size_t>(id)];
        if (i.op == Inst::Op::kMatch && sure) matching[head] = 1;
        if (i.op == Inst::Op::kByte) next[head].push_back(i.out);
        if (i.op == Inst::Op::kNop || i.op == Inst::Op::kCapture) stack.emplace_back(i.out, sure);
        if (i.op == Inst::Op::kEmpty) stack.emplace_back(i.out, false);
        if (i.last) break;
      }
    }
  }
  // The longest run of bytes through lists where a thread does not match, from `from`; a run
  // that loops is unbounded.
  std::vector<std::uint64_t> longest(n, 0);
  std::vector<char> color(n, 0);
  bool loops = false;
  const auto run = [&](int from) {
    std::vector<std::pair<int, std::size_t>> stack = {{from, 0}};
    color[static_cast<std::size_t>(from)] = 1;
    while (!stack.empty() && !loops) {
      auto& [at, k] = stack.back();
      const auto& out = next[static_cast<std::size_t>(at)];
      if (k < out.size()) {
        const int to = out[k++];
        if (matching[static_cast<std::size_t>(to)]) continue;
        if (color[static_cast<std::size_t>(to)] == 1) loops = true;
        if (color[static_cast<std::size_t>(to)] == 0) {
          color[static_cast<std::size_t>(to)] = 1;
          stack.emplace_back(to, 0);
        }
        continue;
      }
      for (const int to : out) {
        if (!matching[static_cast<std::size_t>(to)]) {
          longest[static_cast<std::size_t>(at)] = std::max(
              longest[static_cast<std::size_t>(at)], longest[static_cast<std::size_t>(to)] + 1);
        }
      }
      color[static_cast<std::size_t>(at)] = 2;
      stack.pop_back();
    }
  };
  Gaps g;
  const auto from = [&](int head) {
    if (color[static_cast<std::size_t>(head)] == 0) run(head);
    return longest[static_cast<std::size_t>(head)];
  };
  // From the start: each byte to a list that does not match.
  const std::uint64_t first = from(start_);
  // After a match: each byte from a matching list to one that does not, and on.
  std::uint64_t again = 0;
  for (std::size_t head = 1; head < n && !loops; ++head) {
    if (!flat_[head - 1].last || !matching[head]) continue;
    for (const int to : next[head]) {
      if (!matching[static_cast<std::size_t>(to)]) again = std::max(again, from(to) + 1);
    }
  }
  if (!loops) {
    g.first_match = first;
    g.between_matches = again;
  }
  return g;
}

DfaStates Automaton::count(const DfaSearch& search, std::uint64_t max_states,
                           std::uint64_t& work) const {
  Explorer explorer(flat_, start_, start_unanchored_, search, class_of_, work);
  return explorer.run(max_states);
}

}  // namespace qor::core::rego
