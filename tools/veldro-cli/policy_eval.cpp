// veldro-cli policy-eval --policy FILE --tool NAME [--args JSON]: loads a permission policy and
// prints its decision on one tool call, for trying policies by hand.
#include <ostream>
#include <string>

#include "driver/core/policy/call_arguments.h"
#include "driver/core/policy/policy_engine.h"
#include "veldro-cli/subcommand.h"

namespace veldro_cli {
namespace {

constexpr std::string_view kUsage = "policy-eval --policy FILE --tool NAME [--args JSON]";

int usage(std::ostream& err) {
  err << "usage: veldro-cli " << kUsage << '\n';
  return 2;
}

int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  std::optional<std::string_view> policy;
  std::optional<std::string_view> tool;
  std::string_view arguments = "{}";
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage(err);
    if (args[i] == "--policy" && !policy) {
      policy = args[i + 1];
    } else if (args[i] == "--tool" && !tool) {
      tool = args[i + 1];
    } else if (args[i] == "--args") {
      arguments = args[i + 1];
    } else {
      return usage(err);
    }
  }
  if (!policy || !tool) return usage(err);
  // Read as the driver reads a call's arguments, so that the policy decides here as it does
  // there (the numbers as written and as the tool receives them).
  const auto call = qor::core::policy::read_call_arguments(arguments);
  if (!call) {
    err << "policy-eval: --args is not JSON: " << call.error().text() << '\n';
    return 1;
  }
  const auto engine = qor::core::policy::PolicyEngine::load(std::string(*policy));
  if (!engine) {
    // The whole chain: a person trying a policy wants the cause, not only its outermost words.
    err << "policy-eval: " << engine.error().full() << '\n';
    return 1;
  }
  using Kind = qor::core::policy::PolicyDecision::Kind;
  const auto decision =
      engine->evaluate(*tool, call->value, {}, call->text ? *call->text : std::string_view());
  switch (decision.kind) {
    case Kind::kAllowed:
      out << "allowed\n";
      break;
    case Kind::kDenied:
      out << "denied: " << decision.text << '\n';
      break;
    case Kind::kEvaluationFailed:
      out << "evaluation failed: " << decision.text << '\n';
      break;
  }
  return 0;
}

const Registration kRegistration({"policy-eval", kUsage, &run});

}  // namespace
}  // namespace veldro_cli
