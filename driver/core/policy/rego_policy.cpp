// Loading Rego policy files into one prepared evaluator, and asking it about one call.
#include "driver/core/policy/rego_policy.h"

#include <optional>
#include <string>
#include <vector>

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
  auto context = [&](std::size_t i) {
    return "failed to load Rego policy " + text::display(paths[i]);
  };
  // Read in order up to the first file that cannot be, then compiled together once: a folder of
  // many small files would otherwise compile the files before each again for it. The failure
  // named is the first one met in order, as if each file were added in turn.
  std::vector<std::string> names;
  std::vector<std::string> texts;
  std::optional<PolicyError> unread;
  for (const auto& path : paths) {
    auto module = read_policy_text(path);
    if (!module) {
      unread = std::move(module.error()).context(context(texts.size()));
      break;
    }
    names.push_back(text::display(path));
    texts.push_back(std::move(*module));
  }
  std::vector<rego::Evaluator::ModuleText> modules;
  for (std::size_t i = 0; i < texts.size(); ++i) modules.push_back({names[i], texts[i]});
  std::size_t failed = 0;
  if (auto added = evaluator.add_modules(modules, &failed); !added) {
    return std::unexpected(PolicyError(std::move(added.error().message)).context(context(failed)));
  }
  if (unread) return std::unexpected(std::move(*unread));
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
                                    std::stop_token stop, std::string_view arguments_text) const {
  // The arguments are read where they lie, once: a mebibyte of them is not copied into an input
  // document first, and a stop is heard while they are read.
  const base::json::Value server = "qor-driver";
  const base::json::Value name = std::string(tool);
  const rego::Evaluator::InputMember input[] = {
      {"arguments", &arguments, arguments_text}, {"server", &server}, {"tool", &name}};
  rego::Evaluator evaluator = prepared_;
  // One time limit for the decision, whether it reads the input once or twice.
  evaluator.set_interrupt({std::move(stop), clock_,
                           base::deadline_after(clock_->monotonic_ms(), kDecisionTimeLimitMs)});
  if (auto set = evaluator.set_input_object(input); !set) {
    return PolicyDecision::evaluation_failed(std::move(set.error().message));
  }
  PolicyDecision decision = decide(evaluator, tool);
  // The policy reads the numbers as the text writes them, as Rego does; the tool acts on the
  // doubles they were parsed into. Where the two differ (999.99999999999999999 is 1000 to the
  // tool, 1e-400 is 0), the call is allowed only when both readings are.
  if (decision.kind == PolicyDecision::Kind::kAllowed && evaluator.input_has_held_reading()) {
    evaluator.read_input_as_held();
    decision = decide(evaluator, tool);
  }
  return decision;
}

PolicyDecision RegoPolicy::decide(rego::Evaluator& evaluator, std::string_view tool) {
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
