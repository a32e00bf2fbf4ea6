// The capture scope of legacy capture-scope sessions (confined to a window, allowed the desktop,
// or escalated from one to the other), kept in one process-wide table by session label, and the
// check that refuses a tool call outside its session's scope.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "driver/contract/inputs.h"
#include "driver/contract/session_outputs.h"

namespace qor::core {

struct SessionCaptureScope {
  std::optional<std::string> escalation_detail{};
  bool desktop_capture_authorized = false;
  contract::CaptureScope scope = contract::CaptureScope::kAuto;
  std::optional<contract::EscalationReason> escalation_reason{};

  // Window for a window session, desktop for a desktop one; an auto session reaches desktop once
  // desktop capture is authorized.
  contract::EffectiveScope effective_scope() const;
  contract::SessionStateOutput output(std::string_view session) const;
  bool operator==(const SessionCaptureScope&) const = default;
};

struct ScopeViolation {
  std::string message;
  SessionCaptureScope scope;  // the session's scope when the call was checked
  std::string code;           // "window_scope_disabled", "desktop_scope_disabled", ...

  // The session's state output with "code" added; the message is not part of it.
  base::json::Value as_json(std::string_view session) const;
};

namespace capture_scope {

std::optional<SessionCaptureScope> get_session(std::string_view session);
// Records a session's scope, replacing an earlier one: what the session tools that offer
// capture-scope sessions write when such a session starts or is escalated.
void set_session(std::string_view session, SessionCaptureScope scope);

// A violation when the tool does not suit the scope of the session that the arguments'
// "session" names; nothing when the call may go on (also for a session the table does not hold).
std::optional<ScopeViolation> enforce_tool(std::string_view tool,
                                           const base::json::Value& arguments);

void clear_session(std::string_view session);
// The number of entries removed: every label that begins with `prefix` (all for "").
std::size_t clear_sessions_with_prefix(std::string_view prefix);

}  // namespace capture_scope
}  // namespace qor::core
