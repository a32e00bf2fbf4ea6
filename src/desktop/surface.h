// The consent surface: presents the consent view "desktop-consent" inside the notch window, retires
// it, and decides whether a consent command comes from the live consent document. Each
// presentation has a number that the page carries back with every command.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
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

// Why a consent view the person did not close went: its page never showed (the bound passed or
// its load failed), or its web process ended; the request counts as declined. A session already
// approved stays (kEndedActive).
enum class Withdrawal { kNeverShown, kEnded, kEndedActive };

// What the person is told of each, in a notice and in the notch, whose page says it in its own
// language on the event "veldro-desktop-withdrawn" whose detail is the word.
inline constexpr const char* kConsentNeverDrawn =
    "El permiso no llegó a mostrarse y no se ha concedido.";
inline constexpr const char* kConsentViewEnded =
    "El permiso se cerró inesperadamente y no se ha concedido.";
inline constexpr const char* kConsentViewEndedActive =
    "El permiso se cerró inesperadamente; el control del ordenador sigue activo.";
const char* withdrawal_sentence(Withdrawal why);
const char* withdrawal_word(Withdrawal why);  // "never-shown", "ended" or "ended-active"

// How long a consent view is waited for, unseen, while its web process lives and its page loads:
// an undrawn view is never shown (it would be an empty pane), and one that has not drawn by then
// is withdrawn as declined. Generous: on a machine loaded to 64-90 by parallel builds its page took
// more than 8 s to draw. A process that ends or a load that fails withdraws it at once, and the
// notch offers to cancel meanwhile.
inline constexpr std::int64_t kFirstDrawBoundMs = 60'000;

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
  // The presentation whose view was created last, and the one whose view is on show. A view is
  // created unseen and shown only once its page has drawn at the height it is shown at (or after
  // kFirstDrawBoundMs), never as an empty (black) pane.
  std::atomic<std::uint64_t> created{0};
  std::atomic<std::uint64_t> revealed{0};
  // The height the last created view was given, as its page asked for it (or the workspace
  // layout's, at first).
  std::atomic<std::uint16_t> view_height{0};

  // Tells the person, in a notice, one sentence of what happened to a consent view they did not
  // close (set at start-up; none: no notice). Main thread.
  std::function<void(std::string_view sentence)> tell;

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

// The live consent view `webview` asks for `height`, once it has drawn at the height it has (its
// page asks after a frame). On show, the notch window and the view take it at once (a fit layout;
// the notch page's own layout is kept for the dismissal). Not yet shown: a view that has drawn at
// that height is shown at it; else it is given that height first, still unseen, and its page asks
// again once it has drawn there. Anything else: nothing. Main thread.
void fit(const platform::webview::App& app, const platform::webview::WebView& webview,
         std::uint16_t height);

// Accepts a call only from the embedded consent document, while the consent view is shown as
// presentation `presentation`; else the sentence to show.
std::expected<void, std::string> authorize(const platform::webview::WebView& webview,
                                           std::uint64_t presentation);

// Retires the current presentation at once: its commands fail from now on.
Closing prepare_close(const platform::webview::App& app);

// Closes the retired consent view and, when no later retirement happened, restores the notch.
// Failures are ignored.
void dismiss(const platform::webview::App& app, const Closing& closing);

// The web process of the consent view `webview` ended, or its load failed: when it is the live
// presentation's view, the presentation is withdrawn as the page's own return would (the request
// declined, the relay told; a running session kept), the notch page comes back and the person is
// told, in a notice and in the notch page. Main thread.
void page_ended(const platform::webview::App& app, const platform::webview::WebView& webview);
void load_failed(const platform::webview::App& app, const platform::webview::WebView& webview);

// Shows the consent view's window and focuses it, then the view; each failure is ignored.
// Nothing without a consent view.
void focus(const platform::webview::App& app);

// The body of `desktop_return`: closes the consent view, keeping a running session.
std::expected<base::json::Value, std::string> desktop_return(
    const platform::webview::App& app, const platform::webview::WebView& webview,
    std::uint64_t presentation);

}  // namespace surface
}  // namespace veldro::desktop
