// The consent view's permission commands and the status record they, and the pairing command,
// answer with: which of the two system permissions the driver helper needs are granted.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/os_permissions.h"
#include "platform/webview/app.h"
#include "platform/webview/command.h"
#include "platform/webview/webview.h"
#include "src/desktop/services.h"

namespace veldro::desktop {

inline constexpr const char* kConfirmControlFirst =
    "Confirma primero que permites controlar este equipo.";
inline constexpr const char* kPairFirst = "Empareja primero este equipo.";

// The System Settings panes of the two permissions.
inline constexpr std::string_view kScreenCapturePane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
inline constexpr std::string_view kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// What the consent view is told about the pairing and the permissions.
struct View {
  std::string company;
  // What the consent view knows this device as: it names the permissions after its settings.
  std::string platform = "linux";
  bool supported = true;
  bool accessibility = false;
  bool screen_capture = false;
  bool active = false;

  static View of(std::string company, platform::MacOsPermissionStatus status, bool active);
  // Compact JSON with the members in the order above.
  std::string json() const;
  // The command reply: the JSON text itself, so the order survives.
  platform::webview::Reply reply() const;

  friend bool operator==(const View&, const View&) = default;
};

namespace local {

// Both permissions are granted.
bool ready(platform::MacOsPermissionStatus status);

// The body of `desktop_permissions`: asks for both permissions and opens the pane of the first
// one still missing (screen capture first); `active` is always false.
platform::webview::Reply desktop_permissions(const platform::webview::App& app,
                                             const Services& services,
                                             const platform::webview::WebView& webview,
                                             std::uint64_t presentation, bool approved);

// The body of `desktop_permission_status`: the permissions as they are, `active` while a session
// runs. Changes nothing.
platform::webview::Reply desktop_permission_status(const platform::webview::App& app,
                                                   const Services& services,
                                                   const platform::webview::WebView& webview,
                                                   std::uint64_t presentation);

}  // namespace local
}  // namespace veldro::desktop
