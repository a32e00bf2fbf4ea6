// The consent surface's checks and focus.
#include "src/desktop/surface.h"

#include "base/url.h"
#include "platform/webview/origin.h"
#include "platform/webview/window.h"

namespace veldro::desktop::surface {
namespace {

bool is_consent_document(const std::string& address) {
  if (!platform::webview::is_embedded_url(address)) return false;
  auto url = base::Url::parse(address);
  return url && url->pathname() == kConsentDocument;
}

}  // namespace

std::expected<void, std::string> authorize(const platform::webview::WebView& webview,
                                           std::uint64_t presentation) {
  auto address = webview.url();
  if (!address) return std::unexpected(kConsentUnverified);
  auto app = webview.app();
  auto state = app ? app->state<Surface>() : nullptr;
  if (!is_consent_document(*address) || !state || !state->is_shown() ||
      state->presentation.load(std::memory_order_acquire) != presentation) {
    return std::unexpected(kConsentElsewhere);
  }
  return {};
}

void focus(const platform::webview::App& app) {
  auto view = app.webview(kConsentLabel);
  if (!view) return;
  if (auto window = view->window()) {
    (void)window->show();
    (void)window->focus();
  }
  (void)view->focus();
}

}  // namespace veldro::desktop::surface
