// The notch commands' effects: layouts (recorded while the consent view or the setup panel holds
// the overlay), the chat and delivery views, the setup panel and the notifications settings.
#include "src/notch/apply.h"

#include <cstdlib>
#include <string>

#include "platform/opener.h"
#include "src/notch/display.h"
#include "src/notch/morph_state.h"
#include "src/notch/motion.h"
#include "src/notch/services.h"
#include "src/notch/window.h"

namespace veldro::notch {

namespace wv = platform::webview;

namespace {

void store_layout(MorphState& state, Layout layout) { state.layout.set(layout); }

void open_view(const wv::App& app, MorphState& state, bool delivery) {
  store_layout(state, Layout{LayoutKind::kWorkspace});
  auto notch = app.window(kNotchLabel);
  if (!notch) return;
  morph(*notch, Layout{LayoutKind::kWorkspace}, false);
  (void)set_visible(*notch, true);
  (void)notch->focus();
  if (delivery) {
    if (auto page = notch->webview()) (void)page->eval(kOpenDeliveryScript);
  }
}

void show_layout(const wv::App& app, MorphState& state, Layout layout, bool animate) {
  store_layout(state, layout);
  state.connected_notch.store(true, std::memory_order_release);
  // The setup panel holds the overlay: the layout waits for resume.
  if (state.setup_shown.load(std::memory_order_acquire)) return;
  auto notch = app.window(kNotchLabel);
  if (!notch) return;
  morph(*notch, layout, animate);
  if (auto main = app.window(kMainLabel)) (void)set_visible(*main, false);
}

void show_settings(const wv::App& app, MorphState& state) {
  state.setup_shown.store(true, std::memory_order_release);
  if (auto main = app.window(kMainLabel)) {
    (void)resize(*main, false, true);
    show_panel(*main, kSettingsScript);
    (void)main->focus();
  }
  if (auto notch = app.window(kNotchLabel)) {
    if (auto page = notch->webview()) (void)page->eval(visibility_script(false));
    (void)notch->hide();
  }
}

// The desktop's own notification settings, when the running desktop has settings we know.
void open_notification_settings(const NotchServices& s) {
#if defined(__APPLE__)
  (void)opener_of(s).open(kNotificationSettingsTarget);
#else
  std::string desktop;
  if (s.current_desktop) {
    desktop = s.current_desktop();
  } else if (const char* named = std::getenv("XDG_CURRENT_DESKTOP")) {
    desktop = named;
  }
  const auto settings = platform::notification_settings_program(desktop);
  if (!settings) return;
  if (s.start_settings) {
    s.start_settings(settings->program, settings->argument);
    return;
  }
  // Not waited for; a program that cannot start changes nothing.
  (void)platform::ProcessOpener(std::string(settings->program)).open(settings->argument);
#endif
}

}  // namespace

void apply(const wv::App& app, const NotchCommand& command) {
  auto state = app.state<MorphState>();
  if (!state) return;
  auto svc = services(app);
  if (svc->consent_shown && svc->consent_shown()) {
    // The consent view holds the notch: a layout is kept for later, the rest is ignored.
    if (command.kind == NotchCommand::Kind::kLayout) store_layout(*state, command.layout);
    return;
  }
  switch (command.kind) {
    case NotchCommand::Kind::kOpenChat:
      open_view(app, *state, false);
      return;
    case NotchCommand::Kind::kOpenDelivery:
      open_view(app, *state, true);
      return;
    case NotchCommand::Kind::kLayout:
      show_layout(app, *state, command.layout, command.animate);
      return;
    case NotchCommand::Kind::kSettings:
      show_settings(app, *state);
      return;
    case NotchCommand::Kind::kNotificationSettings:
      open_notification_settings(*svc);
      return;
  }
}

}  // namespace veldro::notch
