// Display readings, the published geometry, the screen observer and window placement.
#include "src/notch/display.h"

#include <algorithm>
#include <cmath>

#include "src/notch/morph_state.h"
#include "src/notch/motion.h"
#include "src/notch/services.h"

namespace veldro::notch {

namespace wv = platform::webview;

namespace {

wv::Error no_app() { return wv::Error(wv::ErrorKind::kClosed, "the application is gone"); }

// The window's frame in screen coordinates, from what the framework reports in native pixels.
std::optional<platform::ScreenRect> window_frame(const wv::Window& window,
                                                 const platform::Screens& screens) {
  // Either call can fail, and half a frame is of no use, so both must succeed.
  auto position = window.outer_position();
  auto size = window.inner_size();
  if (!position || !size) return std::nullopt;
  double scale = window.scale_factor().value_or(1);
  // A missing, zero, negative or non-finite scale counts as 1, which keeps the divisions below
  // defined. At scale 2 a native x of 3000 becomes 1500.
  if (!std::isfinite(scale) || scale <= 0) scale = 1;
  return screens.from_native(
      {position->x / scale, position->y / scale, size->width / scale, size->height / scale});
}

}  // namespace

bool is_overlay(const wv::Window& window) {
  // Validity is tested before the label is asked for.
  return window.valid() && (window.label() == kNotchLabel || window.label() == kMainLabel);
}

std::optional<DisplayInfo> read(const wv::Window& window) {
  auto app = window.app();
  // A call from another thread gets nothing; it is not passed on to the main thread.
  if (!app || !app->is_main_thread() || !window.alive()) return std::nullopt;
  auto svc = services(*app);
  const platform::Screens& screens = screens_of(*svc);
  const auto all = screens.screens();
  std::optional<platform::Screen> screen;
  if (auto frame = window_frame(window, screens)) screen = platform::screen_containing(all, *frame);
  // A window without a readable frame, or off every screen, falls back to the first screen in the
  // list. set_geometry has no such fallback.
  if (!screen && !all.empty()) screen = all.front();
  if (!screen) return std::nullopt;
  DisplayInfo reading{screen->frame, std::nullopt};
  if (!usable_frame(reading.frame)) return std::nullopt;
  // The cutout is the gap between the two areas, so one alone cannot give it.
  if (screen->auxiliary_top_left && screen->auxiliary_top_right) {
    reading.cutout = camera_cutout(reading.frame, *screen->auxiliary_top_left,
                                   *screen->auxiliary_top_right, screen->safe_area_top);
  }
  return reading;
}

void refresh(const wv::Window& window) {
  auto app = window.app();
  if (!app) return;
  auto state = app->state<MorphState>();
  if (!state) return;
  auto reading = notch::read(window);
  if (!reading) return;
  const bool changed = state->display.with([&](std::optional<DisplayInfo>& stored) {
    // The comparison must come before the assignment; after it the two readings would be equal and
    // no change would be seen.
    const bool differs = display_changed(stored, *reading);
    stored = *reading;
    return differs;
  });

  // Sent even when the reading is unchanged, so a page loaded since the last refresh still gets
  // its values.
  const std::string script = geometry_script(*reading);
  if (auto page = window.webview()) (void)page->eval(script);
  if (auto consent = app->webview(kConsentLabel)) (void)consent->eval(script);

  if (!changed || window.label() != kNotchLabel) return;
  // Until a layout has been shown, and while the setup panel or the consent view holds the
  // overlay, the window is left alone. The reading is already stored by then.
  if (!state->connected_notch.load(std::memory_order_acquire)) return;
  if (state->setup_shown.load(std::memory_order_acquire)) return;
  auto svc = services(*app);
  if (svc->consent_shown && svc->consent_shown()) return;
  morph(window, state->layout.get(), true);
}

std::expected<void, wv::Error> publish_geometry(const wv::Window& window) {
  if (!is_overlay(window)) return {};
  auto app = window.app();
  if (!app) return std::unexpected(no_app());
  // The window is captured by value because the task may run after this function has returned.
  return app->run_on_main([window] { refresh(window); });
}

void screen_changed(const wv::Window& anchor) {
  auto app = anchor.app();
  if (!app) return;
  if (auto notch = app->window(kNotchLabel)) (void)publish_geometry(*notch);
}

void observe(const wv::Window& notch) {
  auto app = notch.app();
  if (!app) return;
  auto state = app->state<MorphState>();
  if (!state) return;
  auto svc = services(*app);
  platform::Screens& screens = screens_of(*svc);
  state->observer.with([&](DisplayObserver& observer) {
    // One screen watch serves all later notches, since screen_changed looks the window up by label
    // each time. A second call keeps the existing watch.
    if (observer) return;
    // Every change of any screen refreshes whichever "notch" exists then.
    observer = screens.watch([anchor = notch] { screen_changed(anchor); });
  });
  // The notch arriving on another screen, or its screen's scale changing, is seen on the window
  // itself; each connection's notch is a new window, so its watch replaces the last one.
  state->window_observer.with([&](DisplayObserver& observer) {
    observer =
        screens.watch_window(notch.native_handle(), [anchor = notch] { screen_changed(anchor); });
  });
}

std::expected<Size, wv::Error> geometry(const wv::Window& window, double width, double height) {
  if (is_overlay(window)) {
    if (auto app = window.app()) {
      if (auto state = app->state<MorphState>()) {
        // There is no stored reading before the first refresh, and the fit can refuse a size. Both
        // cases fall through to the monitor sizes below.
        if (auto stored = state->display.get()) {
          if (auto fitted =
                  fit_to_display(*stored, {width, height}, window.label() == kMainLabel)) {
            return *fitted;
          }
        }
      }
    }
  }
  auto current = window.current_monitor();
  if (!current) return std::unexpected(current.error());
  auto primary = window.primary_monitor();
  if (!primary) return std::unexpected(primary.error());
  // A successful call can still report no monitor. The current one is preferred, then the primary
  // one; with neither, the requested size is returned unchanged.
  const auto& monitor = *current ? *current : *primary;
  if (!monitor) return Size{width, height};
  double scale = monitor->scale_factor;
  if (!std::isfinite(scale) || scale <= 0) scale = 1;
  const double monitor_width = monitor->size.width / scale;
  const double monitor_height = monitor->size.height / scale;
  // The limit leaves 16 units in each direction and never drops below 1. A 3840 by 2160 monitor at
  // scale 2 allows 1904 by 1064.
  return Size{std::min(width, std::max(monitor_width - 16, 1.0)),
              std::min(height, std::max(monitor_height - 16, 1.0))};
}

std::expected<void, wv::Error> set_geometry(const wv::Window& window, Size size,
                                            std::uint64_t generation) {
  auto app = window.app();
  if (!app) return std::unexpected(no_app());
  // The task may run later, so it looks up the application, the state and the window afresh. The
  // generation is tested here and not at the call, so a change overtaken in the meantime moves
  // nothing.
  return app->run_on_main([window, size, generation] {
    auto app = window.app();
    if (!app) return;
    auto state = app->state<MorphState>();
    if (!state || !state->current(generation) || !app->is_main_thread() || !window.alive()) {
      return;
    }
    auto svc = services(*app);
    const platform::Screens& screens = screens_of(*svc);
    auto frame = window_frame(window, screens);
    if (!frame) return;
    // The window's own screen only: a window off every screen does not move.
    auto screen = platform::screen_containing(screens.screens(), *frame);
    if (!screen) return;
    // The stored reading may belong to another screen; placement uses its cutout only when the
    // frames are equal.
    auto target = placement(screen->frame, state->display.get(), size);
    if (!target) return;
    const platform::ScreenRect native = screens.to_native(*target);
    (void)window.set_size({native.width, native.height});
    (void)window.set_position({native.x, native.y});
  });
}

}  // namespace veldro::notch
