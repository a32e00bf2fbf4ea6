// The shared result of every GUI action tool: what effect the action had, the route and
// delivery of its input, the evidence, an escalation advice, a summary and, for a refused
// action, why. Read back by the driver client, written by the in-process runtime, checked by
// five rules.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/contract/read.h"

namespace qor::contract {

enum class ActionEffect : std::uint8_t {
  kConfirmed,
  kPartial,
  kUnverifiable,
  kSuspectedNoop,
  kRefused,
};
template <>
struct EnumTraits<ActionEffect> {
  static constexpr std::array<std::string_view, 5> kNames = {"confirmed", "partial", "unverifiable",
                                                             "suspected_noop", "refused"};
};

enum class ActionRoute : std::uint8_t {
  kAccessibility,
  kSyntheticEvents,
  kGlobalInput,
  kSystemApi,
  kDom,
  kTrustedInput,
};
template <>
struct EnumTraits<ActionRoute> {
  static constexpr std::array<std::string_view, 6> kNames = {
      "accessibility", "synthetic_events", "global_input", "system_api", "dom", "trusted_input"};
};

enum class ActionDeliveryMode : std::uint8_t { kBackground, kForeground, kNotApplicable, kUnknown };
template <>
struct EnumTraits<ActionDeliveryMode> {
  static constexpr std::array<std::string_view, 4> kNames = {"background", "foreground",
                                                             "not_applicable", "unknown"};
};

enum class ActionEvidenceKind : std::uint8_t { kValueReadback, kWindowChange };
template <>
struct EnumTraits<ActionEvidenceKind> {
  static constexpr std::array<std::string_view, 2> kNames = {"value_readback", "window_change"};
};

enum class ActionEscalationTarget : std::uint8_t { kPixel, kForeground, kPage, kSession };
template <>
struct EnumTraits<ActionEscalationTarget> {
  static constexpr std::array<std::string_view, 4> kNames = {"pixel", "foreground", "page",
                                                             "session"};
};

enum class ActionEscalationReason : std::uint8_t {
  kRouteUnavailable,
  kDeliveryFailed,
  kEffectUnconfirmed,
  kSuspectedNoop,
  kPermissionRequired,
};
template <>
struct EnumTraits<ActionEscalationReason> {
  static constexpr std::array<std::string_view, 5> kNames = {"route_unavailable", "delivery_failed",
                                                             "effect_unconfirmed", "suspected_noop",
                                                             "permission_required"};
};

// Every record below refuses members of other names, and reads from an object or from an
// array of its members in declaration order (optional ones may be left off the end).

struct ActionDelivery {
  ActionDeliveryMode mode = ActionDeliveryMode::kUnknown;
  std::optional<std::uint32_t> delivered_count{};  // units delivered; needed for a partial effect

  static Read<ActionDelivery> read(const Json& value);
  Json to_json() const;
  static Json record_schema();
  bool operator==(const ActionDelivery&) const = default;
};

struct ActionEvidence {
  ActionEvidenceKind kind = ActionEvidenceKind::kValueReadback;
  std::optional<std::string> detail{};  // the readback the evidence rests on

  static Read<ActionEvidence> read(const Json& value);
  Json to_json() const;
  static Json record_schema();
  bool operator==(const ActionEvidence&) const = default;
};

struct ActionEscalation {
  ActionEscalationTarget target = ActionEscalationTarget::kPixel;
  ActionEscalationReason reason = ActionEscalationReason::kRouteUnavailable;

  static Read<ActionEscalation> read(const Json& value);
  Json to_json() const;
  static Json record_schema();
  bool operator==(const ActionEscalation&) const = default;
};

struct ActionError {
  std::string code{};  // snake_case refusal code
  std::optional<std::string> hint{};

  static Read<ActionError> read(const Json& value);
  Json to_json() const;
  static Json record_schema();
  bool operator==(const ActionError&) const = default;
};

// The failures of ActionResult::validate, in the order its rules run.
enum class ActionResultValidationError : std::uint8_t {
  kConfirmedWithoutEvidence,  // "confirmed effect requires evidence"
  kPartialWithoutCount,       // "partial effect requires delivered_count"
  kRefusedWithDelivery,       // "refused effect cannot include delivery"
  kRefusedWithEvidence,       // "refused effect cannot include evidence"
  kErrorWithoutRefusal,       // "error is only reported with a refused effect"
};
std::string_view to_string(ActionResultValidationError error);

struct ActionResult {
  ActionEffect effect = ActionEffect::kUnverifiable;
  ActionRoute route = ActionRoute::kAccessibility;
  std::optional<ActionDelivery> delivery{};
  std::optional<std::vector<ActionEvidence>> evidence{};  // present and empty is not absent
  std::optional<ActionEscalation> escalation{};
  std::optional<std::string> summary{};
  std::optional<ActionError> error{};  // only with a refused effect

  // The record or the reader's text ("missing field `effect`", "unknown field `x`, expected
  // one of ...", ...). The consistency rules are not applied here.
  static Read<ActionResult> read(const Json& value);
  // An object whose members are sorted by name; absent members are left out.
  Json to_json() const;
  // The five consistency rules, in order; the first that fails decides.
  std::expected<void, ActionResultValidationError> validate() const;

  static Json record_schema();
  static Json output_schema();  // "additionalProperties" false at every level
  bool operator==(const ActionResult&) const = default;
};

}  // namespace qor::contract
