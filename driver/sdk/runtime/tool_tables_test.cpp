// The per-tool tables: action labels, recording arguments, capabilities, history resources.
#include "driver/sdk/runtime/tool_tables.h"

#include <gtest/gtest.h>

namespace qor::runtime {
namespace {

std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

TEST(ActionLabel, ToolByToolDetails) {
  struct Case {
    const char* tool;
    Json arguments;
    std::string label;
  };
  const Case cases[] = {
      {"drag", Json::object(), "drag: drag"},
      {"click", {{"element_token", "s0123abcd:7"}, {"x", 1}, {"y", 2}}, "click: element_index=7"},
      {"click", {{"element_token", "s0123abc:7"}, {"x", 10.4}, {"y", 20.6}}, "click: (10, 21)"},
      {"click",
       {{"element_token", "s0123ABCD:18446744073709551615"}},
       "click: element_index=18446744073709551615"},
      {"click", {{"element_token", "s0123abcd:18446744073709551616"}}, "click"},
      {"click", {{"element_token", "s0123abcd:+7"}}, "click: element_index=7"},
      {"click", {{"element_token", "s0123abcd:+"}}, "click"},
      {"click", {{"element_token", "s0123abcd:++7"}}, "click"},
      {"click", {{"element_token", "s0123abcd:7x"}}, "click"},
      {"click", {{"element_token", "s+123abcd:7"}}, "click"},
      {"click", {{"element_token", "s0123abcd:"}}, "click"},
      {"right_click", {{"x", -3}, {"y", 1e3}}, "right_click: (-3, 1000)"},
      {"double_click", {{"x", 1}, {"y", "2"}}, "double_click"},
      {"click", Json::object(), "click"},
      {"scroll", Json::object(), "scroll: dx=0 dy=0"},
      {"scroll", {{"dx", 1.5}, {"dy", "-3"}}, "scroll: dx=1.5 dy=-3"},
      {"hotkey", {{"key", "k"}, {"keys", Json::array({"cmd", "c"})}}, "hotkey: k"},
      {"press_key", {{"keys", Json::array({"cmd", "c"})}}, R"(press_key: ["cmd","c"])"},
      {"press_key", Json::object(), "press_key"},
      {"type_text", {{"text", "hello"}}, "type_text: \"hello\""},
      {"type_text", Json::object(), "type_text: \"\""},
      {"type_text", {{"text", 42}}, "type_text: \"42\""},
      {"set_value", {{"value", 3}}, "set_value: 3"},
      {"set_value", Json::object(), "set_value"},
      {"launch_app",
       {{"bundle_id", "org.example.App"}, {"name", "App"}},
       "launch_app: org.example.App"},
      {"launch_app", {{"name", "App"}}, "launch_app: App"},
      {"list_apps", {{"text", "ignored"}}, "list_apps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(synthesize_action_label(c.tool, c.arguments), c.label);
  }
}

TEST(ActionLabel, TypedTextIsCutAfter40Characters) {
  const std::string forty = repeated("\u00e9", 40);  // two bytes each: characters are counted
  EXPECT_EQ(synthesize_action_label("type_text", Json{{"text", forty}}),
            "type_text: \"" + forty + "\"");
  EXPECT_EQ(synthesize_action_label("type_text", Json{{"text", forty + "x"}}),
            "type_text: \"" + forty + "\u2026\"");
  EXPECT_EQ(synthesize_action_label("type_text", Json{{"text", repeated("a", 41)}}),
            "type_text: \"" + repeated("a", 40) + "\u2026\"");
}

TEST(RecordingArgs, SecretsAreRedactedAndHostApprovalsDropped) {
  struct Case {
    const char* tool;
    Json given;
    Json recorded;
  };
  const Case cases[] = {
      {"browser_dialog",
       {{"prompt_text", "secret"}, {"accept", true}},
       {{"prompt_text", "[redacted]"}, {"accept", true}}},
      {"browser_dialog", {{"accept", true}}, {{"accept", true}}},
      {"browser_prepare",
       {{"_transport_session_id", "t"}, {"_session_id", "s"}},
       {{"_session_id", "s"}}},
      {"clipboard_write",
       {{"text", "secret"}, {"image_path", 5}, {"file_path", nullptr}, {"session", "s"}},
       {{"text", "[redacted]"},
        {"image_path", "[redacted]"},
        {"file_path", "[redacted]"},
        {"session", "s"}}},
      {"browser_download",
       {{"_qor_browser_download_mcp_host_approved", true},
        {"destination_root", "/d"},
        {"ref", "r"}},
       {{"destination_root", "[redacted]"}, {"ref", "r"}}},
      {"browser_set_input_files",
       {{"files", Json::array({"/a", "/b", "/c"})}},
       {{"files", {{"count", 3}}}}},
      {"browser_set_input_files", {{"files", "/a"}}, {{"files", "/a"}}},
      {"type_text", {{"text", "secret"}}, {{"text", "secret"}}},
      {"clipboard_write", Json::array({"text"}), Json::array({"text"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + base::json::write(c.given));
    EXPECT_EQ(recording_args_for(c.tool, c.given), c.recorded);
  }
}

TEST(Capabilities, TheCatalogueAnswersFirst) {
  using Ids = std::vector<std::string>;
  // The core table has a row of its own for this catalogue tool; the catalogue's list wins.
  EXPECT_EQ(default_capabilities_for("parse_visual_regions"),
            (Ids{"visual.regions.parse", "screen.capture.registry.read"}));
  EXPECT_EQ(default_capabilities_for("get_window_state"),
            (Ids{"accessibility.window_state", "accessibility.tree",
                 "accessibility.tree.structured", "accessibility.tree.bounded",
                 "accessibility.element_tokens", "screen.capture", "screen.capture.window"}));
  EXPECT_EQ(default_capabilities_for("start_session"),
            (Ids{"session.lifecycle.start", "session.capture_scope"}));
}

TEST(Capabilities, TheCoreTableAnswersToolsTheCatalogueDoesNotKnow) {
  using Ids = std::vector<std::string>;
  EXPECT_EQ(default_capabilities_for("zoom"),
            (Ids{"screen.capture", "screen.capture.window", "screen.capture.region"}));
  EXPECT_EQ(default_capabilities_for("double_click"),
            (Ids{"input.pointer.click", "input.pointer.click.left", "input.pointer.click.double",
                 "accessibility.element_tokens"}));
  EXPECT_EQ(default_capabilities_for("set_agent_cursor_enabled"),
            (Ids{"agent_cursor.set_enabled"}));
  EXPECT_EQ(default_capabilities_for("no_such_tool"), Ids{});
}

TEST(HistoryResource, OnlyTheTwoHistoryTools) {
  const auto query = history_observation_resource("history_query");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->resource, (Json{{"kind", "computer_history"}, {"operation", "query"}}));
  EXPECT_EQ(query->summary, "Allow Qor to read encrypted Computer History metadata");
  const auto status = history_observation_resource("history_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->resource, (Json{{"kind", "computer_history"}, {"operation", "status"}}));
  EXPECT_EQ(status->summary, "Allow Qor to inspect Computer History status");
  EXPECT_FALSE(history_observation_resource("history_delete"));
}

}  // namespace
}  // namespace qor::runtime
