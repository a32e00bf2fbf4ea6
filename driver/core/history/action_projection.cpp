// The texts of an execution record's closed values, as history events write them.
#include "driver/core/history/action_projection.h"

namespace qor::core::history {

// Turns each closed value of an action projection into the fixed text that stands for it. The
// overloads share one name, so the enumeration type of the argument picks the switch, and none of
// them keeps state. The views point at string literals, which live as long as the program, so
// callers may hold them without copying. The switches carry no default label, which lets a
// compiler warn when an enumerator is added to the header but not here.
std::string_view text(ActionEffect effect) {
  switch (effect) {
    case ActionEffect::kConfirmed:
      return "confirmed";
    case ActionEffect::kPartial:
      return "partial";
    case ActionEffect::kUnverifiable:
      return "unverifiable";
    case ActionEffect::kSuspectedNoop:
      return "suspected_noop";
    case ActionEffect::kRefused:
      return "refused";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; the empty
  // view keeps control from running off the end of the function.
  return "";
}

std::string_view text(ActionRoute route) {
  switch (route) {
    case ActionRoute::kAccessibility:
      return "accessibility";
    case ActionRoute::kSyntheticEvents:
      return "synthetic_events";
    case ActionRoute::kGlobalInput:
      return "global_input";
    case ActionRoute::kSystemApi:
      return "system_api";
    case ActionRoute::kDom:
      return "dom";
    case ActionRoute::kTrustedInput:
      return "trusted_input";
  }
  return "";
}

std::string_view text(DeliveryMode mode) {
  switch (mode) {
    case DeliveryMode::kBackground:
      return "background";
    case DeliveryMode::kForeground:
      return "foreground";
    case DeliveryMode::kNotApplicable:
      return "not_applicable";
    // Also the mode of a default-built ProjectedDelivery, so this text can appear where a delivery
    // was recorded but its mode was not set.
    case DeliveryMode::kUnknown:
      return "unknown";
  }
  return "";
}

std::string_view text(EvidenceKind kind) {
  switch (kind) {
    case EvidenceKind::kWindowChange:
      return "window_change";
    case EvidenceKind::kValueReadback:
      return "value_readback";
    case EvidenceKind::kBrowserReadback:
      return "browser_readback";
    case EvidenceKind::kAccessibilityReadback:
      return "accessibility_readback";
  }
  return "";
}

std::string_view text(EscalationKind kind) {
  switch (kind) {
    case EscalationKind::kActivateTarget:
      return "activate_target";
    case EscalationKind::kRetryWithPixelTarget:
      return "retry_with_pixel_target";
    case EscalationKind::kRetryWithPageAction:
      return "retry_with_page_action";
    case EscalationKind::kRefreshPageState:
      return "refresh_page_state";
    case EscalationKind::kRequestPermission:
      return "request_permission";
    case EscalationKind::kElevateAccess:
      return "elevate_access";
    case EscalationKind::kExpandCaptureScope:
      return "expand_capture_scope";
    case EscalationKind::kPrepareSession:
      return "prepare_session";
    case EscalationKind::kRetryWithForegroundDelivery:
      return "retry_with_foreground_delivery";
  }
  return "";
}

}  // namespace qor::core::history
