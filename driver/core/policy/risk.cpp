// Risk classes of tool names and calls, and the permission modes with their JSON forms.
#include "driver/core/policy/risk.h"

#include <array>

#include "driver/core/call_args.h"

namespace qor::core::authorization {
namespace {

using base::json::Value;
using call_args::member;

struct NamedClass {
  std::string_view name;
  RiskClass risk;
};

constexpr std::array kAdvertised = {
    NamedClass{"probe", RiskClass::kR0},
    NamedClass{"get_config", RiskClass::kR0},
    NamedClass{"get_session", RiskClass::kR0},
    NamedClass{"list_sessions", RiskClass::kR0},
    NamedClass{"health_report", RiskClass::kR0},
    NamedClass{"get_screen_size", RiskClass::kR0},
    NamedClass{"check_for_update", RiskClass::kR0},
    NamedClass{"get_session_state", RiskClass::kR0},
    NamedClass{"get_cursor_position", RiskClass::kR0},
    NamedClass{"get_recording_state", RiskClass::kR0},
    NamedClass{"get_agent_cursor_state", RiskClass::kR0},
    NamedClass{"click", RiskClass::kR1},
    NamedClass{"double_click", RiskClass::kR1},
    NamedClass{"right_click", RiskClass::kR1},
    NamedClass{"drag", RiskClass::kR1},
    NamedClass{"scroll", RiskClass::kR1},
    NamedClass{"move_cursor", RiskClass::kR1},
    NamedClass{"mouse_button_down", RiskClass::kR1},
    NamedClass{"mouse_button_up", RiskClass::kR1},
    NamedClass{"mouse_drag", RiskClass::kR1},
    NamedClass{"parallel_mouse_drag", RiskClass::kR1},
    NamedClass{"type_text", RiskClass::kR1},
    NamedClass{"type_text_chars", RiskClass::kR1},
    NamedClass{"press_key", RiskClass::kR1},
    NamedClass{"hotkey", RiskClass::kR1},
    NamedClass{"set_value", RiskClass::kR1},
    NamedClass{"bring_to_front", RiskClass::kR1},
    NamedClass{"set_window_frame", RiskClass::kR1},
    NamedClass{"clipboard_write", RiskClass::kR1},
    NamedClass{"launch_app", RiskClass::kR1},
    NamedClass{"invoke_menu", RiskClass::kR1},
    NamedClass{"start_session", RiskClass::kR1},
    NamedClass{"end_session", RiskClass::kR1},
    NamedClass{"set_agent_cursor_theme", RiskClass::kR1},
    NamedClass{"set_agent_cursor_motion", RiskClass::kR1},
    NamedClass{"set_agent_cursor_enabled", RiskClass::kR1},
    NamedClass{"zoom", RiskClass::kR2},
    NamedClass{"list_apps", RiskClass::kR2},
    NamedClass{"list_windows", RiskClass::kR2},
    NamedClass{"verify_state", RiskClass::kR2},
    NamedClass{"get_accessibility_tree", RiskClass::kR2},
    NamedClass{"parse_visual_regions", RiskClass::kR2},
    NamedClass{"debug_window_info", RiskClass::kR2},
    NamedClass{"get_browser_state", RiskClass::kR2},
    NamedClass{"escalate_session", RiskClass::kR2},
    NamedClass{"history_query", RiskClass::kR2},
    NamedClass{"history_status", RiskClass::kR2},
    NamedClass{"clipboard_read", RiskClass::kR2},
    NamedClass{"set_config", RiskClass::kR2},
    NamedClass{"check_permissions", RiskClass::kR2},
    NamedClass{"start_recording", RiskClass::kR2},
    NamedClass{"browser_prepare", RiskClass::kR2},
    NamedClass{"browser_navigate", RiskClass::kR2},
    NamedClass{"browser_click", RiskClass::kR2},
    NamedClass{"browser_type", RiskClass::kR2},
    NamedClass{"browser_pointer", RiskClass::kR2},
    NamedClass{"page", RiskClass::kR3},
    NamedClass{"browser_dialog", RiskClass::kR3},
    NamedClass{"get_window_state", RiskClass::kR3},
    NamedClass{"get_desktop_state", RiskClass::kR3},
    NamedClass{"kill_app", RiskClass::kR3},
    NamedClass{"stop_recording", RiskClass::kR3},
    NamedClass{"replay_trajectory", RiskClass::kR3},
    NamedClass{"install_ffmpeg", RiskClass::kR3},
    NamedClass{"install_extension", RiskClass::kR3},
    NamedClass{"browser_download", RiskClass::kR3},
    NamedClass{"browser_set_input_files", RiskClass::kR3},
};

RiskClass choose(bool condition, RiskClass when_true, RiskClass otherwise) {
  return condition ? when_true : otherwise;
}

}  // namespace

std::string_view risk_class_name(RiskClass risk) {
  switch (risk) {
    case RiskClass::kR0:
      return "r0";
    case RiskClass::kR1:
      return "r1";
    case RiskClass::kR2:
      return "r2";
    case RiskClass::kR3:
      return "r3";
    case RiskClass::kR4:
      return "r4";
    case RiskClass::kUnclassified:
      break;
  }
  return "unclassified";
}

Value to_json(RiskClass risk) { return std::string(risk_class_name(risk)); }

std::string_view permission_mode_name(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::kStandard:
      return "standard";
    case PermissionMode::kBounded:
      return "bounded";
    case PermissionMode::kUnrestricted:
      break;
  }
  return "unrestricted";
}

Value to_json(PermissionMode mode) { return std::string(permission_mode_name(mode)); }

std::expected<PermissionMode, std::string> parse_permission_mode(std::string_view text) {
  if (text == "standard") return PermissionMode::kStandard;
  if (text == "bounded" || text == "autonomous") return PermissionMode::kBounded;
  if (text == "unrestricted") return PermissionMode::kUnrestricted;
  return std::unexpected("unknown variant `" + std::string(text) +
                         "`, expected one of `standard`, `autonomous`, `bounded`, `unrestricted`");
}

std::expected<PermissionMode, std::string> permission_mode_from_json(const Value& value) {
  if (value.is_string()) return parse_permission_mode(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return parse_permission_mode(value.begin().key());
  }
  return std::unexpected(std::string("invalid type: expected a permission mode name"));
}

RiskClass advertised_risk_for(std::string_view name) {
  for (const auto& entry : kAdvertised) {
    if (entry.name == name) return entry.risk;
  }
  return RiskClass::kUnclassified;
}

RiskClass classify_tool_call(std::string_view name, const Value& arguments) {
  using call_args::is_nonempty_string;
  using call_args::is_string;
  using call_args::is_true;
  const Value& args = arguments;
  if (name == "page") {
    const Value* action = member(args, "action");
    return choose(is_string(action, "query_dom") || is_string(action, "get_text"), RiskClass::kR2,
                  RiskClass::kR3);
  }
  if (name == "browser_dialog") {
    return choose(is_string(member(args, "action"), "inspect"), RiskClass::kR2, RiskClass::kR3);
  }
  if (name == "browser_prepare") {
    return choose(is_string(call_args::at_pointer(args, "/strategy/kind"), "existing_profile"),
                  RiskClass::kR2, RiskClass::kR1);
  }
  if (name == "clipboard_write") {
    const Value* image = member(args, "image_path");
    const Value* file = member(args, "file_path");
    return choose(
        (image != nullptr && image->is_string()) || (file != nullptr && file->is_string()),
        RiskClass::kR3, RiskClass::kR1);
  }
  if (name == "get_window_state" || name == "get_desktop_state") {
    return choose(is_nonempty_string(member(args, "screenshot_out_file")), RiskClass::kR3,
                  RiskClass::kR2);
  }
  if (name == "install_ffmpeg" || name == "install_extension") {
    return choose(is_true(member(args, "confirm")), RiskClass::kR3, RiskClass::kR0);
  }
  if (name == "check_permissions") {
    return choose(is_true(member(args, "prompt")), RiskClass::kR2, RiskClass::kR0);
  }
  // Advertised r2 (what a session may be offered), but every call writes a recording: r3.
  if (name == "start_recording") return RiskClass::kR3;
  // The remaining tools whose class the arguments never change (zoom, stop_recording, ...) are
  // classified as advertised.
  return advertised_risk_for(name);
}

}  // namespace qor::core::authorization
