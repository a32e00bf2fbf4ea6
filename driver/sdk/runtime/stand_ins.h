// Stand-ins for the few services of the driver core that the runtime's argument, path and refusal
// rules use and that are not built yet; each keeps the shape its owner gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace qor::runtime {

using Json = base::json::Value;

struct TextContent {
  std::string text;
  std::optional<Json> annotations;
};

struct ImageContent {
  std::string data;  // the image bytes in Base64
  std::string mime_type;
  std::optional<Json> annotations;
};

using Content = std::variant<TextContent, ImageContent>;

// The result of one tool call: content items, an error flag and an optional structured value.
struct ToolResult {
  std::vector<Content> content;
  std::optional<bool> is_error;
  std::optional<Json> structured_content;

  // One text item holding `message`, flagged as an error.
  static ToolResult error(std::string_view message);
  // `result` with its structured value replaced by `value`.
  static ToolResult with_structured(ToolResult result, Json value);
};

// The core's element token reader: exactly "s", 8 hexadecimal digits, ":" and a decimal index
// that fits 64 bits; only the index is used here.
std::optional<std::uint64_t> element_token_index(std::string_view text);

// The seven tools whose calls accept a typed "target" argument.
bool supports_typed_target(std::string_view tool);

// The agent cursor's process-wide input-origin table: marks `identifier` when `origin` is true,
// removes its mark when false; the empty text and "default" are ignored.
void set_input_origin(std::string_view identifier, bool origin);
// Whether the table marks `identifier` (for tests).
bool input_origin_marked(std::string_view identifier);

// The core's per-call action-target rules: a malformed "target" refused (or rewritten into the
// tool's flat arguments), and the refusal of a background desktop click. The stand-ins refuse
// nothing.
std::optional<ToolResult> normalize_action_target(std::string_view tool, Json& arguments);
std::optional<ToolResult> enforce_delivery_target(std::string_view tool, const Json& arguments);

// A call outside its session's capture scope.
struct ScopeViolation {
  std::string message;
  Json detail;  // the session's scope and the violation's code
  Json as_json(std::string_view session) const;
};

// The core's capture-scope check of a call; the stand-in's table holds no session.
std::optional<ScopeViolation> enforce_capture_scope(std::string_view tool, const Json& arguments);

}  // namespace qor::runtime
