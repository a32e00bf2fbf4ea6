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
