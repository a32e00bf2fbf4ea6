// The consent surface: presents the consent view "desktop-consent" inside the notch window, retires
// it, and decides whether a consent command comes from the live consent document. Each
// presentation has a number that the page carries back with every command.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/webview/app.h"
#include "platform/webview/webview.h"
#include "platform/webview/window.h"
#include "src/desktop/guarded.h"

namespace veldro::desktop {

inline constexpr const char* kConsentLabel = "desktop-consent";
inline constexpr const char* kConsentPage = "desktop-consent.html";
inline constexpr const char* kConsentDocument = "/desktop-consent.html";

inline constexpr const char* kNotchMissing = "Abre primero tu espacio de VeldroBot.";
inline constexpr const char* kConsentOpening = "Espera a que termine de abrirse el permiso.";
inline constexpr const char* kConsentAlreadyShown = "Ya hay un permiso abierto en tu ruvo.";
inline constexpr const char* kConsentOpenFailed =
    "No se pudo abrir el permiso. Inténtalo otra vez.";
inline constexpr const char* kConsentUnverified = "No se pudo verificar el permiso local.";
inline constexpr const char* kConsentElsewhere = "Abre el permiso dentro de tu ruvo de VeldroBot.";

// The notch window a presentation covered, with its own web view.
struct CoveredNotch {
  platform::webview::Window window;
  platform::webview::WebView webview;
};

// A retirement, handed from prepare_close to dismiss.
struct Closing {
  std::optional<platform::webview::WebView> consent;
  std::optional<CoveredNotch> notch;
  std::uint64_t presentation = 0;
};

struct Surface {
  // The notch the current presentation covered, restored on dismissal.
  Guarded<std::optional<CoveredNotch>> current;
  // The latest presentation's number; advanced by every present and every retirement.
  std::atomic<std::uint64_t> presentation{0};
  // A consent view is presented or being retired: no new one may open. Read with acquire.
  std::atomic<bool> shown{false};
  std::atomic<bool> opening{false};  // a present is in progress
  // The presentation whose view was created last, the one whose view has loaded its document and
  // the one whose view is on show: a view is shown only once it has something to draw, never as
  // an empty (black) pane.
  std::atomic<std::uint64_t> created{0};
  std::atomic<std::uint64_t> loaded{0};
  std::atomic<std::uint64_t> revealed{0};

  bool is_shown() const { return shown.load(std::memory_order_acquire); }

  // Starts presenting the consent view inside "notch"; the view itself is created afterwards on
  // the blocking pool. Else the sentence to show.
  std::expected<void, std::string> present(const platform::webview::App& app);
};

namespace surface {

// The initialisation script of presentation `presentation`.
std::string presentation_script(std::uint64_t presentation);

// The embedded consent document in the consent view of "notch".
bool local_document(std::string_view label, std::string_view window_label, std::string_view url);

// The window height the consent document asks for by navigating to
// "/__veldro-window__/fit-N" (or "fit-N-instant") on its own origin: N in 168..560; else nothing.
std::optional<std::uint16_t> fit_request(std::string_view url);

// Sizes the notch window and the consent view in it to `height` (a fit layout, at once), when
// `webview` is the live consent view; otherwise nothing. The notch page's own layout is kept for
// the dismissal. Main thread.
void fit(const platform::webview::App& app, const platform::webview::WebView& webview,
         std::uint16_t height);

// Accepts a call only from the embedded consent document, while the consent view is shown as
// presentation `presentation`; else the sentence to show.
std::expected<void, std::string> authorize(const platform::webview::WebView& webview,
                                           std::uint64_t presentation);

// The consent view `webview` finished loading its document: when it is the live presentation's,
// it now covers the notch.
void page_loaded(const platform::webview::App& app, const platform::webview::WebView& webview);

// Retires the current presentation at once: its commands fail from now on.
Closing prepare_close(const platform::webview::App& app);

// Closes the retired consent view and, when no later retirement happened, restores the notch.
// Failures are ignored.
void dismiss(const platform::webview::App& app, const Closing& closing);

// Shows the consent view's window and focuses it, then the view; each failure is ignored.
// Nothing without a consent view.
void focus(const platform::webview::App& app);

// The body of `desktop_return`: closes the consent view, keeping a running session.
std::expected<base::json::Value, std::string> desktop_return(
    const platform::webview::App& app, const platform::webview::WebView& webview,
    std::uint64_t presentation);

}  // namespace surface
}  // namespace veldro::desktop
