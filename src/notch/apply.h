// Carrying out a notch command on the windows and the notch state.
#pragma once

#include "platform/webview/app.h"
#include "src/notch/command.h"

namespace veldro::notch {

inline constexpr const char* kOpenDeliveryScript =
    "window.dispatchEvent(new Event('veldro-open-delivery'))";
// The notifications pane of the macOS system settings, handed to the system opener there; on
// Linux the desktop's own settings program opens instead (platform::notification_settings_program).
inline constexpr const char* kNotificationSettingsTarget =
    "x-apple.systempreferences:com.apple.preference.notifications";
inline constexpr const char* kSettingsScript =
    "document.dispatchEvent(new Event('veldro-settings'))";

// Runs on the main thread. Nothing is reported: a step that fails is skipped.
void apply(const platform::webview::App& app, const NotchCommand& command);

}  // namespace veldro::notch
