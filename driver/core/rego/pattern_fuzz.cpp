// Fuzz target: any text read as a regular expression is planned or refused with Go's words,
// never a crash or a hang; a plan small enough is compiled, and RE2 then counts exactly the
// groups the plan named (the replacement template refers to groups by those numbers).
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "driver/core/rego/pattern.h"
#include "driver/core/rego/regex_cache.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor::core::rego;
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
  if (made.compiled) {
    check(made.compiled->re->NumberOfCapturingGroups() + 1 == static_cast<int>(plan->names.size()));
    check(made.compiled->visits_per_byte >= 1);
    // A search priced by its reach must not match past it: in its own text and in runs of
    // one- to four-byte characters, a match starts at the start and spans fewer bytes.
    if (plan->reach != PatternPlan::kNoReach) {
      static const std::string kRuns[] = {std::string(2'000, 'a'),
                                          "ab \n12_-" + std::string(500, 'z'), [] {
                                            std::string s;
                                            for (int i = 0; i < 300; ++i)
                                              s += "\u00e9\u4e00\U0001F600";
                                            return s;
                                          }()};
      for (const std::string_view subject :
           {text, std::string_view(kRuns[0]), std::string_view(kRuns[1]),
            std::string_view(kRuns[2])}) {
        re2::StringPiece match;
        if (made.compiled->re->Match(subject, 0, subject.size(), RE2::UNANCHORED, &match, 1)) {
          check(match.data() == subject.data());
          check(match.size() < plan->reach);
        }
      }
    }
  } else {
    check(!made.refusal.empty());
  }
  return 0;
}
