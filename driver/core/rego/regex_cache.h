// Regular expressions ready to search with, what each search of them costs, and the cache a
// program keeps of them: the patterns its policy names, compiled when it loads, and those its
// decisions compute, compiled once and kept within a bound on their memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "driver/core/rego/datum.h"
#include "driver/core/rego/pattern.h"

namespace re2 {
class RE2;
}

namespace qor::core::rego {

// What one of RE2's automata (automaton.h) costs a search, in the evaluator's units.
struct DfaPrice {
  // Its states fit the memory RE2 was given: it never starts over and never falls back to RE2's
  // slowest engine, and it never makes more than `states` of them.
  bool fits = false;
  std::uint64_t states = 0;
  std::uint64_t per_byte = 0;
  std::uint64_t per_state = 0;
  // When it does not fit: the states it may make before RE2 gives up on it.
  std::uint64_t bail_states = 0;
};

// A pattern RE2 compiled, with what searching it costs.
struct CompiledPattern {
  std::shared_ptr<const re2::RE2> re;
  std::vector<std::string> names;  // of the groups, by number; "" where unnamed
  // RE2's slowest engine: the instructions it may visit for each byte of text (the program's
  // size, or fewer where the pattern's shape bounds them: see PatternPlan::visits), and the most
  // bytes of a text an anchored search of it reads (PatternPlan::reach).
  std::uint64_t visits_per_byte = 0;
  std::uint64_t reach = PatternPlan::kNoReach;
  // What a search reads around a match (PatternPlan).
  std::uint64_t longest = PatternPlan::kUnbounded;
  std::uint64_t to_first_match = PatternPlan::kUnbounded;
  std::uint64_t between_matches = PatternPlan::kUnbounded;
  std::uint64_t to_first_match_backward = PatternPlan::kUnbounded;
  bool anchor_start = false;  // as RE2 reads the pattern (PatternPlan)
  bool anchor_end = false;
  // RE2's three automata of the pattern: the forward one of yes-or-no searches (and of a pattern
  // anchored at both ends), the forward one that finds a leftmost-first match's end, and the
  // backward one that finds its start (and answers a pattern anchored at its end only).
  DfaPrice forward_longest;
  DfaPrice forward_first;
  DfaPrice backward;
};

// The states of a pattern's automata an evaluation has paid for: a fitting automaton keeps its
// states, so each is made, and paid for, once.
struct StatesPaid {
  std::uint64_t forward_longest = 0;
  std::uint64_t forward_first = 0;
  std::uint64_t backward = 0;
};

// What became of a pattern: compiled, refused as Go refuses it (regex.* are undefined, or fail
// with strict errors), or refused for a bound of ours (the decision fails, closed).
struct PreparedPattern {
  std::shared_ptr<const CompiledPattern> compiled;  // null when refused
  std::string refusal;
  bool bound = false;
  bool at_load = false;     // made when the policy loaded: decisions pay nothing for it
  std::uint64_t steps = 0;  // what compiling it cost, in the evaluator's steps
  std::size_t memory = 0;   // what RE2 may hold for it
};

// What compiling a program of so many instructions costs, in steps of the evaluator: RE2 takes
// some 150-300 ns an instruction while the program fits the processor's caches (^\pL{1,64}$,
// 76,000 of them, in 13-22 ms), and about three times that past some 128 Ki instructions
// (^\pL{1,512}$, 611,000, in 280-650 ms); the evaluator's own step takes 70-100 ns.
inline constexpr std::uint64_t kCompileStepsPerInstruction = 5;
inline constexpr std::uint64_t kCompileStepsPastTheCaches = 12;
inline constexpr std::uint64_t kInstructionsWithinTheCaches = 128 << 10;
std::uint64_t compile_steps(std::uint64_t instructions);
// The largest program `steps` pay for.
std::uint64_t instructions_within(std::uint64_t steps);
// The most one pattern's compile may take (some 600,000 instructions, ^\pL{1,512}$): \pL{1000},
// 1.2 million of them, is refused.
inline constexpr std::uint64_t kMaxPatternSteps = 8'000'000;

// The model counts states only of programs this small, and only up to this many states of a
// search; the work of counting them is bounded too (a unit took 3-8 ns of CPU beside other
// builds), and priced.
inline constexpr std::size_t kMaxModelInstructions = 4'096;
inline constexpr std::uint64_t kMaxDfaStates = 2'048;
inline constexpr std::uint64_t kMaxModelWork = 16'000'000;
inline constexpr std::uint64_t kUnitsPerModelWork = 4;

// Compiles a pattern read ahead (plan_pattern), with RE2 held to a program (and the program it
// reads backwards) that `max_steps` of compiling pay for: a larger one is our refusal, as is one
// RE2 makes larger than the estimate. RE2 is given memory for the states its automata may make
// where the model counted them, and no room for an automaton otherwise. `steps` is what it cost.
PreparedPattern compile_pattern(const PatternPlan& plan,
                                std::uint64_t max_steps = kMaxPatternSteps);
// What a refusal of plan_pattern becomes.
PreparedPattern refused_pattern(const PatternRefusal& refusal);

// The automaton RE2 runs for a yes-or-no search (regex.match), and those it runs for a
// leftmost-first match (regex.replace): forwards to the match's end, then backwards to its start;
// null where it runs none. Each as RE2::Match picks them by the pattern's anchors.
const DfaPrice& yes_or_no_automaton(const CompiledPattern& p);
struct FindAutomata {
  const DfaPrice* forward;
  const DfaPrice* backward;
};
FindAutomata find_automata(const CompiledPattern& p);

// The most a yes-or-no search (regex.match) of `bytes` of text may cost; the states it may make
// are recorded as paid for.
std::uint64_t match_price(const CompiledPattern& p, std::uint64_t bytes, StatesPaid& paid);
// The most one search for the leftmost-first match within `bytes` of text (one call of RE2 over
// them, as regex.replace makes) may cost, reporting `groups` groups (1: the match alone); and,
// once its outcome is known, what it may have cost: a match from `start` to `end` of those bytes,
// or none; no more than the first. Where `record` is given, the states the search may have made
// are recorded there as paid for.
struct Found {
  std::uint64_t start;
  std::uint64_t end;
};
std::uint64_t find_price(const CompiledPattern& p, std::uint64_t bytes, std::size_t groups,
                         const StatesPaid& paid, const std::optional<Found>& outcome = std::nullopt,
                         StatesPaid* record = nullptr);

// The first window of text a search of the leftmost-first match is run over, where the pattern
// bounds what a search reads past where a match may start and past a match (PatternPlan), or 0:
// a search over the whole rest of the text. Each window a search needs after it is twice as long.
std::size_t first_window(const CompiledPattern& p);

// Appends the strings `value` holds, at any depth, in the order met: the texts a pattern may be
// read from.
void gather_texts(const Datum& value, std::vector<std::string>& out);

// Why a policy's patterns cannot be compiled when it loads: a sentence naming the pattern, and
// which of the patterns given it is (none for a text of the policy's).
struct LoadRefusal {
  std::string text;
  std::optional<std::size_t> pattern;
};

class RegexCache {
 public:
  // The pattern compiled at load or kept from a decision; null when neither. Takes the lock for
  // the look-up only.
  std::shared_ptr<const PreparedPattern> find(const std::string& pattern) const;
  // Keeps what a decision compiled; the least recently used give way past kMaxEntries or
  // kMaxMemory.
  void keep(const std::string& pattern, std::shared_ptr<const PreparedPattern> prepared) const;

  // Compiles, when a policy loads, the patterns it writes as literal arguments of regex.*, then
  // the texts it holds that other patterns may be read from (its rules' constant values and its
  // literal collections) that are larger than a decision compiles cheaply. Their compiles are
  // bounded by RE2's programs: no more than kMaxPatternSteps for one, `max_steps` for all; a
  // policy past either is refused with a sentence that names the pattern. Not thread-safe:
  // called before the program is shared. What `earlier` (the program this one grows from, as
  // modules are added one by one) compiled is taken as it is, not compiled again.
  std::expected<void, LoadRefusal> prepare(const std::vector<std::string>& patterns,
                                           const std::vector<std::string>& texts,
                                           const RegexCache* earlier,
                                           std::uint64_t max_steps = kMaxLoadSteps);
  // The texts of a data document, prepared while kMaxDataSteps last; the rest is left to the
  // decisions that read them as patterns. Never refuses.
  void prepare_data(const std::vector<std::string>& texts, const RegexCache* earlier);

  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::size_t kMaxMemory = 64 << 20;
  static constexpr std::uint64_t kMaxLoadSteps = 32'000'000;
  static constexpr std::uint64_t kMaxDataSteps = 8'000'000;
  // Shorter texts are not compiled at load: a decision compiles them for a few thousand steps.
  static constexpr std::uint64_t kMinPreparedInstructions = 2'048;

  std::size_t memory() const;  // of the patterns kept from decisions
  std::uint64_t load_steps() const { return load_steps_; }

 private:
  using Recent = std::list<std::pair<std::string, std::shared_ptr<const PreparedPattern>>>;
  std::unordered_map<std::string, std::shared_ptr<const PreparedPattern>> prepared_;
  std::uint64_t load_steps_ = 0;
  mutable std::mutex mutex_;
  mutable Recent recent_;  // most recent first
  mutable std::unordered_map<std::string, Recent::iterator> index_;
  mutable std::size_t memory_ = 0;
};

}  // namespace qor::core::rego
