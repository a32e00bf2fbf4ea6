// A permission policy written as Rego modules: the decision is the value of the rule
// data.qor.policy.allow for the input {"arguments", "server": "qor-driver", "tool"}.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "driver/core/policy/policy_result.h"
#include "driver/core/rego/rego.h"

namespace qor::core::policy {

class RegoPolicy {
 public:
  // A guard of last resort: a decision that runs this long fails (closed) whatever its steps.
  // What bounds a decision is its work (the evaluator's step bound, which keeps one within about
  // 100 ms of CPU), counted alike on a quiet and a crowded machine; this is far past what any
  // decision within that bound takes, even on a machine crowded many times over, so that no
  // decision's outcome depends on the machine's load.
  static constexpr std::int64_t kDecisionTimeLimitMs = 30'000;

  // Adds each file as a module, in the order given, then checks that the allow rule is a
  // boolean or undefined for a probe input. Decisions read `clock` for their guard of last
  // resort.
  static std::expected<RegoPolicy, PolicyError> load_files(
      const std::vector<std::filesystem::path>& paths,
      const base::Clock& clock = base::real_clock());
  // `tool` is already mapped and the arguments cleaned. Each call works on its own copy of the
  // prepared evaluator, so calls share no state. A stop requested through `stop` (the call was
  // cancelled) ends the decision at once, as an evaluation failure. `arguments_text`, when given,
  // is the JSON text the arguments were parsed from: the policy reads their numbers as it writes
  // them, as Rego does (the arguments decide everything else), and where it writes a number
  // otherwise than the double the arguments hold, which the tool acts on, it decides on the
  // doubles too: the call is allowed only when both readings are.
  PolicyDecision evaluate(std::string_view tool, const base::json::Value& arguments,
                          std::stop_token stop = {}, std::string_view arguments_text = {}) const;

 private:
  RegoPolicy(rego::Evaluator prepared, const base::Clock& clock)
      : prepared_(std::move(prepared)), clock_(&clock) {}
  // The allow rule's decision on the input set.
  static PolicyDecision decide(rego::Evaluator& evaluator, std::string_view tool);
  rego::Evaluator prepared_;
  const base::Clock* clock_;
};

}  // namespace qor::core::policy
