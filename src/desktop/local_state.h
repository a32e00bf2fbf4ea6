// The desktop bridge's managed state as start-up registers it, its check that a consent command
// belongs to the presentation on screen, and the body of `desktop_stop`. Pairing, consent and the
// relay loop come with the desktop bridge.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include "base/json.h"
#include "platform/webview/app.h"
#include "platform/webview/webview.h"
#include "src/desktop/surface.h"

namespace veldro::desktop {

inline constexpr const char* kAuthorizationCancelled = "La autorización fue cancelada.";
inline constexpr const char* kAuthorizationUnreadable = "No se pudo leer la autorización.";
inline constexpr const char* kDesktopNotAvailable = "Esta función aún no está disponible.";

struct LocalState {
  std::mutex mutex;
  // Guarded by mutex. Raised when a pairing or consent session is cancelled.
  std::uint64_t generation = 0;
  bool pairing = false;  // a pairing intent is stored
  bool session = false;  // a consent session runs
  bool stop = false;

  // Succeeds only while the consent surface is shown as presentation `presentation`.
  static std::expected<void, std::string> current(const Surface& surface,
                                                  std::uint64_t presentation);
};

namespace local {

// The body of `desktop_stop`: the caller must be the live consent view of `presentation`; ending
// the session itself comes with the desktop bridge and answers that it is not available yet.
std::expected<base::json::Value, std::string> desktop_stop(
    const platform::webview::App& app, const platform::webview::WebView& webview,
    std::uint64_t presentation);

}  // namespace local
}  // namespace veldro::desktop
