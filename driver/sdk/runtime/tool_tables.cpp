// The per-tool tables: action labels, recording arguments, capabilities, history resources.
#include "driver/sdk/runtime/tool_tables.h"

#include <cstdio>
#include <utility>

#include "driver/contract/tool_index.h"
#include "driver/core/call_args.h"
#include "driver/core/element_token.h"

namespace qor::runtime {
namespace {

namespace args = core::call_args;

constexpr std::size_t kLabelTextLimit = 40;  // characters of typed text shown in a label
constexpr std::string_view kRedacted = "[redacted]";

// A member "as text": a string as it is, any other value as compact JSON.
std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : base::json::write(value);
}

std::optional<std::string> member_text(const Json& arguments, std::string_view name) {
  const Json* value = args::member(arguments, name);
  if (value == nullptr) return std::nullopt;
  return as_text(*value);
}

std::string whole_number(double value) {
  char buffer[400];  // the longest finite double written without exponent fits
  std::snprintf(buffer, sizeof buffer, "%.0f", value);
  return buffer;
}

// The first `limit` Unicode scalar values of valid UTF-8 text, with "…" when more followed.
std::string shortened(const std::string& text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (characters == limit) return text.substr(0, at) + "\u2026";
    ++characters;
  }
  return text;
}

std::string click_detail(const Json& arguments) {
  const Json* token = args::member(arguments, "element_token");
  if (token != nullptr && token->is_string()) {
    if (const auto parsed =
            core::element_token::parse_token(token->get_ref<const std::string&>())) {
      return "element_index=" + std::to_string(parsed->index);
    }
  }
  const Json* x = args::member(arguments, "x");
  const Json* y = args::member(arguments, "y");
  if (x != nullptr && y != nullptr && x->is_number() && y->is_number()) {
    return "(" + whole_number(x->get<double>()) + ", " + whole_number(y->get<double>()) + ")";
  }
  return {};
}

std::string action_detail(std::string_view tool, const Json& arguments) {
  if (tool == "drag") return "drag";
  if (tool == "click" || tool == "right_click" || tool == "double_click") {
    return click_detail(arguments);
  }
  if (tool == "scroll") {
    return "dx=" + member_text(arguments, "dx").value_or("0") +
           " dy=" + member_text(arguments, "dy").value_or("0");
  }
  if (tool == "hotkey" || tool == "press_key") {
    if (auto key = member_text(arguments, "key")) return *std::move(key);
    return member_text(arguments, "keys").value_or("");
  }
  if (tool == "type_text") {
    return "\"" + shortened(member_text(arguments, "text").value_or(""), kLabelTextLimit) + "\"";
  }
  if (tool == "set_value") return member_text(arguments, "value").value_or("");
  if (tool == "launch_app") {
    if (auto bundle = member_text(arguments, "bundle_id")) return *std::move(bundle);
    return member_text(arguments, "name").value_or("");
  }
  return {};
}

void redact(Json& arguments, std::string_view name) {
  const auto found = arguments.find(name);
  if (found != arguments.end()) *found = kRedacted;
}

struct CapabilityRow {
  std::string_view tool;
  std::vector<std::string_view> ids;
};

// The core's own rows, for tools the catalogue does not describe (rows of catalogue tools stay
// for a catalogue that no longer knows them).
const std::vector<CapabilityRow>& core_capabilities() {
  static const std::vector<CapabilityRow> rows = {
      {"zoom", {"screen.capture", "screen.capture.window", "screen.capture.region"}},
      {"page", {"page.action"}},
      {"probe", {"driver.probe"}},
      {"kill_app", {"app.kill"}},
      {"set_value", {"input.keyboard.type", "accessibility.element_tokens"}},
      {"type_text_chars", {"input.keyboard.type", "accessibility.element_tokens"}},
      {"list_apps", {"app.list"}},
      {"list_windows", {"window.list"}},
      {"launch_app", {"app.launch"}},
      {"bring_to_front", {"window.activate"}},
      {"get_config", {"system.config.read"}},
      {"set_config", {"system.config.write"}},
      {"mouse_drag", {"input.pointer.drag"}},
      {"parallel_mouse_drag", {"input.pointer.drag"}},
      {"mouse_button_down", {"input.pointer.button"}},
      {"mouse_button_up", {"input.pointer.button"}},
      {"right_click",
       {"input.pointer.click", "input.pointer.click.right", "accessibility.element_tokens"}},
      {"double_click",
       {"input.pointer.click", "input.pointer.click.left", "input.pointer.click.double",
        "accessibility.element_tokens"}},
      {"get_window_state",
       {"accessibility.window_state", "accessibility.tree", "accessibility.tree.structured",
        "accessibility.tree.bounded", "accessibility.element_tokens", "screen.capture",
        "screen.capture.window"}},
      {"set_window_frame", {"window.frame.set"}},
      {"debug_window_info", {"window.debug_info"}},
      {"get_accessibility_tree", {"accessibility.tree", "accessibility.tree.structured"}},
      {"parse_visual_regions", {"screen.perception.visual_regions"}},
      {"check_permissions",
       {"system.permissions.tcc", "system.permissions.tcc.accessibility",
        "system.permissions.tcc.screen_recording"}},
      {"check_for_update", {"driver.update_check"}},
      {"browser_type", {"browser.input.type"}},
      {"browser_click", {"browser.input.click"}},
      {"browser_pointer", {"browser.input.pointer"}},
      {"browser_dialog", {"browser.dialog"}},
      {"browser_prepare", {"browser.prepare"}},
      {"browser_navigate", {"browser.navigate"}},
      {"browser_download", {"browser.download"}},
      {"browser_set_input_files", {"browser.input.files"}},
      {"get_browser_state", {"browser.state"}},
      {"install_extension", {"extension.install"}},
      {"install_ffmpeg", {"recording.install_dependency"}},
      {"start_recording", {"recording.start"}},
      {"stop_recording", {"recording.stop"}},
      {"get_recording_state", {"recording.state"}},
      {"replay_trajectory", {"recording.replay"}},
      {"history_query", {"history.query"}},
      {"history_status", {"history.status"}},
      {"get_agent_cursor_state", {"agent_cursor.state"}},
      {"set_agent_cursor_theme", {"agent_cursor.set_theme"}},
      {"set_agent_cursor_motion", {"agent_cursor.set_motion"}},
      {"set_agent_cursor_enabled", {"agent_cursor.set_enabled"}},
  };
  return rows;
}

}  // namespace

std::string synthesize_action_label(std::string_view tool, const Json& public_arguments) {
  const std::string detail = action_detail(tool, public_arguments);
  std::string label(tool);
  if (!detail.empty()) label += ": " + detail;
  return label;
}

Json recording_args_for(std::string_view tool, const Json& public_arguments) {
  Json recorded = public_arguments;
  if (!recorded.is_object()) return recorded;
  if (tool == "browser_dialog") {
    redact(recorded, "prompt_text");
  } else if (tool == "browser_prepare") {
    recorded.erase("_transport_session_id");
  } else if (tool == "clipboard_write") {
    for (const std::string_view name : {"text", "image_path", "file_path"}) redact(recorded, name);
  } else if (tool == "browser_download") {
    recorded.erase("_qor_browser_download_mcp_host_approved");
    redact(recorded, "destination_root");
  } else if (tool == "browser_set_input_files") {
    const auto files = recorded.find("files");
    if (files != recorded.end() && files->is_array()) *files = Json{{"count", files->size()}};
  }
  return recorded;
}

std::vector<std::string> default_capabilities_for(std::string_view tool) {
  if (auto listed = contract::tool_capabilities(tool)) return *std::move(listed);
  for (const auto& row : core_capabilities()) {
    if (row.tool == tool) return {row.ids.begin(), row.ids.end()};
  }
  return {};
}

std::optional<ObservationResource> history_observation_resource(std::string_view tool) {
  if (tool == "history_query") {
    return ObservationResource{{{"kind", "computer_history"}, {"operation", "query"}},
                               "Allow Qor to read encrypted Computer History metadata"};
  }
  if (tool == "history_status") {
    return ObservationResource{{{"kind", "computer_history"}, {"operation", "status"}},
                               "Allow Qor to inspect Computer History status"};
  }
  return std::nullopt;
}

}  // namespace qor::runtime
