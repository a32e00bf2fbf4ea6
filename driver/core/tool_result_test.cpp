// Tests of the tool result's written form and its builders.
#include "driver/core/tool_result.h"

#include <gtest/gtest.h>

namespace qor::core {
namespace {

using base::json::Value;

// Compares whole strings rather than parsed JSON, because a parsed comparison would accept members
// in any order and the written order is part of the form.
TEST(ToolResultWrite, FormsByCase) {
  ToolResult image;
  image.content.emplace_back(ImageContent{"AAAA", "image/png", std::nullopt});
  ToolResult annotated;
  // The members are given out of order, b before a, to show that annotations come out sorted while
  // the item's own members keep their fixed order.
  annotated.content.emplace_back(TextContent{"t", Value{{"b", 2}, {"a", 1}}});
  annotated.content.emplace_back(ImageContent{"AA==", "image/jpeg", Value{{"a", 1}}});
  // A false flag differs from an unset one: this case expects "isError":false, while the "empty"
  // case expects no such member.
  annotated.is_error = false;
  annotated.structured_content = Value{{"z", 1}, {"a", {{"y", 1}, {"b", 2}}}};
  ToolResult null_structured;
  // The optional holds a value, and that value is JSON null. Leaving the optional empty would drop
  // the member instead.
  null_structured.structured_content = Value(nullptr);

  const struct {
    const char* name;
    ToolResult result;
    const char* written;
  } cases[] = {
      {"error", ToolResult::error("x"),
       R"({"content":[{"type":"text","text":"x"}],"isError":true})"},
      {"empty", ToolResult{}, R"({"content":[]})"},
      {"image without annotations", image,
       R"({"content":[{"type":"image","data":"AAAA","mimeType":"image/png"}]})"},
      {"annotations last, objects sorted", annotated,
       R"({"content":[{"type":"text","text":"t","annotations":{"a":1,"b":2}},)"
       R"({"type":"image","data":"AA==","mimeType":"image/jpeg","annotations":{"a":1}}],)"
       R"("isError":false,"structuredContent":{"a":{"b":2,"y":1},"z":1}})"},
      {"structured null is written", null_structured, R"({"content":[],"structuredContent":null})"},
      {"refusal", refusal("not_allowed", "M"),
       R"({"content":[{"type":"text","text":"M"}],"isError":true,)"
       R"("structuredContent":{"refusal":{"code":"not_allowed","message":"M"},"status":"refused"}})"},
  };
  // The case name is streamed into the failure message, since one loop covers the whole table.
  for (const auto& c : cases) EXPECT_EQ(c.result.to_json(), c.written) << c.name;
}

TEST(ToolResultWrite, TextIsEscaped) {
  // The quote and the newline come out as escapes, while the two bytes C3 A9, one UTF-8 character,
  // pass through unchanged.
  EXPECT_EQ(ToolResult::error("a\"b\n\xC3\xA9").to_json(),
            "{\"content\":[{\"type\":\"text\",\"text\":\"a\\\"b\\n\xC3\xA9\"}],\"isError\":true}");
}

TEST(ToolResultBuild, WithStructuredKeepsOnlyTheLastValueAndTheRest) {
  ToolResult result = ToolResult::with_structured(ToolResult::error("m"), Value{{"a", 1}});
  // The second call replaces {"a":1} outright. A merge would leave both a and b in the written
  // form.
  result = ToolResult::with_structured(std::move(result), Value{{"b", 2}});
  EXPECT_EQ(
      result.to_json(),
      R"({"content":[{"type":"text","text":"m"}],"isError":true,"structuredContent":{"b":2}})");
}

TEST(ToolResultWrite, TheExecutionRecordIsNeverWritten) {
  ToolResult result = ToolResult::error("m");
  EXPECT_FALSE(result.execution_record);
  // Taken before the record is set, so the later comparison shows that adding a record changes
  // nothing in the output.
  const std::string without = result.to_json();
  result.execution_record = ActionExecutionRecord{};
  result.execution_record->detail = "d";
  EXPECT_EQ(result.to_json(), without);
  // Replacing the structured value keeps the record.
  EXPECT_TRUE(ToolResult::with_structured(std::move(result), Value(1)).execution_record);
}

}  // namespace
}  // namespace qor::core
