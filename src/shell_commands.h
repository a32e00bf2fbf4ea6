// The shell's own command bodies: the console address that prefills the setup panel, opening a
// link in the browser, the setup panel's size, quitting, and the routing of the consent view's
// restart and stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/opener.h"
#include "platform/webview/app.h"
#include "platform/webview/command.h"
#include "platform/webview/webview.h"

namespace veldro::shell {

// The console the setup panel offers when no earlier one is known.
inline constexpr std::string_view kDefaultConsoleAddress = "https://console.veldro.com/";
// The last confirmed console address, in the local data folder.
inline constexpr std::string_view kConsoleUrlFile = "console-url";
// Longer than any address the console rules accept, so a longer file is refused unread.
inline constexpr std::size_t kConsoleUrlMaxBytes = 4096;

inline constexpr const char* kMissingPanel = "Falta la ruvo.";

// The saved console address when the rules accept it, else the default; in normalised form. The
// error is the local data folder's failure. The file is never changed here.
std::expected<std::string, std::string> console_address(const platform::webview::App& app);

// Hands one target to the system opener.
std::expected<void, std::error_code> open_with_system(platform::Opener& opener,
                                                      std::string_view target);
// Opens a link in the default browser; the error is the system's description.
std::expected<void, std::string> launch_browser(platform::Opener& opener, std::string_view target);
// Opens an accepted console address in the browser; a refused one starts nothing.
std::expected<void, std::string> open_in_browser(platform::Opener& opener,
                                                 std::string_view address);

// Shows "main" in the asked setup layout, or, collapsing while a connected notch is live and the
// panel was expanded, hides "main" and gives the overlay back to the notch.
std::expected<void, std::string> expand_setup(const platform::webview::App& app, bool expanded,
                                              bool animate);

// Detaches the notices, then asks the application to exit with status 0.
void quit_app(const platform::webview::App& app);

// Restarts the application when the caller is the live consent view of `presentation`; else the
// refusal sentence (and nothing restarts).
std::optional<std::string> desktop_restart(const platform::webview::App& app,
                                           const platform::webview::WebView& caller,
                                           std::uint64_t presentation);

// The desktop bridge's stop, answered as null or its sentence.
platform::webview::Reply desktop_stop(const platform::webview::App& app,
                                      const platform::webview::WebView& caller,
                                      std::uint64_t presentation);

}  // namespace veldro::shell
