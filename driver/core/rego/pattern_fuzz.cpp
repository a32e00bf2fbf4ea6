// Fuzz target: any text read as a regular expression is planned or refused with Go's words,
// never a crash or a hang; a plan small enough is compiled, and RE2 then counts exactly the
// groups the plan named (the replacement template refers to groups by those numbers). Its prices
// are held to a real run of RE2: the walks of RE2's automata that price a search answer as RE2
// does (whether there is a match, where the leftmost-first match ends and starts), and RE2 given
// the pattern's memory never runs out of it where a walk did not; and regex.replace replaces what
// one search over the rest of the text finds.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "driver/core/rego/automaton.h"
#include "driver/core/rego/builtins.h"
#include "driver/core/rego/pattern.h"
#include "driver/core/rego/re2_checks.h"
#include "driver/core/rego/regex_cache.h"

namespace {

using namespace qor::core::rego;

void check(bool condition) {
  if (!condition) std::abort();
}

// A built-in run alone: it pays nothing and compiles as a decision would.
class Unbounded final : public BuiltinContext {
 public:
  void pay(std::uint64_t) override {}
  RegexUse regex(const Datum& pattern) override {
    made_ = compile_pattern(*plan_pattern(pattern.string_value())).compiled;
    return {made_, &paid_};
  }
  const Datum* kept(BuiltinFn, const Datum&) override { return nullptr; }
  void keep(BuiltinFn, const Datum&, const Datum&) override {}

 private:
  std::shared_ptr<const CompiledPattern> made_;
  StatesPaid paid_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto plan = plan_pattern(text);
  if (!plan) {
    check(!plan.error().text.empty());
    if (plan.error().kind == PatternRefusal::Kind::kSyntax) {
      check(plan.error().text.starts_with("error parsing regexp: "));
    }
    return 0;
  }
  check(!plan->names.empty() && plan->names[0].empty());
  if (plan->instructions > 20'000) return 0;
  const PreparedPattern made = compile_pattern(*plan);
  if (!made.compiled) {
    check(!made.refusal.empty());
    return 0;
  }
  const CompiledPattern& p = *made.compiled;
  check(p.re->NumberOfCapturingGroups() + 1 == static_cast<int>(plan->names.size()));
  check(p.visits_per_byte >= 1);
  static const std::string kRuns[] = {std::string(2'000, 'a'), "ab \n12_-" + std::string(500, 'z'),
                                      [] {
                                        std::string s;
                                        for (int i = 0; i < 300; ++i) s += "\u00e9\u4e00\U0001F600";
                                        return s;
                                      }()};
  std::string own(text);
  while (!own.empty() && own.size() < 4'000) own += own;
  const std::string_view subjects[] = {text, own, kRuns[0], kRuns[1], kRuns[2]};
  // A search priced by its reach must not match past it: a match starts at the start and spans
  // fewer bytes.
  if (plan->reach != PatternPlan::kNoReach) {
    for (const std::string_view subject : subjects) {
      re2::StringPiece match;
      if (p.re->Match(subject, 0, subject.size(), RE2::UNANCHORED, &match, 1)) {
        check(match.data() == subject.data());
        check(match.size() < plan->reach);
      }
    }
  }
  // The walks answer as RE2 does, and where none gives up, RE2 never runs out of memory.
  RE2::Options options = p.re->options();
  options.set_log_errors(true);
  const RE2 told(plan->re2_text, options);
  const auto nothing = [](const WalkCost&) {};
  bool gave_up = false;
  const std::string said = standard_error_of([&] {
    const DfaPlan& yes_no = !p.anchor_start && p.anchor_end ? p.backward : p.forward_longest;
    const DfaPlan* forward = p.anchor_start ? (p.anchor_end ? &p.forward_longest : &p.forward_first)
                             : p.anchor_end ? nullptr
                                            : &p.forward_first;
    const DfaPlan* backward = p.anchor_start ? nullptr : &p.backward;
    for (const std::string_view subject : subjects) {
      const bool answer = RE2::PartialMatch(subject, told);
      if (yes_no.program) {
        DfaWalker w(yes_no.program, yes_no.search, yes_no.budget);
        const WalkOutcome o = w.run(subject, 0, subject.size(), nothing);
        gave_up = gave_up || o.failed;
        check(o.failed || o.matched == answer);
      }
      re2::StringPiece m;
      if (!told.Match(subject, 0, subject.size(), RE2::UNANCHORED, &m, 1)) continue;
      const auto start = static_cast<std::size_t>(m.data() - subject.data());
      std::size_t end = subject.size();
      if (forward != nullptr && forward->program) {
        DfaWalker w(forward->program, forward->search, forward->budget);
        const WalkOutcome o = w.run(subject, 0, subject.size(), nothing);
        gave_up = gave_up || o.failed;
        check(o.failed ||
              (o.matched && o.at == (p.anchor_end ? subject.size() : start + m.size())));
        if (!o.failed) end = o.at;
      }
      if (backward != nullptr && backward->program) {
        DfaWalker w(backward->program, backward->search, backward->budget);
        const WalkOutcome o = w.run(subject, 0, end, nothing);
        gave_up = gave_up || o.failed;
        check(o.failed || (o.matched && o.at == start));
      }
    }
  });
  check(gave_up || said.find("DFA out of memory") == std::string::npos);
  // A replace replaces what whole searches find.
  const Builtin* replace = find_builtin("regex.replace");
  check(replace != nullptr);
  for (const std::string_view subject : {std::string_view(own), std::string_view(kRuns[1])}) {
    Unbounded ctx;
    const Datum args[] = {Datum::string(std::string(subject)), Datum::string(std::string(text)),
                          Datum::string("<$0>")};
    const Datum got = replace->fn(ctx, Args(args, 3));
    check(got.string_value() == replaced_whole(*p.re, std::string(subject)));
  }
  return 0;
}
