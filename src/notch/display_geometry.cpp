// Cutout detection, display-fitted sizes, placement and the published geometry script.
#include "src/notch/display_geometry.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace veldro::notch {
namespace {

// Also the answer of width_limit for a frame that cannot be used.
constexpr double kMaxWidthLimit = 672;

bool finite(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
         std::isfinite(r.height);
}

// A top area spans from the screen's top down to the inset line, inside the screen.
bool top_area_fits(const Rect& f, const Rect& a, double t) {
  // The y axis points up, so the screen's top is y plus height. Edges may be off by one point.
  return a.x + a.width <= f.x + f.width && a.x >= f.x && a.height > 0 && a.height <= t + 1 &&
         a.width >= 72 && std::abs(a.y + a.height - (f.y + f.height)) <= 1 &&
         std::abs(a.y - (f.y + f.height - t)) <= 1;
}

// Twice the distance from the cutout's centre to the nearer screen edge, less an 8-point margin.
double centred_width_bound(const Rect& frame, double centre) {
  // A window centred on the cutout grows equally both ways, so the nearer edge decides. With a
  // frame from 0 to 1512 and a centre at 700, the bound is 2 * min(692, 804) = 1384.
  return 2 * std::min(centre - frame.x - 8, frame.x + frame.width - centre - 8);
}

// Locale-independent: a GTK process runs under the user's locale, which may use a decimal comma.
std::string number(double value) {
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
  // A value too long for the buffer in fixed notation becomes zero, so the script stays well
  // formed.
  if (ec != std::errc()) return "0.000";
  return std::string(buffer, end);
}

}  // namespace

std::optional<Cutout> camera_cutout(const Rect& f, const Rect& l, const Rect& r, double t) {
  // Comparisons with NaN are false, so it would slip through the range tests below; it is refused
  // first.
  if (!finite(f) || !finite(l) || !finite(r) || !std::isfinite(t)) return std::nullopt;
  if (t < 1 || t > 64 || f.width <= 16 || f.height <= t) return std::nullopt;
  if (!top_area_fits(f, l, t) || !top_area_fits(f, r, t)) return std::nullopt;
  // The left area must begin at the left edge and the right one end at the right edge. What lies
  // between them is then the gap alone.
  if (std::abs(l.x - f.x) > 1 || std::abs(r.x + r.width - (f.x + f.width)) > 1) return std::nullopt;
  const double gap = r.x - (l.x + l.width);
  // The 144 is the 72-point minimum of top_area_fits, once for each side. Areas from 0 to 656 and
  // from 856 to 1512 give a gap of 200 and a centre of 756.
  if (gap < 32 || gap > 400 || gap + 144 > f.width - 16) return std::nullopt;
  return Cutout{gap, t, l.x + l.width + gap / 2};
}

bool usable_frame(const Rect& frame) {
  return finite(frame) && frame.width > 16 && frame.height > 8;
}

std::optional<Size> fit_to_display(const DisplayInfo& display, Size requested, bool for_main) {
  Size size = requested;
  if (const auto& cutout = display.cutout) {
    // For low requests the width only picks a step, and the gap sets the result. With a gap of 200
    // and a cutout height of 32, a request of 96 by 32 becomes 280 by 40, and 256 by 32 becomes
    // 320 by 40.
    if (requested.height < 100) {
      size.width = cutout->gap + (requested.width < 200 ? 64 : 104) + 16;
      size.height = cutout->height + 8;
    } else {
      size.width = std::max(requested.width, cutout->gap + 144);
      // Only the main window grows by the cutout's height: with a height of 32, 308 becomes 340
      // there and stays 308 for the notch.
      size.height = for_main ? requested.height + cutout->height : requested.height;
    }
  }
  const Rect& frame = display.frame;
  if (!std::isfinite(size.width) || !std::isfinite(size.height) || !usable_frame(frame) ||
      size.width <= 0 || size.height <= 0) {
    return std::nullopt;
  }
  size.width = std::min(size.width, frame.width - 16);
  size.height = std::min(size.height, frame.height - 8);
  if (const auto& cutout = display.cutout) {
    // For a cutout from camera_cutout this bound is at least 160, since its centre lies 88 points
    // or more from either edge.
    size.width = std::min(size.width, centred_width_bound(frame, cutout->centre));
  }
  return size;
}

double width_limit(const DisplayInfo& display) {
  const Rect& frame = display.frame;
  if (!usable_frame(frame)) return kMaxWidthLimit;
  double limit = std::min(frame.width - 16, kMaxWidthLimit);
  if (display.cutout) limit = std::min(limit, centred_width_bound(frame, display.cutout->centre));
  return limit;
}

std::string geometry_script(const DisplayInfo& display) {
  const bool available = display.cutout.has_value();
  const std::string flag = available ? "true" : "false";
  // Without a cutout, gap and height are published as zero and the flag as false, so the page
  // always finds the same properties.
  const std::string gap = number(available ? display.cutout->gap : 0);
  const std::string height = number(available ? display.cutout->height : 0);
  std::string script;
  script += "(()=>{const d=document.documentElement;if(!d)return;d.dataset.macNotch='";
  script += flag;
  script += "';d.style.setProperty('--mac-notch-gap','";
  script += gap;
  script += "px');d.style.setProperty('--mac-notch-height','";
  script += height;
  script += "px');d.style.setProperty('--notch-width-limit','";
  script += number(width_limit(display));
  // The property is configurable so that the next publication can define it again; a plain
  // assignment by the page does not change it.
  script +=
      "px');Object.defineProperty(window,'__VELDRO_HARDWARE_NOTCH',{value:Object.freeze({version:"
      "1,source:'appkit',available:";
  script += flag;
  script += ",gap_px:";
  script += gap;
  script += ",height_px:";
  script += height;
  script +=
      "}),writable:false,configurable:true});window.dispatchEvent(new "
      "Event('veldro-hardware-geometry'));})()";
  return script;
}

bool display_changed(const std::optional<DisplayInfo>& previous, const DisplayInfo& next) {
  return !previous || *previous != next;
}

std::optional<Rect> placement(const Rect& screen, const std::optional<DisplayInfo>& stored,
                              Size size) {
  std::optional<Cutout> cutout;
  // A cutout read on another screen would pull the window off centre here, so it counts only when
  // the frames match exactly.
  if (stored && stored->frame == screen) cutout = stored->cutout;
  if (!usable_frame(screen) || !std::isfinite(size.width) || !std::isfinite(size.height) ||
      size.width <= 0 || size.height <= 0) {
    return std::nullopt;
  }
  double width = std::min(size.width, screen.width - 16);
  const double height = std::min(size.height, screen.height - 8);
  double x = 0;
  if (cutout) {
    width = std::min(width, centred_width_bound(screen, cutout->centre));
    x = cutout->centre - width / 2;
  } else {
    x = screen.x + (screen.width - width) / 2;
  }
  // The top edge meets the screen's top: on a screen from 0 to 982, a height of 340 gives a y of
  // 642.
  return Rect{x, screen.y + screen.height - height, width, height};
}

}  // namespace veldro::notch
