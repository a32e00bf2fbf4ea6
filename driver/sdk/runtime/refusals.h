// How the runtime refuses a tool call: an error result whose structured value names a
// machine-readable code and repeats the English message, and the codes of refused consent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "driver/core/policy/consent.h"
#include "driver/sdk/runtime/core_types.h"

namespace qor::runtime {

using core::consent::ConsentError;

// Codes this library refuses with.
inline constexpr std::string_view kScopeInvalid = "protected_resource_scope_invalid";
inline constexpr std::string_view kPermissionDenied = "permission_denied";
inline constexpr std::string_view kInputBusy = "input_busy";
inline constexpr std::string_view kSessionEnded = "session_ended";
inline constexpr std::string_view kScopeStale = "protected_resource_scope_stale";

// One text item holding `message`, isError true, and the structured value
// {"refusal": {"code": code, "message": message}, "status": "refused"}.
ToolResult protected_refusal(std::string_view code, std::string_view message);
// The refusal with code "protected_resource_scope_invalid".
ToolResult protected_scope_refusal(std::string_view message);
// The refusal with code "permission_denied".
ToolResult permission_denied_result(std::string message);

// The refusal code of each kind of refused consent ("authorization_required", ...).
std::string_view consent_refusal_code(ConsentError::Code code);
// The refusal with that code and the error's text as message.
ToolResult protected_consent_refusal(const ConsentError& error);

// What a call on an ended session is told, naming the caller's own label when it gave one.
std::string ended_session_refusal_message(const std::optional<std::string>& public_label);

}  // namespace qor::runtime
