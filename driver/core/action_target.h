// The typed per-call target of the GUI action tools ({"kind": "window", "pid", "window_id"} or
// {"kind": "desktop", "display_id": "primary"}): checked and rewritten into the tools' flat
// "scope", "pid" and "window_id" arguments; and the refusal of a background desktop click.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"
#include "driver/core/tool_result.h"

namespace qor::core::action_target {

// The seven tools that take a "target": drag, click, scroll, hotkey, type_text, press_key,
// move_cursor.
bool supports_typed_target(std::string_view tool);

// Removes "target" from an argument object and, when it is well formed for this tool, writes its
// flat form in; nothing when the call may go on. Otherwise the invalid-target error result (the
// rejected target stays removed). Arguments that are not an object pass unchanged.
std::optional<ToolResult> normalize_action_target(std::string_view tool,
                                                  base::json::Value& arguments);

// An error result with `message` as its text and {"code": "invalid_action_target"} as its
// structured value.
ToolResult invalid_target(std::string_view message);

// The refusal of a "click" with "scope" "desktop" and "delivery_mode" "background"; nothing for
// every other call.
std::optional<ToolResult> enforce_delivery_target(std::string_view tool,
                                                  const base::json::Value& arguments);

// An error result with `message` as its text; its structured value is `detail` (when an object)
// with "code", "suggestion" (retry in the foreground) and "escalation" {"recommended":
// "foreground", "reason"} set over it.
ToolResult background_unavailable_result(std::string_view message, std::string_view code,
                                         std::string_view reason, base::json::Value detail);

}  // namespace qor::core::action_target
