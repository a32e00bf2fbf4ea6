// Tests of the agent-cursor tools' results: the motion arrays of 8, 9, 12 and 13 elements,
// positions that may be absent, skipped members and the schemas.
#include "driver/contract/cursor_outputs.h"

#include <gtest/gtest.h>

#include "driver/contract/test_support.h"
#include "driver/contract/tool_output.h"

namespace qor::contract {
namespace {

using namespace test;

std::string motion_of(std::string_view motion) {
  return R"({"session": "s", "motion": )" + std::string(motion) + "}";
}

constexpr std::string_view kTheme =
    R"({"id": "default", "version": "1", "profile": "p", "reduced_motion": "auto"})";
constexpr std::string_view kVisual =
    R"({"requested_action": "click", "resolved_action": "click", "modifiers": [],
        "phase": "idle", "frame": 0, "preempted_count": 0})";
constexpr std::string_view kMotion = "[0.3, 0.3, 0.25, 0, 0.72, 0, 80, 15000, 80]";

TEST(CursorMotionOutput, ArrayOfNineToTwelveElements) {
  const std::pair<const char*, const char*> cases[] = {
      {"[0.3, 0.3, 0.25, 0, 0.72, 0, 80, 15000]",
       "invalid length 8, expected struct CursorMotionOutput with 12 elements"},
      {"[0.3, 0.3, 0.25, 0, 0.72, 0, 80, 15000, 80]", "valid"},
      {R"([0.3, 0.3, 0.25, 0, 0.72, 0, 80, 15000, 80, "dubins", "fitts",
           [true, false, false, true, true]])",
       "valid"},
      {R"([0.3, 0.3, 0.25, 0, 0.72, 0, 80, 15000, 80, "classic", "fitts", null, 1])",
       "invalid length 13, expected fewer elements in array"},
      {R"({"start_handle": 0.3, "end_handle": 0.3, "arc_size": 0.25, "arc_flow": 0, "spring": 1,
           "glide_duration_ms": 80, "dwell_after_click_ms": 80, "idle_hide_ms": 1})",
       "missing field `turn_radius`"},
      {R"({"start_handle": 0.3, "end_handle": 0.3, "arc_size": 0.25, "arc_flow": 0, "spring": 1,
           "glide_duration_ms": 80, "dwell_after_click_ms": 80, "idle_hide_ms": 1,
           "turn_radius": 80, "style": null, "timing": null, "effects": null, "note": 1})",
       "valid"},
      {R"([0.3, 0.3, 0.25, 0, 0.72, 0, 80, 15000, 80, "Classic"])",
       "unknown variant `Classic`, expected one of `dc-signature-arc`, `signature_arc`, "
       "`dc-spring-settle`, `spring_settle`, `dc-magnetic`, `magnetic`, `comet_swoop`, "
       "`dc-comet-swoop`, `adaptive`, `adaptive-auto`, `classic`, `dubins`, `dubins-glide`"},
  };
  for (const auto& [motion, result] : cases) {
    EXPECT_EQ(check_text<SetAgentCursorMotionOutput>(motion_of(motion)), result) << motion;
  }
  auto output = SetAgentCursorMotionOutput::read(
      parse(motion_of(R"([0.3, 0.3, 0.25, 0, 0.72, 80, 80, 15000, 80, "dubins"])")));
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->motion.style, CursorMotionStyle::kClassic);
  EXPECT_EQ(output->motion.glide_duration_ms, 80.0);
  EXPECT_FALSE(output->motion.timing);
}

TEST(GetAgentCursorStateOutput, PositionMayBeNullOrAbsent) {
  const std::string members = R"("session": "s", "enabled": true, "theme": )" +
                              std::string(kTheme) + R"(, "visual_state": )" + std::string(kVisual) +
                              R"(, "motion": )" + std::string(kMotion);
  EXPECT_EQ(check_text<GetAgentCursorStateOutput>("{" + members + "}"), "valid");
  EXPECT_EQ(check_text<GetAgentCursorStateOutput>("{" + members + R"(, "position": null})"),
            "valid");
  auto placed = GetAgentCursorStateOutput::read(
      parse("{" + members + R"(, "position": {"x": 1, "y": 2.5}})"));
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(placed->position, (CursorPointOutput{1.0, 2.5}));
  const std::string array_form = R"(["s", true, null, )" + std::string(kTheme) + ", " +
                                 std::string(kVisual) + ", " + std::string(kMotion) + "]";
  EXPECT_EQ(check_text<GetAgentCursorStateOutput>(array_form), "valid");
  EXPECT_EQ(check_text<GetAgentCursorStateOutput>(R"(["s", true, null, 1, 2])"),
            "invalid type: integer `1`, expected struct CursorThemeOutput");
  EXPECT_EQ(check_text<GetAgentCursorStateOutput>(R"(["s", true])"),
            "invalid length 2, expected struct GetAgentCursorStateOutput with 6 elements");
}

TEST(CursorOutputs, RefusesWithTheReadersTexts) {
  EXPECT_EQ(check_text<SetAgentCursorEnabledOutput>(R"({"session": "a", "enabled": "yes"})"),
            "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(
      check_text<SetAgentCursorEnabledOutput>(R"({"session": "a", "enabled": true, "note": 1})"),
      "valid");
  EXPECT_EQ(check_text<SetAgentCursorEnabledOutput>("7"),
            "invalid type: integer `7`, expected struct SetAgentCursorEnabledOutput");
  const std::pair<std::string, std::string> themes[] = {
      {std::string(kTheme), "valid"},
      {R"(["default", "1", "p", "auto", null])", "valid"},
      {R"(["default", "1", "p", "auto"])",
       "invalid length 4, expected struct CursorThemeOutput with 5 elements"},
      {R"({"id": "d", "version": "1", "profile": "p", "reduced_motion": "never"})",
       "unknown variant `never`, expected one of `auto`, `on`, `off`"},
  };
  for (const auto& [theme, result] : themes) {
    EXPECT_EQ(check_text<SetAgentCursorThemeOutput>(R"({"session": "s", "theme": )" + theme + "}"),
              result)
        << theme;
  }
  const std::string visual = R"({"session": "s", "enabled": true, "theme": )" +
                             std::string(kTheme) + R"(, "motion": )" + std::string(kMotion) +
                             R"(, "visual_state": )";
  EXPECT_EQ(check_text<GetAgentCursorStateOutput>(
                visual + R"({"requested_action": "hover", "resolved_action": "click",
                             "modifiers": [], "phase": "p", "frame": 0, "preempted_count": 0}})"),
            "unknown variant `hover`, expected one of `idle`, `observe`, `click`, `drag`, "
            "`scroll`, `text`, `key`, `navigate`, `app`, `transfer`, `record`, `system`");
  for (const char* frame : {"-1", "2.5"}) {
    EXPECT_NE(check_text<GetAgentCursorStateOutput>(
                  visual + R"({"requested_action": "idle", "resolved_action": "click",
                               "modifiers": [], "phase": "p", "preempted_count": 0, "frame": )" +
                  frame + "}}"),
              "valid")
        << frame;
  }
}

TEST(CursorSchemas, NestedRecordsInPlace) {
  const Json state = GetAgentCursorStateOutput::output_schema();
  EXPECT_EQ(state["required"], parse(R"(["session", "enabled", "position", "theme",
                                          "visual_state", "motion"])"));
  EXPECT_EQ(state["properties"]["position"],
            parse(R"({"anyOf": [{"type": "object", "properties": {"x": {"type": "number"},
                       "y": {"type": "number"}}, "required": ["x", "y"]}, {"type": "null"}]})"));
  const Json motion = state["properties"]["motion"];
  EXPECT_EQ(motion["required"].size(), 9u);
  EXPECT_EQ(motion["properties"]["style"]["type"], "string");
  EXPECT_EQ(motion["properties"]["effects"]["type"], parse(R"(["object", "null"])"));
  EXPECT_EQ(motion["properties"]["effects"]["required"].size(), 5u);
  EXPECT_EQ(state["properties"]["visual_state"]["properties"]["frame"],
            parse(R"({"type": "integer", "minimum": 0})"));
  EXPECT_EQ(state["properties"]["theme"]["properties"]["fallback"],
            parse(R"({"anyOf": [{"type": "string"}, {"type": "null"}]})"));
  for (const Json& schema :
       {state, SetAgentCursorEnabledOutput::output_schema(),
        SetAgentCursorMotionOutput::output_schema(), SetAgentCursorThemeOutput::output_schema()}) {
    EXPECT_EQ(schema["additionalProperties"], true);
    const std::string text = schema.dump();
    EXPECT_EQ(text.find("description"), std::string::npos);
    EXPECT_EQ(text.find("format"), std::string::npos);
  }
}

}  // namespace
}  // namespace qor::contract
