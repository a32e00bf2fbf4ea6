// The framework's global-shortcut service: hotkeys read from their canonical text
// ("Ctrl+Shift+KeyK"), registered with the backend, and their pressed and released events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::webview {

enum Modifier : std::uint32_t {
  kModifierAlt = 1,
  kModifierCtrl = 2,
  kModifierShift = 4,
  kModifierSuper = 8,
};

// One key combination. Two hotkeys are the same when all three members are equal.
struct Hotkey {
  std::uint32_t modifiers = 0;  // Modifier bits
  std::string key;              // canonical key code: "KeyK", "Digit1", "Space", "F5", ...
  std::uint32_t id = 0;         // the service's identifier, derived from the two above
  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

enum class ShortcutState { kPressed, kReleased };

// Reads a canonical text: modifiers "Alt", "Ctrl", "Shift", "Super" (each at most once) and one
// key code, joined by "+". Key codes: "KeyA".."KeyZ", "Digit0".."Digit9", "F1".."F24", "Space",
// "Enter", "Escape", "Tab", "Backspace", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight".
// nullopt for anything else.
std::optional<Hotkey> parse_hotkey(std::string_view text);

// The canonical text of a hotkey, modifiers in the order Alt, Ctrl, Shift, Super.
std::string hotkey_text(const Hotkey& hotkey);

}  // namespace platform::webview
