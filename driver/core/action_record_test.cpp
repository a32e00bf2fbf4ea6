// Tests of the action execution record: routes, rules, and its three projections.
#include "driver/core/action_record.h"

#include <gtest/gtest.h>

#include "testing/json_text.h"

namespace qor::core {
namespace {

using base::json::Value;
using contract::ActionDeliveryMode;
using contract::ActionEffect;
using contract::ActionRoute;
using E = ExecutionEvidenceKind;
using Error = ActionRecordValidationError;

using fixtures::json_value;

TEST(ActionTransports, EveryTransportHasItsNameAndRoute) {
  const struct {
    const char* name;
    const char* route;
  } table[] = {
      {"agent_cursor_overlay", "synthetic_events"},
      {"macos_ax_action", "accessibility"},
      {"macos_ax_value", "accessibility"},
      {"macos_ax_window_frame", "accessibility"},
      {"macos_cg_event_pid", "synthetic_events"},
      {"macos_cg_event_hid", "global_input"},
      {"windows_uia_invoke", "accessibility"},
      {"windows_uia_toggle", "accessibility"},
      {"windows_uia_selection", "accessibility"},
      {"windows_uia_expand_collapse", "accessibility"},
      {"windows_uia_value", "accessibility"},
      {"windows_uia_range_value", "accessibility"},
      {"windows_uia_scroll", "accessibility"},
      {"windows_msaa_action", "accessibility"},
      {"windows_post_message", "synthetic_events"},
      {"windows_targeted_injection", "global_input"},
      {"windows_send_input", "global_input"},
      {"windows_set_cursor_pos", "global_input"},
      {"windows_shell_execute", "global_input"},
      {"windows_set_window_pos", "system_api"},
      {"linux_at_spi_action", "accessibility"},
      {"linux_at_spi_value", "accessibility"},
      {"linux_pty", "synthetic_events"},
      {"linux_x_send_event", "synthetic_events"},
      {"linux_x_test", "global_input"},
      {"linux_x11_mpx_uinput", "global_input"},
      {"linux_libei", "global_input"},
      {"linux_wayland_virtual_pointer", "global_input"},
      {"linux_qor_compositor_inject", "global_input"},
      {"linux_hyprland_isolated_input", "synthetic_events"},
      {"linux_hyprland_foreground_input", "global_input"},
      {"linux_x11_configure_window", "system_api"},
      {"browser_cdp_input_mouse", "trusted_input"},
      {"browser_cdp_input_key", "trusted_input"},
      {"browser_cdp_runtime_function", "dom"},
  };
  ASSERT_EQ(std::size(table), contract::EnumTraits<ActionTransport>::kNames.size());
  for (std::size_t i = 0; i < std::size(table); ++i) {
    const auto transport = static_cast<ActionTransport>(i);
    EXPECT_EQ(contract::to_string(transport), table[i].name) << i;
    EXPECT_EQ(contract::to_string(route_of(transport)), table[i].route) << table[i].name;
  }
}

TEST(ActionTransports, ActionToolsAreTheContractsActionResultTools) {
  EXPECT_TRUE(action_record::is_action_tool("click"));
  EXPECT_TRUE(action_record::is_action_tool("browser_type"));
  EXPECT_FALSE(action_record::is_action_tool("Click"));
  EXPECT_FALSE(action_record::is_action_tool("get_window_state"));
}

ActionExecutionRecord record(ActionEffect effect,
                             std::vector<action_record::ActionEvidence> evidence = {},
                             std::optional<ActionDeliveryMode> delivery = std::nullopt,
                             std::optional<std::uint32_t> count = std::nullopt) {
  ActionExecutionRecord r;
  r.effect = effect;
  r.evidence = std::move(evidence);
  r.actual_delivery = delivery;
  r.delivered_count = count;
  return r;
}

TEST(ActionRecordValidate, RulesByEffect) {
  const auto fg = ActionDeliveryMode::kForeground;
  const struct {
    const char* name;
    ActionExecutionRecord record;
    std::optional<Error> error;
  } cases[] = {
      {"confirmed on a stable kind",
       record(ActionEffect::kConfirmed, {{E::kWindowChange, ""}}),
       {}},
      {"confirmed on a native result only",
       record(ActionEffect::kConfirmed, {{E::kNativeApiResult, "n"}}),
       Error::kConfirmedRequiresEvidence},
      {"confirmed on nothing", record(ActionEffect::kConfirmed), Error::kConfirmedRequiresEvidence},
      {"partial", record(ActionEffect::kPartial, {}, fg, 3), {}},
      {"partial without delivery", record(ActionEffect::kPartial, {}, {}, 3),
       Error::kPartialRequiresDeliveredCount},
      {"partial without count", record(ActionEffect::kPartial, {}, fg),
       Error::kPartialRequiresDeliveredCount},
      {"refused with delivery and evidence",
       record(ActionEffect::kRefused, {{E::kEventReceipt, ""}}, fg),
       Error::kRefusedCannotHaveDelivery},
      {"refused with evidence of any kind",
       record(ActionEffect::kRefused, {{E::kOperatorObservation, ""}}),
       Error::kRefusedCannotHaveEvidence},
      {"refused", record(ActionEffect::kRefused, {}, {}, 4), {}},
      {"unverifiable with anything",
       record(ActionEffect::kUnverifiable, {{E::kNativeApiResult, ""}}, fg),
       {}},
      {"suspected noop with anything", record(ActionEffect::kSuspectedNoop, {}, {}, 1), {}},
  };
  for (const auto& c : cases) {
    const auto valid = c.record.validate();
    if (c.error) {
      ASSERT_FALSE(valid) << c.name;
      EXPECT_EQ(valid.error(), *c.error) << c.name;
      EXPECT_EQ(c.record.public_result().error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(valid) << c.name;
    }
  }
  EXPECT_EQ(to_string(Error::kRefusedCannotHaveEvidence), "RefusedCannotHaveEvidence");
}

TEST(ActionRecordProject, StableProjectionKeepsStableEvidenceAndTheRoute) {
  ActionExecutionRecord r =
      record(ActionEffect::kConfirmed,
             {{E::kNativeApiResult, "n"}, {E::kBrowserReadback, "b"}, {E::kWindowChange, ""}},
             ActionDeliveryMode::kBackground, 5);
  r.transport = ActionTransport::kBrowserCdpRuntimeFunction;
  r.escalation = ExecutionEscalation{ExecutionEscalationKind::kActivateTarget, "why"};
  const auto projection = r.stable_projection();
  ASSERT_TRUE(projection);
  EXPECT_EQ(projection->evidence, (std::vector<ActionEvidenceProjection>{{E::kBrowserReadback, "b"},
                                                                         {E::kWindowChange, ""}}));
  EXPECT_EQ(projection->escalation, r.escalation);
  EXPECT_EQ(projection->delivery, (StableActionDelivery{ActionDeliveryMode::kBackground, 5}));
  EXPECT_EQ(projection->route, ActionRoute::kDom);

  const auto bare =
      record(ActionEffect::kUnverifiable, {{E::kEventReceipt, ""}}).stable_projection();
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->evidence);  // absent rather than empty
  EXPECT_FALSE(bare->delivery);
}

TEST(ActionRecordProject, PublicResultByCase) {
  const auto with_escalation = [](ActionEffect effect, ExecutionEscalationKind kind) {
    ActionExecutionRecord r = record(effect);
    r.escalation = ExecutionEscalation{kind, "dropped"};
    return r;
  };
  ActionExecutionRecord confirmed = record(ActionEffect::kConfirmed,
                                           {{E::kAccessibilityReadback, "X"},
                                            {E::kWindowChange, ""},
                                            {E::kNativeApiResult, "n"},
                                            {E::kScreenshotComparison, ""}},
                                           ActionDeliveryMode::kForeground, 2);
  confirmed.transport = ActionTransport::kMacosAxValue;
  confirmed.refusal = ExecutionRefusal{"ignored", "h"};  // only a refused effect reports it
  ActionExecutionRecord refused = record(ActionEffect::kRefused);
  refused.refusal = ExecutionRefusal{"browser_consent_required", std::nullopt};
  refused.transport = ActionTransport::kBrowserCdpInputKey;

  const struct {
    const char* name;
    ActionExecutionRecord record;
    const char* result;
  } cases[] = {
      {"confirmed", confirmed,
       R"({"delivery":{"delivered_count":2,"mode":"foreground"},"effect":"confirmed",
           "evidence":[{"detail":"X","kind":"value_readback"},{"kind":"window_change"}],
           "route":"accessibility"})"},
      {"refused", refused,
       R"({"effect":"refused","error":{"code":"browser_consent_required"},"route":"trusted_input"})"},
      {"suspected noop turns the reason",
       with_escalation(ActionEffect::kSuspectedNoop, ExecutionEscalationKind::kRetryWithPageAction),
       R"({"effect":"suspected_noop","escalation":{"reason":"suspected_noop","target":"page"},
           "route":"synthetic_events"})"},
      {"except for permissions",
       with_escalation(ActionEffect::kSuspectedNoop, ExecutionEscalationKind::kRequestPermission),
       R"({"effect":"suspected_noop","escalation":{"reason":"permission_required","target":"session"},
           "route":"synthetic_events"})"},
      {"elevate access",
       with_escalation(ActionEffect::kSuspectedNoop, ExecutionEscalationKind::kElevateAccess),
       R"({"effect":"suspected_noop","escalation":{"reason":"permission_required","target":"session"},
           "route":"synthetic_events"})"},
  };
  for (const auto& c : cases) {
    const auto result = c.record.public_result();
    ASSERT_TRUE(result) << c.name;
    EXPECT_FALSE(result->summary) << c.name;
    EXPECT_EQ(result->to_json(), json_value(c.result)) << c.name;
    EXPECT_TRUE(result->validate()) << c.name;
  }
}

TEST(ActionRecordProject, EscalationTargetsAndReasons) {
  using K = ExecutionEscalationKind;
  const struct {
    K kind;
    const char* target;
    const char* reason;
  } table[] = {
      {K::kActivateTarget, "foreground", "delivery_failed"},
      {K::kRetryWithPixelTarget, "pixel", "effect_unconfirmed"},
      {K::kRetryWithPageAction, "page", "effect_unconfirmed"},
      {K::kRefreshPageState, "page", "route_unavailable"},
      {K::kRequestPermission, "session", "permission_required"},
      {K::kElevateAccess, "session", "permission_required"},
      {K::kExpandCaptureScope, "session", "route_unavailable"},
      {K::kPrepareSession, "session", "route_unavailable"},
      {K::kRetryWithForegroundDelivery, "foreground", "delivery_failed"},
  };
  for (const auto& row : table) {
    ActionExecutionRecord r = record(ActionEffect::kUnverifiable);
    r.escalation = ExecutionEscalation{row.kind, std::nullopt};
    const auto result = r.public_result();
    ASSERT_TRUE(result && result->escalation);
    EXPECT_EQ(contract::to_string(result->escalation->target), row.target)
        << contract::to_string(row.kind);
    EXPECT_EQ(contract::to_string(result->escalation->reason), row.reason)
        << contract::to_string(row.kind);
  }
}

TEST(ActionRecordDebug, EveryFieldAlsoForAnInvalidRecord) {
  EXPECT_EQ(ActionExecutionRecord{}.debug_json(),
            json_value(R"({"actual_delivery":null,"attempts":[],
      "delivered_count":null,"detail":null,"effect":"unverifiable","escalation":null,"evidence":[],
      "fallbacks":[],"refusal":null,"requested_delivery":"background","route":"synthetic_events",
      "transport":"agent_cursor_overlay"})"));

  ActionExecutionRecord full = record(ActionEffect::kConfirmed, {{E::kNativeApiResult, "n"}},
                                      ActionDeliveryMode::kNotApplicable, 7);
  full.attempts = {{ActionTransport::kLinuxXTest, ActionDeliveryMode::kUnknown, std::nullopt},
                   {ActionTransport::kLinuxLibei, ActionDeliveryMode::kForeground, "second"}};
  full.fallbacks = {{ActionTransport::kLinuxXTest, ActionTransport::kLinuxLibei, "no display"}};
  full.detail = "d";
  full.refusal = ExecutionRefusal{"c", std::nullopt};
  full.escalation = ExecutionEscalation{ExecutionEscalationKind::kPrepareSession, "e"};
  full.requested_delivery = RequestedDelivery::kNotApplicable;
  full.transport = ActionTransport::kWindowsSetWindowPos;
  ASSERT_FALSE(full.validate());
  EXPECT_EQ(base::json::write(full.debug_json()),
            R"({"actual_delivery":"not_applicable","attempts":[)"
            R"({"delivery":"unknown","detail":null,"transport":"linux_x_test"},)"
            R"({"delivery":"foreground","detail":"second","transport":"linux_libei"}],)"
            R"("delivered_count":7,"detail":"d","effect":"confirmed",)"
            R"("escalation":{"detail":"e","kind":"prepare_session"},)"
            R"("evidence":[{"detail":"n","kind":"native_api_result"}],)"
            R"("fallbacks":[{"from":"linux_x_test","reason":"no display","to":"linux_libei"}],)"
            R"("refusal":{"code":"c","hint":null},"requested_delivery":"not_applicable",)"
            R"("route":"system_api","transport":"windows_set_window_pos"})");
}

}  // namespace
}  // namespace qor::core
