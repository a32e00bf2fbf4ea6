// Bringing the running application forward: when the employee activates it again, and when the
// program is launched a second time.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/webview/app.h"

namespace veldro::reopen {

// Opens the chat of the notch page: `veldro-open-chat`, then `veldro-open-panel` asking nothing.
inline constexpr std::string_view kOpenChatScript =
    "window.dispatchEvent(new Event('veldro-open-chat'));window.dispatchEvent(new "
    "CustomEvent('veldro-open-panel',{detail:{ask:''}}))";

inline constexpr std::uint8_t kShownSetup = 0;
inline constexpr std::uint8_t kShownNotch = 1;
inline constexpr std::uint8_t kShownConsent = 2;

// Focuses the consent view when it is shown (2); else resumes and shows the connected notch when
// it owns the overlay and the setup panel is not in front (1); else shows "main" (0). Main
// thread.
std::uint8_t show(const platform::webview::App& app);

// A second launch: brings the application forward and, only when the connected notch came
// forward, focuses it and opens its chat. Main thread.
void second_launch(const platform::webview::App& app);

}  // namespace veldro::reopen
