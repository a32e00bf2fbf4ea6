// The four slots through which the platform layer gives trajectory recordings their pixels,
// application state, click markers and element bounds. Each slot is filled at most once; an
// empty slot leaves its piece out of every turn, labelled with the reason.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"

namespace qor::core::recording {

struct ScreenshotCapture {
  std::optional<std::string> png;     // the PNG bytes as captured
  std::optional<std::string> reason;  // why there are none
};

struct StateCaptureBudget {
  std::uint64_t ms = 0;
};

struct ElementBounds {
  std::uint64_t window_id = 0;
  std::optional<std::pair<double, double>> point;
};

// Optional window id, optional pid.
using ScreenshotFn =
    std::function<ScreenshotCapture(std::optional<std::uint64_t>, std::optional<std::int64_t>)>;
// Optional window id, optional pid, the budget: a JSON document of the application's state.
using AxSnapshotFn = std::function<std::optional<std::string>(
    std::optional<std::uint64_t>, std::optional<std::int64_t>, StateCaptureBudget)>;
// x, y and a PNG: the PNG with the point marked.
using ClickMarkerFn = std::function<std::optional<std::string>(double, double, const std::string&)>;
// pid, the sanitised arguments, whether the tool is a click tool.
using ElementBoundsFn =
    std::function<std::optional<ElementBounds>(std::int64_t, const base::json::Value&, bool)>;

// A callback filled at most once and read from any thread.
template <class F>
class HookSlot {
 public:
  // False (and `hook` dropped) when the slot is already filled.
  bool set(F hook) {
    std::lock_guard lock(mutex_);
    if (hook_) {
      return false;
    }
    hook_ = std::make_shared<const F>(std::move(hook));
    return true;
  }
  // The hook, kept alive for as long as the caller holds it; null while the slot is empty.
  std::shared_ptr<const F> get() const {
    std::lock_guard lock(mutex_);
    return hook_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const F> hook_;
};

struct RecordingHooks {
  HookSlot<ScreenshotFn> screenshot;         // SCREENSHOT_FN
  HookSlot<AxSnapshotFn> ax_snapshot;        // AX_SNAPSHOT_FN
  HookSlot<ClickMarkerFn> click_marker;      // CLICK_MARKER_FN
  HookSlot<ElementBoundsFn> element_bounds;  // ELEMENT_BOUNDS_FN
};

// The process's slots, which the platform layer fills.
RecordingHooks& recording_hooks();

}  // namespace qor::core::recording
