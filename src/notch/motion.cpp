// Spring frames, the frame thread and the morph that starts them.
#include "src/notch/motion.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "src/notch/display.h"
#include "src/notch/services.h"
#include "src/notch/window.h"

namespace veldro::notch {

Frame next_frame(MorphState& state, std::uint64_t generation, double widest, double dt) {
  return state.springs.with([&](std::optional<Springs>& springs) -> Frame {
    if (!state.current(generation) || !springs) return {};
    springs->width.step(dt);
    springs->height.step(dt);
    const bool settled = springs->width.at_rest() && springs->height.at_rest();
    return {{std::min(springs->width.value(), widest), springs->height.value()},
            settled ? Frame::State::kSettled : Frame::State::kMoving};
  });
}

void run_frame_loop(MorphState& state, std::uint64_t generation, double widest,
                    const base::Clock& clock, base::Sleeper& sleeper,
                    const std::function<bool(Size)>& place) {
  std::int64_t last = clock.monotonic_ms();
  for (;;) {
    const std::int64_t now = clock.monotonic_ms();
    const double dt = static_cast<double>(now - last) / 1000.0;
    const Frame frame = next_frame(state, generation, widest, dt);
    if (frame.state == Frame::State::kStale) return;
    if (!place(frame.size)) return;
    if (frame.state == Frame::State::kSettled) return;
    sleeper.sleep_for(kFrameIntervalMs);
    last = now;
  }
}

namespace {

// A change of a window's size that has begun: the generation it raised, where it goes, the widest
// a frame may be, and whether it lands at once.
struct Change {
  std::shared_ptr<MorphState> state;
  Size size;
  double widest = 0;
  std::uint64_t generation = 0;
  bool jump = true;
};

// Begins changing `window` to `layout`: raises the generation and moves the springs there at once
// (not animated, or a hidden window) or sets them going. Nothing when a reading fails.
std::optional<Change> begin(const platform::webview::Window& window, Layout layout, bool animate) {
  auto app = window.app();
  if (!app) return std::nullopt;
  auto state = app->state<MorphState>();
  if (!state) return std::nullopt;
  const Size requested = requested_size(layout);
  auto size = geometry(window, requested.width, requested.height);
  if (!size) return std::nullopt;
  auto widest_size = geometry(window, kWidestRequest.width, kWidestRequest.height);
  if (!widest_size) return std::nullopt;

  const bool jump = !animate || !window.is_visible().value_or(false);
  const std::uint64_t generation = state->advance();

  double scale = window.scale_factor().value_or(1);
  if (!std::isfinite(scale) || scale <= 0) scale = 1;
  auto inner = window.inner_size();
  if (!inner) return std::nullopt;

  state->springs.with([&](std::optional<Springs>& springs) {
    if (!springs) {
      // The first morph starts from the window's present size in points.
      springs.emplace(Springs{Spring(inner->width / scale, kWidthMin, kWidthMax),
                              Spring(inner->height / scale, kHeightMin, kHeightMax)});
    }
    if (jump) {
      springs->width.jump(size->width);
      springs->height.jump(size->height);
    } else {
      springs->width.retarget(size->width);
      springs->height.retarget(size->height);
    }
  });
  return Change{std::move(state), *size, widest_size->width, generation, jump};
}

}  // namespace

void size_to(const platform::webview::Window& window, Layout layout) {
  if (auto change = begin(window, layout, false)) {
    (void)set_geometry(window, change->size, change->generation);
  }
}

void morph(const platform::webview::Window& window, Layout layout, bool animate) {
  auto change = begin(window, layout, animate);
  if (!change) return;
  const Size size = change->size;

  if (change->jump) {
    (void)set_geometry(window, size, change->generation);
    (void)set_visible(window, true);
    return;
  }

  auto app = window.app();
  if (!app) return;
  auto svc = services(*app);
  auto loop = [state = change->state, window, widest = change->widest,
               generation = change->generation, svc] {
    run_frame_loop(*state, generation, widest, *svc->clock, *svc->sleeper,
                   [&](Size frame) { return set_geometry(window, frame, generation).has_value(); });
  };
  if (!start_thread(*svc, std::move(loop))) {
    // No thread, no animation: land on the target at once rather than leave the notch mid-way.
    change->state->springs.with([&](std::optional<Springs>& springs) {
      if (!springs) return;
      springs->width.jump(size.width);
      springs->height.jump(size.height);
    });
    (void)set_geometry(window, size, change->generation);
  }
}

}  // namespace veldro::notch
