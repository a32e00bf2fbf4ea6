// Fuzz target: any text read as a regular expression is planned or refused with Go's words,
// never a crash or a hang; a plan small enough is compiled, and RE2 then counts exactly the
// groups the plan named (the replacement template refers to groups by those numbers). Its prices
// are held to a real run of RE2: where the model counts an automaton's states as fitting RE2's
// memory, RE2 given that memory never runs out of it over the texts tried; and regex.replace,
// which searches windows of a text, replaces what one search over the rest of the text finds.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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
  // Automata priced as fitting never fall back in RE2 itself, given the memory they were.
  if (p.forward_longest.fits || p.forward_first.fits || p.backward.fits) {
    RE2::Options options;
    options.set_max_mem(static_cast<std::int64_t>(made.memory));
    options.set_log_errors(true);
    const RE2 told(plan->re2_text, options);
    const std::string said = standard_error_of([&] {
      const FindAutomata find = find_automata(p);
      const bool finds = (find.forward == nullptr || find.forward->fits) &&
                         (find.backward == nullptr || find.backward->fits);
      for (const std::string_view subject : subjects) {
        if (yes_or_no_automaton(p).fits) RE2::PartialMatch(subject, told);
        if (!finds) continue;
        re2::StringPiece m;
        for (std::size_t pos = 0; pos <= subject.size();) {
          if (!told.Match(subject, pos, subject.size(), RE2::UNANCHORED, &m, 1)) break;
          const auto end = static_cast<std::size_t>(m.data() - subject.data()) + m.size();
          pos = end > pos ? end : pos + 1;
        }
      }
    });
    check(said.find("DFA out of memory") == std::string::npos);
  }
  // Windows replace what whole searches find.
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
