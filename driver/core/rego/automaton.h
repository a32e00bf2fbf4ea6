// What RE2's DFA does on a text, counted by doing it: the pattern's program as RE2 builds it
// (classes as tries of UTF-8 byte ranges, counted repeats written out, the unanchored search's
// loop, its instructions flattened into lists), and RE2's own construction of states run over
// the text's bytes. A search whose states fit the memory RE2 is given never starts its automaton
// over, so each byte costs it a few nanoseconds; one whose states fill it again and again falls
// back to RE2's slowest engine, and the walk says so at the same byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "driver/core/rego/pattern.h"

namespace qor::core::rego {

// Which of RE2's automata a search runs, as RE2 picks it from the call and the pattern's anchors.
struct DfaSearch {
  bool anchored = false;    // from one place only, else from every place (RE2's .*? loop)
  bool longest = false;     // leftmost-longest, as RE2 runs a yes-or-no search; else leftmost-first
  bool earliest = false;    // ends at the first match
  bool anchor_end = false;  // a match counts only at the end of the text
};

// What a walk of one of RE2's automata over a text did, as RE2's DFA does it there.
struct WalkCost {
  std::uint64_t bytes = 0;        // read (the text's end, or the byte past it, counts as one)
  std::uint64_t work = 0;         // instructions visited and entries hashed, making next states
  std::uint64_t states = 0;       // made (again after the automaton's memory filled)
  std::uint64_t state_bytes = 0;  // what those states take, as RE2 counts their memory
};

struct WalkOutcome {
  bool matched = false;
  // Where the match RE2's search reports ends (forward) or starts (backward), in the text.
  std::size_t at = 0;
  // RE2 gave the automaton up: its memory filled twice too soon (or never held the start), and
  // RE2 runs its slowest engine over the text instead.
  bool failed = false;
  // The instructions of the threads alive at each byte read, added up: what RE2's engine that
  // follows every thread (and carries groups) visits over the same bytes.
  std::uint64_t visits = 0;
};

class Automaton {
 public:
  // The program of `tree` (without the anchors RE2 takes off it), read forwards or backwards;
  // nullopt when it would pass `max_instructions`.
  static std::optional<Automaton> build(const PatternTree& tree, bool backward,
                                        std::size_t max_instructions);

  std::size_t instructions() const { return flat_.size(); }
  // A byte of each class of bytes its transitions tell apart.
  const std::vector<int>& representatives() const { return class_of_; }

  std::size_t lists() const { return lists_; }
  // The instructions of the list that begins at `head`.
  std::uint32_t list_length(int head) const;
  bool backward() const { return backward_; }

  struct Inst {
    enum class Op : std::uint8_t { kFail, kAlt, kByte, kEmpty, kCapture, kNop, kMatch };
    Op op = Op::kFail;
    std::uint8_t lo = 0;
    std::uint8_t hi = 0;
    std::uint8_t empty = 0;
    bool last = true;  // the last of its list (flattened form)
    int out = 0;
    int out1 = 0;
  };

 private:
  Automaton() = default;

  // Flattened as RE2 flattens: one list of instructions for each root, outs pointing at lists.
  std::vector<Inst> flat_;
  int start_ = 0;
  int start_unanchored_ = 0;
  std::size_t lists_ = 0;
  bool backward_ = false;
  std::vector<int> class_of_;  // a representative byte for each class of bytes
  friend class DfaWalker;
};

// One of RE2's automata run over texts as RE2's DFA runs it (dfa.cc: its start state by what
// precedes the text, its states made on demand and kept until they fill `budget` bytes as RE2
// counts them, then all dropped; given up when they fill it again within ten bytes a state),
// so that what a search reads and makes is counted on the text itself. Keeps its states from one
// walk to the next, as RE2 does. Not thread-safe.
class DfaWalker {
 public:
  DfaWalker(std::shared_ptr<const Automaton> automaton, const DfaSearch& search,
            std::uint64_t budget);
  ~DfaWalker();
  DfaWalker(const DfaWalker&) = delete;
  DfaWalker& operator=(const DfaWalker&) = delete;

  // RE2's search of text[begin, end) within `context` (the whole text, whose bytes around the
  // range set the flags), forwards or backwards as the automaton reads. `pay` is told of the cost
  // as it grows (after each state made, and every few kilobytes read), and may throw to end the
  // walk.
  using Pay = std::function<void(const WalkCost&)>;
  WalkOutcome run(std::string_view context, std::size_t begin, std::size_t end, const Pay& pay);

  // What the automaton's fixed part takes before any state (RE2 refuses to start the automaton
  // with less than room for 20 of its largest states besides), and the bytes of its states kept.
  static std::uint64_t start_memory(const Automaton& a, bool longest);
  std::uint64_t kept() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::core::rego
