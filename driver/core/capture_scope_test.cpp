// Tests of the capture-scope table and the per-call scope check. Each test uses labels of its
// own, so the process-wide table needs no reset between them.
#include "driver/core/capture_scope.h"

#include <gtest/gtest.h>

#include "testing/json_text.h"

namespace qor::core {
namespace {

using base::json::Value;
using contract::CaptureScope;

using fixtures::json_value;

SessionCaptureScope scope_of(CaptureScope scope, bool authorized = false) {
  SessionCaptureScope s;
  s.scope = scope;
  s.desktop_capture_authorized = authorized;
  return s;
}

struct ScopeCase {
  const char* tool;
  const char* arguments;  // "session" is added
  const char* code;       // nullptr: allowed
};

void check(std::string_view session, std::span<const ScopeCase> cases) {
  for (const auto& c : cases) {
    Value arguments = json_value(c.arguments);
    arguments["session"] = std::string(session);
    const auto violation = capture_scope::enforce_tool(c.tool, arguments);
    if (c.code == nullptr) {
      EXPECT_FALSE(violation) << session << " " << c.tool << c.arguments << ": "
                              << violation->message;
    } else {
      ASSERT_TRUE(violation) << session << " " << c.tool << c.arguments;
      EXPECT_EQ(violation->code, c.code) << session << " " << c.tool << c.arguments;
    }
  }
}

TEST(CaptureScopeCheck, ExplicitDesktopScope) {
  capture_scope::set_session("cs-desktop", scope_of(CaptureScope::kDesktop));
  const ScopeCase cases[] = {
      {"get_window_state", "{}", "window_scope_disabled"},
      {"browser_click", "{}", "window_scope_disabled"},
      {"mouse_button_up", "{}", "window_scope_disabled"},  // the exception is for auto only
      {"click", R"({"scope":"desktop","pid":null})", "window_scope_disabled"},
      {"get_desktop_state", "{}", nullptr},
      {"click", R"({"scope":"desktop"})", nullptr},
      {"browser_download", "{}", nullptr},
      {"browser_prepare", "{}", nullptr},
      {"list_apps", "{}", nullptr},
      {"end_session", "{}", nullptr},
  };
  check("cs-desktop", cases);
  const auto violation =
      capture_scope::enforce_tool("get_window_state", json_value(R"({"session":"cs-desktop"})"));
  ASSERT_TRUE(violation);
  EXPECT_EQ(violation->message,
            "window-scope tool 'get_window_state' is disabled while session 'cs-desktop' is in "
            "desktop scope");
}

TEST(CaptureScopeCheck, ExplicitWindowScope) {
  capture_scope::set_session("cs-window", scope_of(CaptureScope::kWindow, true));
  const ScopeCase cases[] = {
      {"get_desktop_state", "{}", "desktop_scope_disabled"},
      {"click", R"({"scope":"desktop"})", "desktop_scope_disabled"},
      {"click", R"({"scope":"desktop","element_token":null})", nullptr},
      {"get_window_state", "{}", nullptr},
      {"browser_click", "{}", nullptr},
  };
  check("cs-window", cases);
  EXPECT_EQ(
      capture_scope::enforce_tool("get_screen_size", json_value(R"({"session":"cs-window"})"))
          ->message,
      "desktop-scope tool 'get_screen_size' is disabled for strict window session 'cs-window'");
}

TEST(CaptureScopeCheck, AutoScopeBeforeAndAfterAuthorization) {
  capture_scope::set_session("cs-auto", scope_of(CaptureScope::kAuto));
  const ScopeCase before[] = {
      {"click", R"({"scope":"desktop"})", "desktop_escalation_required"},
      {"click", R"({"scope":"desktop","pid":1})", nullptr},
      {"get_cursor_position", "{}", "desktop_escalation_required"},
      {"get_window_state", "{}", nullptr},
  };
  check("cs-auto", before);
  EXPECT_EQ(
      capture_scope::enforce_tool("click", json_value(R"({"session":"cs-auto","scope":"desktop"})"))
          ->message,
      "desktop-scope tool 'click' requires desktop capture authorization for auto session "
      "'cs-auto'; this is separate from the host lock-screen state. Exhaust the window "
      "action ladder, verify each attempt, then call escalate_session");

  capture_scope::set_session("cs-auto", scope_of(CaptureScope::kAuto, true));
  const ScopeCase after[] = {
      {"mouse_button_up", R"({"button":"left","x":null})", nullptr},
      {"mouse_button_up", R"({"x":4})", "window_scope_disabled"},
      {"mouse_button_up", R"({"from_zoom":false})", "window_scope_disabled"},
      {"mouse_button_down", "{}", "window_scope_disabled"},
      {"click", R"({"scope":"desktop"})", nullptr},
  };
  check("cs-auto", after);
  EXPECT_EQ(
      capture_scope::enforce_tool("mouse_button_up", json_value(R"({"session":"cs-auto","x":4})"))
          ->message,
      "window-scope tool 'mouse_button_up' is disabled because escalation to desktop scope is "
      "permanent for session 'cs-auto'; to recover, call end_session for session 'cs-auto', then "
      "call start_session with a new session id");
}

TEST(CaptureScopeCheck, CallsWithoutASessionOfTheTableAreAllowed) {
  capture_scope::set_session("default", scope_of(CaptureScope::kDesktop));
  capture_scope::set_session("", scope_of(CaptureScope::kDesktop));
  for (const char* arguments :
       {"{}", R"({"session":"default"})", R"({"session":""})", R"({"session":7})",
        R"({"session":"cs-unknown"})", R"({"_session_id":"default"})", "[]"}) {
    EXPECT_FALSE(capture_scope::enforce_tool("get_window_state", json_value(arguments)))
        << arguments;
  }
}

TEST(CaptureScopeCheck, TheViolationsJsonIsTheSessionStateWithItsCode) {
  SessionCaptureScope scope = scope_of(CaptureScope::kAuto, true);
  scope.escalation_reason = contract::EscalationReason::kNoWindowTarget;
  scope.escalation_detail = "d";
  capture_scope::set_session("cs-json", scope);
  const auto violation =
      capture_scope::enforce_tool("zoom", json_value(R"({"session":"cs-json"})"));
  ASSERT_TRUE(violation);
  EXPECT_EQ(violation->scope, scope);
  EXPECT_EQ(violation->as_json("cs-json"),
            json_value(R"({"session":"cs-json","capture_scope":"auto","effective_scope":"desktop",
                      "desktop_capture_authorized":true,"desktop_unlocked":true,
                      "escalation_reason":"no_window_target","escalation_detail":"d",
                      "code":"window_scope_disabled"})"));
  EXPECT_EQ(scope_of(CaptureScope::kWindow).output("w").to_json(),
            json_value(R"({"session":"w","capture_scope":"window","effective_scope":"window",
                      "desktop_capture_authorized":false,"desktop_unlocked":false,
                      "escalation_reason":null,"escalation_detail":null})"));
}

TEST(CaptureScopeTable, ClearingOneOrByPrefix) {
  for (const char* label : {"cx-a", "cx-b", "cx-bb", "cy-a"}) {
    capture_scope::set_session(label, scope_of(CaptureScope::kWindow));
  }
  capture_scope::clear_session("cx-a");
  capture_scope::clear_session("cx-missing");
  EXPECT_FALSE(capture_scope::get_session("cx-a"));
  EXPECT_EQ(capture_scope::clear_sessions_with_prefix("cx-b"), 2u);
  EXPECT_TRUE(capture_scope::get_session("cy-a"));
  EXPECT_EQ(capture_scope::clear_sessions_with_prefix("cx-"), 0u);
  const std::size_t left = capture_scope::clear_sessions_with_prefix("");
  EXPECT_GE(left, 1u);
  EXPECT_EQ(capture_scope::clear_sessions_with_prefix(""), 0u);
}

}  // namespace
}  // namespace qor::core
