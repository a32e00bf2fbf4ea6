// The single gate every tool call passes before anything with an effect: the driver's own
// process, the lifetime of the call's authorization context, the policy layers, the risk class
// and the capability manifest, in that order.
#pragma once

#include <expected>
#include <stop_token>
#include <string_view>

#include "base/json.h"
#include "driver/core/policy/configured_layers.h"
#include "driver/core/policy/risk.h"
#include "driver/core/policy/session_authorization.h"

namespace qor::core::authorization {

// Admits the call with its risk class, or refuses it. `arguments` are the call's working
// arguments; the process's configured policy layers are consulted (and loaded on first use)
// only when the earlier checks pass. `stop` is the call's cancel: requested, it ends a policy
// decision under way. `arguments_text` is the JSON text the arguments were parsed from, when
// known: a Rego policy reads their numbers with the digits it writes.
std::expected<RiskClass, policy::AuthorizationError> authorize_tool_call_with_context(
    std::string_view tool, const base::json::Value& arguments,
    const session_authorization::EffectiveAuthorizationContext& context, std::stop_token stop = {},
    std::string_view arguments_text = {});

// The same against the given policy layers.
std::expected<RiskClass, policy::AuthorizationError> authorize_tool_call_with_context(
    std::string_view tool, const base::json::Value& arguments,
    const session_authorization::EffectiveAuthorizationContext& context,
    policy::ConfiguredPolicyLayers& layers, std::stop_token stop = {},
    std::string_view arguments_text = {});

}  // namespace qor::core::authorization
