// Compiling a pattern within what its compile is priced at, with the memory its automata need,
// the prices of its searches, and the program's cache of patterns.
#include "driver/core/rego/regex_cache.h"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>

#include "driver/core/rego/automaton.h"
#include "driver/core/rego/builtins.h"

namespace qor::core::rego {
namespace {

using price::product;
using price::sum;

// One call of RE2 (finding its automaton, its start state, the match's places) beside its bytes.
constexpr std::uint64_t kSearchUnits = 128;
// A byte an automaton reads from states it has made: RE2 takes 1-2 ns while its states stay in
// the processor's nearer caches, some 5 ns past a megabyte of them.
constexpr std::uint64_t kDfaUnitsPerByte = 4;
constexpr std::uint64_t kDfaUnitsPerByteFar = 8;
constexpr std::uint64_t kNearStates = 256 << 10;
// A state made: RE2 took 0.5-1.1 µs for states of a dozen instructions ([ab]*a[ab]{14}c, 2^15
// of them), more for longer ones and for wider tables of next states.
constexpr std::uint64_t kStateUnits = 512;
constexpr std::uint64_t kStateUnitsPerNext = 8;
constexpr std::uint64_t kStateUnitsPerEntry = 16;
// RE2's slowest engine: 64 units for the step it makes at every byte and 4 for each instruction
// it may visit there (past the states RE2 keeps, it follows them all at every byte): RE2 was
// measured up to about 150 units' time a byte for a state made of 21 instructions
// ([ab]*a[ab]{14}c), 2 units an instruction for (\w+\s*){200}z, and a tenth of one for classes
// such as \pL, whose lists the estimate rounds up. A search that reports `groups` groups (the
// whole match first) carries their places along every instruction it follows, a unit for each:
// with 1,000 of them RE2 took some 60 units an instruction.
constexpr std::uint64_t kNfaUnitsPerByte = 64;
constexpr std::uint64_t kNfaUnitsPerInstruction = 4;

// Memory, as RE2 counts it (re2/compile.cc, re2/dfa.cc): what a program holds for each
// instruction once made; a program's own record, rounded up; an automaton's own record and work
// queues; a state's record, its table of next states and its entries, and the cache's share of it.
constexpr std::uint64_t kProgramBytesPerInstruction = 10;
constexpr std::uint64_t kProgramRecord = 2 << 10;
constexpr std::uint64_t kDfaRecord = 1 << 10;
constexpr std::uint64_t kQueueBytesPerSlot = 20;
constexpr std::uint64_t kStateRecord = 48;
// RE2 refuses a program once it has made more instructions (before it flattens them into lists,
// some 1.3 times as many as it keeps) than its memory share holds at 8 bytes each.
constexpr std::uint64_t kInstructionBudget = 8;
// The states and entries a fitting automaton is given room for, as a share of those counted.
constexpr std::uint64_t kRoomForStates = 2;

std::uint64_t nfa_price(const CompiledPattern& p, std::uint64_t bytes, std::size_t groups) {
  const std::uint64_t per_instruction =
      groups > 1 ? sum(kNfaUnitsPerInstruction, groups) : kNfaUnitsPerInstruction;
  return product(bytes, sum(kNfaUnitsPerByte, product(per_instruction, p.visits_per_byte)));
}

// A fitting automaton reading `reads` bytes: each may make a state, never more than it has, and
// none that the evaluation paid for already (`made`, which it adds to).
std::uint64_t dfa_price(const DfaPrice& d, std::uint64_t reads, std::uint64_t& made) {
  const std::uint64_t fresh = std::min(reads, d.states > made ? d.states - made : 0);
  made = sum(made, fresh);
  return sum(product(reads, d.per_byte), product(fresh, d.per_state));
}

// One that does not fit, until RE2 gives up on it.
std::uint64_t bail_price(const DfaPrice& d, std::uint64_t reads) {
  return product(std::min(reads, d.bail_states), d.per_state);
}

// The memory an automaton of `program` instructions needs to start (its queues, and room for 20
// of the largest states, which RE2 checks for) and to keep `s`'s states with room to spare.
std::uint64_t dfa_need(const DfaStates& s, std::uint64_t program, bool longest) {
  const std::uint64_t slots = longest ? 2 * program : program;
  const std::uint64_t next = 8 * (s.classes + 1);
  const std::uint64_t one_state = sum(16 + next, product(slots, 4));
  const std::uint64_t state =
      sum(kStateRecord + next, product(kRoomForStates * 4, s.longest_state));
  return sum(sum(kDfaRecord, product(slots, kQueueBytesPerSlot)),
             sum(product(20, one_state), product(kRoomForStates, product(s.states, state))));
}

// What RE2 may do with an automaton of `budget` bytes whose states the model did not count.
DfaPrice unfitted(std::uint64_t budget, std::uint64_t program, bool longest) {
  DfaPrice d;
  const std::uint64_t slots = longest ? 2 * program : program;
  // Below its queues and 20 of the smallest states it never starts: RE2 goes to its slowest
  // engine at once. Above, it makes states until its memory fills twice.
  const std::uint64_t start =
      sum(product(slots, kQueueBytesPerSlot), product(20, sum(36, product(4, slots - program))));
  if (budget >= start) d.bail_states = 2 * budget / (kStateRecord + 16);
  d.per_state =
      sum(sum(kStateUnits, kStateUnitsPerNext * 257), product(kStateUnitsPerEntry, slots));
  return d;
}

DfaPrice fitted(const DfaStates& s) {
  DfaPrice d;
  d.fits = true;
  d.states = product(kRoomForStates, s.states);
  const std::uint64_t next = s.classes + 1;
  const std::uint64_t held = product(s.states, sum(kStateRecord + 8 * next, 4 * s.longest_state));
  d.per_byte = held <= kNearStates ? kDfaUnitsPerByte : kDfaUnitsPerByteFar;
  d.per_state = sum(sum(kStateUnits, product(kStateUnitsPerNext, next)),
                    product(kStateUnitsPerEntry, s.longest_state));
  return d;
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

PreparedPattern compile_pattern(const PatternPlan& plan, std::uint64_t max_steps) {
  PreparedPattern out;
  // Searches that start anywhere may need the pattern read backwards, which RE2 compiles when a
  // search first needs it: it is compiled here instead, and paid for with the rest.
  const bool backward_needed = !plan.anchor_start;
  const Searches wanted = searches_of(plan);

  // The model's count of each automaton's states, where it reads the pattern, within a quarter
  // of what the compile may take.
  std::uint64_t work =
      std::min(kMaxModelWork, product(max_steps, price::kUnitsPerStep) / (4 * kUnitsPerModelWork));
  const std::uint64_t work_given = work;
  std::optional<DfaStates> longest_states, first_states, backward_states;
  std::optional<Gaps> forward_gaps, backward_gaps;
  if (plan.tree) {
    const auto count = [&](const std::optional<Automaton>& a, const std::optional<DfaSearch>& s,
                           std::optional<DfaStates>& into) {
      if (!a || !s || work == 0) return;
      const DfaStates states = a->count(*s, kMaxDfaStates, work);
      if (states.complete) into = states;
    };
    const auto forward = Automaton::build(*plan.tree, false, kMaxModelInstructions);
    if (forward) forward_gaps = forward->gaps();
    count(forward, wanted.forward_longest, longest_states);
    // Leftmost-first searches make about as many states as yes-or-no ones: where those were
    // too many to count, these are taken to be too (priced at the worst, never less).
    if (longest_states || !wanted.forward_longest)
      count(forward, wanted.forward_first, first_states);
    if (wanted.backward) {
      const auto backward = Automaton::build(*plan.tree, true, kMaxModelInstructions);
      if (backward) backward_gaps = backward->gaps();
      count(backward, wanted.backward, backward_states);
    }
  }
  const std::uint64_t model_steps =
      (product(work_given - work, kUnitsPerModelWork) + price::kUnitsPerStep - 1) /
      price::kUnitsPerStep;
  out.steps = model_steps;

  const std::uint64_t left = max_steps > model_steps ? max_steps - model_steps : 0;
  // RE2 may make no program larger than twice the estimate (which covers RE2's, within a few
  // times) nor than what is left to pay for, the backward one (given half as much) included.
  const std::uint64_t cap = std::min(sum(product(plan.instructions, 2), 128),
                                     instructions_within(backward_needed ? left / 3 * 2 : left));
  const auto too_large = [&](std::uint64_t instructions) {
    out.bound = true;
    out.refusal = "regular expression too large: its program would have more than " +
                  std::to_string(instructions) + " instructions";
    return out;
  };
  // The estimate is at most three times RE2's program (and a few more): one past three times
  // what may be paid for is refused before RE2 starts.
  if (plan.instructions / 3 > sum(cap, 16)) return too_large(cap);

  // Memory: the programs, and where the model counted an automaton's states, room for them.
  const std::uint64_t m = std::max<std::uint64_t>(cap, 1);
  const std::uint64_t need_forward =
      std::max(longest_states ? dfa_need(*longest_states, m, true) : 0,
               first_states ? dfa_need(*first_states, m, false) : 0);
  const std::uint64_t need_backward = backward_states ? dfa_need(*backward_states, m, true) : 0;
  // The forward program's automata share its memory in halves, less a quarter RE2 may keep for
  // its one-pass engine.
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
  // Two thirds of RE2's memory go to the forward program, one third to the backward one.
  const std::uint64_t memory = std::min<std::uint64_t>(
      std::max(product(forward_share, 3) / 2, product(backward_share, 3)), std::uint64_t{1} << 40);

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

  auto compiled = std::make_shared<CompiledPattern>();
  compiled->names = plan.names;
  // An anchored search stops where the pattern's longest match does, whether RE2 reads the
  // text from its start or (for a pattern that also ends with $) from its end.
  const bool anchored = plan.reach != PatternPlan::kNoReach;
  compiled->visits_per_byte = std::min<std::uint64_t>(
      program, std::max<std::uint64_t>(anchored ? plan.anchored_visits : plan.visits, 1));
  compiled->reach = plan.reach;
  compiled->longest = plan.longest;
  compiled->to_first_match = plan.to_first_match;
  compiled->between_matches = plan.between_matches;
  compiled->to_first_match_backward = plan.to_first_match_backward;
  // Where the model has the program, its threads' ways bound them closer, byte by byte.
  if (forward_gaps) {
    compiled->to_first_match = std::min(compiled->to_first_match, forward_gaps->first_match);
    compiled->between_matches = std::min(compiled->between_matches, forward_gaps->between_matches);
  }
  if (backward_gaps) {
    compiled->to_first_match_backward =
        std::min(compiled->to_first_match_backward, backward_gaps->first_match);
  }
  compiled->anchor_start = plan.anchor_start;
  compiled->anchor_end = plan.anchor_end;

  // What each automaton was given, and whether its states fit there. A program RE2 made larger
  // than the estimate was given less than counted on: none of its automata is trusted to fit.
  const bool sized = program <= m && (!backward_made || backward_program <= m);
  const std::uint64_t forward_memory = memory * 2 / 3;
  const std::uint64_t forward_dfa = forward_memory > program * kProgramBytesPerInstruction
                                        ? forward_memory - program * kProgramBytesPerInstruction
                                        : 0;
  // Upper bounds of each automaton's budget (for what it may make), and lower ones (for what it
  // surely may keep).
  const std::uint64_t forward_each = forward_dfa / 2;
  const std::uint64_t forward_each_kept =
      forward_dfa > kProgramRecord ? (forward_dfa - kProgramRecord) * 3 / 8 : 0;
  const std::uint64_t backward_memory = memory / 3;
  const std::uint64_t backward_dfa =
      backward_memory > backward_program * kProgramBytesPerInstruction
          ? backward_memory - backward_program * kProgramBytesPerInstruction
          : 0;
  const std::uint64_t backward_kept =
      backward_dfa > kProgramRecord ? backward_dfa - kProgramRecord : 0;
  const auto price_of = [&](const std::optional<DfaStates>& states, std::uint64_t budget,
                            std::uint64_t kept, std::uint64_t size, bool longest) {
    if (sized && states && dfa_need(*states, size, longest) <= kept) return fitted(*states);
    return unfitted(budget, size, longest);
  };
  compiled->forward_longest =
      price_of(longest_states, forward_each, forward_each_kept, program, true);
  compiled->forward_first = price_of(first_states, forward_each, forward_each_kept, program, false);
  if (backward_made) {
    compiled->backward =
        price_of(backward_states, backward_dfa, backward_kept, backward_program, true);
  }
  compiled->re = std::move(re);
  out.compiled = std::move(compiled);
  out.memory = static_cast<std::size_t>(memory);
  return out;
}

const DfaPrice& yes_or_no_automaton(const CompiledPattern& p) {
  return !p.anchor_start && p.anchor_end ? p.backward : p.forward_longest;
}

FindAutomata find_automata(const CompiledPattern& p) {
  if (p.anchor_start) return {p.anchor_end ? &p.forward_longest : &p.forward_first, nullptr};
  if (p.anchor_end) return {nullptr, &p.backward};
  return {&p.forward_first, &p.backward};
}

namespace {

// The states `paid` counts for the automaton `d` of `p`.
std::uint64_t& paid_for(const CompiledPattern& p, const DfaPrice* d, StatesPaid& paid) {
  if (d == &p.forward_first) return paid.forward_first;
  if (d == &p.backward) return paid.backward;
  return paid.forward_longest;
}

}  // namespace

std::uint64_t match_price(const CompiledPattern& p, std::uint64_t bytes, StatesPaid& paid) {
  const DfaPrice& dfa = yes_or_no_automaton(p);
  std::uint64_t reads = sum(bytes, 1);
  std::uint64_t slow = bytes;  // what RE2's slowest engine reads
  if (p.anchor_start) {
    reads = std::min(reads, sum(p.anchor_end ? p.longest : p.to_first_match, 2));
    slow = std::min(bytes, p.reach);
  } else if (p.anchor_end) {
    reads = std::min(reads, sum(p.to_first_match_backward, 2));
  }
  if (dfa.fits) return sum(kSearchUnits, dfa_price(dfa, reads, paid_for(p, &dfa, paid)));
  return sum(kSearchUnits, sum(nfa_price(p, slow, 1), bail_price(dfa, reads)));
}

std::uint64_t find_price(const CompiledPattern& p, std::uint64_t bytes, std::size_t groups,
                         const StatesPaid& paid, const std::optional<Found>& outcome,
                         StatesPaid* record) {
  StatesPaid made = paid;
  const FindAutomata automata = find_automata(p);
  // What the automata read: forwards from the start to past the match (where no thread that
  // could still make a better match is alive), and backwards from its end to its start.
  std::uint64_t forward = sum(bytes, 1);
  std::uint64_t backward = sum(std::min(bytes, p.longest), 2);
  std::uint64_t span = std::min(bytes, p.longest);  // the match, for its groups
  if (outcome) {
    // No thread of a better match is alive past these: one of the match's start (or an earlier
    // one) that has not matched, or one past the match that has not matched again.
    const std::uint64_t past =
        std::max(sum(outcome->start, p.to_first_match), sum(outcome->end, p.between_matches));
    forward = std::min(forward, sum(past, 2));
    backward = std::min(backward, sum(std::min(outcome->end, p.longest), 2));
    span = outcome->end - outcome->start;
  }
  std::uint64_t slow = bytes;
  if (p.anchor_start) {
    forward = std::min(forward, sum(p.longest, 2));
    slow = std::min(bytes, p.reach);
  }
  std::uint64_t total = kSearchUnits;
  bool all_fit = true;
  for (const auto& [dfa, reads] :
       {std::pair{automata.forward, forward}, std::pair{automata.backward, backward}}) {
    if (dfa == nullptr) continue;
    if (dfa->fits) {
      total = sum(total, dfa_price(*dfa, reads, paid_for(p, dfa, made)));
    } else {
      all_fit = false;
      total = sum(total, bail_price(*dfa, reads));
    }
  }
  if (record != nullptr) *record = made;
  // One automaton short, RE2 runs its slowest engine over the whole text given, groups and all;
  // otherwise that engine finds the groups within the match.
  if (!all_fit) return sum(total, nfa_price(p, slow, groups));
  if (groups > 1) total = sum(total, nfa_price(p, sum(span, 1), groups));
  return total;
}

std::size_t first_window(const CompiledPattern& p) {
  // Past this, a window would hardly pay for itself.
  constexpr std::uint64_t kMaxReadAround = 1 << 16;
  if (p.anchor_start || p.anchor_end || p.to_first_match >= kMaxReadAround ||
      p.between_matches >= kMaxReadAround) {
    return 0;
  }
  // Small, so that a search of dense matches reads little more than each; doubling, a search
  // far from any match makes a few more calls of RE2 than one.
  return static_cast<std::size_t>(2 * (p.to_first_match + p.between_matches + 2) + 16);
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
      p = compile_pattern(*item.plan, std::min(kMaxPatternSteps, left));
      used = sum(used, p.steps);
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
    PreparedPattern p = compile_pattern(*plan, kMaxDataSteps - std::min(used, kMaxDataSteps));
    used = sum(used, p.steps);
    if (!p.compiled) continue;
    p.at_load = true;
    prepared_.emplace(text, std::make_shared<const PreparedPattern>(std::move(p)));
  }
}

}  // namespace qor::core::rego
