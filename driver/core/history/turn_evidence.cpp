// Status objects, the click classification and the session summary of a recording.
#include "driver/core/history/turn_evidence.h"

#include <array>
#include <cmath>
#include <cstdio>

#include "base/encoding.h"
#include "driver/core/call_args.h"

namespace qor::core::recording::detail {

namespace {

namespace args = qor::core::call_args;

bool absent_or(const Json* value, auto&& accepted) { return value == nullptr || accepted(*value); }

bool is_one(const Json& value) { return value.is_number() && value == 1; }

bool is_empty_array(const Json& value) { return value.is_array() && value.empty(); }

bool is_one_of(const Json* value, std::initializer_list<std::string_view> texts) {
  if (value == nullptr || !value->is_string()) {
    return false;
  }
  const auto& text = value->get_ref<const std::string&>();
  for (std::string_view candidate : texts) {
    if (text == candidate) {
      return true;
    }
  }
  return false;
}

// A semantic click delivered through the accessibility route: it has no point to mark.
bool semantic_action_without_point(std::string_view tool, bool is_error, const Json& action,
                                   const Json& arguments, const std::optional<Json>& truth) {
  if (tool != "click" || is_error || action.contains("click_point") ||
      action.contains("click_point_image")) {
    return false;
  }
  if (!args::is_nonempty_string(args::member(arguments, "element_token")) ||
      args::member(arguments, "x") != nullptr || args::member(arguments, "y") != nullptr) {
    return false;
  }
  const bool arguments_plain =
      absent_or(args::member(arguments, "raw"),
                [](const Json& v) { return v.is_boolean() && !v.get<bool>(); }) &&
      absent_or(args::member(arguments, "button"), [](const Json& v) { return v == "left"; }) &&
      absent_or(args::member(arguments, "count"), is_one) &&
      absent_or(args::member(arguments, "click_count"), is_one) &&
      absent_or(args::member(arguments, "modifier"), is_empty_array) &&
      absent_or(args::member(arguments, "modifiers"), is_empty_array);
  if (!arguments_plain || !truth || !truth->is_object()) {
    return false;
  }
  const Json* transport = args::member(*truth, "transport");
  const Json* actual = args::member(*truth, "actual_delivery");
  const Json* requested = args::member(*truth, "requested_delivery");
  const Json* escalation = args::member(*truth, "escalation");
  const Json* fallbacks = args::member(*truth, "fallbacks");
  const Json* delivered = args::member(*truth, "delivered_count");
  const Json* attempts = args::member(*truth, "attempts");
  if (!is_one_of(transport,
                 {"macos_ax_action", "linux_at_spi_action", "windows_uia_invoke",
                  "windows_uia_toggle", "windows_uia_selection", "windows_uia_expand_collapse"}) ||
      !args::is_string(args::member(*truth, "route"), "accessibility") ||
      !is_one_of(args::member(*truth, "effect"), {"unverifiable", "confirmed"}) ||
      !is_one_of(actual, {"background", "foreground"}) || requested == nullptr ||
      *requested != *actual || escalation == nullptr || !escalation->is_null() ||
      fallbacks == nullptr || !is_empty_array(*fallbacks) || delivered == nullptr ||
      !(delivered->is_null() || is_one(*delivered)) || attempts == nullptr ||
      !attempts->is_array()) {
    return false;
  }
  if (attempts->empty()) {
    return true;
  }
  if (attempts->size() != 1 || !(*attempts)[0].is_object()) {
    return false;
  }
  const Json& attempt = (*attempts)[0];
  const Json* attempt_transport = args::member(attempt, "transport");
  const Json* attempt_delivery = args::member(attempt, "delivery");
  return attempt_transport != nullptr && *attempt_transport == *transport &&
         attempt_delivery != nullptr && *attempt_delivery == *actual;
}

}  // namespace

Json capture_status(bool exists, bool pid_known, const std::optional<std::string>& reason) {
  if (exists) {
    return Json{{"status", "captured"}};
  }
  if (pid_known) {
    return Json{{"status", "unavailable"}, {"classification", reason.value_or("capture_failed")}};
  }
  return Json{{"status", "not_applicable"}, {"classification", "no_target_pid"}};
}

Json screenshot_status(const ScreenshotCapture& screenshot) {
  return capture_status(screenshot.png.has_value(), true, screenshot.reason);
}

Json state_status(const StateCapture& state, bool pid_known) {
  if (pid_known && state.skipped) {
    return Json{{"status", "not_applicable"},
                {"classification", state.reason.value_or("not_applicable")}};
  }
  Json status = capture_status(state.bytes.has_value(), pid_known, state.reason);
  if (state.walk_summary) {
    for (const auto& [key, value] : state.walk_summary->items()) {
      status[key] = value;
    }
  }
  return status;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> png_size(std::string_view png) {
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (png.size() < 24) {
    return std::unexpected("PNG data too small");
  }
  if (png.substr(0, 8) != kSignature) {
    return std::unexpected("not a PNG: signature mismatch");
  }
  if (png.substr(12, 4) != "IHDR") {
    return std::unexpected("not a PNG: missing IHDR chunk");
  }
  auto big_endian = [png](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      value = (value << 8) | static_cast<unsigned char>(png[at + i]);
    }
    return value;
  };
  return std::pair{big_endian(16), big_endian(20)};
}

bool point_inside(std::pair<double, double> point, std::pair<std::uint32_t, std::uint32_t> size) {
  const auto [x, y] = point;
  return std::isfinite(x) && std::isfinite(y) && x >= 0 && y >= 0 &&
         x < static_cast<double>(size.first) && y < static_cast<double>(size.second);
}

bool truth_refused(const std::optional<Json>& action_truth) {
  return action_truth && args::is_string(args::member(*action_truth, "effect"), "refused");
}

ClickVerdict classify_click(std::string_view tool, bool is_error, bool has_point,
                            const std::optional<Json>& action_truth, const Json& action,
                            const Json& arguments) {
  const bool click = is_click_tool(tool);
  const bool refused = truth_refused(action_truth);
  if (click && is_error && !has_point && (!action_truth || refused)) {
    return {false, "action_refused_before_target_resolution"};
  }
  if (click && is_error && refused) {
    return {false, "action_refused_before_dispatch"};
  }
  if (semantic_action_without_point(tool, is_error, action, arguments, action_truth)) {
    return {false, "semantic_action_without_point"};
  }
  if (click) {
    return {true, ""};
  }
  return {false, "not_a_click_action"};
}

std::string seconds_text(std::uint64_t unix_ms) {
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03u", static_cast<unsigned>(unix_ms % 1000));
  return std::to_string(unix_ms / 1000) + fraction;
}

Json video_session_payload(const std::optional<VideoOutput>& video,
                           const std::optional<std::string>& error) {
  if (video) {
    return Json{{"present", true},
                {"path", "recording.mp4"},
                {"absolute_path", base::utf8_lossy(video->path.native())},
                {"duration_ms", video->duration_ms},
                {"finalized", video->finalized}};
  }
  Json payload{{"present", false}};
  if (error) {
    payload["error"] = *error;
  }
  return payload;
}

}  // namespace qor::core::recording::detail
