// Regular expressions ready to search with, and the cache a program keeps of them: the patterns
// written in the policy, prepared when it loads, and those decisions met lately, within a bound
// on their memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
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

// A pattern RE2 compiled, with what searching it costs.
struct CompiledPattern {
  std::shared_ptr<const re2::RE2> re;
  std::vector<std::string> names;  // of the groups, by number; "" where unnamed
  // Instructions a search may visit for each byte of text: the program's size, or fewer when
  // the pattern's shape bounds them (see PatternPlan::visits).
  std::uint64_t visits_per_byte = 0;
  // The most bytes of a text a search reads (see PatternPlan::reach).
  std::uint64_t reach = PatternPlan::kNoReach;
};

// What became of a pattern: compiled, refused as Go refuses it (regex.* are undefined, or fail
// with strict errors), or refused for a bound of ours (the decision fails, closed).
struct PreparedPattern {
  std::shared_ptr<const CompiledPattern> compiled;  // null when refused
  std::string refusal;
  bool bound = false;
  bool at_load = false;            // made when the policy loaded: decisions pay nothing for it
  std::uint64_t instructions = 0;  // the estimate its compiling is priced by
  std::size_t memory = 0;          // what RE2 may hold for it
};

// RE2 is given memory for this many bytes per instruction estimated (it needs about 16 for the
// program; the rest serves its automata), and never less than the floor.
inline constexpr std::size_t kPatternBytesPerInstruction = 32;
inline constexpr std::size_t kMinPatternMemory = 256 << 10;

// What compiling a program of so many estimated instructions is priced at, in steps of the
// evaluator: RE2 takes some 150-300 ns an instruction while the program fits the processor's
// caches (^\pL{1,64}$, 76,000 of them, in 13-22 ms), and about three times that past some 128 Ki
// instructions (^\pL{1,512}$, 611,000, in 280-650 ms); the evaluator's own step takes 70-100 ns.
inline constexpr std::uint64_t kCompileStepsPerInstruction = 5;
inline constexpr std::uint64_t kCompileStepsPastTheCaches = 12;
inline constexpr std::uint64_t kInstructionsWithinTheCaches = 128 << 10;
std::uint64_t compile_steps(std::uint64_t instructions);

// Compiles a pattern read ahead (plan_pattern): never more than the memory its estimate buys,
// so that what RE2 does was paid for before it starts.
PreparedPattern compile_pattern(const PatternPlan& plan);
// What a refusal of plan_pattern becomes.
PreparedPattern refused_pattern(const PatternRefusal& refusal);

// Appends the strings `value` holds, at any depth, in the order met: the texts a pattern may be
// read from.
void gather_texts(const Datum& value, std::vector<std::string>& out);

class RegexCache {
 public:
  // The pattern prepared at load or kept from a decision; null when neither. Takes the lock for
  // the look-up only.
  std::shared_ptr<const PreparedPattern> find(const std::string& pattern) const;
  // Keeps what a decision compiled; the least recently used give way past kMaxEntries or
  // kMaxMemory.
  void keep(const std::string& pattern, std::shared_ptr<const PreparedPattern> prepared) const;

  // The patterns written in a policy as literal arguments of regex.*, then the texts it holds
  // that other patterns may be read from (`texts`: its rules' constant values and its literal
  // collections, or the strings of a data document), prepared while it loads, in that order, while
  // their compiles' prices sum to at most kMaxPreparedSteps (40-80 ms of compiling, so that a
  // policy loads within 100 ms); past that, each decision compiles its own. A pattern refused, or
  // larger than that alone, is kept refused; a text that is no pattern Go accepts, or too large, is
  // left for the decision that reads it as one. Not thread-safe: called before the program is
  // shared. What `earlier` (the program this one grows from, as modules are added one by one)
  // prepared is taken as it is, not compiled again.
  void prepare(const std::vector<std::string>& patterns, const std::vector<std::string>& texts = {},
               const RegexCache* earlier = nullptr);

  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::size_t kMaxMemory = 32 << 20;
  static constexpr std::uint64_t kMaxPreparedSteps = 600'000;
  // Shorter texts are not prepared: a decision compiles them for a few thousand steps.
  static constexpr std::uint64_t kMinPreparedInstructions = 2'048;

  std::size_t memory() const;  // of the patterns kept from decisions

 private:
  using Recent = std::list<std::pair<std::string, std::shared_ptr<const PreparedPattern>>>;
  std::unordered_map<std::string, std::shared_ptr<const PreparedPattern>> prepared_;
  mutable std::mutex mutex_;
  mutable Recent recent_;  // most recent first
  mutable std::unordered_map<std::string, Recent::iterator> index_;
  mutable std::size_t memory_ = 0;
};

}  // namespace qor::core::rego
