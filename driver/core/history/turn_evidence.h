// The records a recording writes: a turn's action.json and evidence.json with their status
// objects and click classification, and the recording's session.json.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "driver/core/history/recording.h"

namespace qor::core::recording::detail {

inline constexpr std::string_view kEvidenceSchema = "qor-turn-evidence/v1";

// {"status": "captured"}; else, with a known pid, "unavailable" with the reason (or
// "capture_failed"); else "not_applicable" with "no_target_pid".
Json capture_status(bool exists, bool pid_known, const std::optional<std::string>& reason);
Json screenshot_status(const ScreenshotCapture& screenshot);
Json state_status(const StateCapture& state, bool pid_known);

// The width and height a PNG's header gives, or why the bytes are not a PNG.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> png_size(std::string_view png);

// True when `x`, `y` lie inside an image of `size`.
bool point_inside(std::pair<double, double> point, std::pair<std::uint32_t, std::uint32_t> size);

struct ClickVerdict {
  bool marker_expected = false;
  std::string classification;  // used when no marker is expected
};

// Whether a click marker is expected for the turn, and otherwise why not.
ClickVerdict classify_click(std::string_view tool, bool is_error, bool has_point,
                            const std::optional<Json>& action_truth, const Json& action,
                            const Json& arguments);

// Whether the execution record says the call was refused.
bool truth_refused(const std::optional<Json>& action_truth);

// "1700000000.250"; Unix milliseconds as seconds with three decimals.
std::string seconds_text(std::uint64_t unix_ms);

// The "video" member of session.json.
Json video_session_payload(const std::optional<VideoOutput>& video,
                           const std::optional<std::string>& error);

}  // namespace qor::core::recording::detail
