// Tests of the published input schemas: the document rules every one follows, and the shapes
// the schema checks by ajv (driver/contract/schema_check) rely on.
#include "driver/contract/inputs.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "driver/contract/cursor.h"
#include "driver/contract/schema.h"
#include "driver/contract/verification.h"
#include "driver/contract/windows.h"

namespace qor::contract {
namespace {

Json parse(std::string_view text) { return *base::json::parse(text); }

const std::vector<std::pair<std::string, std::function<Json()>>>& input_schemas() {
  static const std::vector<std::pair<std::string, std::function<Json()>>> all = {
      {"click", ClickInput::input_schema},
      {"drag", DragInput::input_schema},
      {"scroll", ScrollInput::input_schema},
      {"move_cursor", MoveCursorInput::input_schema},
      {"type_text", TypeTextInput::input_schema},
      {"press_key", PressKeyInput::input_schema},
      {"hotkey", HotkeyInput::input_schema},
      {"invoke_menu", InvokeMenuInput::input_schema},
      {"set_window_frame", SetWindowFrameInput::input_schema},
      {"clipboard_read", ClipboardReadInput::input_schema},
      {"clipboard_write", ClipboardWriteInput::input_schema},
      {"get_desktop_state", GetDesktopStateInput::input_schema},
      {"get_screen_size", GetScreenSizeInput::input_schema},
      {"get_cursor_position", GetCursorPositionInput::input_schema},
      {"start_session", StartSessionInput::input_schema},
      {"escalate_session", EscalateSessionInput::input_schema},
      {"get_session_state", GetSessionStateInput::input_schema},
      {"get_session", GetSessionInput::input_schema},
      {"list_sessions", ListSessionsInput::input_schema},
      {"end_session", EndSessionInput::input_schema},
      {"set_agent_cursor_enabled", SetAgentCursorEnabledInput::input_schema},
      {"set_agent_cursor_motion", SetAgentCursorMotionInput::input_schema},
      {"set_agent_cursor_theme", SetAgentCursorThemeInput::input_schema},
      {"get_agent_cursor_state", GetAgentCursorStateInput::input_schema},
      {"list_apps", ListAppsInput::input_schema},
      {"list_windows", ListWindowsInput::input_schema},
      {"get_window_state", GetWindowStateInput::input_schema},
      {"verify_state", VerifyStateInput::input_schema},
  };
  return all;
}

// Every keyword name used anywhere in a document, and every "format" value.
void walk(const Json& value, const std::function<void(const std::string&, const Json&)>& visit) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      visit(it.key(), it.value());
      walk(it.value(), visit);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) walk(element, visit);
  }
}

TEST(InputSchemas, FollowTheDocumentRules) {
  for (const auto& [tool, schema_of] : input_schemas()) {
    const Json schema = schema_of();
    EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema") << tool;
    walk(schema, [&](const std::string& key, const Json& value) {
      EXPECT_NE(key, "$ref") << tool;
      EXPECT_NE(key, "$defs") << tool;
      EXPECT_NE(key, "title") << tool;
      if (key == "format") {
        EXPECT_NE(value, "uint32") << tool;
        EXPECT_NE(value, "uint64") << tool;
        EXPECT_NE(value, "double") << tool;
      }
    });
    EXPECT_TRUE(schema.contains("properties") && schema.contains("required") &&
                schema.contains("additionalProperties"))
        << tool;
    EXPECT_EQ(schema, schema_of()) << tool << ": two calls give equal documents";
  }
}

TEST(InputSchemas, UnknownMembersAreRefusedExceptBySessionTools) {
  const std::set<std::string> open = {"start_session", "escalate_session", "get_session_state",
                                      "get_session",   "list_sessions",    "end_session"};
  for (const auto& [tool, schema_of] : input_schemas()) {
    EXPECT_EQ(schema_of()["additionalProperties"], open.contains(tool)) << tool;
  }
}

TEST(InputSchemas, RecordsWithoutRequiredMembersStillListNone) {
  const Json screen = GetScreenSizeInput::input_schema();
  EXPECT_EQ(screen["required"], Json::array());
  EXPECT_EQ(screen["properties"].size(), 1u);
  EXPECT_EQ(EndSessionInput::input_schema()["required"], Json::array());
}

TEST(InputSchemas, OptionalTargetWrapsTheActionTargetWithItsDescription) {
  const Json target = MoveCursorInput::input_schema()["properties"]["target"];
  ASSERT_TRUE(target.contains("anyOf"));
  EXPECT_EQ(target["anyOf"][1], parse(R"({"type": "null"})"));
  const Json action_target = target["anyOf"][0];
  EXPECT_TRUE(action_target["description"].get<std::string>().starts_with(
      "Exact capture/input target selected independently for each action.\n\n"));
  EXPECT_TRUE(target["description"].get<std::string>().starts_with("Preferred per-call target"));
  // Both kinds are open objects with the tag listed first.
  EXPECT_EQ(action_target["oneOf"][0]["required"], parse(R"(["kind", "pid", "window_id"])"));
  EXPECT_EQ(action_target["oneOf"][0]["additionalProperties"], true);
  EXPECT_EQ(action_target["oneOf"][1]["properties"]["display_id"], parse(R"({"type": "string"})"));
  EXPECT_EQ(action_target["oneOf"][0]["properties"]["pid"],
            parse(R"({"type": "integer", "minimum": 0})"));
  // The scope marker stays a bare constant.
  EXPECT_EQ(MoveCursorInput::input_schema()["properties"]["scope"]["const"], "desktop");
  EXPECT_FALSE(MoveCursorInput::input_schema()["properties"]["scope"].contains("type"));
}

TEST(InputSchemas, ClickNamesAPointOrAnElement) {
  const Json click = ClickInput::input_schema();
  EXPECT_EQ(click["required"], parse(R"(["target", "delivery_mode"])"));
  EXPECT_EQ(click["oneOf"], parse(R"([
    {"required": ["x", "y"], "not": {"required": ["element_token"]}},
    {"required": ["element_token"],
     "not": {"anyOf": [{"required": ["x"]}, {"required": ["y"]}, {"required": ["capture_id"]}]}}
  ])"));
  EXPECT_FALSE(click["properties"].contains("scope"));
  EXPECT_TRUE(click["properties"]["x"]["default"].is_null());
  EXPECT_EQ(click["properties"]["target"]["oneOf"].size(), 2u);  // required: not nullable
}

TEST(InputSchemas, ShapesOfSingleMembers) {
  EXPECT_EQ(ListSessionsInput::input_schema()["properties"]["limit"]["type"],
            parse(R"(["integer", "null"])"));
  EXPECT_EQ(ListSessionsInput::input_schema()["properties"]["limit"]["minimum"], 0);
  EXPECT_FALSE(ListSessionsInput::input_schema()["properties"]["limit"].contains("format"));
  const Json keys = HotkeyInput::input_schema()["properties"]["keys"];
  EXPECT_EQ(keys["minItems"], 2);
  EXPECT_FALSE(keys.contains("minLength"));
  EXPECT_EQ(ClipboardReadInput::input_schema()["properties"]["include_text"]["default"], false);
  const Json theme = StartSessionInput::input_schema()["properties"]["cursor_theme"];
  EXPECT_EQ(theme["type"], parse(R"(["object", "null"])"));
  EXPECT_FALSE(theme.contains("additionalProperties"));  // nullable objects are not completed
  EXPECT_EQ(
      StartSessionInput::input_schema()["properties"]["session"],
      parse(
          R"({"type": "string", "description": "Optional stable public label for this run (e.g. \"research-run-1\").\nWhen omitted, the authenticated transport lease's implicit session is\ncreated or returned."})"));
}

}  // namespace
}  // namespace qor::contract
