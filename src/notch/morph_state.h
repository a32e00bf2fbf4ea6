// The notch state shared by the two overlay windows "main" and "notch" and by every thread that
// moves them: the generation that cancels stale motion, the stored layout, the springs, the last
// display reading, the screen observer and the two ownership flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/screens.h"
#include "src/notch/display_geometry.h"
#include "src/notch/layout.h"
#include "src/notch/spring.h"

namespace veldro::notch {

// A value behind its own lock. Each lock guards one field, is held only for one read or write,
// and nothing under it can fail, so a lock is never left broken.
template <class T>
class Locked {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

inline constexpr double kWidthMin = 1;
inline constexpr double kWidthMax = 800;
inline constexpr double kHeightMin = 1;
inline constexpr double kHeightMax = 620;

// The registered screen-change observer; dropping it unregisters it.
using DisplayObserver = std::unique_ptr<platform::ScreenWatch>;

// The animated size of the overlay.
struct Springs {
  Spring width;
  Spring height;
};

struct MorphState {
  // Raised by every morph and resize (and by the connection flow's retirement of its views); a
  // placement lands only while the value it carries is still the current one.
  std::atomic<std::uint64_t> generation{0};
  Locked<Layout> layout;  // the layout the connected notch asked for last
  Locked<std::optional<Springs>> springs;
  Locked<std::optional<DisplayInfo>> display;
  Locked<DisplayObserver> observer;
  // Follows the current "notch" window onto another screen or scale; replaced with each notch.
  Locked<DisplayObserver> window_observer;
  std::atomic<bool> connected_notch{false};  // a connected notch has taken the overlay
  std::atomic<bool> setup_shown{false};      // the setup panel holds the overlay
  // The setup panel's page ended with its web process while a connected notch had the overlay:
  // it is loaded again when the panel is next shown.
  std::atomic<bool> panel_ended{false};
  // The setup panel's page is being loaded again after its web process ended: the script that
  // says so once it has loaded, then the scripts meant for it meanwhile (show_panel).
  Locked<std::optional<std::string>> panel_reloaded;
  Locked<std::vector<std::string>> panel_scripts;

  // Raises the generation; the new value.
  std::uint64_t advance() { return generation.fetch_add(1, std::memory_order_acq_rel) + 1; }
  bool current(std::uint64_t g) const { return generation.load(std::memory_order_acquire) == g; }
};

}  // namespace veldro::notch
