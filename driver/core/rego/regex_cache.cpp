// Compiling a pattern within the memory its estimate buys, and the program's cache of patterns.
#include "driver/core/rego/regex_cache.h"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>

#include "driver/core/rego/builtins.h"

namespace qor::core::rego {

std::uint64_t compile_steps(std::uint64_t instructions) {
  const std::uint64_t past =
      instructions > kInstructionsWithinTheCaches ? instructions - kInstructionsWithinTheCaches : 0;
  return price::sum(price::product(instructions, kCompileStepsPerInstruction),
                    price::product(past, kCompileStepsPastTheCaches - kCompileStepsPerInstruction));
}

PreparedPattern compile_pattern(const PatternPlan& plan) {
  PreparedPattern out;
  out.instructions = plan.instructions;
  const std::uint64_t memory =
      std::clamp<std::uint64_t>(price::product(plan.instructions, kPatternBytesPerInstruction),
                                kMinPatternMemory, std::uint64_t{1} << 40);
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(static_cast<std::int64_t>(memory));
  auto re = std::make_shared<const RE2>(plan.re2_text, options);
  if (!re->ok()) {
    if (re->error_code() == RE2::ErrorPatternTooLarge) {
      out.bound = true;
      out.refusal = "regular expression too large: its program needs more than " +
                    std::to_string(memory) + " bytes";
    } else {
      out.refusal = "error parsing regexp: " + re->error();
    }
    return out;
  }
  auto compiled = std::make_shared<CompiledPattern>();
  compiled->names = plan.names;
  // An anchored search stops where the pattern's longest match does, whether RE2 reads the
  // text from its start or (for a pattern that also ends with $) from its end.
  const bool anchored = plan.reach != PatternPlan::kNoReach;
  compiled->visits_per_byte = std::min<std::uint64_t>(
      static_cast<std::uint64_t>(std::max(re->ProgramSize(), 1)),
      std::max<std::uint64_t>(anchored ? plan.anchored_visits : plan.visits, 1));
  compiled->reach = plan.reach;
  compiled->re = std::move(re);
  out.compiled = std::move(compiled);
  out.memory = static_cast<std::size_t>(memory);
  return out;
}

namespace {

void gather_texts(const Datum& value, std::vector<std::string>& out, int depth) {
  // Values nest no deeper than documents and policies allow; the walk stops here all the same.
  if (depth > 256) return;
  switch (value.kind()) {
    case Kind::kString:
      out.push_back(value.string_value());
      break;
    case Kind::kArray:
    case Kind::kSet:
      for (const Datum& item : value.items()) gather_texts(item, out, depth + 1);
      break;
    case Kind::kObject:
      for (const auto& member : value.members()) gather_texts(member.second, out, depth + 1);
      break;
    default:
      break;
  }
}

}  // namespace

void gather_texts(const Datum& value, std::vector<std::string>& out) {
  gather_texts(value, out, 0);
}

PreparedPattern refused_pattern(const PatternRefusal& refusal) {
  PreparedPattern out;
  out.refusal = refusal.text;
  out.bound = refusal.kind == PatternRefusal::Kind::kNesting;
  return out;
}

std::shared_ptr<const PreparedPattern> RegexCache::find(const std::string& pattern) const {
  // Filled before the program is shared, then only read.
  if (const auto it = prepared_.find(pattern); it != prepared_.end()) return it->second;
  std::lock_guard lock(mutex_);
  const auto it = index_.find(pattern);
  if (it == index_.end()) return nullptr;
  recent_.splice(recent_.begin(), recent_, it->second);
  return it->second->second;
}

void RegexCache::keep(const std::string& pattern,
                      std::shared_ptr<const PreparedPattern> prepared) const {
  // Patterns let go are freed after the lock, so no other decision waits on a program's freeing.
  Recent gone;
  std::lock_guard lock(mutex_);
  if (index_.contains(pattern)) return;  // another decision compiled it meanwhile
  memory_ += prepared->memory;
  recent_.emplace_front(pattern, std::move(prepared));
  index_.emplace(pattern, recent_.begin());
  while (recent_.size() > 1 && (recent_.size() > kMaxEntries || memory_ > kMaxMemory)) {
    memory_ -= recent_.back().second->memory;
    index_.erase(recent_.back().first);
    gone.splice(gone.begin(), recent_, std::prev(recent_.end()));
  }
}

std::size_t RegexCache::memory() const {
  std::lock_guard lock(mutex_);
  return memory_;
}

void RegexCache::prepare(const std::vector<std::string>& patterns,
                         const std::vector<std::string>& texts, const RegexCache* earlier) {
  std::uint64_t used = 0;
  const auto take = [&](const std::string& text, bool pattern) {
    if (prepared_.contains(text)) return;
    if (earlier != nullptr) {
      if (const auto it = earlier->prepared_.find(text); it != earlier->prepared_.end()) {
        if (it->second->compiled) used = price::sum(used, compile_steps(it->second->instructions));
        prepared_.emplace(text, it->second);
        return;
      }
    }
    auto plan = plan_pattern(text);
    if (!pattern && (!plan || plan->instructions < kMinPreparedInstructions)) return;
    const std::uint64_t steps = plan ? compile_steps(plan->instructions) : 0;
    PreparedPattern p;
    if (!plan) {
      p = refused_pattern(plan.error());
    } else if (steps > kMaxPreparedSteps) {
      if (!pattern) return;
      p.bound = true;
      p.refusal = "regular expression too large: its program would have some " +
                  std::to_string(plan->instructions) + " instructions, more than a policy's " +
                  "load may compile";
    } else if (steps > kMaxPreparedSteps - used) {
      return;  // each decision that meets it compiles it, and pays for that
    } else {
      used += steps;
      p = compile_pattern(*plan);
      if (!pattern && !p.compiled) return;
    }
    p.at_load = true;
    prepared_.emplace(text, std::make_shared<const PreparedPattern>(std::move(p)));
  };
  for (const std::string& text : patterns) take(text, true);
  for (const std::string& text : texts) take(text, false);
}

}  // namespace qor::core::rego
