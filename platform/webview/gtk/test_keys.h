// Input helpers for desktop tests inside the private session: key presses and pointer clicks
// through the X server as a user's devices make them, and another X client that grabs keys as
// another program would.
#pragma once

#include <chrono>
#include <functional>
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

// Types `keys` and runs the default main context until `done` holds; while it does not within
// `each`, types them again, until `bound` passes. For a key whose effect cannot be seen before it
// is pressed (a dialog that takes the keyboard a moment after it shows): a press that came too
// early is made again instead of being taken as made. Whether `done` held.
bool press_until(const std::vector<std::string>& keys, const std::function<bool()>& done,
                 std::chrono::milliseconds bound = std::chrono::seconds(60),
                 std::chrono::milliseconds each = std::chrono::seconds(5));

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
