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

// What a detach leaves to do outside every lock.
struct DetachRest {
  bool ended_session = false;  // a pairing or consent session was running: its view must close
};

// The first half of a detach, under the bridge's own lock only (so it may run while the
// connection gate's lock is held): a new generation, the stop flag, the session forgotten.
DetachRest prepare_detach(const platform::webview::App& app);
// The second half, outside every lock: closes the consent view when a session ended. Publishing
// the inactive state comes with the desktop bridge.
void finish_detach(const platform::webview::App& app, const DetachRest& rest);
// Both halves. Never fails; with no session nothing visible happens.
void detach(const platform::webview::App& app);

// The body of `desktop_stop`: the caller must be the live consent view of `presentation`; ending
// the session itself comes with the desktop bridge and answers that it is not available yet.
std::expected<base::json::Value, std::string> desktop_stop(
    const platform::webview::App& app, const platform::webview::WebView& webview,
    std::uint64_t presentation);

}  // namespace local
}  // namespace veldro::desktop
