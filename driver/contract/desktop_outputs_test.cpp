// Tests of the desktop, screen, cursor-position and clipboard results: members kept in
// `extra`, the overlay report's combinations, the clipboard checks in their order, the schemas.
#include "driver/contract/desktop_outputs.h"

#include <gtest/gtest.h>

#include "driver/contract/test_support.h"
#include "driver/contract/tool_output.h"

namespace qor::contract {
namespace {

using namespace test;

// Runs JSON values through the desktop records and compares the outcome as text, either "valid" or
// the first error. desktop_state() supplies a fresh, valid object with just the eight required
// members; the desktop tests change one or two of them, so a failure can be traced to that change.
// check covers both reading and validate(), which lets one table mix errors of shape with errors
// of rule. Direct read() calls are used where the resulting members matter.
Json desktop_state() {
  return parse(R"({"platform": "macos", "display": "main", "screenshot_width": 1920,
                   "screenshot_height": 1080, "screen_width": 1440, "screen_height": 900,
                   "scale_factor": 2, "screenshot_mime_type": "image/png"})");
}

TEST(Platform, ReadsTheThreeNamesOnly) {
  EXPECT_EQ(*read_enum<Platform>(parse("\"linux\"")), Platform::kLinux);
  EXPECT_EQ(*read_enum<Platform>(parse(R"({"linux": null})")), Platform::kLinux);
  // The last text holds two known names, each with null, and is still refused because the object
  // form takes a single key.
  for (const char* text :
       {"\"MacOS\"", "\"beos\"", "1", "null", R"({"linux": null, "macos": null})"}) {
    EXPECT_FALSE(read_enum<Platform>(parse(text))) << text;
  }
  // The names are listed in EnumTraits order, with windows before linux, which differs from the
  // order in the schema.
  EXPECT_EQ(read_enum<Platform>(parse("\"MacOS\"")).error(),
            "unknown variant `MacOS`, expected one of `macos`, `windows`, `linux`");
}

TEST(DesktopStateOutput, KeepsOtherMembersAndChecksTheMimeType) {
  Json value = desktop_state();
  // Differs from the real member by case alone, so it counts as another name and lands in `extra`
  // beside `note`, giving the two entries expected below.
  value["Platform"] = "x";
  value["note"] = {{"a", 1}};
  auto state = DesktopStateOutput::read(value);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->scale_factor, 2.0);
  EXPECT_EQ(state->extra.size(), 2u);
  EXPECT_EQ(state->extra.at("Platform"), "x");
  // Kept members do not affect validation.
  EXPECT_EQ(check<DesktopStateOutput>(value), "valid");
  // Another type, another case and a trailing space all fail, because the comparison is exact.
  for (const char* mime : {"image/jpeg", "IMAGE/PNG", "image/png "}) {
    value["screenshot_mime_type"] = mime;
    EXPECT_EQ(check<DesktopStateOutput>(value), "screenshot_mime_type must be image/png") << mime;
  }
  Json without_platform = desktop_state();
  // A member whose name differs by case does not stand in for the required one, even with a valid
  // value.
  without_platform.erase("platform");
  without_platform["Platform"] = "macos";
  EXPECT_EQ(check<DesktopStateOutput>(without_platform), "missing field `platform`");
}

TEST(DesktopStateOutput, RefusesWhatItCannotRead) {
  // 1920.0 is refused by type although it is a whole number, because it was written as floating
  // point. -1 has an accepted type but lies outside the unsigned range, so the message says
  // "invalid value" instead.
  const std::pair<const char*, Json> cases[] = {
      {"invalid type: floating point `1920.0`, expected u64", parse("1920.0")},
      {"invalid value: integer `-1`, expected u64", parse("-1")},
  };
  for (const auto& [error, width] : cases) {
    Json value = desktop_state();
    value["screenshot_width"] = width;
    EXPECT_EQ(check<DesktopStateOutput>(value), error);
  }
  // An array is refused for being an array, before its length matters.
  EXPECT_EQ(check<DesktopStateOutput>(parse("[]")),
            "invalid type: sequence, expected struct DesktopStateOutput");
  Json value = desktop_state();
  // The outer record keeps unknown members, but the report nested in it refuses them, and its
  // error becomes the error of the whole read.
  value["agent_overlay_capture"] = {{"status", "not_present"}, {"extra", 1}};
  EXPECT_EQ(check<DesktopStateOutput>(value),
            "unknown field `extra`, expected one of `status`, `method`, `reason`");
}

TEST(DesktopStateOutput, OverlayReportMustAgreeWithItsStatus) {
  const std::string kMismatch =
      "agent_overlay_capture: excluded requires only method, not_excluded requires only "
      "reason, not_present carries neither";
  // Mismatches come from validate(); the other errors come from the read before it. An empty
  // method counts as present, so "excluded" with "" is valid, while a null method counts as absent
  // and is a mismatch. A null report is the same as no report. The array forms show the positions
  // status, method, reason: ["not_excluded", null, "y"] skips method to reach reason.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"status": "excluded", "method": "x"})", "valid"},
      {R"({"status": "excluded", "method": ""})", "valid"},
      {R"({"status": "excluded"})", kMismatch},
      {R"({"status": "excluded", "method": "x", "reason": "y"})", kMismatch},
      {R"({"status": "excluded", "method": null})", kMismatch},
      {R"({"status": "not_present"})", "valid"},
      {R"({"status": "not_present", "reason": "y"})", kMismatch},
      {R"({"status": "not_present", "method": "x"})", kMismatch},
      {R"({"status": "not_excluded", "reason": ""})", "valid"},
      {R"({"status": "not_excluded"})", kMismatch},
      {R"({"status": "not_excluded", "method": "x", "reason": "y"})", kMismatch},
      {R"(["not_excluded", null, "y"])", "valid"},
      {R"(["excluded", "x"])", "valid"},
      {"null", "valid"},
      {R"({"status": {"excluded": null}, "method": "x"})", "valid"},
      {R"({"status": {"excluded": 1}, "method": "x"})", "invalid type: integer `1`, expected unit"},
      {R"({"status": {}})", "invalid value: map, expected map with a single key"},
      {R"({"status": 7})", "invalid type: integer `7`, expected string or map"},
      {"[]", "invalid length 0, expected struct AgentOverlayCapture with 3 elements"},
      {R"(["excluded", "x", null, 1])", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& [overlay, result] : cases) {
    // Built anew for each case so that no report carries over to the next.
    Json value = desktop_state();
    value["agent_overlay_capture"] = parse(overlay);
    EXPECT_EQ(check<DesktopStateOutput>(value), result) << overlay;
  }
  // The mime type is checked first.
  Json value = desktop_state();
  value["screenshot_mime_type"] = "image/jpeg";
  // This report is wrong as well, since excluded needs a method, yet the expected error is the one
  // about the mime type.
  value["agent_overlay_capture"] = {{"status", "excluded"}};
  EXPECT_EQ(check<DesktopStateOutput>(value), "screenshot_mime_type must be image/png");
}

TEST(ScreenAndCursorOutputs, ObjectsOnlyWithExtras) {
  EXPECT_EQ(
      check<ScreenSizeOutput>(parse(R"({"width": 1440.5, "height": 900, "scale_factor": 2})")),
      "valid");
  EXPECT_EQ(check<ScreenSizeOutput>(parse(R"({"width": 1, "height": 1})")),
            "missing field `scale_factor`");
  // Three numbers would match the three members by position, but this record has no array form.
  EXPECT_EQ(check<ScreenSizeOutput>(parse("[1, 2, 3]")),
            "invalid type: sequence, expected struct ScreenSizeOutput");
  // No member is required, so an empty object is a complete result.
  EXPECT_EQ(check<CursorPositionOutput>(parse("{}")), "valid");
  EXPECT_EQ(check<CursorPositionOutput>(parse(R"({"available": false})")), "valid");
  EXPECT_EQ(check<CursorPositionOutput>(parse(R"({"available": "no"})")),
            "invalid type: string \"no\", expected a boolean");
  EXPECT_EQ(check<CursorPositionOutput>(parse("\"here\"")),
            "invalid type: string \"here\", expected struct CursorPositionOutput");
  // The integer 1 is read into the floating-point x, and `display`, unknown to this record, is
  // kept with its value.
  auto position = CursorPositionOutput::read(parse(R"({"x": 1, "display": 2})"));
  ASSERT_TRUE(position) << position.error();
  EXPECT_EQ(position->x, 1.0);
  EXPECT_EQ(position->extra.at("display"), 2);
}

TEST(ClipboardOutputs, ChecksRunInOrder) {
  // The first object leaves out `text` and is valid, but an array must give it a place. In [true,
  // [], true, true] the third element is taken as text and fails by type before the short length
  // is noticed; with null there, reading goes on and the length of 4 is reported. The case with
  // all flags false shows that support is checked before privacy.
  const std::pair<const char*, const char*> reads[] = {
      {R"({"supported": true, "types": ["public.utf8-plain-text"], "privacy_sensitive": true,
           "content_redacted_from_telemetry": true, "other": 1})",
       "valid"},
      {R"([true, [], null, true, true])", "valid"},
      {R"([true, [], true, true])", "invalid type: boolean `true`, expected a string"},
      {R"([true, [], null, true])",
       "invalid length 4, expected struct ClipboardReadOutput with 5 elements"},
      {R"({"supported": false, "types": [], "privacy_sensitive": false,
           "content_redacted_from_telemetry": false})",
       "successful clipboard reads must be supported"},
      {R"({"supported": true, "types": [], "privacy_sensitive": true,
           "content_redacted_from_telemetry": false})",
       "clipboard privacy metadata must remain enabled"},
      {R"({"supported": true, "types": [1], "privacy_sensitive": true,
           "content_redacted_from_telemetry": true})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, result] : reads) {
    EXPECT_EQ(check<ClipboardReadOutput>(parse(text)), result) << text;
  }
  // [false, "file", [], false, true] breaks all three rules and reports support, the first one
  // checked. The last object lacks three members, and the error names written_type, the first of
  // them in table order.
  const std::pair<const char*, const char*> writes[] = {
      {R"([true, "file_url", [], true, true])", "valid"},
      {R"([true, "Text", [], true, true])", "written_type must be text, image, or file_url"},
      {R"([true, "file", [], true, true])", "written_type must be text, image, or file_url"},
      {R"([false, "file", [], false, true])", "successful clipboard writes must be supported"},
      {R"([true, "image", [], true, false])", "clipboard privacy metadata must remain enabled"},
      {R"([true, "text", [], false, false])", "clipboard privacy metadata must remain enabled"},
      {R"([true, "text", [], true, true, 1])",
       "invalid length 6, expected fewer elements in array"},
      {R"({"supported": true, "types": []})", "missing field `written_type`"},
  };
  for (const auto& [text, result] : writes) {
    EXPECT_EQ(check<ClipboardWriteOutput>(parse(text)), result) << text;
  }
}

TEST(DesktopSchemas, FollowTheRecordsTables) {
  const Json desktop = DesktopStateOutput::output_schema();
  EXPECT_EQ(desktop["properties"]["platform"],
            parse(R"({"type": "string", "enum": ["macos", "linux", "windows"]})"));
  // Whole-object equality also shows that no format or minimum is attached to the integer.
  EXPECT_EQ(desktop["properties"]["screenshot_width"], parse(R"({"type": "integer"})"));
  EXPECT_EQ(desktop["properties"]["screenshot_mime_type"], parse(R"({"const": "image/png"})"));
  const Json overlay = desktop["properties"]["agent_overlay_capture"];
  EXPECT_EQ(overlay["type"], parse(R"(["object", "null"])"));
  // Opening the top level to additional properties must not open the nested report.
  EXPECT_EQ(overlay["additionalProperties"], false);
  // record_schema() gives each branch and the whole status a description; equality with this bare
  // form shows that the output schema drops them at nested levels too.
  EXPECT_EQ(overlay["properties"]["status"],
            parse(R"({"oneOf": [{"type": "string", "const": "excluded"},
                                {"type": "string", "const": "not_present"},
                                {"type": "string", "const": "not_excluded"}]})"));
  EXPECT_EQ(overlay["properties"]["method"], parse(R"({"type": ["string", "null"]})"));
  // Eight of the ten members; screenshot_file_path and agent_overlay_capture are optional.
  EXPECT_EQ(desktop["required"].size(), 8u);
  // The key must be present with an empty array, not left out.
  EXPECT_EQ(CursorPositionOutput::output_schema()["required"], Json::array());
  // Index 2 follows the order in which record_schema() adds the members: supported, types, text.
  EXPECT_EQ(ClipboardReadOutput::output_schema()["required"][2], "text");
  EXPECT_EQ(ClipboardReadOutput::output_schema()["properties"]["text"],
            parse(R"({"anyOf": [{"type": "string"}, {"type": "null"}]})"));
  for (const Json& schema :
       {desktop, ScreenSizeOutput::output_schema(), CursorPositionOutput::output_schema(),
        ClipboardReadOutput::output_schema(), ClipboardWriteOutput::output_schema()}) {
    EXPECT_EQ(schema["additionalProperties"], true);
    // Searching the dumped text covers every nesting level at once. It would also fail on a member
    // name or value containing the word "description".
    EXPECT_EQ(schema.dump().find("description"), std::string::npos);
  }
}

}  // namespace
}  // namespace qor::contract
