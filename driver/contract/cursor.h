// The agent cursor's settings: the action it plays, its theme and motion, the effects in force,
// their readers and schemas, and the input records of the four agent-cursor tools.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "driver/contract/read.h"

namespace qor::contract {

// The semantic action that the cursor plays for a tool call.
enum class CursorAction : std::uint8_t {
  kIdle,
  kObserve,
  kClick,
  kDrag,
  kScroll,
  kText,
  kKey,
  kNavigate,
  kApp,
  kTransfer,
  kRecord,
  kSystem,
};
template <>
struct EnumTraits<CursorAction> {
  static constexpr std::array<std::string_view, 12> kNames = {
      "idle", "observe",  "click", "drag",     "scroll", "text",
      "key",  "navigate", "app",   "transfer", "record", "system"};
};

// The theme's animation policy.
enum class CursorReducedMotion : std::uint8_t { kAuto, kOn, kOff };
template <>
struct EnumTraits<CursorReducedMotion> {
  static constexpr std::array<std::string_view, 3> kNames = {"auto", "on", "off"};
};

// The trajectory style; older spellings are still read.
enum class CursorMotionStyle : std::uint8_t {
  kSignatureArc,
  kSpringSettle,
  kMagnetic,
  kCometSwoop,
  kAdaptive,
  kClassic,
};
template <>
struct EnumTraits<CursorMotionStyle> {
  static constexpr std::array<std::string_view, 6> kNames = {
      "signature_arc", "spring_settle", "magnetic", "comet_swoop", "adaptive", "classic"};
  static constexpr std::array<EnumAlias, 7> kAliases = {{{"dc-signature-arc", 0},
                                                         {"dc-spring-settle", 1},
                                                         {"dc-magnetic", 2},
                                                         {"dc-comet-swoop", 3},
                                                         {"adaptive-auto", 4},
                                                         {"dubins", 5},
                                                         {"dubins-glide", 5}}};
  static constexpr std::array<std::string_view, 13> kExpected = {
      "dc-signature-arc", "signature_arc", "dc-spring-settle", "spring_settle", "dc-magnetic",
      "magnetic",         "comet_swoop",   "dc-comet-swoop",   "adaptive",      "adaptive-auto",
      "classic",          "dubins",        "dubins-glide"};
};

// How move durations are chosen.
enum class CursorMotionTiming : std::uint8_t { kNative, kFitts, kFixed };
template <>
struct EnumTraits<CursorMotionTiming> {
  static constexpr std::array<std::string_view, 3> kNames = {"native", "fitts", "fixed"};
};

// A cursor theme chosen for a session. Unknown members are skipped.
struct CursorThemeSelection {
  std::string theme_id{};
  CursorReducedMotion reduced_motion = CursorReducedMotion::kAuto;

  static Read<CursorThemeSelection> read(const Json& value);
  static Json record_schema();
  bool operator==(const CursorThemeSelection&) const = default;
};

// Per-effect overrides; an absent effect is not set. Unknown members are refused.
struct CursorMotionEffects {
  std::optional<bool> trail{};
  std::optional<bool> glow{};
  std::optional<bool> magnet{};
  std::optional<bool> ripple{};
  std::optional<bool> squish{};

  static Read<CursorMotionEffects> read(const Json& value);
  static Json record_schema();
  bool operator==(const CursorMotionEffects&) const = default;
};

// The effects in force. Unknown members are skipped.
struct CursorMotionEffectsOutput {
  bool trail = false;
  bool glow = false;
  bool magnet = false;
  bool ripple = false;
  bool squish = false;

  static Read<CursorMotionEffectsOutput> read(const Json& value);
  static Json record_schema();
  bool operator==(const CursorMotionEffectsOutput&) const = default;
};

// A session's motion settings; every member may be unset. Unknown members are refused. The
// numbers are kept as given: the driver helper clamps them.
struct CursorMotionSelection {
  std::optional<CursorMotionStyle> style{};
  std::optional<CursorMotionTiming> timing{};
  std::optional<CursorMotionEffects> effects{};
  std::optional<double> start_handle{};
  std::optional<double> end_handle{};
  std::optional<double> arc_size{};
  std::optional<double> arc_flow{};
  std::optional<double> spring{};
  std::optional<double> glide_duration_ms{};
  std::optional<double> dwell_after_click_ms{};
  std::optional<double> idle_hide_ms{};
  std::optional<double> turn_radius{};

  static Read<CursorMotionSelection> read(const Json& value);
  static Json record_schema();
  bool operator==(const CursorMotionSelection&) const = default;
};

// Input records of the agent-cursor tools (their schemas are their definition).
struct SetAgentCursorEnabledInput {
  static Json input_schema();
};
struct SetAgentCursorMotionInput {
  static Json input_schema();
};
struct SetAgentCursorThemeInput {
  static Json input_schema();
};
struct GetAgentCursorStateInput {
  static Json input_schema();
};

}  // namespace qor::contract
