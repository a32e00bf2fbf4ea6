// The desktop bridge's state checks and the stop command's body.
#include "src/desktop/local_state.h"

namespace veldro::desktop {

std::expected<void, std::string> LocalState::current(const Surface& surface,
                                                     std::uint64_t presentation) {
  if (!surface.is_shown() || surface.presentation.load(std::memory_order_acquire) != presentation) {
    return std::unexpected(kAuthorizationCancelled);
  }
  return {};
}

namespace local {

DetachRest prepare_detach(const platform::webview::App& app) {
  auto state = app.state<LocalState>();
  if (!state) return {};
  std::lock_guard lock(state->mutex);
  DetachRest rest{state->pairing || state->session};
  ++state->generation;
  state->stop = true;
  state->pairing = false;
  state->session = false;
  return rest;
}

void finish_detach(const platform::webview::App& app, const DetachRest& rest) {
  if (!rest.ended_session) return;
  if (auto surface = app.state<Surface>()) surface->shown.store(false, std::memory_order_release);
  if (auto view = app.webview(kConsentLabel)) (void)view->close();
}

void detach(const platform::webview::App& app) { finish_detach(app, prepare_detach(app)); }

std::expected<base::json::Value, std::string> desktop_stop(
    const platform::webview::App& app, const platform::webview::WebView& webview,
    std::uint64_t presentation) {
  if (auto authorized = surface::authorize(webview, presentation); !authorized) {
    return std::unexpected(authorized.error());
  }
  auto surface = app.state<Surface>();
  if (!surface) return std::unexpected(kAuthorizationUnreadable);
  if (auto current = LocalState::current(*surface, presentation); !current) {
    return std::unexpected(current.error());
  }
  return std::unexpected(kDesktopNotAvailable);
}

}  // namespace local
}  // namespace veldro::desktop
