// The refusal builders and the consent refusal codes.
#include "driver/sdk/runtime/refusals.h"

#include <utility>

namespace qor::runtime {

ToolResult protected_refusal(std::string_view code, std::string_view message) {
  return core::refusal(code, message);
}

ToolResult protected_scope_refusal(std::string_view message) {
  return protected_refusal(kScopeInvalid, message);
}

ToolResult permission_denied_result(std::string message) {
  return protected_refusal(kPermissionDenied, message);
}

std::string_view consent_refusal_code(ConsentError::Code code) {
  using Code = ConsentError::Code;
  switch (code) {
    case Code::kNoProvider:
      return "authorization_required";
    case Code::kDeclined:
      return "authorization_declined";
    case Code::kCanceled:
      return "authorization_canceled";
    case Code::kProviderFailed:
      return "authorization_host_failed";
    case Code::kDigestMismatch:
      return "authorization_scope_mismatch";
    case Code::kExpired:
      return "authorization_expired";
    case Code::kOutsideManifest:
      return "bounded_resource_outside_manifest";
  }
  return "authorization_required";
}

ToolResult protected_consent_refusal(const ConsentError& error) {
  return protected_refusal(consent_refusal_code(error.code), error.to_string());
}

std::string ended_session_refusal_message(const std::optional<std::string>& public_label) {
  if (!public_label) {
    return "this transport's unnamed session has ended; call start_session without a session "
           "label to start a new one";
  }
  const std::string& label = *public_label;
  return "session '" + label + "' has ended; call start_session with session '" + label +
         "' to start it again, or use a new session label";
}

}  // namespace qor::runtime
