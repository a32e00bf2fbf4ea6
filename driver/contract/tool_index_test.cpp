// Tests of the lookups over the catalogue and of the output check by tool name.
#include "driver/contract/tool_index.h"

#include <gtest/gtest.h>

#include "driver/contract/test_support.h"

namespace qor::contract {
namespace {

using namespace test;

// Folds the three possible results into one string, so a table row can state its expectation as
// plain text. Text that isn't JSON is reported by parse, which then hands on a null value to be
// checked.
std::string outcome(std::string_view tool, std::string_view output) {
  auto checked = validate_success_output(tool, parse(output));
  if (!checked) return checked.error();
  return checked->validated ? "validated" : "not validated";
}

TEST(ToolIndex, HoldsEveryCatalogueTool) {
  const auto& index = tool_index();
  // The race test expects the same count as the text "29", so a change in the number of tools
  // touches both tests.
  EXPECT_EQ(index.size(), 29u);
  // Equal addresses show that a second call returns the same table and doesn't build another.
  EXPECT_EQ(&index, &tool_index());
  for (const auto& [name, entry] : index) {
    EXPECT_TRUE(entry.has_output_schema) << name;
    // validate_success_output calls this pointer without testing it, so an entry left at the
    // nullptr default would break there.
    EXPECT_NE(entry.output_validator, nullptr) << name;
  }
  EXPECT_TRUE(index.at("list_apps").input_properties.empty());
  EXPECT_EQ(index.at("get_screen_size").input_properties,
            (std::set<std::string, std::less<>>{"session"}));
  EXPECT_TRUE(index.at("click").input_properties.contains("element_token"));
  // Compares the whole set, so an added or renamed input property fails here, while the "click"
  // line above only asks for one member.
  EXPECT_EQ(index.at("parse_visual_regions").input_properties,
            (std::set<std::string, std::less<>>{"capture_id", "options"}));
}

TEST(ToolIndex, CapabilitiesByExactName) {
  // Vector equality includes the order. The race test relies on it too, taking the first
  // identifier as "input.pointer.click".
  EXPECT_EQ(tool_capabilities("click"),
            (std::vector<std::string>{"input.pointer.click", "input.pointer.click.left",
                                      "accessibility.element_tokens", "input.delivery_mode"}));
  // Lookup neither folds case nor trims: "Click" and "click " are as unknown as "zoom".
  EXPECT_FALSE(tool_capabilities("Click"));
  EXPECT_FALSE(tool_capabilities("zoom"));
  EXPECT_FALSE(tool_capabilities("click "));
}

TEST(ToolIndex, ContractsByExactName) {
  auto verify = tool_contract("verify_state");
  // Has to be an ASSERT, since the lines after it dereference the optional.
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->capabilities.size(), 4u);
  EXPECT_FALSE(verify->error_schema);
  auto visual = tool_contract("parse_visual_regions");
  ASSERT_TRUE(visual);
  EXPECT_TRUE(visual->error_schema);
  EXPECT_FALSE(tool_contract("zoom"));
  EXPECT_FALSE(tool_contract("get_session_stat"));
}

TEST(ToolIndex, ActionResultToolsAreAFixedSet) {
  // The names are written out again here, so dropping or misspelling one in the array that the
  // function searches makes this loop fail.
  for (const char* name : {"click",
                           "drag",
                           "scroll",
                           "hotkey",
                           "type_text",
                           "press_key",
                           "set_value",
                           "mouse_drag",
                           "right_click",
                           "move_cursor",
                           "invoke_menu",
                           "double_click",
                           "browser_click",
                           "browser_type",
                           "browser_pointer",
                           "mouse_button_up",
                           "type_text_chars",
                           "set_window_frame",
                           "mouse_button_down",
                           "parallel_mouse_drag"}) {
    EXPECT_TRUE(is_action_result_tool(name)) << name;
  }
  // The empty name is included because it would match an unfilled slot in the name array.
  for (const char* name : {"get_window_state", "clipboard_write", "click ", "Click", "zoom", ""}) {
    EXPECT_FALSE(is_action_result_tool(name)) << name;
  }
}

TEST(ValidateSuccessOutput, ChoosesTheCheckByToolName) {
  // Each row pairs a tool and its output text with the exact outcome. The two "set_value" rows
  // show both stages: "{}" is refused while reading, whereas the second row reads well and then
  // fails the record's own check. The "verify_state" row uses the array form, its members taken in
  // order as status, stable, elapsed_ms, samples and predicates.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"zoom", "\"anything\""}, "not validated"},
      {{"zoom", "null"}, "not validated"},
      {{"set_value", "{}"}, "missing field `effect`"},
      {{"set_value", R"({"effect": "confirmed", "route": "dom"})"},
       "confirmed effect requires evidence"},
      {{"browser_pointer", R"({"effect": "unverifiable", "route": "dom"})"}, "validated"},
      {{"click", R"({"effect": "confirmed","route": "dom"})"},
       "confirmed effect requires evidence"},
      {{"end_session", R"({"session": "a", "active": true})"}, "active must be false"},
      {{"end_session", R"({"session": "a", "active": false})"}, "validated"},
      {{"list_apps",
        R"({"apps": [{"pid": 0, "name": "Notes", "running": true, "active": false}]})"},
       "validated"},
      {{"get_desktop_state",
        R"({"platform": "linux", "display": ":0", "screenshot_width": 1, "screenshot_height": 1,
            "screen_width": 1, "screen_height": 1, "scale_factor": 1,
            "screenshot_mime_type": "image/jpeg"})"},
       "screenshot_mime_type must be image/png"},
      {{"verify_state", R"(["unknown", false, 10, 2, []])"}, "validated"},
      {{"get_cursor_position", "[]"},
       "invalid type: sequence, expected struct CursorPositionOutput"},
  };
  for (const auto& [input, result] : cases) {
    // The message names the tool and its input, as the rows share this one assertion.
    EXPECT_EQ(outcome(input.first, input.second), result) << input.first << " " << input.second;
  }
}

}  // namespace
}  // namespace qor::contract
