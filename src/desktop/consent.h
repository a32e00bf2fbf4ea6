// The consent view's command that records the employee's consent with the company relay and starts
// the desktop session under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/app.h"
#include "platform/webview/command.h"
#include "platform/webview/webview.h"
#include "src/desktop/services.h"

namespace veldro::desktop {

inline constexpr const char* kCheckChoice = "Revisa el permiso y su duración.";
inline constexpr const char* kPermissionsFirst = "Completa primero los permisos del sistema.";
inline constexpr const char* kStopCurrentFirst = "Detén primero el permiso actual.";
inline constexpr const char* kConversationMissing = "Falta la conversación.";
inline constexpr const char* kConsentInFlight = "Ya se está tramitando este permiso.";
inline constexpr const char* kCompanyRefuses = "La empresa no permite esta autorización.";

// What the employee chose in the consent view.
struct ConsentChoice {
  std::uint64_t presentation = 0;
  bool approved = false;
  std::string mode;  // "standard" or "unrestricted"
  std::uint64_t duration_seconds = 0;
  std::optional<std::string> duration;  // "hour", "day", "never" or "custom"; none: "custom"
};

namespace local {

// Approved, a known mode, and a duration the relay allows for those seconds.
bool choice_allowed(const ConsentChoice& choice);

// The body of `desktop_consent`: null once the session runs.
platform::webview::Reply desktop_consent(const platform::webview::App& app,
                                         const Services& services,
                                         const platform::webview::WebView& webview,
                                         const ConsentChoice& choice);

}  // namespace local
}  // namespace veldro::desktop
