// A permission policy written as Rego modules: the decision is the value of the rule
// data.qor.policy.allow for the input {"arguments", "server": "qor-driver", "tool"}.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "driver/core/policy/policy_result.h"
#include "driver/core/rego/rego.h"

namespace qor::core::policy {

class RegoPolicy {
 public:
  // Adds each file as a module, in the order given, then checks that the allow rule is a
  // boolean or undefined for a probe input.
  static std::expected<RegoPolicy, PolicyError> load_files(
      const std::vector<std::filesystem::path>& paths);
  // `tool` is already mapped and the arguments cleaned. Each call works on its own copy of the
  // prepared evaluator, so calls share no state.
  PolicyDecision evaluate(std::string_view tool, const base::json::Value& arguments) const;

 private:
  explicit RegoPolicy(rego::Evaluator prepared) : prepared_(std::move(prepared)) {}
  rego::Evaluator prepared_;
};

}  // namespace qor::core::policy
