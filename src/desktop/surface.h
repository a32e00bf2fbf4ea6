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

// Accepts a call only from the embedded consent document, while the consent view is shown as
// presentation `presentation`; else the sentence to show.
std::expected<void, std::string> authorize(const platform::webview::WebView& webview,
                                           std::uint64_t presentation);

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
