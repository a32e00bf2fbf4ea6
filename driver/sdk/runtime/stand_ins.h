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
#include "driver/core/tool_result.h"

namespace qor::runtime {

using Json = base::json::Value;

// The driver core's tool result, under the names the runtime has always used.
using core::Content;
using core::ImageContent;
using core::TextContent;
using core::ToolResult;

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
