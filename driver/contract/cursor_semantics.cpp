// The cursor classification of tool calls over its fixed table of tool names.
#include "driver/contract/cursor_semantics.h"

#include <array>
#include <utility>

namespace qor::contract {
namespace {

using enum CursorAction;

// The tools the cursor plays, by action. Tools outside it (some of this catalogue's among them)
// get no cursor event.
constexpr std::array<std::pair<std::string_view, CursorAction>, 71> kActions = {{
    {"zoom", kObserve},
    {"screenshot", kObserve},
    {"get_ax_tree", kObserve},
    {"browser_tabs", kObserve},
    {"get_screen_size", kObserve},
    {"get_window_state", kObserve},
    {"browser_snapshot", kObserve},
    {"browser_get_tabs", kObserve},
    {"get_desktop_state", kObserve},
    {"browser_get_state", kObserve},
    {"browser_screenshot", kObserve},
    {"get_cursor_position", kObserve},
    {"get_accessibility_tree", kObserve},
    {"click", kClick},
    {"right_click", kClick},
    {"double_click", kClick},
    {"browser_click", kClick},
    {"browser_right_click", kClick},
    {"browser_double_click", kClick},
    {"drag", kDrag},
    {"browser_drag", kDrag},
    {"scroll", kScroll},
    {"browser_scroll", kScroll},
    {"type_text", kText},
    {"set_value", kText},
    {"browser_type", kText},
    {"browser_fill", kText},
    {"hotkey", kKey},
    {"press_key", kKey},
    {"browser_hotkey", kKey},
    {"browser_press_key", kKey},
    {"move_cursor", kNavigate},
    {"browser_reload", kNavigate},
    {"browser_go_back", kNavigate},
    {"browser_new_tab", kNavigate},
    {"browser_navigate", kNavigate},
    {"browser_close_tab", kNavigate},
    {"browser_go_forward", kNavigate},
    {"browser_select_tab", kNavigate},
    {"kill_app", kApp},
    {"list_apps", kApp},
    {"launch_app", kApp},
    {"invoke_menu", kApp},
    {"activate_app", kApp},
    {"list_windows", kApp},
    {"bring_to_front", kApp},
    {"set_window_frame", kApp},
    {"copy_file", kTransfer},
    {"move_file", kTransfer},
    {"upload_file", kTransfer},
    {"download_file", kTransfer},
    {"stop_recording", kRecord},
    {"start_recording", kRecord},
    {"replay_trajectory", kRecord},
    {"get_recording_state", kRecord},
    {"update", kSystem},
    {"get_config", kSystem},
    {"set_config", kSystem},
    {"end_session", kSystem},
    {"check_update", kSystem},
    {"start_session", kSystem},
    {"health_report", kSystem},
    {"browser_close", kSystem},
    {"install_ffmpeg", kSystem},
    {"browser_prepare", kSystem},
    {"browser_release", kSystem},
    {"escalate_session", kSystem},
    {"browser_activate", kSystem},
    {"get_session_state", kSystem},
    {"check_permissions", kSystem},
    {"install_extension", kSystem},
}};

const Json* member(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

CursorTargetKind target_of(std::string_view tool, const Json& arguments) {
  if (tool.starts_with("browser_")) return CursorTargetKind::kBrowser;
  if (tool == "invoke_menu" || tool == "set_window_frame") return CursorTargetKind::kNone;
  if (const Json* token = member(arguments, "element_token"); token && !token->is_null()) {
    return CursorTargetKind::kElement;
  }
  if (member(arguments, "x") || member(arguments, "y")) return CursorTargetKind::kPoint;
  return CursorTargetKind::kNone;
}

CursorDeliveryHint delivery_of(const Json& arguments) {
  // "delivery_mode" decides whenever it is there, null included; "delivery" only without it.
  const Json* stated = member(arguments, "delivery_mode");
  if (!stated) stated = member(arguments, "delivery");
  if (stated && stated->is_string()) {
    const auto& mode = stated->get_ref<const std::string&>();
    if (mode == "background" || mode == "background_ax" || mode == "background_pixel") {
      return CursorDeliveryHint::kBackground;
    }
    if (mode == "foreground") return CursorDeliveryHint::kForeground;
  }
  if (const Json* background = member(arguments, "background");
      background && background->is_boolean()) {
    return background->get<bool>() ? CursorDeliveryHint::kBackground
                                   : CursorDeliveryHint::kForeground;
  }
  return CursorDeliveryHint::kUnspecified;
}

}  // namespace

std::optional<CursorSemantics> classify_cursor_semantics(std::string_view tool,
                                                         const Json& arguments) {
  for (const auto& [name, action] : kActions) {
    if (name == tool)
      return CursorSemantics{action, target_of(tool, arguments), delivery_of(arguments)};
  }
  return std::nullopt;
}

}  // namespace qor::contract
