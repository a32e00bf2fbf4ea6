// Wire names of the desktop actions.
#include "src/desktop/action.h"

#include <cstddef>

namespace veldro::desktop {
namespace {

constexpr std::array<std::string_view, kActionCount> kNames{
    "list_apps",
    "list_windows",
    "get_window_state",
    "get_desktop_state",
    "get_accessibility_tree",
    "get_cursor_position",
    "zoom",
    "click",
    "type_text",
    "press_key",
    "hotkey",
    "scroll",
    "drag",
    "move_cursor",
    "set_value",
    "launch_app",
    "bring_to_front",
    "clipboard_read",
    "clipboard_write",
};

}  // namespace

const std::array<Action, kActionCount> kAllActions = [] {
  std::array<Action, kActionCount> all{};
  for (std::size_t i = 0; i < kActionCount; ++i) all[i] = static_cast<Action>(i);
  return all;
}();

std::string_view tool_name(Action action) { return kNames[static_cast<std::size_t>(action)]; }

std::optional<Action> action_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kActionCount; ++i) {
    if (kNames[i] == name) return static_cast<Action>(i);
  }
  return std::nullopt;
}

}  // namespace veldro::desktop
