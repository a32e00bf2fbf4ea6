// The desktop actions that the relay may offer; each runs as the driver tool of the same name.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace veldro::desktop {

enum class Action {
  kListApps,
  kListWindows,
  kGetWindowState,
  kGetDesktopState,
  kGetAccessibilityTree,
  kGetCursorPosition,
  kZoom,
  kClick,
  kTypeText,
  kPressKey,
  kHotkey,
  kScroll,
  kDrag,
  kMoveCursor,
  kSetValue,
  kLaunchApp,
  kBringToFront,
  kClipboardRead,
  kClipboardWrite,
};

inline constexpr std::size_t kActionCount = 19;

// Every action, in declaration order.
extern const std::array<Action, kActionCount> kAllActions;

// The driver tool that runs the action; also its name on the wire.
std::string_view tool_name(Action action);

// The action of a wire name: exact, case-sensitive, no aliases.
std::optional<Action> action_from_name(std::string_view name);

}  // namespace veldro::desktop
