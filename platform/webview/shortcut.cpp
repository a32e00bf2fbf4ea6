// Reading and writing the canonical text of hotkeys.
#include "platform/webview/shortcut.h"

#include <array>
#include <vector>

namespace platform::webview {
namespace {

// Converts between hotkey text and Hotkey values through one shared modifier table. parse_hotkey
// splits its input at "+", matches the last piece against the known keys and the ones before it
// against the table, then hashes the text that hotkey_text writes back from the result. Because
// that text follows the table's order and not the input's, differently ordered modifiers still
// give equal hotkeys.
struct ModifierName {
  std::string_view name;
  Modifier bit;
};
// Row order is the order hotkey_text writes, so it feeds the hash: swapping rows changes the id of
// combinations that use both modifiers.
constexpr std::array<ModifierName, 4> kModifiers = {{{"Alt", kModifierAlt},
                                                     {"Ctrl", kModifierCtrl},
                                                     {"Shift", kModifierShift},
                                                     {"Super", kModifierSuper}}};

bool known_key(std::string_view key) {
  if (key.size() == 4 && key.starts_with("Key") && key[3] >= 'A' && key[3] <= 'Z') return true;
  if (key.size() == 6 && key.starts_with("Digit") && key[5] >= '0' && key[5] <= '9') return true;
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9') {
    // Two-digit numbers go on to the range check: "F24" gives 2 * 10 + 4 = 24 and passes, "F25"
    // does not.
    if (key.size() == 2) return true;
    if (key[2] < '0' || key[2] > '9') return false;
    const int number = (key[1] - '0') * 10 + (key[2] - '0');
    return number <= 24;
  }
  for (std::string_view named : {"Space", "Enter", "Escape", "Tab", "Backspace", "ArrowUp",
                                 "ArrowDown", "ArrowLeft", "ArrowRight"}) {
    if (key == named) return true;
  }
  return false;
}

// FNV-1a over the canonical text: the same combination always gets the same identifier.
std::uint32_t identifier(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

std::optional<Hotkey> parse_hotkey(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    // For the last piece `plus` is npos, and substr cuts the oversized count to what remains.
    // "Alt+" therefore ends in an empty piece, which known_key refuses.
    pieces.push_back(text.substr(start, plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Hotkey hotkey;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    bool found = false;
    for (const ModifierName& m : kModifiers) {
      if (pieces[i] != m.name) continue;
      if (hotkey.modifiers & m.bit) return std::nullopt;
      hotkey.modifiers |= m.bit;
      found = true;
    }
    if (!found) return std::nullopt;
  }
  if (!known_key(pieces.back())) return std::nullopt;
  hotkey.key = std::string(pieces.back());
  // Comes last because hotkey_text reads both the modifiers and the key.
  hotkey.id = identifier(hotkey_text(hotkey));
  return hotkey;
}

std::string hotkey_text(const Hotkey& hotkey) {
  std::string text;
  for (const ModifierName& m : kModifiers) {
    if (hotkey.modifiers & m.bit) text.append(m.name).append("+");
  }
  return text + hotkey.key;
}

}  // namespace platform::webview
