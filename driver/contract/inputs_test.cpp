// Tests of the published input schemas: which refuse unknown members, and the shapes the schema
// checks by ajv (driver/contract/schema_check) rely on.
#include "driver/contract/inputs.h"

#include <gtest/gtest.h>

#include <set>

#include "driver/contract/catalogue.h"
#include "driver/contract/cursor.h"
#include "driver/contract/schema.h"
#include "driver/contract/test_support.h"

namespace qor::contract {
namespace {

using namespace test;

TEST(InputSchemas, UnknownMembersAreRefusedExceptBySessionTools) {
  const std::set<std::string> open = {"start_session", "escalate_session", "get_session_state",
                                      "get_session",   "list_sessions",    "end_session"};
  // Those of verify_state, the window tools and parse_visual_regions refuse them too.
  for (const auto& tool : manifest().tools) {
    EXPECT_EQ(tool.input_schema["additionalProperties"], open.contains(tool.name)) << tool.name;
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
