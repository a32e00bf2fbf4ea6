// Loading Rego policy files into one prepared evaluator, and asking it about one call.
#include "driver/core/policy/rego_policy.h"

#include "driver/core/policy/policy_engine.h"
#include "driver/core/policy/text.h"

namespace qor::core::policy {
namespace {

constexpr std::string_view kAllowRule = "data.qor.policy.allow";

std::string not_boolean(const rego::Value& value) {
  return std::string(kAllowRule) + " must evaluate to a boolean, got " + value.debug_string();
}

}  // namespace

std::expected<RegoPolicy, PolicyError> RegoPolicy::load_files(
    const std::vector<std::filesystem::path>& paths, const base::Clock& clock) {
  rego::Evaluator evaluator;
  for (const auto& path : paths) {
    const std::string context = "failed to load Rego policy " + text::display(path);
    auto module = read_policy_text(path);
    if (!module) return std::unexpected(std::move(module.error()).context(context));
    if (auto added = evaluator.add_module(text::display(path), *module); !added) {
      return std::unexpected(PolicyError(std::move(added.error().message)).context(context));
    }
  }
  // A probe call proves the allow rule is usable before the policy is accepted.
  const base::json::Value probe = {
      {"server", "qor-driver"}, {"tool", ""}, {"arguments", base::json::Value::object()}};
  if (auto set = evaluator.set_input(probe); !set) {
    return std::unexpected(PolicyError(std::move(set.error().message)));
  }
  auto value = evaluator.eval_rule(kAllowRule);
  if (!value) {
    return std::unexpected(PolicyError(std::move(value.error().message))
                               .context("failed to validate " + std::string(kAllowRule)));
  }
  if (*value && !(*value)->as_bool()) return std::unexpected(PolicyError(not_boolean(**value)));
  return RegoPolicy(std::move(evaluator), clock);
}

PolicyDecision RegoPolicy::evaluate(std::string_view tool, const base::json::Value& arguments,
                                    std::stop_token stop) const {
  // The arguments are read where they lie, once: a mebibyte of them is not copied into an input
  // document first, and a stop is heard while they are read.
  const base::json::Value server = "qor-driver";
  const base::json::Value name = std::string(tool);
  const rego::Evaluator::InputMember input[] = {
      {"arguments", &arguments}, {"server", &server}, {"tool", &name}};
  rego::Evaluator evaluator = prepared_;
  evaluator.set_interrupt({std::move(stop), clock_,
                           base::deadline_after(clock_->monotonic_ms(), kDecisionTimeLimitMs)});
  if (auto set = evaluator.set_input_object(input); !set) {
    return PolicyDecision::evaluation_failed(std::move(set.error().message));
  }
  auto value = evaluator.eval_rule(kAllowRule);
  if (!value) return PolicyDecision::evaluation_failed(std::move(value.error().message));
  if (!*value) {
    return PolicyDecision::denied("tool '" + std::string(tool) +
                                  "' is not allowed by the Rego policy");
  }
  const auto allowed = (*value)->as_bool();
  if (!allowed) return PolicyDecision::evaluation_failed(not_boolean(**value));
  if (*allowed) return PolicyDecision::allowed();
  return PolicyDecision::denied("tool '" + std::string(tool) +
                                "' is not allowed by the Rego policy");
}

}  // namespace qor::core::policy
