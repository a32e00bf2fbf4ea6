// What RE2's DFA makes of a pattern, counted ahead of any search: the pattern's program as RE2
// builds it (classes as UTF-8 byte sequences, counted repeats written out, the unanchored search's
// loop, its instructions flattened into lists), and the states RE2's DFA reaches over every text,
// found by running RE2's own construction of states over every class of bytes. A search whose
// states all fit the memory RE2 is given never starts its automaton over, so each byte costs it a
// few nanoseconds; one whose states do not fit may fall back to RE2's slowest engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

struct DfaStates {
  bool complete = false;            // every state was found within the bounds asked
  std::uint64_t states = 0;         // found, when complete
  std::uint64_t longest_state = 0;  // entries of the longest (list heads and marks)
  std::uint64_t classes = 0;        // classes of bytes its transitions tell apart
};

// What one thread of a search reads without matching (PatternPlan): from the start, and after a
// match of its own; kUnbounded where a way without a match loops.
struct Gaps {
  std::uint64_t first_match = PatternPlan::kUnbounded;
  std::uint64_t between_matches = PatternPlan::kUnbounded;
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

  // Counted over the program (linear in its size): a thread matches where a match is reached
  // without a byte or an empty-width test.
  Gaps gaps() const;

  // The states of `search`, stopping (incomplete) past `max_states`, or once `work` (an
  // instruction visited, a state hashed) is spent; `work` is decreased by what was spent.
  DfaStates count(const DfaSearch& search, std::uint64_t max_states, std::uint64_t& work) const;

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
  std::vector<int> class_of_;  // a representative byte for each class of bytes
};

}  // namespace qor::core::rego
