// The notch overlay windows: creating the connected notch "notch", making "notch" and "main"
// overlays, showing and hiding them with the page told first, the setup sizes, giving the
// overlay back to the connected notch, and the two access tasks of the notch's navigations.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/webview/app.h"
#include "platform/webview/window.h"
#include "src/notch/layout.h"

namespace veldro::notch {

inline constexpr const char* kNotchOpenFailed = "No se pudo abrir el espacio de tu empresa.";
inline constexpr const char* kForgetFailedScript =
    "document.getElementById('status').textContent='No se pudo olvidar el acceso guardado. "
    "Vuelve a intentarlo.'";
// What the person is told when the page of the notch or of the setup panel ended with its web
// process and was loaded again.
inline constexpr const char* kNotchPageEnded =
    "Tu ruvo se cerró inesperadamente y se ha vuelto a abrir.";
inline constexpr const char* kPanelEndedScript =
    "document.getElementById('status').textContent='El panel se cerró inesperadamente y se ha "
    "vuelto a abrir.'";
// The same when the panel had a connection or a sign-in under way, which its end cancelled: the
// panel opens to say so (its settings view), as after a cancel.
inline constexpr const char* kPanelEndedConnectingScript =
    "document.dispatchEvent(new Event('veldro-settings'));document.getElementById('status')."
    "textContent='El panel se cerró inesperadamente y se ha vuelto a abrir. La conexión que "
    "estaba en curso se canceló: vuelve a intentarlo.'";
inline constexpr const char* kPanelEndedLinkingScript =
    "document.dispatchEvent(new Event('veldro-settings'));document.getElementById('status')."
    "textContent='El panel se cerró inesperadamente y se ha vuelto a abrir. El inicio de sesión "
    "que estaba en curso se canceló: vuelve a intentarlo.'";
inline constexpr Size kSetupExpanded{656, 274};
inline constexpr Size kSetupCollapsed{256, 32};

// The navigation guard of the notch web view. It lives with the connection flow, above this
// library, so the flow hands it over already bound to its context (console address, nonce,
// pending access slot, generation); it reaches the application through the web view it is
// given, so it keeps no handle on it. True lets a navigation proceed.
using NavigationGuard =
    std::function<bool(const platform::webview::WebView& view, std::string_view url)>;

// Creates the hidden window "notch" for the connection `generation`, with its handlers, and
// makes it an overlay; the window made. The error is the employee-facing sentence, or the
// framework's text when the overlay cannot be configured (the hidden window then stays until the
// flow destroys it).
std::expected<platform::webview::Window, std::string> build_notch(const platform::webview::App& app,
                                                                  std::string init_script,
                                                                  NavigationGuard guard,
                                                                  std::uint64_t generation);

// Makes "notch" or "main" an overlay (other windows: nothing), installs the screen observer
// with the first "notch" and refreshes the display reading.
std::expected<void, platform::webview::Error> configure_overlay(
    const platform::webview::Window& window);

// Brings the window forward without asking for the keyboard focus.
std::expected<void, platform::webview::Error> show_without_focus(
    const platform::webview::Window& window);

// The script that tells a page whether it is shown, before the window is shown or hidden.
std::string visibility_script(bool visible);

// `script`, run once the page has loaded: WebKit may report a page loaded again after its web
// process ended as loaded while its module scripts have not run yet (readyState "interactive"),
// and an event dispatched then reaches none of their listeners.
std::string once_loaded(std::string_view script);

std::expected<void, platform::webview::Error> set_visible(const platform::webview::Window& window,
                                                          bool visible);

// The setup size at once (656 x 274 expanded, 256 x 32 collapsed), cancelling any animation.
std::expected<void, platform::webview::Error> resize(const platform::webview::Window& window,
                                                     bool expanded, bool refresh);

// The setup size through the animation.
std::expected<void, platform::webview::Error> resize_setup(const platform::webview::Window& window,
                                                           bool expanded, bool animate);

// The page of "notch" or "main" ended with its web process: it is loaded again, with the scripts
// its web view was made with (the notch page keeps its connection's nonce and properties). The
// setup panel's page starts as at launch (it sizes the panel, and connects with a saved access),
// so while a connected notch has the overlay and the panel is hidden it is loaded again only when
// the panel is next shown (set_visible). True when the notch page was loaded again. Main thread.
bool page_ended(const platform::webview::App& app, const platform::webview::WebView& webview);

// Loads the setup panel's page again at once; `said` (a script) tells it what happened once it
// has loaded. Main thread.
void reload_panel(const platform::webview::App& app, const platform::webview::WebView& main,
                  std::string_view said);

// A finished load of the setup panel's page: one loaded again after its web process ended says
// so in its status, then runs the scripts show_panel kept for it.
void panel_loaded(const platform::webview::App& app, const platform::webview::WebView& main);

// Shows the setup panel "main" and hands its page `script` (the settings view, a status line):
// at once, or, while its page is being loaded again after its web process ended (showing it may
// start that), once that page has loaded, so that it comes back in the state it was shown for.
// Main thread.
void show_panel(const platform::webview::Window& main, std::string_view script);

// Gives the overlay back to the connected notch at its stored layout.
void resume(const platform::webview::App& app);

// How long a typed access to remember holds the notch back while the keyring writes it.
inline constexpr std::int64_t kHoldForKeyringMs = 1'000;

// A notch held back until its access is kept: whether it was let go and whether the keyring has
// answered. Main thread only.
struct HeldNotch {
  bool released = false;
  bool answered = false;
};

// The confirm task: writes the pending access; while `generation` is the active connection,
// `show_failure` runs on the main thread on failure, and a notch `held` back for the write is let
// go on success (when it has not been already). The failure's own text is dropped.
void run_confirm_task(const platform::webview::App& app, std::uint64_t generation,
                      const std::function<std::expected<void, std::string>()>& confirm,
                      std::function<void()> show_failure,
                      std::shared_ptr<HeldNotch> held = nullptr);

// Lets a notch `held` back for the keyring go after kHoldForKeyringMs, unless the keyring has
// answered by then or `generation` is no longer the active connection: a slow keyring keeps the
// notch hidden for a second at most; its failure, should it come, is told later.
void release_after_a_while(const platform::webview::App& app, std::uint64_t generation,
                           std::shared_ptr<HeldNotch> held);

// Lets the notch that waited for its access to be kept show at its stored layout; the collapsed
// panel goes once the notch has one.
void release_notch(const platform::webview::App& app);

// The forget task: deletes the saved access; on failure, and while the connection still owns
// `generation`, the setup page of "main" says so.
void run_forget_task(const platform::webview::App& app, std::uint64_t generation,
                     const std::function<std::expected<void, std::string>()>& forget);

}  // namespace veldro::notch
