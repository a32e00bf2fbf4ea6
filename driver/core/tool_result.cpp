// The tool result's builders and its hand-ordered writer (the member order is part of the form).
#include "driver/core/tool_result.h"

#include <utility>

namespace qor::core {
namespace {

// `key` is one of this file's member names: plain ASCII that JSON writes as it stands.
void append_member(std::string& out, std::string_view key, const base::json::Value& value) {
  // Writes `"key":value` and no comma, so each caller places its own separators. The value goes
  // through the JSON writer, which does the escaping.
  out += '"';
  out += key;
  out += "\":";
  base::json::write_to(out, value);
}

void append_annotations(std::string& out, const std::optional<base::json::Value>& annotations) {
  // Writes its own leading comma, which is right because both callers have just written another
  // member. Absent annotations leave nothing behind, not even a null.
  if (!annotations) return;
  out += ',';
  append_member(out, "annotations", *annotations);
}

void append_item(std::string& out, const Content& item) {
  out += '{';
  if (const auto* text = std::get_if<TextContent>(&item)) {
    out += R"("type":"text",)";
    append_member(out, "text", text->text);
    append_annotations(out, text->annotations);
  } else {
    // std::get throws std::bad_variant_access for any other alternative, so a new kind of Content
    // needs its own branch above this one.
    const auto& image = std::get<ImageContent>(item);
    out += R"("type":"image",)";
    append_member(out, "data", image.data);
    out += ',';
    append_member(out, "mimeType", image.mime_type);
    append_annotations(out, image.annotations);
  }
  out += '}';
}

}  // namespace

ToolResult ToolResult::error(std::string_view message) {
  ToolResult result;
  result.content.emplace_back(TextContent{std::string(message), std::nullopt});
  result.is_error = true;
  return result;
}

ToolResult ToolResult::with_structured(ToolResult result, base::json::Value value) {
  result.structured_content = std::move(value);
  return result;
}

std::string ToolResult::to_json() const {
  std::string out = R"({"content":[)";
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (i > 0) out += ',';
    append_item(out, content[i]);
  }
  out += ']';
  // Tests whether the flag is set, not its value: an explicit false is written as "isError":false,
  // an unset flag is left out.
  if (is_error) {
    out += ',';
    append_member(out, "isError", *is_error);
  }
  // Presence decides here too, so a structured value that is itself JSON null is still written.
  if (structured_content) {
    out += ',';
    append_member(out, "structuredContent", *structured_content);
  }
  out += '}';
  return out;
}

ToolResult refusal(std::string_view code, std::string_view message) {
  // The message is stored twice, here for programs and in the text item for readers. Both come
  // from the same argument, so they agree.
  base::json::Value structured = {
      {"status", "refused"},
      {"refusal", {{"code", std::string(code)}, {"message", std::string(message)}}}};
  return ToolResult::with_structured(ToolResult::error(message), std::move(structured));
}

}  // namespace qor::core
