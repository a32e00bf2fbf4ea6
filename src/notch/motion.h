// Notch motion: a layout change grows or shrinks the overlay like a spring, one frame every
// 16 ms on a thread of its own, or jumps straight to the new size. A newer change always wins.
#pragma once

#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "platform/webview/window.h"
#include "src/notch/layout.h"
#include "src/notch/morph_state.h"

namespace veldro::notch {

inline constexpr std::int64_t kFrameIntervalMs = 16;
// The widest notch size asked of the display, to bound every frame's width.
inline constexpr Size kWidestRequest{800, 248};

struct Frame {
  enum class State { kMoving, kSettled, kStale };
  Size size;
  State state = State::kStale;
};

// Steps both springs by `dt` seconds for the change `generation`; stale once a newer change
// started or before any springs exist.
Frame next_frame(MorphState& state, std::uint64_t generation, double widest, double dt);

// The frame loop of one change: frames until settled or stale, each handed to `place`, which
// posts the placement and answers false when it could not (the loop then ends).
void run_frame_loop(MorphState& state, std::uint64_t generation, double widest,
                    const base::Clock& clock, base::Sleeper& sleeper,
                    const std::function<bool(Size)>& place);

// Moves "notch" or "main" to `layout`: animated when asked and the window is visible, else at
// once (which also shows it). Failures leave things as they are and report nothing.
void morph(const platform::webview::Window& window, Layout layout, bool animate);

// Moves the window to `layout` at once, as a morph that does not animate, but leaves whether it
// is shown, and what its page is told of that, as they are: for a notch whose page another view
// covers.
void size_to(const platform::webview::Window& window, Layout layout);

}  // namespace veldro::notch
