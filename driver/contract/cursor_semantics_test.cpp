// Tests of the cursor classification: which names are classified, and the target and delivery
// rules in their order.
#include "driver/contract/cursor_semantics.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "driver/contract/test_support.h"

namespace qor::contract {
namespace {

using namespace test;

using enum CursorAction;
using enum CursorTargetKind;
using enum CursorDeliveryHint;

struct Case {
  const char* tool;
  const char* arguments;
  CursorSemantics expected;
};

TEST(ClassifyCursorSemantics, TargetAndDeliveryRules) {
  const Case cases[] = {
      {"click",
       R"({"element_token": "s0123abcd:1", "x": 1, "y": 2})",
       {kClick, kElement, kUnspecified}},
      {"click", R"({"element_token": null, "x": 1})", {kClick, kPoint, kUnspecified}},
      {"click", R"({"x": null})", {kClick, kPoint, kUnspecified}},
      {"click", R"({"element_token": 5})", {kClick, kElement, kUnspecified}},
      {"click", "{}", {kClick, kNone, kUnspecified}},
      {"invoke_menu", R"({"element_token": "s0123abcd:1"})", {kApp, kNone, kUnspecified}},
      {"set_window_frame", R"({"x": 1, "y": 2})", {kApp, kNone, kUnspecified}},
      {"browser_click", R"({"element_token": "s0123abcd:1"})", {kClick, kBrowser, kUnspecified}},
      {"zoom", R"({"x": 1})", {kObserve, kPoint, kUnspecified}},
      {"move_cursor",
       R"({"x": 1, "y": 2, "delivery": "foreground"})",
       {kNavigate, kPoint, kForeground}},
      {"click", R"({"delivery_mode": "background_ax"})", {kClick, kNone, kBackground}},
      {"click", R"({"delivery_mode": "background_pixel"})", {kClick, kNone, kBackground}},
      {"click", R"({"delivery_mode": "background"})", {kClick, kNone, kBackground}},
      {"click", R"({"delivery_mode": "Background"})", {kClick, kNone, kUnspecified}},
      {"click",
       R"({"delivery_mode": null, "delivery": "foreground"})",
       {kClick, kNone, kUnspecified}},
      {"click", R"({"delivery_mode": "auto", "background": false})", {kClick, kNone, kForeground}},
      {"click",
       R"({"delivery_mode": "foreground", "background": true})",
       {kClick, kNone, kForeground}},
      {"click", R"({"background": "true"})", {kClick, kNone, kUnspecified}},
      {"click", R"({"background": true})", {kClick, kNone, kBackground}},
      {"click", R"({"delivery": 1, "background": false})", {kClick, kNone, kForeground}},
      {"list_apps", "{}", {kApp, kNone, kUnspecified}},
      {"list_windows", "{}", {kApp, kNone, kUnspecified}},
      {"start_session", "{}", {kSystem, kNone, kUnspecified}},
      {"end_session", "{}", {kSystem, kNone, kUnspecified}},
      {"type_text", "null", {kText, kNone, kUnspecified}},
      {"type_text", R"([{"x": 1}])", {kText, kNone, kUnspecified}},
      {"browser_type", "null", {kText, kBrowser, kUnspecified}},
      {"install_extension", "{}", {kSystem, kNone, kUnspecified}},
      {"get_recording_state", "{}", {kRecord, kNone, kUnspecified}},
      {"download_file", "{}", {kTransfer, kNone, kUnspecified}},
  };
  for (const auto& c : cases) {
    auto semantics = classify_cursor_semantics(c.tool, parse(c.arguments));
    ASSERT_TRUE(semantics) << c.tool;
    EXPECT_EQ(*semantics, c.expected) << c.tool << " " << c.arguments;
  }
}

TEST(ClassifyCursorSemantics, EveryNameOfTheTableGetsItsAction) {
  // The whole table, by action; with empty arguments the target is a browser for browser tools
  // and none otherwise, the delivery unspecified.
  const std::vector<std::pair<CursorAction, std::vector<std::string>>> table = {
      {kObserve,
       {"zoom", "screenshot", "get_ax_tree", "browser_tabs", "get_screen_size", "get_window_state",
        "browser_snapshot", "browser_get_tabs", "get_desktop_state", "browser_get_state",
        "browser_screenshot", "get_cursor_position", "get_accessibility_tree"}},
      {kClick,
       {"click", "right_click", "double_click", "browser_click", "browser_right_click",
        "browser_double_click"}},
      {kDrag, {"drag", "browser_drag"}},
      {kScroll, {"scroll", "browser_scroll"}},
      {kText, {"type_text", "set_value", "browser_type", "browser_fill"}},
      {kKey, {"hotkey", "press_key", "browser_hotkey", "browser_press_key"}},
      {kNavigate,
       {"move_cursor", "browser_reload", "browser_go_back", "browser_new_tab", "browser_navigate",
        "browser_close_tab", "browser_go_forward", "browser_select_tab"}},
      {kApp,
       {"kill_app", "list_apps", "launch_app", "invoke_menu", "activate_app", "list_windows",
        "bring_to_front", "set_window_frame"}},
      {kTransfer, {"copy_file", "move_file", "upload_file", "download_file"}},
      {kRecord, {"stop_recording", "start_recording", "replay_trajectory", "get_recording_state"}},
      {kSystem,
       {"update", "get_config", "set_config", "end_session", "check_update", "start_session",
        "health_report", "browser_close", "install_ffmpeg", "browser_prepare", "browser_release",
        "escalate_session", "browser_activate", "get_session_state", "check_permissions",
        "install_extension"}},
  };
  std::size_t names = 0;
  for (const auto& [action, tools] : table) {
    for (const std::string& tool : tools) {
      ++names;
      const CursorSemantics expected{action, tool.starts_with("browser_") ? kBrowser : kNone,
                                     kUnspecified};
      EXPECT_EQ(classify_cursor_semantics(tool, Json::object()), expected) << tool;
    }
  }
  EXPECT_EQ(names, 71u);
}

TEST(ClassifyCursorSemantics, NamesOutsideTheTableGetNothing) {
  for (const char* tool :
       {"Click", "click ", "browser_", "browser_unknown", "clipboard_read", "clipboard_write",
        "get_session", "list_sessions", "verify_state", "parse_visual_regions",
        "get_agent_cursor_state", "set_agent_cursor_enabled", "set_agent_cursor_motion",
        "set_agent_cursor_theme", ""}) {
    EXPECT_FALSE(classify_cursor_semantics(tool, Json::object())) << tool;
  }
}

}  // namespace
}  // namespace qor::contract
