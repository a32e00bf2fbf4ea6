// The process-wide capture-scope table and the per-call scope check.
#include "driver/core/capture_scope.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <span>

#include "driver/core/call_args.h"

namespace qor::core {
namespace {

using contract::CaptureScope;
using contract::EffectiveScope;
using Json = base::json::Value;

struct SessionScopes {
  std::mutex mutex;
  std::map<std::string, SessionCaptureScope, std::less<>> sessions;
};

SessionScopes& session_scopes() {
  static SessionScopes table;
  return table;
}

enum class ToolClass : std::uint8_t { kAllowed, kWindow, kDesktop };

bool listed(std::string_view tool, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), tool) != names.end();
}

constexpr auto kExemptTools =
    std::to_array<std::string_view>({"end_session", "get_session", "start_session", "list_sessions",
                                     "escalate_session", "get_session_state"});
constexpr auto kWindowTools = std::to_array<std::string_view>(
    {"zoom", "page", "screenshot", "verify_state", "get_app_state", "get_window_state",
     "screenshot_compat", "get_browser_state", "get_accessibility_tree", "mouse_button_down",
     "mouse_button_up"});
constexpr auto kDesktopTools = std::to_array<std::string_view>(
    {"get_desktop_state", "get_screen_size", "get_cursor_position"});
constexpr auto kInputTools = std::to_array<std::string_view>(
    {"drag", "click", "scroll", "hotkey", "type_text", "press_key", "set_value", "mouse_drag",
     "right_click", "move_cursor", "double_click", "type_text_chars", "parallel_mouse_drag"});

bool has_any(const Json& arguments, std::initializer_list<std::string_view> keys) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](std::string_view key) { return call_args::member(arguments, key); });
}

ToolClass classify(std::string_view tool, const Json& arguments) {
  if (listed(tool, kWindowTools)) return ToolClass::kWindow;
  if (tool.starts_with("browser_") && tool != "browser_prepare" && tool != "browser_download") {
    return ToolClass::kWindow;
  }
  if (listed(tool, kDesktopTools)) return ToolClass::kDesktop;
  if (listed(tool, kInputTools)) {
    const bool desktop = call_args::is_string(call_args::member(arguments, "scope"), "desktop") &&
                         !has_any(arguments, {"pid", "window_id", "element_token"});
    return desktop ? ToolClass::kDesktop : ToolClass::kWindow;
  }
  return ToolClass::kAllowed;
}

// Whether any of the keys holds a value other than null.
bool has_any_value(const Json& arguments, std::initializer_list<std::string_view> keys) {
  return std::any_of(keys.begin(), keys.end(), [&](std::string_view key) {
    const Json* value = call_args::member(arguments, key);
    return value != nullptr && !value->is_null();
  });
}

ScopeViolation violation(std::string message, const SessionCaptureScope& scope,
                         std::string_view code) {
  return {std::move(message), scope, std::string(code)};
}

}  // namespace

EffectiveScope SessionCaptureScope::effective_scope() const {
  switch (scope) {
    case CaptureScope::kWindow:
      return EffectiveScope::kWindow;
    case CaptureScope::kDesktop:
      return EffectiveScope::kDesktop;
    case CaptureScope::kAuto:
      break;
  }
  return desktop_capture_authorized ? EffectiveScope::kDesktop : EffectiveScope::kWindow;
}

contract::SessionStateOutput SessionCaptureScope::output(std::string_view session) const {
  contract::SessionStateOutput state;
  state.session = std::string(session);
  state.capture_scope = scope;
  state.effective_scope = effective_scope();
  state.desktop_capture_authorized = desktop_capture_authorized;
  state.desktop_unlocked = desktop_capture_authorized;
  state.escalation_reason = escalation_reason;
  state.escalation_detail = escalation_detail;
  return state;
}

Json ScopeViolation::as_json(std::string_view session) const {
  Json out = scope.output(session).to_json();
  out["code"] = code;
  return out;
}

namespace capture_scope {

std::optional<SessionCaptureScope> get_session(std::string_view session) {
  auto& table = session_scopes();
  std::lock_guard lock(table.mutex);
  const auto it = table.sessions.find(session);
  if (it == table.sessions.end()) return std::nullopt;
  return it->second;
}

void set_session(std::string_view session, SessionCaptureScope scope) {
  auto& table = session_scopes();
  std::lock_guard lock(table.mutex);
  table.sessions.insert_or_assign(std::string(session), std::move(scope));
}

std::optional<ScopeViolation> enforce_tool(std::string_view tool, const Json& arguments) {
  if (listed(tool, kExemptTools)) return std::nullopt;
  const std::string* session = call_args::text(call_args::member(arguments, "session"));
  if (session == nullptr || session->empty() || *session == "default") return std::nullopt;
  const auto scope = get_session(*session);
  if (!scope) return std::nullopt;

  const EffectiveScope effective = scope->effective_scope();
  const std::string name(tool);
  switch (classify(tool, arguments)) {
    case ToolClass::kAllowed:
      return std::nullopt;
    case ToolClass::kWindow:
      if (effective == EffectiveScope::kWindow) return std::nullopt;
      if (scope->scope == CaptureScope::kAuto) {
        // Releasing a held button needs no window when it names no place.
        if (tool == "mouse_button_up" &&
            !has_any_value(arguments, {"pid", "window_id", "x", "y", "from_zoom"})) {
          return std::nullopt;
        }
        return violation("window-scope tool '" + name +
                             "' is disabled because escalation to desktop scope is permanent for "
                             "session '" +
                             *session + "'; to recover, call end_session for session '" + *session +
                             "', then call start_session with a new session id",
                         *scope, "window_scope_disabled");
      }
      return violation("window-scope tool '" + name + "' is disabled while session '" + *session +
                           "' is in desktop scope",
                       *scope, "window_scope_disabled");
    case ToolClass::kDesktop:
      if (effective == EffectiveScope::kDesktop) return std::nullopt;
      if (scope->scope == CaptureScope::kWindow) {
        return violation("desktop-scope tool '" + name +
                             "' is disabled for strict window session '" + *session + "'",
                         *scope, "desktop_scope_disabled");
      }
      return violation("desktop-scope tool '" + name +
                           "' requires desktop capture authorization for auto session '" +
                           *session +
                           "'; this is separate from the host lock-screen state. Exhaust the "
                           "window action ladder, verify each attempt, then call escalate_session",
                       *scope, "desktop_escalation_required");
  }
  return std::nullopt;
}

void clear_session(std::string_view session) {
  auto& table = session_scopes();
  std::lock_guard lock(table.mutex);
  if (const auto it = table.sessions.find(session); it != table.sessions.end()) {
    table.sessions.erase(it);
  }
}

std::size_t clear_sessions_with_prefix(std::string_view prefix) {
  auto& table = session_scopes();
  std::lock_guard lock(table.mutex);
  std::size_t removed = 0;
  for (auto it = table.sessions.lower_bound(prefix);
       it != table.sessions.end() && it->first.starts_with(prefix);) {
    it = table.sessions.erase(it);
    ++removed;
  }
  return removed;
}

}  // namespace capture_scope
}  // namespace qor::core
