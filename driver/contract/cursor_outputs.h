// Structured results of the four agent-cursor tools and the cursor records nested in them.
// Every record reads from an object (other members ignored) or an array of its members in
// declaration order; none has a check beyond reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/contract/cursor.h"
#include "driver/contract/read.h"

namespace qor::contract {

struct CursorPointOutput {
  double x = 0;
  double y = 0;

  static Read<CursorPointOutput> read(const Json& value);
  static Json record_schema();
  bool operator==(const CursorPointOutput&) const = default;
};

struct CursorThemeOutput {
  std::string id{};
  std::string version{};
  std::string profile{};
  CursorReducedMotion reduced_motion = CursorReducedMotion::kAuto;
  std::optional<std::string> fallback{};

  static Read<CursorThemeOutput> read(const Json& value);
  static Json record_schema();
  bool operator==(const CursorThemeOutput&) const = default;
};

// The cursor's semantic playback.
struct CursorVisualOutput {
  CursorAction requested_action = CursorAction::kIdle;
  CursorAction resolved_action = CursorAction::kIdle;
  std::vector<std::string> modifiers{};
  std::string phase{};
  std::uint64_t frame = 0;
  std::uint64_t preempted_count = 0;

  static Read<CursorVisualOutput> read(const Json& value);
  static Json record_schema();
  bool operator==(const CursorVisualOutput&) const = default;
};

// The motion settings in force. Producers that predate motion styles leave out the last three
// (also from the end of the array form).
struct CursorMotionOutput {
  double start_handle = 0;
  double end_handle = 0;
  double arc_size = 0;
  double arc_flow = 0;
  double spring = 0;
  double glide_duration_ms = 0;
  double dwell_after_click_ms = 0;
  double idle_hide_ms = 0;
  double turn_radius = 0;
  std::optional<CursorMotionStyle> style{};
  std::optional<CursorMotionTiming> timing{};
  std::optional<CursorMotionEffectsOutput> effects{};

  static Read<CursorMotionOutput> read(const Json& value);
  static Json record_schema();
  bool operator==(const CursorMotionOutput&) const = default;
};

struct SetAgentCursorEnabledOutput {
  std::string session{};
  bool enabled = false;

  static Read<SetAgentCursorEnabledOutput> read(const Json& value);
  static Json record_schema();
  static Json output_schema();
  bool operator==(const SetAgentCursorEnabledOutput&) const = default;
};

struct SetAgentCursorMotionOutput {
  std::string session{};
  CursorMotionOutput motion{};

  static Read<SetAgentCursorMotionOutput> read(const Json& value);
  static Json record_schema();
  static Json output_schema();
  bool operator==(const SetAgentCursorMotionOutput&) const = default;
};

struct SetAgentCursorThemeOutput {
  std::string session{};
  CursorThemeOutput theme{};

  static Read<SetAgentCursorThemeOutput> read(const Json& value);
  static Json record_schema();
  static Json output_schema();
  bool operator==(const SetAgentCursorThemeOutput&) const = default;
};

struct GetAgentCursorStateOutput {
  std::string session{};
  bool enabled = false;
  std::optional<CursorPointOutput> position{};  // absent when the cursor has none
  CursorThemeOutput theme{};
  CursorVisualOutput visual_state{};
  CursorMotionOutput motion{};

  static Read<GetAgentCursorStateOutput> read(const Json& value);
  static Json record_schema();
  static Json output_schema();
  bool operator==(const GetAgentCursorStateOutput&) const = default;
};

}  // namespace qor::contract
