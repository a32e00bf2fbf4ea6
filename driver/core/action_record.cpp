// The action record's routes, rules and projections.
#include "driver/core/action_record.h"

#include <utility>

#include "driver/contract/tool_index.h"

namespace qor::core {
namespace {

using contract::ActionEscalationReason;
using contract::ActionEscalationTarget;
using Json = base::json::Value;

constexpr std::array<contract::ActionRoute, 35> kRoutes = [] {
  using R = contract::ActionRoute;
  constexpr R a = R::kAccessibility, s = R::kSyntheticEvents, g = R::kGlobalInput,
              y = R::kSystemApi, d = R::kDom, t = R::kTrustedInput;
  return std::array<R, 35>{s, a, a, a, s, g,                 // overlay, macOS
                           a, a, a, a, a, a, a, a, s, g, g,  // Windows UIA, MSAA, messages, input
                           g, g, y,                          // Windows cursor, shell, window
                           a, a, s, s, g, g, g, g, g, s, g,  // Linux input
                           y,                                // Linux window
                           t, t, d};                         // browser
}();

template <class E>
Json name(E value) {
  return Json(std::string(contract::to_string(value)));
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

struct EscalationAdvice {
  ActionEscalationTarget target;
  ActionEscalationReason reason;
};

EscalationAdvice advice_for(ExecutionEscalationKind kind) {
  using K = ExecutionEscalationKind;
  using T = ActionEscalationTarget;
  using R = ActionEscalationReason;
  switch (kind) {
    case K::kActivateTarget:
      return {T::kForeground, R::kDeliveryFailed};
    case K::kRetryWithPixelTarget:
      return {T::kPixel, R::kEffectUnconfirmed};
    case K::kRetryWithPageAction:
      return {T::kPage, R::kEffectUnconfirmed};
    case K::kRefreshPageState:
      return {T::kPage, R::kRouteUnavailable};
    case K::kRequestPermission:
    case K::kElevateAccess:
      return {T::kSession, R::kPermissionRequired};
    case K::kExpandCaptureScope:
    case K::kPrepareSession:
      return {T::kSession, R::kRouteUnavailable};
    case K::kRetryWithForegroundDelivery:
      return {T::kForeground, R::kDeliveryFailed};
  }
  return {T::kSession, R::kRouteUnavailable};
}

}  // namespace

contract::ActionRoute route_of(ActionTransport transport) {
  return kRoutes[static_cast<std::size_t>(transport)];
}

bool is_stable_evidence(ExecutionEvidenceKind kind) {
  return kind <= ExecutionEvidenceKind::kWindowChange;
}

namespace action_record {

bool is_action_tool(std::string_view tool) { return contract::is_action_result_tool(tool); }

}  // namespace action_record

std::string_view to_string(ActionRecordValidationError error) {
  switch (error) {
    case ActionRecordValidationError::kConfirmedRequiresEvidence:
      return "ConfirmedRequiresEvidence";
    case ActionRecordValidationError::kPartialRequiresDeliveredCount:
      return "PartialRequiresDeliveredCount";
    case ActionRecordValidationError::kRefusedCannotHaveDelivery:
      return "RefusedCannotHaveDelivery";
    case ActionRecordValidationError::kRefusedCannotHaveEvidence:
      return "RefusedCannotHaveEvidence";
  }
  return "";
}

std::vector<ActionEvidenceProjection> projected_evidence(
    std::span<const action_record::ActionEvidence> evidence) {
  std::vector<ActionEvidenceProjection> stable;
  for (const auto& item : evidence) {
    if (is_stable_evidence(item.kind)) stable.push_back({item.kind, item.detail});
  }
  return stable;
}

std::expected<void, ActionRecordValidationError> ActionExecutionRecord::validate() const {
  using E = contract::ActionEffect;
  switch (effect) {
    case E::kConfirmed:
      for (const auto& item : evidence) {
        if (is_stable_evidence(item.kind)) return {};
      }
      return std::unexpected(ActionRecordValidationError::kConfirmedRequiresEvidence);
    case E::kPartial:
      if (!delivered_count || !actual_delivery) {
        return std::unexpected(ActionRecordValidationError::kPartialRequiresDeliveredCount);
      }
      return {};
    case E::kRefused:
      if (actual_delivery) {
        return std::unexpected(ActionRecordValidationError::kRefusedCannotHaveDelivery);
      }
      if (!evidence.empty()) {
        return std::unexpected(ActionRecordValidationError::kRefusedCannotHaveEvidence);
      }
      return {};
    case E::kUnverifiable:
    case E::kSuspectedNoop:
      return {};
  }
  return {};
}

std::expected<StableActionProjection, ActionRecordValidationError>
ActionExecutionRecord::stable_projection() const {
  if (auto valid = validate(); !valid) return std::unexpected(valid.error());
  StableActionProjection projection;
  if (auto stable = projected_evidence(evidence); !stable.empty()) {
    projection.evidence = std::move(stable);
  }
  projection.escalation = escalation;
  if (actual_delivery)
    projection.delivery = StableActionDelivery{*actual_delivery, delivered_count};
  projection.effect = effect;
  projection.route = route_of(transport);
  return projection;
}

std::expected<contract::ActionResult, ActionRecordValidationError>
ActionExecutionRecord::public_result() const {
  auto projection = stable_projection();
  if (!projection) return std::unexpected(projection.error());
  contract::ActionResult result;
  result.effect = projection->effect;
  result.route = projection->route;
  if (projection->delivery) {
    result.delivery =
        contract::ActionDelivery{projection->delivery->mode, projection->delivery->delivered_count};
  }
  if (projection->evidence) {
    std::vector<contract::ActionEvidence> items;
    for (const auto& item : *projection->evidence) {
      items.push_back({item.kind == ExecutionEvidenceKind::kWindowChange
                           ? contract::ActionEvidenceKind::kWindowChange
                           : contract::ActionEvidenceKind::kValueReadback,
                       item.detail.empty() ? std::nullopt : std::optional(item.detail)});
    }
    result.evidence = std::move(items);
  }
  if (escalation) {
    auto [target, reason] = advice_for(escalation->kind);
    const bool keeps_reason = escalation->kind == ExecutionEscalationKind::kRequestPermission ||
                              escalation->kind == ExecutionEscalationKind::kElevateAccess;
    if (!keeps_reason && effect == contract::ActionEffect::kSuspectedNoop) {
      reason = ActionEscalationReason::kSuspectedNoop;
    }
    result.escalation = contract::ActionEscalation{target, reason};
  }
  if (effect == contract::ActionEffect::kRefused && refusal) {
    result.error = contract::ActionError{refusal->code, refusal->hint};
  }
  return result;
}

Json ActionExecutionRecord::debug_json() const {
  Json attempt_list = Json::array();
  for (const auto& attempt : attempts) {
    attempt_list.push_back({{"delivery", name(attempt.delivery)},
                            {"detail", text_or_null(attempt.detail)},
                            {"transport", name(attempt.transport)}});
  }
  Json fallback_list = Json::array();
  for (const auto& fallback : fallbacks) {
    fallback_list.push_back(
        {{"from", name(fallback.from)}, {"reason", fallback.reason}, {"to", name(fallback.to)}});
  }
  Json evidence_list = Json::array();
  for (const auto& item : evidence) {
    evidence_list.push_back({{"detail", item.detail}, {"kind", name(item.kind)}});
  }
  Json out = Json::object();
  out["actual_delivery"] = actual_delivery ? name(*actual_delivery) : Json();
  out["attempts"] = std::move(attempt_list);
  out["delivered_count"] = delivered_count ? Json(*delivered_count) : Json();
  out["detail"] = text_or_null(detail);
  out["effect"] = name(effect);
  out["escalation"] = escalation ? Json{{"detail", text_or_null(escalation->detail)},
                                        {"kind", name(escalation->kind)}}
                                 : Json();
  out["evidence"] = std::move(evidence_list);
  out["fallbacks"] = std::move(fallback_list);
  out["refusal"] =
      refusal ? Json{{"code", refusal->code}, {"hint", text_or_null(refusal->hint)}} : Json();
  out["requested_delivery"] = name(requested_delivery);
  out["route"] = name(route_of(transport));
  out["transport"] = name(transport);
  return out;
}

}  // namespace qor::core
