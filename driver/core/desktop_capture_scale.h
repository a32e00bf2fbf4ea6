// Desktop coordinates an agent reads off a scaled-down desktop screenshot, mapped back to the
// screen: the factors of each session's last desktop screenshot, kept in one process-wide table,
// and the rescaling of later desktop-frame calls.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"

namespace qor::core::desktop_capture_scale {

// After a desktop-state call: records, under the arguments' "_session_id", the factors between
// the screenshot size ("screenshot_width", "screenshot_height") and the screen size
// ("screenshot_original_width", "screenshot_original_height") of `result`; forgets them when
// the result lacks a usable size or is not scaled.
void record_desktop_state(const base::json::Value& arguments,
                          const std::optional<base::json::Value>& result);

// Before a call: scales the numeric x, from_x, to_x (and y, from_y, to_y) of a desktop-frame call
// ("scope" or "coordinate_frame" "desktop", no "capture_id") by its session's factors.
void map_desktop_args(base::json::Value& arguments);

void forget_session(std::string_view session);

}  // namespace qor::core::desktop_capture_scale
