// Tests of the app and window records: required-but-nullable members, array forms and their
// length texts, the four window-state rules in order, and the published schemas.
#include "driver/contract/windows.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "driver/contract/test_support.h"
#include "driver/contract/tool_output.h"

namespace qor::contract {
namespace {

using namespace test;

template <class T>
std::string read_text(std::string_view text) {
  auto read = T::read(parse(text));
  return read ? std::string("read") : read.error();
}

constexpr std::string_view kWindow =
    R"({"window_id": 7, "pid": 42, "app_name": "Notes", "title": "t",
        "bounds": {"x": 0, "y": 0, "width": 10.5, "height": 10}, "is_on_screen": true,
        "z_index": 3})";

TEST(WindowInfo, PidAndZIndexMustBeThereButMayBeNull) {
  Json window = parse(kWindow);
  window["pid"] = nullptr;
  window["z_index"] = nullptr;
  auto read = WindowInfo::read(window);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->pid);
  EXPECT_FALSE(read->z_index);
  const std::pair<const char*, const char*> cases[] = {
      {"z_index", "missing field `z_index`"},
      {"pid", "missing field `pid`"},
  };
  for (const auto& [member, error] : cases) {
    Json missing = parse(kWindow);
    missing.erase(member);
    EXPECT_EQ(WindowInfo::read(missing).error(), error);
  }
  const std::pair<Json, const char*> values[] = {
      {Json{{"z_index", 1.5}}, "invalid type: floating point `1.5`, expected i64"},
      {Json{{"pid", 4294967296u}}, "invalid value: integer `4294967296`, expected u32"},
      {Json{{"pid", -1}}, "invalid value: integer `-1`, expected u32"},
      {Json{{"layer", 2147483648u}}, "invalid value: integer `2147483648`, expected i32"},
      {Json{{"title", nullptr}}, "invalid type: null, expected a string"},
  };
  for (const auto& [patch, error] : values) {
    Json bad = parse(kWindow);
    bad.update(patch);
    EXPECT_EQ(WindowInfo::read(bad).error(), error) << patch.dump();
  }
  Json negative = parse(kWindow);
  negative["z_index"] = -5;
  negative["extra"] = {{"anything", true}};
  EXPECT_EQ(WindowInfo::read(negative)->z_index, -5);
}

TEST(WindowRecords, ArrayFormsAndTheirLengthTexts) {
  const std::pair<std::function<std::string(std::string_view)>,
                  std::vector<std::pair<const char*, const char*>>>
      tables[] = {
          {read_text<ListAppsOutput>,
           {{"[[]]", "read"},
            {"[]", "invalid length 0, expected struct ListAppsOutput with 1 elements"},
            {"[[], []]", "invalid length 2, expected fewer elements in array"},
            {"[[[0, \"a\", true, false]]]", "read"},
            {"[[[0, \"a\", true]]]", "invalid length 3, expected struct AppInfo with 8 elements"}}},
          {read_text<WindowBounds>,
           {{"[1, 2, 3, 4]", "read"},
            {"[1.5, 2, 3, 4]", "read"},
            {"[1, 2, 3]", "invalid length 3, expected struct WindowBounds with 4 elements"},
            {"\"x\"", "invalid type: string \"x\", expected struct WindowBounds"},
            {"5", "invalid type: integer `5`, expected struct WindowBounds"},
            {"null", "invalid type: null, expected struct WindowBounds"}}},
          {read_text<WindowInfo>,
           {{R"([7, null, "a", "t", [0, 0, 1, 1], true, null])", "read"},
            {R"([7, null, "a", "t", [0, 0, 1, 1], true])",
             "invalid length 6, expected struct WindowInfo with 12 elements"}}},
          {read_text<ListWindowsOutput>,
           {{R"({"windows": []})", "read"},
            {R"({"windows": null})", "invalid type: null, expected a sequence"},
            {"[[], 3, 4]", "invalid length 3, expected fewer elements in array"}}},
          {read_text<WindowStateOutput>,
           {{"[1, 2]", "read"},
            {"[1]", "invalid length 1, expected struct WindowStateOutput with 23 elements"},
            {R"({"pid": null, "window_id": 2})", "invalid type: null, expected u32"},
            {R"({"pid": 1, "window_id": 2, "elements": null})", "read"},
            {R"({"pid": 1, "window_id": 2, "elements": [{"element_index": 0, "depth": 0}]})",
             "missing field `role`"},
            {R"({"pid": 1, "window_id": 2, "elements": [[0, "button", 1, null, null, null,
                 null, null, null, null, null, null, null, 1, 2.5]]})",
             "read"},
            {R"({"pid": 1, "window_id": 2, "elements": [[0, "button"]]})",
             "invalid length 2, expected struct WindowElement with 15 elements"},
            {R"({"pid": 1, "window_id": 2, "elements": [{"element_index": 0, "role": "r",
                 "depth": 0, "frame": [1, 2, 3]}]})",
             "invalid length 3, expected struct ElementFrame with 4 elements"}}},
      };
  for (const auto& [read, cases] : tables) {
    for (const auto& [text, result] : cases) EXPECT_EQ(read(text), result) << text;
  }
  auto element = WindowStateOutput::read(parse(
      R"({"pid": 1, "window_id": 2, "elements": [{"element_index": 0, "role": "r", "depth": 0,
          "frame": null, "min": 1, "max": 2.5}]})"));
  ASSERT_TRUE(element) << element.error();
  EXPECT_FALSE((*element->elements)[0].frame);
  EXPECT_EQ((*element->elements)[0].min, 1.0);
}

TEST(WindowStateOutput, RulesRunInOrder) {
  const std::string size = "screenshot dimensions must be a positive width/height pair";
  const std::string scale = "screenshot_scale must be finite and positive";
  const std::string mismatch = "returned_element_count does not match elements";
  const std::string exceeds = "returned_element_count exceeds total_element_count";
  const std::string three =
      R"([{"element_index": 0, "role": "r", "depth": 0}, {"element_index": 1, "role": "r",
          "depth": 0}, {"element_index": 2, "role": "r", "depth": 1}])";
  const std::pair<std::string, std::string> cases[] = {
      {"", "valid"},
      {R"("screenshot_width": 1280, "screenshot_height": 800)", "valid"},
      {R"("screenshot_width": 0, "screenshot_height": 800)", size},
      {R"("screenshot_width": 1280, "screenshot_height": 0)", size},
      {R"("screenshot_width": 1, "screenshot_height": 1)", "valid"},
      {R"("screenshot_width": 1280)", size},
      {R"("screenshot_height": 800)", size},
      {R"("screenshot_scale": 2.0)", "valid"},
      {R"("screenshot_scale": 1e-300)", "valid"},
      {R"("screenshot_scale": 0)", scale},
      {R"("screenshot_scale": -1)", scale},
      {R"("elements": )" + three + R"(, "returned_element_count": 3)", "valid"},
      {R"("elements": )" + three + R"(, "returned_element_count": 2)", mismatch},
      {R"("returned_element_count": 5)", "valid"},
      {R"("returned_element_count": 4, "total_element_count": 3)", exceeds},
      {R"("returned_element_count": 3, "total_element_count": 3)", "valid"},
      {R"("total_element_count": 3)", "valid"},
      // Several rules broken: the first decides.
      {R"("screenshot_width": 0, "screenshot_height": 1, "screenshot_scale": 0)", size},
      {R"("screenshot_width": 1, "elements": [], "returned_element_count": 1)", size},
      {R"("screenshot_scale": 0, "elements": [], "returned_element_count": 1)", scale},
      {R"("elements": [], "returned_element_count": 4, "total_element_count": 3)", mismatch},
  };
  for (const auto& [members, result] : cases) {
    const std::string text =
        R"({"pid": 1, "window_id": 2)" + (members.empty() ? "" : ", " + members) + "}";
    EXPECT_EQ(check<WindowStateOutput>(parse(text)), result) << text;
  }
  WindowStateOutput infinite;
  infinite.screenshot_scale = std::numeric_limits<double>::infinity();
  EXPECT_EQ(validate_output(infinite).error(), scale);
  infinite.screenshot_scale = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(validate_output(infinite).error(), scale);
}

TEST(WindowSchemas, OnlyTheWindowListKeepsOneDescription) {
  const Json windows = ListWindowsOutput::output_schema();
  const Json& item = windows["properties"]["windows"]["items"];
  EXPECT_EQ(
      item["properties"]["z_index"],
      parse(
          R"({"type": ["integer", "null"], "description": "Higher values are closer to the front. Null means the provider cannot observe stacking order; callers must not infer an order from array position or treat null as zero."})"));
  EXPECT_EQ(item["properties"]["pid"],
            parse(R"({"type": ["integer", "null"], "minimum": 0, "maximum": 4294967295})"));
  EXPECT_EQ(item["properties"]["title"], parse(R"({"type": "string"})"));
  EXPECT_EQ(item["properties"]["layer"],
            parse(R"({"type": ["integer", "null"], "format": "int32"})"));
  EXPECT_EQ(item["required"], parse(R"(["window_id", "pid", "app_name", "title", "bounds",
                                         "is_on_screen", "z_index"])"));
  EXPECT_FALSE(item.contains("additionalProperties"));
  EXPECT_EQ(windows["additionalProperties"], true);
  std::string text = windows.dump();
  const auto first = text.find("\"description\"");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("\"description\"", first + 1), std::string::npos);
  for (const Json& schema : {ListAppsOutput::output_schema(), WindowStateOutput::output_schema()}) {
    EXPECT_EQ(schema["additionalProperties"], true);
    EXPECT_EQ(schema.dump().find("\"description\""), std::string::npos);
  }
  const Json state = WindowStateOutput::output_schema();
  EXPECT_EQ(state["required"], parse(R"(["pid", "window_id"])"));
  EXPECT_EQ(state["properties"]["elements"]["items"]["properties"]["frame"]["required"],
            parse(R"(["x", "y", "w", "h"])"));
  EXPECT_EQ(state["properties"]["window_bounds"]["type"], parse(R"(["object", "null"])"));
}

TEST(WindowSchemas, TheWindowStateInputBoundsEachMember) {
  const Json schema = GetWindowStateInput::input_schema();
  const Json positive = parse(R"({"type": "integer", "minimum": 1})");
  const Json text = parse(R"({"type": "string"})");
  const Json flag = parse(R"({"type": "boolean"})");
  const std::vector<std::pair<std::string, Json>> plain = {
      {"pid", parse(R"({"type": "integer", "minimum": 1, "maximum": 4294967295})")},
      {"window_id", positive},
      {"session", text},
      {"query", text},
      {"include_accessibility_tree", flag},
      {"include_screenshot", flag},
      {"screenshot_out_file", text},
      {"max_elements", positive},
      {"max_depth", positive},
      {"max_dimension", positive},
  };
  const Json& properties = schema["properties"];
  EXPECT_EQ(properties.size(), plain.size() + 2);  // and the two described below
  for (const auto& [name, expected] : plain) EXPECT_EQ(properties[name], expected) << name;
  EXPECT_EQ(properties["max_image_dimension"]["minimum"], 0);
  EXPECT_EQ(properties["timeout_ms"]["minimum"], 100);
  EXPECT_EQ(properties["timeout_ms"]["maximum"], 120000);
  EXPECT_EQ(schema["required"], parse(R"(["pid", "window_id"])"));
  EXPECT_EQ(schema["additionalProperties"], false);
}

}  // namespace
}  // namespace qor::contract
