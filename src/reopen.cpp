// Reopen and second launch.
#include "src/reopen.h"

#include <atomic>

#include "src/desktop/surface.h"
#include "src/notch/display.h"
#include "src/notch/morph_state.h"
#include "src/notch/window.h"

namespace veldro::reopen {

std::uint8_t show(const platform::webview::App& app) {
  auto surface = app.state<desktop::Surface>();
  if (surface && surface->is_shown()) {
    desktop::surface::focus(app);
    return kShownConsent;
  }
  auto main = app.window(notch::kMainLabel);
  auto notch_window = app.window(notch::kNotchLabel);
  // An unanswered question counts as visible: the panel is then not hidden behind the notch.
  const bool main_visible = main && main->is_visible().value_or(true);
  auto morph = app.state<notch::MorphState>();
  // Without a MorphState both flags read as false, so the notch is not preferred and main is the
  // fallback.
  const bool connected = morph && morph->connected_notch.load(std::memory_order_acquire);
  const bool setup_shown = morph && morph->setup_shown.load(std::memory_order_acquire);
  const bool prefer_notch = notch_window && connected && !setup_shown && !main_visible;
  // Resuming applies the stored layout again, which merely showing the window would not do.
  if (prefer_notch) notch::resume(app);
  // If the notch is not preferred and main is gone, the target is empty: nothing comes forward,
  // yet the result is still kShownSetup.
  if (auto target = prefer_notch ? notch_window : main) {
    (void)notch::set_visible(*target, true);
    (void)target->focus();
  }
  return prefer_notch ? kShownNotch : kShownSetup;
}

void second_launch(const platform::webview::App& app) {
  // Both kShownConsent and kShownSetup stop here, so the chat is not opened while another view is
  // in front.
  if (show(app) != kShownNotch) return;
  auto notch_window = app.window(notch::kNotchLabel);
  if (!notch_window) return;
  (void)notch_window->focus();
  if (auto page = notch_window->webview()) (void)page->eval(kOpenChatScript);
}

}  // namespace veldro::reopen
