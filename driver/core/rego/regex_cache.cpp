// Compiling a pattern within what its compile is priced at, with the memory its automata need,
// the prices of its searches, and the program's cache of patterns.
#include "driver/core/rego/regex_cache.h"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "driver/core/rego/automaton.h"
#include "driver/core/rego/builtins.h"

namespace qor::core::rego {
namespace {

using price::product;
using price::sum;

// One call of RE2 (finding its automaton, its start state, the match's places) beside its bytes.
constexpr std::uint64_t kSearchUnits = 128;
// What a walk costs, for RE2's run and the model's walk of it together: a byte read (RE2 takes
// 1-2 ns for one from states it has made, the walk as long again), an instruction visited or an
// entry hashed while a state is made (RE2 and the walk each take 2-4 ns), and a state made beside
// its bytes (its record, its table of next states zeroed, its place in the cache).
constexpr std::uint64_t kDfaUnitsPerByte = 4;
constexpr std::uint64_t kUnitsPerWork = 6;
constexpr std::uint64_t kStateUnits = 256;
// RE2's slowest engine: 64 units for the step it makes at every byte and 4 for each instruction
// it may visit there (past the states RE2 keeps, it follows them all at every byte): RE2 was
// measured up to about 150 units' time a byte for a state made of 21 instructions
// ([ab]*a[ab]{14}c), 2 units an instruction for (\w+\s*){200}z, and a tenth of one for classes
// such as \pL, whose lists the estimate rounds up. A search that reports `groups` groups (the
// whole match first) carries their places along every instruction it follows, a unit for each:
// with 1,000 of them RE2 took some 60 units an instruction.
constexpr std::uint64_t kNfaUnitsPerByte = 64;
constexpr std::uint64_t kNfaUnitsPerInstruction = 4;
// RE2's engines that report groups, run over a match the automata found (one-pass, backtracking
// or the slowest): a byte of it, and each instruction of the threads alive there, carrying the
// groups' places along.
constexpr std::uint64_t kGroupUnitsPerByte = 16;
constexpr std::uint64_t kGroupUnitsPerVisit = 2;
// Building the model's program, for each of its instructions (beside RE2's compile).
constexpr std::uint64_t kModelStepsPerInstruction = 2;

// Memory, as RE2 counts it (re2/compile.cc, re2/dfa.cc): what a program holds for each
// instruction once made; a program's own record, rounded up; the model's program, for each of
// its instructions.
constexpr std::uint64_t kProgramBytesPerInstruction = 10;
constexpr std::uint64_t kProgramRecord = 2 << 10;
constexpr std::uint64_t kModelBytesPerInstruction = 16;
// RE2 refuses a program once it has made more instructions (before it flattens them into lists,
// some 1.3 times as many as it keeps) than its memory share holds at 8 bytes each.
constexpr std::uint64_t kInstructionBudget = 8;

std::uint64_t nfa_price(const CompiledPattern& p, std::uint64_t bytes, std::size_t groups) {
  const std::uint64_t per_instruction =
      groups > 1 ? sum(kNfaUnitsPerInstruction, groups) : kNfaUnitsPerInstruction;
  return product(bytes, sum(kNfaUnitsPerByte, product(per_instruction, p.visits_per_byte)));
}

std::uint64_t groups_price(std::uint64_t span, std::uint64_t visits, std::size_t groups) {
  return sum(product(sum(span, 1), kGroupUnitsPerByte),
             product(visits, sum(kGroupUnitsPerVisit, groups)));
}

std::uint64_t walk_price(const WalkCost& c) {
  return sum(sum(product(c.bytes, kDfaUnitsPerByte), product(c.work, kUnitsPerWork)),
             sum(product(c.states, kStateUnits), c.state_bytes));
}

// The searches RE2 runs of a pattern, by its anchors: which automata, and how each starts.
struct Searches {
  std::optional<DfaSearch> forward_longest;
  std::optional<DfaSearch> forward_first;
  std::optional<DfaSearch> backward;
};

Searches searches_of(const PatternPlan& plan) {
  Searches s;
  const bool a = plan.anchor_start;
  const bool e = plan.anchor_end;
  if (a) {
    s.forward_longest = DfaSearch{true, true, !e, e};
    if (!e) s.forward_first = DfaSearch{true, false, false, false};
  } else if (e) {
    s.backward = DfaSearch{true, true, false, false};
  } else {
    s.forward_longest = DfaSearch{false, true, true, false};
    s.forward_first = DfaSearch{false, false, false, false};
    s.backward = DfaSearch{true, true, false, false};
  }
  return s;
}

}  // namespace

std::uint64_t compile_steps(std::uint64_t instructions) {
  const std::uint64_t past =
      instructions > kInstructionsWithinTheCaches ? instructions - kInstructionsWithinTheCaches : 0;
  return sum(product(instructions, kCompileStepsPerInstruction),
             product(past, kCompileStepsPastTheCaches - kCompileStepsPerInstruction));
}

std::uint64_t instructions_within(std::uint64_t steps) {
  const std::uint64_t near = kInstructionsWithinTheCaches * kCompileStepsPerInstruction;
  if (steps <= near) return steps / kCompileStepsPerInstruction;
  return kInstructionsWithinTheCaches + (steps - near) / kCompileStepsPastTheCaches;
}

PreparedPattern compile_pattern(const PatternPlan& plan, std::uint64_t max_steps,
                                std::uint64_t max_memory) {
  PreparedPattern out;
  // Searches that start anywhere may need the pattern read backwards, which RE2 compiles when a
  // search first needs it: it is compiled here instead, and paid for with the rest.
  const bool backward_needed = !plan.anchor_start;
  const Searches wanted = searches_of(plan);
  // RE2 may make no program larger than twice the estimate (which covers RE2's, within a few
  // times) nor than what is left to pay for, the backward one (given half as much) included.
  const auto cap_within = [&](std::uint64_t steps) {
    return std::min(sum(product(plan.instructions, 2), 128),
                    instructions_within(backward_needed ? steps / 3 * 2 : steps));
  };
  std::uint64_t cap = cap_within(max_steps);
  const auto too_large = [&](std::uint64_t instructions) {
    out.bound = true;
    out.refusal = "regular expression too large: its program would have more than " +
                  std::to_string(instructions) + " instructions";
    return out;
  };
  // The estimate is at most three times RE2's program (and a few more): one past three times
  // what may be paid for is refused before RE2 starts.
  if (plan.instructions / 3 > sum(cap, 16)) return too_large(cap);

  // The model's programs, where it reads the pattern and they are small enough, paid for with
  // the compile.
  std::shared_ptr<const Automaton> forward, backward;
  if (plan.tree && plan.instructions <= kMaxModelInstructions) {
    // What the model makes before it flattens its program is some three times what it keeps.
    const std::size_t most = static_cast<std::size_t>(
        std::min<std::uint64_t>(4 * kMaxModelInstructions, product(4, cap)));
    if (auto a = Automaton::build(*plan.tree, false, most)) {
      forward = std::make_shared<const Automaton>(std::move(*a));
    }
    if (forward && wanted.backward) {
      if (auto a = Automaton::build(*plan.tree, true, most)) {
        backward = std::make_shared<const Automaton>(std::move(*a));
      }
    }
  }
  const std::uint64_t model_instructions =
      sum(forward ? forward->instructions() : 0, backward ? backward->instructions() : 0);
  out.steps = product(model_instructions, kModelStepsPerInstruction);
  // RE2's programs are paid for from what the model's left.
  cap = cap_within(max_steps > out.steps ? max_steps - out.steps : 0);
  if (plan.instructions / 3 > sum(cap, 16)) return too_large(cap);

  // Memory: the programs, and room for each automaton the model has the program of and that
  // starts within kMaxDfaStart (twice what the model counts, for what it does not see of RE2's).
  const std::uint64_t m = std::max<std::uint64_t>(cap, 1);
  const auto room = [&](const std::shared_ptr<const Automaton>& a,
                        const std::optional<DfaSearch>& search) -> std::uint64_t {
    if (!a || !search) return 0;
    const std::uint64_t start = DfaWalker::start_memory(*a, search->longest);
    if (start > kMaxDfaStart) return 0;
    // RE2's program has more lists than the model's (it shares less), so more to start with.
    return sum(start + start / 2, product(2, kDfaStateBudget));
  };
  std::uint64_t need_forward =
      std::max(room(forward, wanted.forward_longest), room(forward, wanted.forward_first));
  std::uint64_t need_backward = room(backward, wanted.backward);
  const auto shares = [&] {
    // The forward program's automata share its memory in halves, less a quarter RE2 may keep
    // for its one-pass engine; two thirds of RE2's memory go to the forward program, one third
    // to the backward one.
    const std::uint64_t forward_share =
        sum(std::max(product(m, kInstructionBudget),
                     sum(product(m, kProgramBytesPerInstruction), product(need_forward, 8) / 3)),
            kProgramRecord);
    const std::uint64_t backward_share =
        need_backward == 0
            ? 0
            : sum(std::max(product(m, kInstructionBudget),
                           sum(product(m, kProgramBytesPerInstruction), need_backward)),
                  kProgramRecord);
    return std::min<std::uint64_t>(
        std::max(product(forward_share, 3) / 2, product(backward_share, 3)),
        std::uint64_t{1} << 40);
  };
  std::uint64_t memory = shares();
  const std::uint64_t model_memory = product(model_instructions, kModelBytesPerInstruction);
  if (sum(memory, model_memory) > max_memory) {
    // No room for the automata: RE2 runs its slowest engine, with memory for its programs.
    need_forward = need_backward = 0;
    memory = shares();
  }

  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(static_cast<std::int64_t>(memory));
  auto re = std::make_shared<const RE2>(plan.re2_text, options);
  if (!re->ok()) {
    if (re->error_code() == RE2::ErrorPatternTooLarge) {
      out.steps = sum(out.steps, compile_steps(cap));
      return too_large(cap);
    }
    out.refusal = "error parsing regexp: " + re->error();
    return out;
  }
  const auto program = static_cast<std::uint64_t>(std::max(re->ProgramSize(), 1));
  out.steps = sum(out.steps, compile_steps(program));
  std::uint64_t backward_program = 0;
  bool backward_made = false;
  if (backward_needed) {
    const int size = re->ReverseProgramSize();
    backward_made = size > 0;
    // Where RE2 could not make it within its third of the memory, it made that much of it.
    backward_program =
        backward_made ? static_cast<std::uint64_t>(size) : memory / 3 / kInstructionBudget;
    out.steps = sum(out.steps, compile_steps(backward_program));
  }
  // Memory given for the automata lets RE2 make a larger program than the steps pay for: that
  // is refused as well.
  if (program > cap || backward_program > cap) return too_large(cap);

  auto compiled = std::make_shared<CompiledPattern>();
  compiled->names = plan.names;
  // An anchored search stops where the pattern's longest match does, whether RE2 reads the
  // text from its start or (for a pattern that also ends with $) from its end.
  const bool anchored = plan.reach != PatternPlan::kNoReach;
  compiled->visits_per_byte = std::min<std::uint64_t>(
      program, std::max<std::uint64_t>(anchored ? plan.anchored_visits : plan.visits, 1));
  compiled->reach = plan.reach;
  compiled->anchor_start = plan.anchor_start;
  compiled->anchor_end = plan.anchor_end;
  // A program RE2 made larger than the room was counted for was given less than counted on:
  // none of its automata is trusted to have room.
  const bool sized = program <= m && (!backward_made || backward_program <= m);
  const auto given = [&](const std::shared_ptr<const Automaton>& a,
                         const std::optional<DfaSearch>& search, std::uint64_t need) {
    DfaPlan d;
    if (!sized || need == 0 || !a || !search) return d;
    const std::uint64_t start = DfaWalker::start_memory(*a, search->longest);
    if (sum(start + start / 2, product(2, kDfaStateBudget)) > need) {
      return d;
    }
    d.program = a;
    d.search = *search;
    d.budget = kDfaStateBudget;
    return d;
  };
  compiled->forward_longest = given(forward, wanted.forward_longest, need_forward);
  compiled->forward_first = given(forward, wanted.forward_first, need_forward);
  if (backward_made) compiled->backward = given(backward, wanted.backward, need_backward);
  compiled->re = std::move(re);
  out.compiled = std::move(compiled);
  out.memory = static_cast<std::size_t>(sum(memory, model_memory));
  return out;
}

namespace {

// The walker of one of `p`'s automata in `paid`, made on first use; null where RE2 has no room
// for the automaton.
DfaWalker* walker_of(const CompiledPattern& p, const DfaPlan& d, StatesPaid& paid) {
  if (!d.program) return nullptr;
  std::unique_ptr<DfaWalker>& w = &d == &p.forward_first ? paid.forward_first
                                  : &d == &p.backward    ? paid.backward
                                                         : paid.forward_longest;
  if (!w) w = std::make_unique<DfaWalker>(d.program, d.search, d.budget);
  return w.get();
}

// The most one search may cost: half the bound, as any operation.
void pay_walk(BuiltinContext& ctx, const WalkCost& c) { ctx.pay(walk_price(c)); }

}  // namespace

bool priced_match(BuiltinContext& ctx, const RegexUse& use, std::string_view text) {
  const CompiledPattern& p = *use.pattern;
  ctx.pay(kSearchUnits);
  // RE2 answers a pattern anchored at its end only backwards from the end, any other forwards.
  const DfaPlan& d = !p.anchor_start && p.anchor_end ? p.backward : p.forward_longest;
  DfaWalker* walker = walker_of(p, d, *use.paid);
  bool failed = walker == nullptr;
  if (walker != nullptr) {
    const WalkOutcome o =
        walker->run(text, 0, text.size(), [&](const WalkCost& c) { pay_walk(ctx, c); });
    failed = o.failed;
  }
  if (failed) {
    ctx.pay(nfa_price(
        p, p.anchor_start ? std::min<std::uint64_t>(text.size(), p.reach) : text.size(), 1));
  }
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *p.re);
}

Finder::Finder(BuiltinContext& ctx, const RegexUse& use, const std::string& s, int groups)
    : ctx_(ctx), p_(*use.pattern), paid_(*use.paid), s_(s), groups_(groups) {}

bool Finder::find(std::size_t pos, std::vector<re2::StringPiece>& match) {
  const CompiledPattern& p = p_;
  const std::size_t end = s_.size();
  const std::uint64_t rest = end - pos;
  const auto groups = static_cast<std::size_t>(groups_);
  ctx_.pay(kSearchUnits);
  const auto search = [&] {
    return p.re->Match(s_, pos, end, RE2::UNANCHORED, match.data(), groups_);
  };
  // RE2 looks no further for a pattern anchored at the text's start.
  if (p.anchor_start && pos != 0) return search();
  const auto pay = [&](const WalkCost& c) { pay_walk(ctx_, c); };
  // The automata RE2::Match runs, as it picks them by the pattern's anchors: forwards to the
  // match's end (or, anchored at both ends, to the text's), then backwards to its start.
  const DfaPlan* forward = nullptr;
  const DfaPlan* backward = nullptr;
  if (p.anchor_start) {
    forward = p.anchor_end ? &p.forward_longest : &p.forward_first;
  } else if (p.anchor_end) {
    backward = &p.backward;
  } else {
    forward = &p.forward_first;
    backward = &p.backward;
  }
  bool failed = false;
  bool matches = true;
  std::size_t match_end = end;
  std::uint64_t span = rest;  // what the groups were paid for
  std::uint64_t visits = 0;   // by the threads alive over the match, in the last walk
  if (forward != nullptr) {
    DfaWalker* w = walker_of(p, *forward, paid_);
    const WalkOutcome o = w != nullptr ? w->run(s_, pos, end, pay) : WalkOutcome{false, 0, true};
    failed = o.failed;
    matches = o.matched;
    visits = o.visits;
    if (!failed && matches) match_end = o.at;
  }
  if (!failed && matches && backward != nullptr) {
    DfaWalker* w = walker_of(p, *backward, paid_);
    // From the match's end back (or, anchored at the end, from the text's end).
    const WalkOutcome o =
        w != nullptr ? w->run(s_, pos, match_end, pay) : WalkOutcome{false, 0, true};
    failed = o.failed;
    matches = o.matched;
    visits = o.visits;
    if (!failed && matches) span = match_end - o.at;
  } else if (!failed && matches) {
    span = match_end - pos;
  }
  // RE2 gives an automaton up, or has none: its slowest engine searches the rest of the text
  // for the match and its groups. Otherwise that engine finds the groups within the match.
  if (failed) {
    ctx_.pay(nfa_price(p, p.anchor_start ? std::min<std::uint64_t>(rest, p.reach) : rest, groups));
  } else if (matches && groups > 1) {
    ctx_.pay(groups_price(span, visits, groups));
  }
  const bool found = search();
  // The model's program is RE2's up to the Unicode tables' version: where RE2 found more than
  // the walk did, what its groups took there is paid now.
  if (found && !failed && groups > 1 && (!matches || match[0].size() > span)) {
    ctx_.pay(nfa_price(p, sum(match[0].size() - (matches ? span : 0), 1), groups));
  }
  return found;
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

std::expected<void, LoadRefusal> RegexCache::prepare(const std::vector<std::string>& patterns,
                                                     const std::vector<std::string>& texts,
                                                     const RegexCache* earlier,
                                                     std::uint64_t max_steps) {
  // Each pattern, or text a pattern may be read from, in order, with its plan.
  struct Item {
    const std::string* text;
    std::optional<std::size_t> pattern;  // its place among `patterns`
    std::expected<PatternPlan, PatternRefusal> plan;
  };
  std::vector<Item> items;
  std::unordered_map<std::string_view, bool> met;
  std::uint64_t used = 0;
  std::uint64_t memory = 0;
  const auto refusal = [](const std::string& text, bool what_is_left, const std::string& why) {
    const std::string shown = text.size() > 120 ? text.substr(0, 120) + "..." : text;
    return "the regular expression `" + shown + "` takes more to compile than " +
           (what_is_left ? "what is left of the compiling a policy's load may take"
                         : "one pattern of a policy may take when it loads") +
           " (" + why + ")";
  };
  // First what each would cost at the least (RE2's program is at least a third of the
  // estimate, less a few): a policy far past the bound is refused before anything is compiled.
  std::uint64_t least = 0;
  const auto plan = [&](const std::string& text,
                        std::optional<std::size_t> pattern) -> std::optional<LoadRefusal> {
    if (!met.emplace(text, true).second) return std::nullopt;
    if (earlier != nullptr) {
      if (const auto it = earlier->prepared_.find(text); it != earlier->prepared_.end()) {
        used = sum(used, it->second->steps);
        least = sum(least, it->second->steps);
        memory = sum(memory, it->second->memory);
        prepared_.emplace(text, it->second);
        return std::nullopt;
      }
    }
    auto planned = plan_pattern(text);
    if (!pattern && (!planned || planned->instructions < kMinPreparedInstructions)) {
      return std::nullopt;
    }
    if (planned) {
      const std::uint64_t third = planned->instructions / 3;
      least = sum(least, compile_steps(third > 16 ? third - 16 : 0));
      if (least > max_steps) {
        return LoadRefusal{refusal(text, true,
                                   "its program and those before it would have more "
                                   "instructions than that pays for"),
                           pattern};
      }
    }
    items.push_back({&text, pattern, std::move(planned)});
    return std::nullopt;
  };
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (auto refused = plan(patterns[i], i)) return std::unexpected(std::move(*refused));
  }
  for (const std::string& text : texts) {
    if (auto refused = plan(text, std::nullopt)) return std::unexpected(std::move(*refused));
  }
  for (Item& item : items) {
    PreparedPattern p;
    if (!item.plan) {
      p = refused_pattern(item.plan.error());
    } else {
      const std::uint64_t left = used < max_steps ? max_steps - used : 0;
      const std::uint64_t room = memory < kMaxLoadMemory ? kMaxLoadMemory - memory : 0;
      p = compile_pattern(*item.plan, std::min(kMaxPatternSteps, left),
                          std::min(kMaxPatternMemory, room));
      used = sum(used, p.steps);
      memory = sum(memory, p.memory);
      if (p.bound) {
        return std::unexpected(
            LoadRefusal{refusal(*item.text, left < kMaxPatternSteps, p.refusal), item.pattern});
      }
    }
    p.at_load = true;
    prepared_.emplace(*item.text, std::make_shared<const PreparedPattern>(std::move(p)));
  }
  load_steps_ = used;
  return {};
}

void RegexCache::prepare_data(const std::vector<std::string>& texts, const RegexCache* earlier) {
  std::uint64_t used = 0;
  std::uint64_t memory = 0;
  for (const std::string& text : texts) {
    if (prepared_.contains(text)) continue;
    if (earlier != nullptr) {
      if (const auto it = earlier->prepared_.find(text); it != earlier->prepared_.end()) {
        if (it->second->steps <= kMaxDataSteps - std::min(used, kMaxDataSteps)) {
          used = sum(used, it->second->steps);
          prepared_.emplace(text, it->second);
        }
        continue;
      }
    }
    auto plan = plan_pattern(text);
    if (!plan || plan->instructions < kMinPreparedInstructions) continue;
    // A text too large for what is left is left to the decisions that read it as a pattern.
    if (compile_steps(plan->instructions / 3) > kMaxDataSteps - std::min(used, kMaxDataSteps)) {
      continue;
    }
    const std::uint64_t room = memory < kMaxLoadMemory ? kMaxLoadMemory - memory : 0;
    PreparedPattern p = compile_pattern(*plan, kMaxDataSteps - std::min(used, kMaxDataSteps),
                                        std::min(kMaxPatternMemory, room));
    used = sum(used, p.steps);
    memory = sum(memory, p.memory);
    if (!p.compiled) continue;
    p.at_load = true;
    prepared_.emplace(text, std::make_shared<const PreparedPattern>(std::move(p)));
  }
}

}  // namespace qor::core::rego
