// The result of one driver tool call in its written JSON form: content items, an error flag and
// an optional structured value, with the builders of error and refusal results.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "driver/core/action_record.h"

namespace qor::core {

struct TextContent {
  std::string text;
  std::optional<base::json::Value> annotations;
};

struct ImageContent {
  std::string data;  // the image bytes in Base64
  std::string mime_type;
  std::optional<base::json::Value> annotations;
};

using Content = std::variant<TextContent, ImageContent>;

struct ToolResult {
  std::vector<Content> content;
  std::optional<bool> is_error;
  std::optional<base::json::Value> structured_content;
  // An action tool's execution record; it travels beside the result and is never written.
  std::optional<ActionExecutionRecord> execution_record;

  // One text item holding `message`, flagged as an error (no structured value, no record).
  static ToolResult error(std::string_view message);
  // `result` with its structured value replaced by `value`; everything else is kept.
  static ToolResult with_structured(ToolResult result, base::json::Value value);

  // One compact JSON object: "content" (always), "isError" and "structuredContent" (when set),
  // in that order; items "type" first. Values inside are written with sorted member names.
  std::string to_json() const;
};

// The refusal of a tool call: an error result whose structured value is
// {"refusal":{"code":code,"message":message},"status":"refused"}.
ToolResult refusal(std::string_view code, std::string_view message);

}  // namespace qor::core
