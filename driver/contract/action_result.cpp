// Reader, writer, schema and consistency rules of the action result.
#include "driver/contract/action_result.h"

#include "driver/contract/schema.h"
#include "driver/contract/tool_output.h"

namespace qor::contract {
namespace {

constexpr std::array kDeliveryFields = {
    field<&ActionDelivery::mode>("mode"),
    field<&ActionDelivery::delivered_count>("delivered_count", Presence::kDefaulted),
};
constexpr RecordLayout<ActionDelivery> kDeliveryLayout{"ActionDelivery", kDeliveryFields,
                                                       Unknown::kRefuse};

constexpr std::array kEvidenceFields = {
    field<&ActionEvidence::kind>("kind"),
    field<&ActionEvidence::detail>("detail", Presence::kDefaulted),
};
constexpr RecordLayout<ActionEvidence> kEvidenceLayout{"ActionEvidence", kEvidenceFields,
                                                       Unknown::kRefuse};

constexpr std::array kEscalationFields = {
    field<&ActionEscalation::target>("target"),
    field<&ActionEscalation::reason>("reason"),
};
constexpr RecordLayout<ActionEscalation> kEscalationLayout{"ActionEscalation", kEscalationFields,
                                                           Unknown::kRefuse};

constexpr std::array kErrorFields = {
    field<&ActionError::code>("code"),
    field<&ActionError::hint>("hint", Presence::kDefaulted),
};
constexpr RecordLayout<ActionError> kErrorLayout{"ActionError", kErrorFields, Unknown::kRefuse};

constexpr std::array kResultFields = {
    field<&ActionResult::effect>("effect"),
    field<&ActionResult::route>("route"),
    field<&ActionResult::delivery>("delivery", Presence::kDefaulted),
    field<&ActionResult::evidence>("evidence", Presence::kDefaulted),
    field<&ActionResult::escalation>("escalation", Presence::kDefaulted),
    field<&ActionResult::summary>("summary", Presence::kDefaulted),
    field<&ActionResult::error>("error", Presence::kDefaulted),
};
constexpr RecordLayout<ActionResult> kResultLayout{"ActionResult", kResultFields, Unknown::kRefuse};

}  // namespace

Read<ActionDelivery> ActionDelivery::read(const Json& value) {
  return read_record(kDeliveryLayout, value);
}
Read<ActionEvidence> ActionEvidence::read(const Json& value) {
  return read_record(kEvidenceLayout, value);
}
Read<ActionEscalation> ActionEscalation::read(const Json& value) {
  return read_record(kEscalationLayout, value);
}
Read<ActionError> ActionError::read(const Json& value) { return read_record(kErrorLayout, value); }
Read<ActionResult> ActionResult::read(const Json& value) {
  return read_record(kResultLayout, value);
}

Json ActionDelivery::to_json() const {
  Json out = {{"mode", qor::contract::to_json(mode)}};
  if (delivered_count) out["delivered_count"] = *delivered_count;
  return out;
}

Json ActionEvidence::to_json() const {
  Json out = {{"kind", qor::contract::to_json(kind)}};
  if (detail) out["detail"] = *detail;
  return out;
}

Json ActionEscalation::to_json() const {
  return {{"target", qor::contract::to_json(target)}, {"reason", qor::contract::to_json(reason)}};
}

Json ActionError::to_json() const {
  Json out = {{"code", code}};
  if (hint) out["hint"] = *hint;
  return out;
}

Json ActionResult::to_json() const {
  Json out = {{"effect", qor::contract::to_json(effect)}, {"route", qor::contract::to_json(route)}};
  if (delivery) out["delivery"] = delivery->to_json();
  if (evidence) {
    Json items = Json::array();
    for (const auto& item : *evidence) items.push_back(item.to_json());
    out["evidence"] = std::move(items);
  }
  if (escalation) out["escalation"] = escalation->to_json();
  if (summary) out["summary"] = *summary;
  if (error) out["error"] = error->to_json();
  return out;
}

std::string_view to_string(ActionResultValidationError error) {
  switch (error) {
    case ActionResultValidationError::kConfirmedWithoutEvidence:
      return "confirmed effect requires evidence";
    case ActionResultValidationError::kPartialWithoutCount:
      return "partial effect requires delivered_count";
    case ActionResultValidationError::kRefusedWithDelivery:
      return "refused effect cannot include delivery";
    case ActionResultValidationError::kRefusedWithEvidence:
      return "refused effect cannot include evidence";
    case ActionResultValidationError::kErrorWithoutRefusal:
      return "error is only reported with a refused effect";
  }
  return "invalid action result";
}

std::expected<void, ActionResultValidationError> ActionResult::validate() const {
  using enum ActionResultValidationError;
  if (effect == ActionEffect::kConfirmed && (!evidence || evidence->empty())) {
    return std::unexpected(kConfirmedWithoutEvidence);
  }
  if (effect == ActionEffect::kPartial && (!delivery || !delivery->delivered_count)) {
    return std::unexpected(kPartialWithoutCount);
  }
  if (effect == ActionEffect::kRefused) {
    if (delivery) return std::unexpected(kRefusedWithDelivery);
    if (evidence) return std::unexpected(kRefusedWithEvidence);
    return {};
  }
  if (error) return std::unexpected(kErrorWithoutRefusal);
  return {};
}

Json ActionDelivery::record_schema() {
  return ObjectSchema::closed()
      .required("mode", enum_schema<ActionDeliveryMode>())
      .optional("delivered_count", nullable(uint32_schema()))
      .build();
}

Json ActionEvidence::record_schema() {
  return ObjectSchema::closed()
      .required("kind", enum_schema<ActionEvidenceKind>())
      .optional("detail",
                described(nullable(string_schema()),
                          "Human-readable readback the evidence rests on; never requested data."))
      .build();
}

Json ActionEscalation::record_schema() {
  return ObjectSchema::closed()
      .required("target", enum_schema<ActionEscalationTarget>())
      .required("reason", enum_schema<ActionEscalationReason>())
      .build();
}

Json ActionError::record_schema() {
  return ObjectSchema::closed()
      .description("Why a refused action sent no input, and what to do instead.")
      .required("code", string_schema())
      .optional("hint", nullable(string_schema()))
      .build();
}

Json ActionResult::record_schema() {
  return ObjectSchema::closed()
      .required("effect", enum_schema<ActionEffect>())
      .required("route", enum_schema<ActionRoute>())
      .optional("delivery", nullable(ActionDelivery::record_schema()))
      .optional("evidence", nullable(array_schema(ActionEvidence::record_schema())))
      .optional("escalation", nullable(ActionEscalation::record_schema()))
      .optional("summary", described(nullable(string_schema()),
                                     "The producer's human summary of what happened."))
      .optional("error", described(nullable(ActionError::record_schema()),
                                   "Only with a refused effect: why no input was sent."))
      .build();
}

Json ActionResult::output_schema() {
  return output_schema_with_additional_properties<ActionResult>(false);
}

}  // namespace qor::contract
