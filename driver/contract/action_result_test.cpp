// Tests of the action result: what the reader accepts and the texts it refuses with, the
// writer's member order, the five consistency rules in their order, and the published schema.
#include "driver/contract/action_result.h"

#include <gtest/gtest.h>

#include "driver/contract/test_support.h"
#include "driver/contract/tool_output.h"

namespace qor::contract {
namespace {

using namespace test;

std::string read_error_of(std::string_view text) {
  auto read = ActionResult::read(parse(text));
  return read ? std::string("<read>") : read.error();
}

TEST(ActionResultRead, AcceptsObjectAndArrayForms) {
  auto read = ActionResult::read(parse(
      R"({"effect": "confirmed", "route": "accessibility", "evidence": [{"kind": "value_readback"}]})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->effect, ActionEffect::kConfirmed);
  ASSERT_TRUE(read->evidence);
  EXPECT_EQ(read->evidence->size(), 1u);
  EXPECT_FALSE((*read->evidence)[0].detail);

  auto positional = ActionResult::read(parse(R"(["partial", "dom", ["foreground", 3]])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->effect, ActionEffect::kPartial);
  EXPECT_EQ(positional->route, ActionRoute::kDom);
  EXPECT_EQ(positional->delivery, (ActionDelivery{ActionDeliveryMode::kForeground, 3}));

  auto short_form = ActionResult::read(parse(R"(["suspected_noop", "synthetic_events"])"));
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ(*short_form,
            (ActionResult{ActionEffect::kSuspectedNoop, ActionRoute::kSyntheticEvents}));

  // A single-member object naming the value reads as the value.
  auto named = ActionResult::read(parse(R"({"effect": {"refused": null}, "route": "dom"})"));
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->effect, ActionEffect::kRefused);
}

TEST(ActionResultRead, NullOptionalMembersReadAsAbsent) {
  auto read = ActionResult::read(parse(
      R"({"effect": "unverifiable", "route": "dom", "delivery": null, "evidence": null,
          "escalation": null, "summary": null, "error": null})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (ActionResult{ActionEffect::kUnverifiable, ActionRoute::kDom}));
  EXPECT_EQ(read->to_json(), parse(R"({"effect": "unverifiable", "route": "dom"})"));
}

TEST(ActionResultRead, RefusesWithTheReadersTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"effect": "confirmed", "route": "dom", "extra": 1})",
       "unknown field `extra`, expected one of `effect`, `route`, `delivery`, `evidence`, "
       "`escalation`, `summary`, `error`"},
      {R"({"effect": "done", "route": "dom"})",
       "unknown variant `done`, expected one of `confirmed`, `partial`, `unverifiable`, "
       "`suspected_noop`, `refused`"},
      {R"({"effect": "Confirmed", "route": "dom"})",
       "unknown variant `Confirmed`, expected one of `confirmed`, `partial`, `unverifiable`, "
       "`suspected_noop`, `refused`"},
      {R"({"effect": {"refused": null, "partial": null}, "route": "dom"})",
       "invalid value: map, expected map with a single key"},
      {R"({})", "missing field `effect`"},
      {R"({"effect": "confirmed"})", "missing field `route`"},
      {R"({"effect": null, "route": "dom"})", "invalid type: null, expected string or map"},
      {R"({"effect": "partial", "route": "dom", "delivery": {"mode": "foreground", "delivered_count": -1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"effect": "partial", "route": "dom", "delivery": {"mode": "foreground", "delivered_count": 1.5}})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"effect": "partial", "route": "dom", "delivery": {"mode": "foreground", "delivered_count": 4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"effect": "refused", "route": "dom", "error": {"hint": "h"}})", "missing field `code`"},
      {R"({"effect": "refused", "route": "dom", "error": {"code": "c", "why": 1}})",
       "unknown field `why`, expected `code` or `hint`"},
      {R"({"effect": "confirmed", "route": "dom", "delivery": {"mode": "foreground", "n": 1}})",
       "unknown field `n`, expected `mode` or `delivered_count`"},
      {R"({"effect": "confirmed", "route": "dom", "escalation": {"reason": "delivery_failed"}})",
       "missing field `target`"},
      {R"({"effect": "confirmed", "route": "dom", "escalation": {}})", "missing field `target`"},
      {R"({"effect": "confirmed", "route": "dom", "evidence": {}})",
       "invalid type: map, expected a sequence"},
      {R"({"effect": "confirmed", "route": "dom", "evidence": ["window_change", 1]})",
       "invalid type: string \"window_change\", expected struct ActionEvidence"},
      {R"({"effect": "confirmed", "route": "dom", "summary": 5})",
       "invalid type: integer `5`, expected a string"},
      {R"(["partial"])", "invalid length 1, expected struct ActionResult with 7 elements"},
      {R"(["partial", "dom", null, null, null, null, null, null])",
       "invalid length 8, expected fewer elements in array"},
      {R"("confirmed")", "invalid type: string \"confirmed\", expected struct ActionResult"},
      {"null", "invalid type: null, expected struct ActionResult"},
      {R"(["partial", "dom", ["foreground", 3, 4]])",
       "invalid length 3, expected fewer elements in array"},
      {R"(["partial", "dom", []])",
       "invalid length 0, expected struct ActionDelivery with 2 elements"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(read_error_of(text), error) << text;
}

TEST(ActionResultRead, MembersAreMetInNameOrder) {
  // "error" sorts before "route": its unknown member is met first.
  EXPECT_EQ(read_error_of(R"({"route": "bad", "error": {"x": 1}, "effect": "confirmed"})"),
            "unknown field `x`, expected `code` or `hint`");
  // An unknown member sorting before "effect" is met before effect's bad value.
  EXPECT_EQ(read_error_of(R"({"aaa": 1, "effect": "bad", "route": "dom"})"),
            "unknown field `aaa`, expected one of `effect`, `route`, `delivery`, `evidence`, "
            "`escalation`, `summary`, `error`");
  // Bad values are reported before missing members.
  EXPECT_EQ(read_error_of(R"({"summary": 1})"), "invalid type: integer `1`, expected a string");
}

TEST(ActionResultWrite, SortsMembersAndLeavesAbsentOnesOut) {
  ActionResult minimal{ActionEffect::kConfirmed, ActionRoute::kAccessibility};
  minimal.evidence = std::vector<ActionEvidence>{{ActionEvidenceKind::kValueReadback, {}}};
  EXPECT_EQ(
      base::json::write(minimal.to_json()),
      R"({"effect":"confirmed","evidence":[{"kind":"value_readback"}],"route":"accessibility"})");

  ActionResult full{ActionEffect::kRefused, ActionRoute::kTrustedInput};
  full.delivery = ActionDelivery{ActionDeliveryMode::kNotApplicable, 0};
  full.evidence = std::vector<ActionEvidence>{};
  full.escalation =
      ActionEscalation{ActionEscalationTarget::kSession, ActionEscalationReason::kSuspectedNoop};
  full.summary = "clicked";
  full.error = ActionError{"permission_denied", "ask"};
  EXPECT_EQ(base::json::write(full.to_json()),
            R"({"delivery":{"delivered_count":0,"mode":"not_applicable"},"effect":"refused",)"
            R"("error":{"code":"permission_denied","hint":"ask"},)"
            R"("escalation":{"reason":"suspected_noop","target":"session"},"evidence":[],)"
            R"("route":"trusted_input","summary":"clicked"})");
  // Reading what the writer wrote gives the same record, the empty evidence list included.
  EXPECT_EQ(*ActionResult::read(full.to_json()), full);
  EXPECT_EQ(*ActionResult::read(minimal.to_json()), minimal);
}

TEST(ActionResultValidate, RulesRunInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"effect": "confirmed", "route": "dom"})", "confirmed effect requires evidence"},
      {R"({"effect": "confirmed", "route": "accessibility", "evidence": []})",
       "confirmed effect requires evidence"},
      {R"({"effect": "confirmed", "route": "accessibility", "evidence": [{"kind": "value_readback"}]})",
       "valid"},
      {R"({"effect": "confirmed", "route": "dom", "evidence": [{"kind": "window_change"}], "error": {"code": "x"}})",
       "error is only reported with a refused effect"},
      {R"({"effect": "partial", "route": "global_input", "delivery": {"mode": "foreground"}})",
       "partial effect requires delivered_count"},
      {R"({"effect": "partial", "route": "global_input"})",
       "partial effect requires delivered_count"},
      {R"({"effect": "partial", "route": "global_input", "delivery": {"mode": "foreground", "delivered_count": 0}})",
       "valid"},
      {R"({"effect": "refused", "route": "dom", "evidence": []})",
       "refused effect cannot include evidence"},
      {R"({"effect": "refused", "route": "dom", "delivery": {"mode": "unknown"}, "evidence": []})",
       "refused effect cannot include delivery"},
      {R"({"effect": "refused", "route": "dom", "error": {"code": "x"}})", "valid"},
      {R"({"effect": "refused", "route": "dom"})", "valid"},
      {R"({"effect": "unverifiable", "route": "dom", "error": {"code": "x"}})",
       "error is only reported with a refused effect"},
      {R"({"effect": "suspected_noop", "route": "dom", "evidence": [], "escalation": ["pixel", "route_unavailable"]})",
       "valid"},
      // A reading failure is reported before any rule.
      {R"({"effect": "confirmed", "route": "dom", "extra": 1})",
       "unknown field `extra`, expected one of `effect`, `route`, `delivery`, `evidence`, "
       "`escalation`, `summary`, `error`"},
  };
  for (const auto& [text, result] : cases)
    EXPECT_EQ(check_text<ActionResult>(text), result) << text;
}

TEST(ActionResultSchema, IsClosedAtEveryRecordLevel) {
  const Json schema = ActionResult::output_schema();
  EXPECT_EQ(schema["required"], parse(R"(["effect", "route"])"));
  EXPECT_EQ(schema["additionalProperties"], false);
  const Json& properties = schema["properties"];
  for (const char* record : {"delivery", "escalation", "error"}) {
    EXPECT_EQ(properties[record]["additionalProperties"], false) << record;
    EXPECT_EQ(properties[record]["type"], parse(R"(["object", "null"])")) << record;
  }
  EXPECT_EQ(properties["evidence"]["items"]["additionalProperties"], false);
  EXPECT_EQ(properties["evidence"]["items"]["required"], parse(R"(["kind"])"));
  EXPECT_EQ(properties["escalation"]["required"], parse(R"(["target", "reason"])"));
  EXPECT_EQ(properties["delivery"]["properties"]["delivered_count"],
            parse(R"({"type": ["integer", "null"], "minimum": 0})"));
  EXPECT_EQ(properties["route"],
            parse(R"({"type": "string", "enum": ["accessibility", "synthetic_events",
                       "global_input", "system_api", "dom", "trusted_input"]})"));
  const std::string text = schema.dump();
  for (const char* keyword : {"$schema", "$ref", "$defs", "title", "description", "format"}) {
    EXPECT_EQ(text.find("\"" + std::string(keyword) + "\""), std::string::npos) << keyword;
  }
}

}  // namespace
}  // namespace qor::contract
