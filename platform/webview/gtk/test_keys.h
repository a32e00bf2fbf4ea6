// Input helpers for desktop tests inside the private session: key presses and pointer clicks
// through the X server as a user's devices make them, and another X client that grabs keys as
// another program would.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::webview::gtk::session {

// X11 modifier masks as the session's keyboard maps them.
inline constexpr unsigned kControlMask = 1u << 2;
inline constexpr unsigned kAltMask = 1u << 3;  // Mod1

// Runs xdotool with `args` ("mousemove", "10", "20", "click", "1") and waits for it; false when it
// did not run or failed.
bool xdotool(std::vector<std::string> args);

// Types `keys` in order ("alt+space", "ctrl+k") with xdotool; false when it did not run or
// failed.
bool press_keys(const std::vector<std::string>& keys);

// A second connection to the session's X server: to the server, another program.
class OtherClient {
 public:
  OtherClient();
  ~OtherClient();
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  bool connected() const { return display_ != nullptr; }
  // Grabs the key of `keysym` ("space") with `modifiers` on the root window; false when the
  // server refuses it because another client holds that combination.
  bool grab(std::string_view keysym, unsigned modifiers = kAltMask);
  void ungrab(std::string_view keysym, unsigned modifiers = kAltMask);
  // Whether the keyboard has a key for `keysym`.
  bool has_key(std::string_view keysym);

 private:
  void* display_;  // Display*
};

}  // namespace platform::webview::gtk::session
