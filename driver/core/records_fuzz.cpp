// Fuzz target: a tool's arguments come from the agent and a legacy result from the tool. Every
// check and rewrite of the driver core's records must take any JSON without crashing, and a
// record built from a legacy result must project to an action result that keeps the contract's
// rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "driver/core/action_record.h"
#include "driver/core/action_target.h"
#include "driver/core/capture_scope.h"
#include "driver/core/cursor_events.h"
#include "driver/core/desktop_capture_scale.h"
#include "driver/core/tool_args.h"

namespace {

constexpr std::string_view kTools[] = {
    "click",        "type_text",        "set_value",     "browser_click",
    "browser_type", "move_cursor",      "drag",          "mouse_button_up",
    "invoke_menu",  "get_window_state", "start_session", "get_desktop_state",
    "scroll",       "type_text_chars",  "hotkey"};

}  // namespace

// The first byte picks the tool; the rest is a JSON array [arguments, legacy result].
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor::core;
  if (size == 0) return 0;
  const std::string_view tool = kTools[data[0] % std::size(kTools)];
  auto value =
      base::json::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!value || !value->is_array() || value->size() != 2) return 0;
  base::json::Value arguments = (*value)[0];
  const base::json::Value& legacy = (*value)[1];

  if (auto record = ActionExecutionRecord::from_legacy(tool, arguments, legacy)) {
    auto result = record->public_result();
    if (!result || !result->validate()) std::abort();
    (void)record->debug_json();
  }
  capture_scope::set_session("fuzz", SessionCaptureScope{});
  if (auto violation = capture_scope::enforce_tool(tool, arguments)) {
    (void)violation->as_json("fuzz");
  }
  desktop_capture_scale::record_desktop_state(arguments, legacy);
  desktop_capture_scale::map_desktop_args(arguments);
  cursor_events::end_tool(cursor_events::begin_tool(tool, arguments));
  (void)tool_args::opt_i64(arguments, "x");
  tool_args::sanitize_reserved_args(arguments);
  if (!action_target::normalize_action_target(tool, arguments)) {
    (void)action_target::enforce_delivery_target(tool, arguments);
  }
  return 0;
}
