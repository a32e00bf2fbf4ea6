// The closed values of an action tool's execution record that history events carry, and their
// texts. The record's owner projects a valid record into this shape; history only names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qor::core::history {

enum class ActionEffect { kConfirmed, kPartial, kUnverifiable, kSuspectedNoop, kRefused };

enum class ActionRoute {
  kAccessibility,
  kSyntheticEvents,
  kGlobalInput,
  kSystemApi,
  kDom,
  kTrustedInput,
};

enum class DeliveryMode { kBackground, kForeground, kNotApplicable, kUnknown };

enum class EvidenceKind { kWindowChange, kValueReadback, kBrowserReadback, kAccessibilityReadback };

enum class EscalationKind {
  kActivateTarget,
  kRetryWithPixelTarget,
  kRetryWithPageAction,
  kRefreshPageState,
  kRequestPermission,
  kElevateAccess,
  kExpandCaptureScope,
  kPrepareSession,
  kRetryWithForegroundDelivery,
};

struct ProjectedDelivery {
  DeliveryMode mode = DeliveryMode::kUnknown;
  std::optional<std::uint32_t> delivered_count;
};

// The stable projection of a valid execution record; an invalid record has none.
struct ActionProjection {
  ActionEffect effect = ActionEffect::kUnverifiable;
  ActionRoute route = ActionRoute::kAccessibility;
  std::optional<ProjectedDelivery> delivery;
  std::vector<EvidenceKind> evidence;  // the kind of each evidence entry, in order
  std::optional<EscalationKind> escalation;
};

// "confirmed", "synthetic_events", "not_applicable", "value_readback", "prepare_session", ...
std::string_view text(ActionEffect effect);
std::string_view text(ActionRoute route);
std::string_view text(DeliveryMode mode);
std::string_view text(EvidenceKind kind);
std::string_view text(EscalationKind kind);

}  // namespace qor::core::history
