// Requested sizes of the notch layouts.
#include "src/notch/layout.h"

#include <algorithm>

namespace veldro::notch {

// Fit heights outside the range are pulled to its nearer end: fit(100) asks for 168 and fit(900)
// for 560.
Size requested_size(Layout layout) {
  switch (layout.kind) {
    case LayoutKind::kPeek:
      return {96, 32};
    case LayoutKind::kCompact:
    case LayoutKind::kNotice:
      return {256, 32};
    case LayoutKind::kExpand:
      return {656, 240};
    case LayoutKind::kCard:
      return {656, 168};
    case LayoutKind::kWorkspace:
      return {656, 308};
    case LayoutKind::kReview:
      return {800, 620};
    case LayoutKind::kFit:
      return {656,
              static_cast<double>(std::clamp(layout.fit_height, kFitMinHeight, kFitMaxHeight))};
  }
  // Reached only when the kind holds a value outside the enumerators; it then counts as peek, as
  // in layout_name.
  return {96, 32};
}

std::string layout_name(Layout layout) {
  switch (layout.kind) {
    case LayoutKind::kPeek:
      return "peek";
    case LayoutKind::kCompact:
      return "compact";
    case LayoutKind::kNotice:
      return "notice";
    case LayoutKind::kExpand:
      return "expand";
    case LayoutKind::kCard:
      return "card";
    case LayoutKind::kWorkspace:
      return "workspace";
    case LayoutKind::kReview:
      return "review";
    case LayoutKind::kFit:
      // The name keeps the height as given, not clamped, so fit(900) is "fit-900" although its
      // requested size is 560 tall.
      return "fit-" + std::to_string(layout.fit_height);
  }
  return "peek";
}

}  // namespace veldro::notch
