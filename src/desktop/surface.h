// The consent surface: the managed state of the consent view shown inside "notch", the check that
// a consent command comes from the live consent view, and bringing that view forward. Presenting
// and dismissing the view come with the desktop bridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "platform/webview/app.h"
#include "platform/webview/webview.h"

namespace veldro::desktop {

inline constexpr const char* kConsentLabel = "desktop-consent";
inline constexpr const char* kConsentDocument = "/desktop-consent.html";

inline constexpr const char* kConsentUnverified = "No se pudo verificar el permiso local.";
inline constexpr const char* kConsentElsewhere = "Abre el permiso dentro de tu ruvo de VeldroBot.";

struct Surface {
  std::mutex mutex;
  std::optional<platform::webview::WebView> view;  // guarded by mutex; the consent view
  // The number of the latest presentation (0: none yet).
  std::atomic<std::uint64_t> presentation{0};
  // Set while the consent view is shown inside "notch"; read with acquire ordering.
  std::atomic<bool> shown{false};
  std::atomic<bool> opening{false};

  bool is_shown() const { return shown.load(std::memory_order_acquire); }
};

namespace surface {

// Accepts a call only from the embedded consent document, while the consent view is shown as
// presentation `presentation`; else the sentence to show.
std::expected<void, std::string> authorize(const platform::webview::WebView& webview,
                                           std::uint64_t presentation);

// Shows the consent view's window and focuses it, then the view; each failure is ignored.
// Nothing without a consent view.
void focus(const platform::webview::App& app);

}  // namespace surface
}  // namespace veldro::desktop
