// Per-call authorization: the checks in their fixed order, each refusal with its own text.
#include "driver/core/policy/call_authorization.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include "driver/core/call_args.h"

namespace qor::core::authorization {

namespace {

using policy::AuthorizationError;
using Kind = AuthorizationError::Kind;

// The tools whose "pid" argument names the process they act on.
constexpr auto kProcessTargetingTools = std::to_array<std::string_view>(
    {"drag", "page", "click", "scroll", "hotkey", "kill_app", "type_text", "press_key", "set_value",
     "right_click", "double_click", "verify_state", "bring_to_front", "type_text_chars",
     "browser_prepare", "get_window_state", "get_accessibility_tree"});

// The tool name is matched first, so a "pid" passed to a tool outside the table never trips the
// guard. A missing or unusable pid simply means no match here; judging it further is left to later
// steps.
bool targets_own_process(std::string_view tool, const base::json::Value& arguments) {
  if (std::ranges::find(kProcessTargetingTools, tool) == kProcessTargetingTools.end()) {
    return false;
  }
  // Only a JSON integer counts: a pid given as text, a fraction or a negative number never does.
  const auto pid = call_args::as_u64(call_args::member(arguments, "pid"));
  return pid && *pid == static_cast<std::uint64_t>(::getpid());
}

AuthorizationError denied(std::string detail) {
  return {Kind::kPermissionDenied, std::move(detail)};
}

}  // namespace

std::expected<RiskClass, AuthorizationError> authorize_tool_call_with_context(
    std::string_view tool, const base::json::Value& arguments,
    const session_authorization::EffectiveAuthorizationContext& context, std::stop_token stop,
    std::string_view arguments_text) {
  // Fetching the process's layers does not load them: the environment is read inside
  // layers.authorize, so a call refused by an earlier check triggers no loading.
  return authorize_tool_call_with_context(tool, arguments, context, policy::process_policy_layers(),
                                          std::move(stop), arguments_text);
}

std::expected<RiskClass, AuthorizationError> authorize_tool_call_with_context(
    std::string_view tool, const base::json::Value& arguments,
    const session_authorization::EffectiveAuthorizationContext& context,
    policy::ConfiguredPolicyLayers& layers, std::stop_token stop, std::string_view arguments_text) {
  if (targets_own_process(tool, arguments)) {
    return std::unexpected(
        denied("Qor Driver refuses operations that target its own authorization process"));
  }
  // Must stay ahead of the layers: their first use reads and parses policy files, which an expired
  // context must not cause.
  if (context.is_expired()) {
    return std::unexpected(denied("authorization context expired"));
  }
  if (auto allowed = layers.authorize(tool, arguments, std::move(stop), arguments_text); !allowed) {
    return std::unexpected(allowed.error());
  }
  // The class is checked after the policies, so a policy's denial is reported with its own text.
  // An allowing policy cannot admit a tool that has no class.
  const RiskClass risk = classify_tool_call(tool, arguments);
  if (risk == RiskClass::kUnclassified) {
    return std::unexpected(
        denied("tool '" + std::string(tool) + "' has no reviewed risk classification"));
  }

  const auto& manifest = context.manifest;
  if (!manifest) {
    // Bounded mode cannot run without a manifest, and this is reported as a loading error, not a
    // denial. The other modes are finished at this point.
    if (context.mode == PermissionMode::kBounded) {
      return std::unexpected(AuthorizationError{Kind::kLoadingError,
                                                "bounded mode capability manifest is unavailable"});
    }
    return risk;
  }
  // One limit is not enough: a bounded manifest with expires_after but no idle_timeout is refused,
  // and so is the reverse.
  if (context.mode == PermissionMode::kBounded &&
      (!manifest->expires_at_unix_ms || !manifest->idle_timeout_seconds)) {
    return std::unexpected(
        denied("bounded mode requires capability manifest expires_after and idle_timeout"));
  }
  // Applies in every mode once a manifest is present, and comes before the tool lists, so a lapsed
  // manifest is reported as such even for a tool it denies.
  if (auto alive = manifest->check_lifetime(); !alive) {
    return std::unexpected(denied(alive.error()));
  }
  switch (manifest->decision(tool)) {
    case session_manifest::ManifestDecision::kDeny:
      return std::unexpected(denied("capability manifest denies tool '" + std::string(tool) + "'"));
    case session_manifest::ManifestDecision::kNotListed:
      return std::unexpected(
          denied("tool '" + std::string(tool) + "' is outside the capability manifest"));
    case session_manifest::ManifestDecision::kAllow:
      break;
  }
  // A listed name is not sufficient: the arguments are judged too. For example, browser_navigate
  // may be allowed and still be refused for lacking a url.
  if (auto inside = manifest->authorize_call(tool, arguments); !inside) {
    return std::unexpected(denied(inside.error()));
  }
  return risk;
}

}  // namespace qor::core::authorization
