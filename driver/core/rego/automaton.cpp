// RE2's program of a pattern and its DFA's states, built the way RE2 builds them (compile.cc,
// prog.cc and dfa.cc of the RE2 that Debian 12 ships), to count what a search does on its text.
#include "driver/core/rego/automaton.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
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

  using Seq = std::vector<std::pair<int, int>>;

  // A class's UTF-8 sequences as a trie: for each range they begin with (in the order met),
  // whether the sequence ends there, and the trie of what follows it in those that share it.
  // Worked out once for each class, however often a repeat copies it.
  struct Trie {
    struct Branch {
      int lo;
      int hi;
      bool ends;
      std::shared_ptr<const Trie> rest;
    };
    std::vector<Branch> branches;
  };

  // Sub-tries of the same branches are one (RE2 shares the bytes that end or begin many
  // sequences the same way), found by what they hold.
  std::shared_ptr<const Trie> make_trie(const std::vector<Seq>& seqs,
                                        const std::vector<std::size_t>& ids, std::size_t depth) {
    auto t = std::make_shared<Trie>();
    std::vector<std::vector<std::size_t>> members;
    std::map<std::tuple<int, int, bool>, std::size_t> index;
    for (const std::size_t id : ids) {
      const auto& range = seqs[id][depth];
      const bool ends = seqs[id].size() == depth + 1;
      const auto [it, fresh] = index.try_emplace({range.first, range.second, ends}, members.size());
      if (fresh) {
        t->branches.push_back({range.first, range.second, ends, nullptr});
        members.emplace_back();
      }
      members[it->second].push_back(id);
    }
    std::string key;
    for (std::size_t i = 0; i < t->branches.size(); ++i) {
      Trie::Branch& b = t->branches[i];
      if (!b.ends) b.rest = make_trie(seqs, members[i], depth + 1);
      key += std::to_string(b.lo) + "-" + std::to_string(b.hi) + (b.ends ? "." : ">") +
             std::to_string(reinterpret_cast<std::uintptr_t>(b.rest.get())) + ",";
    }
    auto [it, fresh] = shared_tries_.try_emplace(std::move(key), t);
    return it->second;
  }

  // The trie's instructions: one byte instruction for each branch, leading on to its rest; a
  // sub-trie met before is pointed at, its ends already among the class's.
  Frag emit(const Trie& t) {
    if (const auto it = emitted_.find(&t); it != emitted_.end()) return {it->second, {}, false};
    Frag f = no_match();
    for (auto it = t.branches.rbegin(); it != t.branches.rend(); ++it) {
      const int id = alloc(IOp::kByte);
      if (failed_) return no_match();
      prog_[id].lo = static_cast<std::uint8_t>(it->lo);
      prog_[id].hi = static_cast<std::uint8_t>(it->hi);
      Frag g{id, {id << 1}, false};
      if (!it->ends) {
        Frag rest = emit(*it->rest);
        if (failed_ || rest.begin == 0) return no_match();
        prog_[id].out = rest.begin;
        g.ends = std::move(rest.ends);
      }
      f = alt(std::move(g), std::move(f));
    }
    emitted_.emplace(&t, f.begin);
    return f;
  }

  Frag char_class(const Node& n) {
    auto& trie = tries_[&n];
    if (!trie) {
      std::vector<Seq> seqs;
      for (const auto& [lo, hi] : n.ranges) sequences(lo, hi, seqs);
      std::vector<std::size_t> ids;
      for (std::size_t i = 0; i < seqs.size(); ++i) {
        if (backward_) std::reverse(seqs[i].begin(), seqs[i].end());
        ids.push_back(i);
      }
      trie = ids.empty() ? std::make_shared<const Trie>() : make_trie(seqs, ids, 0);
    }
    emitted_.clear();
    return emit(*trie);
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
  std::unordered_map<const Node*, std::shared_ptr<const Trie>> tries_;
  std::unordered_map<std::string, std::shared_ptr<const Trie>> shared_tries_;
  std::unordered_map<const Trie*, int> emitted_;  // within the class being made
};

// RE2's flattening: the roots (the starts, and whatever a byte, a capture or an empty-width
// instruction leads to, and what more than one root reaches), each given the list of what it
// reaches without reading a byte, another root's list standing as a no-op that points at it.
class Flattener {
 public:
  explicit Flattener(const std::vector<Inst>& prog)
      : prog_(prog), root_of_(prog.size(), -1), seen_(prog.size(), 0) {}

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
  // Each walk has a mark of its own, so that a program of many lists is not cleared for each.
  template <class Reach, class Emit>
  void walk(int root, Reach reach, Emit emit) {
    ++mark_;
    std::vector<int> stack = {root};
    while (!stack.empty()) {
      int id = stack.back();
      stack.pop_back();
      while (!seen(id)) {
        seen_[static_cast<std::size_t>(id)] = mark_;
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
  bool seen(int id) const { return seen_[static_cast<std::size_t>(id)] == mark_; }

  void mark_dominator(int root) {
    std::vector<int> reached;
    walk(
        root, [&](int id) { reached.push_back(id); }, [](int, bool) {});
    for (const int id : reached) {
      for (const int pred : preds_[static_cast<std::size_t>(id)]) {
        if (!seen(pred)) add_root(id);
      }
    }
  }

  void emit_list(int root, std::vector<Inst>& flat) {
    const std::size_t first = flat.size();
    walk(
        root, [](int) {},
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
  std::vector<std::uint32_t> seen_;      // the walk that last met each instruction
  std::uint32_t mark_ = 0;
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

  // The state `s` goes to on `c` (a byte or the text's end): RE2's RunStateOnByte, the queue
  // run again on the empty text where `c` sets flags the state waits for.
  Key transition(const Key& s, int c) {
    state_to_queue(s, q0_);
    const std::uint32_t flag = key_flag(s);
    const std::uint32_t needflag = flag >> kFlagNeedShift;
    const std::uint32_t oldbeforeflag = flag & kFlagEmptyMask;
    std::uint32_t beforeflag = oldbeforeflag;
    std::uint32_t afterflag = 0;
    if (c == '\n') {
      beforeflag |= PatternTree::kEndLine;
      afterflag |= PatternTree::kBeginLine;
    }
    if (c == kByteEndText) beforeflag |= PatternTree::kEndLine | PatternTree::kEndText;
    const bool islastword = (flag & kFlagLastWord) != 0;
    const bool isword = c != kByteEndText && word_byte(c);
    beforeflag |= isword == islastword ? PatternTree::kNonWordBoundary : PatternTree::kWordBoundary;
    if ((beforeflag & ~oldbeforeflag & needflag) != 0) {
      qe_.clear();
      for (const int id : q0_.entries()) {
        if (id == kMark) {
          qe_.mark();
        } else {
          add_to_queue(qe_, id, beforeflag);
        }
      }
      return step(qe_.entries(), afterflag, isword, c);
    }
    return step(q0_.entries(), afterflag, isword, c);
  }

  // The state a search starts in, after what `flags` say precedes the text.
  Key start(std::uint32_t flags) {
    q0_.clear();
    add_to_queue(q0_, search_.anchored ? start_ : start_unanchored_, flags);
    return to_state(q0_, flags);
  }

  int class_of(int c) const { return class_of_byte_[static_cast<std::size_t>(c)]; }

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
};

// RE2's memory for a state of `entries` (dfa.cc: the record, its table of next states, its
// entries, and the cache's share) in an automaton of `classes` classes of bytes.
constexpr std::uint64_t kStateRecord = 16;
constexpr std::uint64_t kStateCacheOverhead = 18;
std::uint64_t state_memory(std::size_t classes, std::size_t entries) {
  return kStateRecord + 8 * (classes + 1) + 4 * entries + kStateCacheOverhead;
}

}  // namespace

struct DfaWalker::Impl {
  static constexpr int kUnknown = -1;
  static constexpr int kDead = -2;

  Impl(std::shared_ptr<const Automaton> a, const DfaSearch& s, std::uint64_t b)
      : automaton(std::move(a)),
        search(s),
        budget(b),
        explorer(automaton->flat_, automaton->start_, automaton->start_unanchored_, search,
                 automaton->class_of_, work),
        classes(automaton->class_of_.size()) {
    starts.fill(kUnknown);
    for (int c = 0; c < 256; ++c)
      class_of[static_cast<std::size_t>(c)] = static_cast<std::uint16_t>(explorer.class_of(c));
  }

  // The state of `key`, made (and paid for) where it is not kept; nullopt where it does not fit
  // what is left of the memory (RE2's CachedState).
  std::optional<int> cached(const Key& key) {
    if (key.empty()) return kDead;
    if (const auto it = index.find(key); it != index.end()) return it->second;
    const std::uint64_t mem = state_memory(classes, key_length(key));
    if (used + mem > budget) return std::nullopt;
    used += mem;
    const int id = static_cast<int>(keys.size());
    index.emplace(key, id);
    keys.push_back(key);
    next.insert(next.end(), classes + 1, kUnknown);
    std::uint64_t visits = 0;
    for (std::size_t i = 0; i < key_length(key); ++i) {
      const int head = key_at(key, i);
      if (head != kMark) visits += automaton->list_length(head);
    }
    weight.push_back(visits);
    matching.push_back((key_flag(key) & kFlagMatch) != 0 ? 1 : 0);
    cost.states += 1;
    cost.state_bytes += mem;
    return id;
  }

  void reset() {
    index.clear();
    keys.clear();
    next.clear();
    weight.clear();
    matching.clear();
    used = 0;
    starts.fill(kUnknown);
  }

  // Pays for what was done since the last payment.
  void settle(const Pay& pay) {
    cost.work = spent();
    if (cost.bytes == paid.bytes && cost.work == paid.work && cost.states == paid.states) return;
    WalkCost delta;
    delta.bytes = cost.bytes - paid.bytes;
    delta.work = cost.work - paid.work;
    delta.states = cost.states - paid.states;
    delta.state_bytes = cost.state_bytes - paid.state_bytes;
    paid = cost;
    pay(delta);
  }

  std::uint64_t spent() const { return kWork - work; }

  static constexpr std::uint64_t kWork = UINT64_MAX;
  std::shared_ptr<const Automaton> automaton;
  DfaSearch search;
  std::uint64_t budget;
  std::uint64_t work = kWork;
  Explorer explorer;
  std::size_t classes;
  std::unordered_map<Key, int> index;
  std::vector<Key> keys;
  std::vector<int> next;              // (classes + 1) for each state: the text's end last
  std::vector<std::uint64_t> weight;  // the instructions of each state's threads
  std::vector<char> matching;         // whether each state matched
  std::array<std::uint16_t, 256> class_of{};
  std::uint64_t used = 0;
  std::array<int, 4> starts{};
  WalkCost cost;  // since the walker was made
  WalkCost paid;
};

DfaWalker::DfaWalker(std::shared_ptr<const Automaton> automaton, const DfaSearch& search,
                     std::uint64_t budget)
    : impl_(std::make_unique<Impl>(std::move(automaton), search, budget)) {}

DfaWalker::~DfaWalker() = default;

std::uint64_t DfaWalker::kept() const { return impl_->used; }

std::uint64_t DfaWalker::start_memory(const Automaton& a, bool longest) {
  // RE2's DFA: its record, two work queues of the program's size (and as many marks for
  // leftmost-longest), its stack, and room for 20 states of every list.
  const std::uint64_t size = a.instructions();
  const std::uint64_t marks = longest ? size : 0;
  const std::uint64_t queues = (size + marks) * 16 + (size + marks + 1) * 4 + 1024;
  const std::uint64_t one_state =
      kStateRecord + 8 * (a.class_of_.size() + 1) + 4 * (a.lists() + marks);
  return queues + 20 * one_state;
}

WalkOutcome DfaWalker::run(std::string_view context, std::size_t begin, std::size_t end,
                           const Pay& pay) {
  Impl& w = *impl_;
  const bool forward = !w.automaton->backward();
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(context[i]); };
  // What precedes the text, as the automaton reads it: RE2's four kinds of start.
  int kind = 0;
  std::uint32_t flags = 0;
  const bool at_edge = forward ? begin == 0 : end == context.size();
  const int before = at_edge ? -1 : forward ? byte_at(begin - 1) : byte_at(end);
  if (at_edge) {
    flags = PatternTree::kBeginText | PatternTree::kBeginLine;
  } else if (before == '\n') {
    kind = 1;
    flags = PatternTree::kBeginLine;
  } else if (word_byte(before)) {
    kind = 2;
    flags = kFlagLastWord;
  } else {
    kind = 3;
  }
  WalkOutcome out;
  const auto start_state = [&]() -> std::optional<int> {
    if (w.starts[static_cast<std::size_t>(kind)] != Impl::kUnknown)
      return w.starts[static_cast<std::size_t>(kind)];
    const auto made = w.cached(w.explorer.start(flags));
    if (made) w.starts[static_cast<std::size_t>(kind)] = *made;
    return made;
  };
  std::optional<int> s = start_state();
  if (!s) {
    w.reset();
    s = start_state();
  }
  if (!s) {
    out.failed = true;
    w.settle(pay);
    return out;
  }
  int start = *s;
  int state = *s;
  std::uint64_t visits = 0;
  // p counts bytes read, whichever way; the place of the next byte follows from it.
  const std::size_t length = end - begin;
  std::size_t p = 0;
  std::optional<std::size_t> resetp;
  const auto place = [&](std::size_t read) { return forward ? begin + read : end - read; };
  bool matched = false;
  std::size_t lastmatch = 0;
  const auto is_match = [&](int id) {
    return id >= 0 && w.matching[static_cast<std::size_t>(id)] != 0;
  };
  const auto finish = [&](bool m, std::size_t at) {
    out.matched = m;
    out.visits = visits;
    out.at = at;
    w.settle(pay);
    return out;
  };
  // The next state on `c`, made where it is not kept; nullopt where RE2 gives up.
  const auto next_of = [&](int c, int cls) -> std::optional<int> {
    int& slot =
        w.next[static_cast<std::size_t>(state) * (w.classes + 1) + static_cast<std::size_t>(cls)];
    if (slot != Impl::kUnknown) return slot;
    Key key = w.explorer.transition(w.keys[static_cast<std::size_t>(state)], c);
    std::optional<int> ns = w.cached(key);
    if (!ns) {
      // Full: RE2 gives up where it filled its memory before since reading ten bytes for each
      // state it holds (only ever going forwards: its count runs backwards otherwise).
      if (resetp && forward && p - *resetp < 10 * w.keys.size()) return std::nullopt;
      resetp = p;
      const Key start_key = w.keys[static_cast<std::size_t>(start)];
      const Key state_key = w.keys[static_cast<std::size_t>(state)];
      w.reset();
      const auto s1 = w.cached(start_key);
      const auto s2 = w.cached(state_key);
      if (!s1 || !s2) return std::nullopt;
      start = *s1;
      state = *s2;
      ns = w.cached(key);
      if (!ns) return std::nullopt;
    }
    w.next[static_cast<std::size_t>(state) * (w.classes + 1) + static_cast<std::size_t>(cls)] = *ns;
    w.settle(pay);
    return ns;
  };
  if (is_match(state)) {
    matched = true;
    lastmatch = place(0);
    if (w.search.earliest) return finish(true, lastmatch);
  }
  // Bytes through states already made go the fast way, as RE2's do; the cost is counted on as
  // it goes and paid every few kilobytes.
  constexpr std::size_t kPayEvery = 16 << 10;
  const std::size_t stride = w.classes + 1;
  const auto* text = reinterpret_cast<const unsigned char*>(context.data());
  const unsigned char* at = forward ? text + begin : text + end;
  const std::ptrdiff_t step = forward ? 1 : -1;
  while (p != length) {
    const std::size_t stop = std::min(length, p + kPayEvery);
    std::size_t read_from = p;  // the bytes since are not counted yet
    // The tables, as they stand until a state is made.
    const int* next = w.next.data();
    const std::uint64_t* weight = w.weight.data();
    const char* matching = w.matching.data();
    while (p != stop) {
      const int c = forward ? at[0] : at[-1];
      at += step;
      ++p;
      visits += weight[static_cast<std::size_t>(state)];
      const int cls = w.class_of[static_cast<std::size_t>(c)];
      int ns = next[static_cast<std::size_t>(state) * stride + static_cast<std::size_t>(cls)];
      if (ns == Impl::kUnknown) {
        w.cost.bytes += p - read_from;
        read_from = p;
        const auto made = next_of(c, cls);
        if (!made) {
          out.failed = true;
          return finish(false, 0);
        }
        ns = *made;
        next = w.next.data();
        weight = w.weight.data();
        matching = w.matching.data();
      }
      if (ns == Impl::kDead) {
        w.cost.bytes += p - read_from;
        return finish(matched, lastmatch);
      }
      state = ns;
      if (matching[static_cast<std::size_t>(state)]) {
        matched = true;
        lastmatch = forward ? place(p) - 1 : place(p) + 1;
        if (w.search.earliest) {
          w.cost.bytes += p - read_from;
          return finish(true, lastmatch);
        }
      }
    }
    w.cost.bytes += p - read_from;
    w.settle(pay);
  }
  // One more byte, which may show a match (RE2 notices a match a byte late).
  const bool at_end = forward ? end == context.size() : begin == 0;
  const int last = at_end ? kByteEndText : forward ? byte_at(end) : byte_at(begin - 1);
  ++w.cost.bytes;
  visits += w.weight[static_cast<std::size_t>(state)];
  const auto ns = next_of(last, at_end ? static_cast<int>(w.classes) : w.explorer.class_of(last));
  if (!ns) {
    out.failed = true;
    return finish(false, 0);
  }
  if (*ns == Impl::kDead) return finish(matched, lastmatch);
  if (is_match(*ns)) {
    matched = true;
    lastmatch = place(p);
  }
  return finish(matched, lastmatch);
}

std::uint32_t Automaton::list_length(int head) const {
  std::uint32_t n = 1;
  for (auto i = static_cast<std::size_t>(head); !flat_[i].last; ++i) ++n;
  return n;
}

std::optional<Automaton> Automaton::build(const PatternTree& tree, bool backward,
                                          std::size_t max_instructions) {
  Compiler compiler(tree, backward, max_instructions);
  int start = 0;
  int start_unanchored = 0;
  if (!compiler.run(start, start_unanchored)) return std::nullopt;
  Automaton a;
  a.flat_ =
      Flattener(compiler.program()).run(start, start_unanchored, a.start_, a.start_unanchored_);
  a.backward_ = backward;
  a.lists_ = static_cast<std::size_t>(
      std::count_if(a.flat_.begin(), a.flat_.end(), [](const Inst& i) { return i.last; }));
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

}  // namespace qor::core::rego
