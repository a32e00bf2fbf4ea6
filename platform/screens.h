// The displays attached to the machine, as the notch sees them: frames in points with the origin
// at the bottom-left corner of the primary screen and y growing upwards, the top safe-area inset
// and the two auxiliary top areas beside a camera housing. Native (top-left, y-down) rectangles
// are converted here and nowhere else.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct Screen {
  std::string name;
  ScreenRect frame;                              // bottom-left based, in points
  double scale = 1;                              // physical pixels per point
  double safe_area_top = 0;                      // 0 on a display without a camera housing
  std::optional<ScreenRect> auxiliary_top_left;  // absent on a display without a camera housing
  std::optional<ScreenRect> auxiliary_top_right;
  friend bool operator==(const Screen&, const Screen&) = default;
};

// Converts a native rectangle (origin top-left of the native space, y down) to screen
// coordinates, given the primary monitor's native rectangle; and back.
ScreenRect screen_from_native(const ScreenRect& native, const ScreenRect& primary_native);
ScreenRect native_from_screen(const ScreenRect& frame, const ScreenRect& primary_native);

// The screen holding the largest part of `frame` (screen coordinates), or nothing when the frame
// touches none of them.
std::optional<Screen> screen_containing(const std::vector<Screen>& screens,
                                        const ScreenRect& frame);

// Kept alive for as long as the change callback should be called.
class ScreenWatch {
 public:
  virtual ~ScreenWatch() = default;
};

class Screens {
 public:
  virtual ~Screens() = default;
  // Every screen, the primary one first; empty when no display is reachable.
  virtual std::vector<Screen> screens() const = 0;
  // Native window rectangles (what the windowing layer reports and takes) to screen coordinates
  // and back; the identity when no display is reachable.
  virtual ScreenRect from_native(const ScreenRect& native) const = 0;
  virtual ScreenRect to_native(const ScreenRect& frame) const = 0;
  // Calls `on_change` (on the main thread) whenever the screens or their parameters change.
  virtual std::unique_ptr<ScreenWatch> watch(std::function<void()> on_change) = 0;
  // Calls `on_change` (on the main thread) whenever the window `native_window` (a backend's
  // native window, as Window::native_handle gives it; main thread only) arrives on another screen
  // or its screen's scale changes. Dropping the watch, or the window going away, ends the calls.
  virtual std::unique_ptr<ScreenWatch> watch_window(void* native_window,
                                                    std::function<void()> on_change) = 0;
};

// The real screens: GDK monitors. A desktop display has no camera housing, so every screen comes
// without auxiliary areas and with a zero inset. Main thread only.
std::unique_ptr<Screens> make_gdk_screens();

// Synthetic screens for tests, given in screen coordinates; the primary screen's top-left corner
// sits at (native_x, native_y) of the native space.
class FakeScreens final : public Screens {
 public:
  explicit FakeScreens(std::vector<Screen> screens = {}, double native_x = 0, double native_y = 0);

  std::vector<Screen> screens() const override;
  ScreenRect from_native(const ScreenRect& native) const override;
  ScreenRect to_native(const ScreenRect& frame) const override;
  std::unique_ptr<ScreenWatch> watch(std::function<void()> on_change) override;
  std::unique_ptr<ScreenWatch> watch_window(void* native_window,
                                            std::function<void()> on_change) override;

  // Replaces the screens and calls every live watcher, as a display change would.
  void set_screens(std::vector<Screen> screens);
  void notify();
  std::size_t watcher_count() const;
  // Calls every live window watcher, as a watched window arriving on another screen (or its
  // screen's scale changing) would. The fake knows no windows: the test moves them itself.
  void report_window_change();
  std::size_t window_watcher_count() const;

 private:
  struct Watchers;
  static std::unique_ptr<ScreenWatch> add_watcher(const std::shared_ptr<Watchers>& watchers,
                                                  std::function<void()> on_change);
  static void call_watchers(Watchers& watchers);
  static std::size_t count_watchers(Watchers& watchers);
  ScreenRect primary_native() const;

  mutable std::mutex mutex_;
  std::vector<Screen> screens_;
  double native_x_;
  double native_y_;
  std::shared_ptr<Watchers> watchers_;
  std::shared_ptr<Watchers> window_watchers_;
};

}  // namespace platform
