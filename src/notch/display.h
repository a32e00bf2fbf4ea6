// The hardware notch on the live windows: reading the display a notch window is on, publishing
// the reading to the pages, following screen changes, fitting requested sizes to the display and
// placing a window at the top of its screen, centred on the cutout.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "platform/webview/app.h"
#include "platform/webview/window.h"
#include "src/notch/display_geometry.h"

namespace veldro::notch {

inline constexpr const char* kNotchLabel = "notch";
inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kConsentLabel = "desktop-consent";

// True for the two overlay windows, "notch" and "main".
bool is_overlay(const platform::webview::Window& window);

// The display the window is on (else the primary one) with its cutout. Main thread only.
std::optional<DisplayInfo> read(const platform::webview::Window& window);

// Reads the display, stores the reading, publishes the geometry script to the window's page and
// to the consent view, and re-morphs the connected notch when the display changed. Main thread.
void refresh(const platform::webview::Window& window);

// For "notch" and "main": a refresh on the main thread (at once there, else posted); other
// windows: nothing. Only a failure to post is an error.
std::expected<void, platform::webview::Error> publish_geometry(
    const platform::webview::Window& window);

// What the observer does on every screen change: refresh whichever "notch" exists now.
void screen_changed(const platform::webview::Window& anchor);

// Installs the one screen observer, which refreshes whichever "notch" exists on every screen
// change, and follows `notch` itself onto another screen or scale (replacing the watch of an
// earlier notch). They reach the application through `notch` (without keeping it alive). Main
// thread.
void observe(const platform::webview::Window& notch);

// The size a requested width and height get for this window on its display.
std::expected<Size, platform::webview::Error> geometry(const platform::webview::Window& window,
                                                       double width, double height);

// Places the window with `size` at the top of its screen, on the main thread, unless a newer
// change than `generation` has started by then. Only a failure to post is an error.
std::expected<void, platform::webview::Error> set_geometry(const platform::webview::Window& window,
                                                           Size size, std::uint64_t generation);

}  // namespace veldro::notch
