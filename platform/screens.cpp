// Coordinate conversion between the native space and screen coordinates, and the fake screens.
#include "platform/screens.h"

#include <algorithm>

namespace platform {

// Flips the y axis about the primary's bottom edge: the result's y is that edge minus the
// rectangle's own bottom edge, both measured downwards. With a primary at native (100, 50) and 800
// high, a 40-high rectangle at native (110, 60) gives x = 110 - 100 = 10 and y = 850 - 100 = 750.
// Both arguments must be in the same unit.
ScreenRect screen_from_native(const ScreenRect& native, const ScreenRect& primary_native) {
  return {native.x - primary_native.x,
          primary_native.y + primary_native.height - (native.y + native.height), native.width,
          native.height};
}

// Exact inverse of the formula above, so the two must change together: y = 750 with height 40 goes
// back to 850 - 750 - 40 = 60.
ScreenRect native_from_screen(const ScreenRect& frame, const ScreenRect& primary_native) {
  return {frame.x + primary_native.x,
          primary_native.y + primary_native.height - frame.y - frame.height, frame.width,
          frame.height};
}

// Returns a copy, so the result stays valid after the list is gone. An empty list or a frame
// without area gives nothing.
std::optional<Screen> screen_containing(const std::vector<Screen>& screens,
                                        const ScreenRect& frame) {
  const Screen* best = nullptr;
  double best_area = 0;
  for (const Screen& screen : screens) {
    const ScreenRect& s = screen.frame;
    // Overlap along one axis, negative when the two are apart. A frame from x = 1450 to 1650
    // overlaps a screen from 0 to 1512 by 1512 - 1450 = 62.
    const double w = std::min(frame.x + frame.width, s.x + s.width) - std::max(frame.x, s.x);
    const double h = std::min(frame.y + frame.height, s.y + s.height) - std::max(frame.y, s.y);
    // Each side is tested by itself because two negative overlaps would multiply to a positive
    // area: -50 by -50 would count as 2500.
    if (!(w > 0) || !(h > 0)) continue;
    // Strictly greater, so on a tie the earlier screen wins.
    if (w * h > best_area) {
      best_area = w * h;
      best = &screen;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

// Watchers share the list with the fake; a watch removes its entry when it is dropped.
struct FakeScreens::Watchers {
  std::mutex mutex;
  // Ids are not reused, so dropping one watch cannot remove the entry of another.
  std::size_t next_id = 0;
  std::vector<std::pair<std::size_t, std::function<void()>>> entries;
};

namespace {

// Runs the given function on destruction; it must not be empty, as calling an empty std::function
// throws and a destructor may not.
class FakeWatch final : public ScreenWatch {
 public:
  explicit FakeWatch(std::function<void()> on_drop) : on_drop_(std::move(on_drop)) {}
  ~FakeWatch() override { on_drop_(); }

 private:
  std::function<void()> on_drop_;
};

}  // namespace

FakeScreens::FakeScreens(std::vector<Screen> screens, double native_x, double native_y)
    : screens_(std::move(screens)),
      native_x_(native_x),
      native_y_(native_y),
      watchers_(std::make_shared<Watchers>()),
      window_watchers_(std::make_shared<Watchers>()) {}

std::vector<Screen> FakeScreens::screens() const {
  std::lock_guard lock(mutex_);
  return screens_;
}

// Takes mutex_ itself, so callers must not hold it. The first screen counts as the primary and
// gives only its size; the native corner is fixed at construction.
ScreenRect FakeScreens::primary_native() const {
  std::lock_guard lock(mutex_);
  if (screens_.empty()) return {native_x_, native_y_, 0, 0};
  return {native_x_, native_y_, screens_.front().frame.width, screens_.front().frame.height};
}

ScreenRect FakeScreens::from_native(const ScreenRect& native) const {
  return screen_from_native(native, primary_native());
}

ScreenRect FakeScreens::to_native(const ScreenRect& frame) const {
  return native_from_screen(frame, primary_native());
}

std::unique_ptr<ScreenWatch> FakeScreens::add_watcher(const std::shared_ptr<Watchers>& watchers,
                                                      std::function<void()> on_change) {
  std::size_t id = 0;
  {
    std::lock_guard lock(watchers->mutex);
    id = watchers->next_id++;
    watchers->entries.emplace_back(id, std::move(on_change));
  }
  // Held weakly so that a watch may outlive the FakeScreens it came from; dropping it then does
  // nothing.
  std::weak_ptr<Watchers> weak = watchers;
  return std::make_unique<FakeWatch>([weak, id] {
    if (auto list = weak.lock()) {
      std::lock_guard lock(list->mutex);
      std::erase_if(list->entries, [id](const auto& entry) { return entry.first == id; });
    }
  });
}

// Copies the callbacks and calls them with the list unlocked, so a callback may itself add or drop
// a watch without deadlocking. One added during the round is first called in the next.
void FakeScreens::call_watchers(Watchers& watchers) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(watchers.mutex);
    for (const auto& entry : watchers.entries) callbacks.push_back(entry.second);
  }
  for (const auto& callback : callbacks) callback();
}

std::size_t FakeScreens::count_watchers(Watchers& watchers) {
  std::lock_guard lock(watchers.mutex);
  return watchers.entries.size();
}

std::unique_ptr<ScreenWatch> FakeScreens::watch(std::function<void()> on_change) {
  return add_watcher(watchers_, std::move(on_change));
}

// The window is ignored. These callbacks have their own list, so set_screens() does not reach
// them.
std::unique_ptr<ScreenWatch> FakeScreens::watch_window(void*, std::function<void()> on_change) {
  return add_watcher(window_watchers_, std::move(on_change));
}

void FakeScreens::set_screens(std::vector<Screen> screens) {
  {
    std::lock_guard lock(mutex_);
    screens_ = std::move(screens);
  }
  // Called after mutex_ is released, because a callback that reads screens() locks it again; by
  // then it sees the new list.
  notify();
}

void FakeScreens::notify() { call_watchers(*watchers_); }

std::size_t FakeScreens::watcher_count() const { return count_watchers(*watchers_); }

void FakeScreens::report_window_change() { call_watchers(*window_watchers_); }

std::size_t FakeScreens::window_watcher_count() const { return count_watchers(*window_watchers_); }

}  // namespace platform
