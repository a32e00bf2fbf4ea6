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

#include "driver/core/rego/automaton.h"
#include "driver/core/rego/builtins.h"
#include "driver/core/rego/datum.h"
#include "driver/core/rego/pattern.h"

namespace re2 {
class RE2;
class StringPiece;
}  // namespace re2

namespace qor::core::rego {

// One of RE2's automata of a pattern, where the model reads the pattern's program and RE2 was
// given room for the automaton: the search it runs, and the memory its states may take (RE2
// was given twice that, and room to start it). Where `program` is null RE2 has no room for it
// and runs its slowest engine instead.
struct DfaPlan {
  std::shared_ptr<const Automaton> program;
  DfaSearch search;
  std::uint64_t budget = 0;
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
  bool anchor_start = false;  // as RE2 reads the pattern (PatternPlan)
  bool anchor_end = false;
  // RE2's three automata of the pattern: the forward one of yes-or-no searches (and of a pattern
  // anchored at both ends), the forward one that finds a leftmost-first match's end, and the
  // backward one that finds its start (and answers a pattern anchored at its end only).
  DfaPlan forward_longest;
  DfaPlan forward_first;
  DfaPlan backward;
};

// What an evaluation's searches of one pattern have made of its automata: their states, kept
// from one search to the next as RE2 keeps them, so each is made, and paid for, as RE2 makes it.
struct StatesPaid {
  std::unique_ptr<DfaWalker> forward_longest;
  std::unique_ptr<DfaWalker> forward_first;
  std::unique_ptr<DfaWalker> backward;
};

// What became of a pattern: compiled, refused as Go refuses it (regex.* are undefined, or fail
// with strict errors), or refused for a bound of ours (the decision fails, closed).
struct PreparedPattern {
  std::shared_ptr<const CompiledPattern> compiled;  // null when refused
  std::string refusal;
  bool bound = false;
  bool at_load = false;     // made when the policy loaded: decisions pay nothing for it
  std::uint64_t steps = 0;  // what compiling it cost, in the evaluator's steps
  std::size_t memory = 0;   // what RE2 and the model may hold for it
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

// The model builds the programs of patterns estimated at up to this many instructions (larger
// ones could not start within kMaxDfaStart); an automaton is given room where it starts within
// kMaxDfaStart bytes, and its states may then take kDfaStateBudget (RE2 is given twice as much).
// What one pattern may hold in all, and what a policy's patterns compiled when it loads may hold
// together.
inline constexpr std::size_t kMaxModelInstructions = 64 << 10;
inline constexpr std::uint64_t kMaxDfaStart = 8 << 20;
inline constexpr std::uint64_t kDfaStateBudget = 256 << 10;
inline constexpr std::uint64_t kMaxPatternMemory = 48 << 20;
inline constexpr std::uint64_t kMaxLoadMemory = 256 << 20;

// Compiles a pattern read ahead (plan_pattern), with RE2 held to a program (and the program it
// reads backwards) that `max_steps` of compiling pay for: a larger one is our refusal, as is one
// RE2 makes larger than the estimate. RE2 is given memory, within `max_memory`, for the
// automata the model reads the program of; `steps` is what it cost.
PreparedPattern compile_pattern(const PatternPlan& plan, std::uint64_t max_steps = kMaxPatternSteps,
                                std::uint64_t max_memory = kMaxPatternMemory);
// What a refusal of plan_pattern becomes.
PreparedPattern refused_pattern(const PatternRefusal& refusal);

// The searches of regex.*, each priced by what RE2 does on the text before RE2 does it: the
// automaton RE2 runs is walked over the text (DfaWalker), paying for each byte it reads and each
// state it makes, at most half the step bound for one search; where RE2 has no automaton or
// gives it up, what its slowest engine may do over the text, and for the groups RE2 reports,
// what that engine does over the match.
//
// regex.match: whether `p` matches anywhere in `text`.
bool priced_match(BuiltinContext& ctx, const RegexUse& use, std::string_view text);

// The leftmost-first match of a pattern in a text from a place on, with `groups` groups (1: the
// match alone), as RE2::Match finds it over the rest of the text, each search paid for first.
class Finder {
 public:
  Finder(BuiltinContext& ctx, const RegexUse& use, const std::string& s, int groups);
  // False when no match starts at `pos` or after it; `match` has room for the groups.
  bool find(std::size_t pos, std::vector<re2::StringPiece>& match);

 private:
  BuiltinContext& ctx_;
  const CompiledPattern& p_;
  StatesPaid& paid_;
  const std::string& s_;
  int groups_;
};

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
  // policy past either is refused with a sentence that names the pattern. Their automata share
  // kMaxLoadMemory, in the order met: past it, a pattern's searches run RE2's slowest engine. Not
  // thread-safe: called before the program is shared. What `earlier` (the program this one grows
  // from, as modules are added one by one) compiled is taken as it is, not compiled again.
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
