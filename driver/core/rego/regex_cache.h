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

// Compiles a pattern read ahead (plan_pattern): never more than the memory its estimate buys,
// so that what RE2 does was paid for before it starts.
PreparedPattern compile_pattern(const PatternPlan& plan);
// What a refusal of plan_pattern becomes.
PreparedPattern refused_pattern(const PatternRefusal& refusal);

class RegexCache {
 public:
  // The pattern prepared at load or kept from a decision; null when neither. Takes the lock for
  // the look-up only.
  std::shared_ptr<const PreparedPattern> find(const std::string& pattern) const;
  // Keeps what a decision compiled; the least recently used give way past kMaxEntries or
  // kMaxMemory.
  void keep(const std::string& pattern, std::shared_ptr<const PreparedPattern> prepared) const;

  // The patterns written in a policy as literal arguments of regex.*, prepared while it loads,
  // in the order met, while their estimates sum to at most kMaxPreparedInstructions (about half
  // a second of compiling); past that, each decision compiles its own. A pattern refused, or
  // larger than that alone, is kept refused. Not thread-safe: called before the program is
  // shared. What `earlier` (the program this one grows from, as modules are added one by one)
  // prepared is taken as it is, not compiled again.
  void prepare(const std::vector<std::string>& patterns, const RegexCache* earlier = nullptr);

  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::size_t kMaxMemory = 32 << 20;
  static constexpr std::uint64_t kMaxPreparedInstructions = 1'000'000;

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
