// Default notch services for a program whose start-up registered none.
#include "src/notch/services.h"

#include <exception>
#include <thread>

namespace veldro::notch {

namespace {

std::shared_ptr<platform::Screens> gdk_screens() {
  // Created on the first call and then shared, so the fallback services and screens_of use the
  // same object.
  static const std::shared_ptr<platform::Screens> screens = platform::make_gdk_screens();
  return screens;
}

}  // namespace

std::shared_ptr<const NotchServices> services(const platform::webview::App& app) {
  if (auto found = app.state<NotchServices>()) return found;
  // Built once for the whole program. Only the screens are filled in; the accessors below supply a
  // default for each service left empty.
  static const std::shared_ptr<const NotchServices> fallback = [] {
    auto defaults = std::make_shared<NotchServices>();
    defaults->screens = gdk_screens();
    return defaults;
  }();
  return fallback;
}

// The reference is borrowed: a registered object must be kept alive by `s`, while the default
// lives in a static.
platform::Screens& screens_of(const NotchServices& s) {
  return s.screens ? *s.screens : *gdk_screens();
}

platform::Opener& opener_of(const NotchServices& s) {
  static const std::shared_ptr<platform::Opener> system = platform::system_opener();
  return s.opener ? *s.opener : *system;
}

platform::SavePanel& save_panel_of(const NotchServices& s) {
  static const std::shared_ptr<platform::SavePanel> gtk = platform::make_gtk_save_panel();
  return s.save_panel ? *s.save_panel : *gtk;
}

platform::SharePicker& share_picker_of(const NotchServices& s) {
  static const std::shared_ptr<platform::SharePicker> gtk = platform::make_gtk_share_picker();
  return s.share_picker ? *s.share_picker : *gtk;
}

bool start_thread(const NotchServices& s, std::function<void()> body) {
  if (s.start_thread) return s.start_thread(std::move(body));
  try {
    // Detached, so nobody can join it: the body must own or share whatever it uses, as the loop in
    // morph does by capturing copies.
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::exception&) {
    // std::thread throws when no thread can be started; the false lets morph jump to its target
    // instead.
    return false;
  }
}

}  // namespace veldro::notch
