// The pure rules of the hardware notch: the camera cutout read from a display's top areas, the
// size a layout gets on that display, where a window is placed, and the script that publishes
// the reading to a page. Frames are screen points with the origin at the bottom-left corner of
// the primary screen and y growing upwards.
#pragma once

#include <optional>
#include <string>

#include "platform/screens.h"
#include "src/notch/layout.h"

namespace veldro::notch {

// Frames are the platform's screen rectangles: points, bottom-left based.
using Rect = platform::ScreenRect;

// The camera cutout: the free width between the two top areas, the top safe-area inset and the
// horizontal centre of the gap in screen coordinates.
struct Cutout {
  double gap = 0;
  double height = 0;
  double centre = 0;
  friend bool operator==(const Cutout&, const Cutout&) = default;
};

// One reading of a display.
struct DisplayInfo {
  Rect frame;
  std::optional<Cutout> cutout;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// The cutout between the auxiliary top-left and top-right areas under the top inset, or none
// when any of the sanity tests fails (non-finite input included).
std::optional<Cutout> camera_cutout(const Rect& frame, const Rect& left, const Rect& right,
                                    double top_inset);

// True when the frame is usable at all: finite, wider than 16 and taller than 8.
bool usable_frame(const Rect& frame);

// The size a window gets on the stored display for a requested size, or nothing when the reading
// or the size is unusable (the caller then falls back to the monitor). `for_main` adds the
// cutout's height to the tall sizes of the setup panel, which draws under the cutout.
std::optional<Size> fit_to_display(const DisplayInfo& display, Size requested, bool for_main);

// The widest a notch page may lay itself out on this display.
double width_limit(const DisplayInfo& display);

// The script that publishes the reading as data attribute, CSS variables, a frozen window
// property and an event; numbers carry exactly three decimals.
std::string geometry_script(const DisplayInfo& display);

// True when a new reading differs from the previous one (or there was none).
bool display_changed(const std::optional<DisplayInfo>& previous, const DisplayInfo& next);

// Where a window of `size` goes on the screen whose frame is `screen`: top edge on the screen's
// top, centred on the stored cutout when the stored reading is of this very screen, else centred
// on the screen. Nothing when the screen or the size is unusable.
std::optional<Rect> placement(const Rect& screen, const std::optional<DisplayInfo>& stored,
                              Size size);

}  // namespace veldro::notch
