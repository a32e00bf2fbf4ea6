// Tests of the action record built from an older loose result: each case gives the tool, the
// arguments and the result, and the record expected (its debug form) or none.
#include <gtest/gtest.h>

#include "driver/core/action_record.h"
#include "testing/json_text.h"

namespace qor::core {
namespace {

using base::json::Value;

using fixtures::json_value;

// The debug form of a record with no attempts, fallbacks or detail, from its other members.
Value expected_record(std::string_view members) {
  // The members a case may leave out, with the values of a record that has none of them.
  // `transport`, `route`, `requested_delivery` and `effect` are not here, so each case that
  // expects a record must give them.
  Value record = json_value(R"({"actual_delivery":null,"attempts":[],"delivered_count":null,
      "detail":null,"escalation":null,"evidence":[],"fallbacks":[],"refusal":null})");
  // Replaces the default of a member and adds the rest; "evidence" given by a case takes the place
  // of the empty list as a whole.
  record.update(json_value(members));
  return record;
}

// One row of a table. The last three members are JSON text, and `legacy` may be "null" for a tool
// that reported nothing. `name` goes into the failure messages, which otherwise would not tell the
// rows of one table apart.
struct Case {
  const char* name;
  const char* tool;
  const char* arguments;
  const char* legacy;
  const char* record;  // nullptr: no record
};

// Runs each row through `from_legacy`. The whole debug form is compared, so a member that a case
// does not mention must have its default, and an unexpected escalation or count fails the row too.
void run(std::span<const Case> cases) {
  for (const auto& c : cases) {
    const auto record =
        ActionExecutionRecord::from_legacy(c.tool, json_value(c.arguments), json_value(c.legacy));
    if (c.record == nullptr) {
      // A row without an expected record ends here, because there is nothing to compare; on
      // failure the message shows the record that came out.
      EXPECT_FALSE(record) << c.name << ": " << (record ? record->debug_json().dump() : "");
      continue;
    }
    // Stops the table at the first row with a missing record, since the lines below dereference
    // it. `ASSERT_TRUE` returns from the function, which is why `run` must return void; the
    // `EXPECT` checks let later rows go on.
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->debug_json(), expected_record(c.record)) << c.name;
    // `debug_json` also works for a record that breaks the rules, so equality alone would not show
    // that the record is valid.
    EXPECT_TRUE(record->validate()) << c.name;
  }
}

// Checks the values that come from the path, the arguments and the tool: the transport with the
// route it fixes, the requested delivery and the actual one. Rows that give no effect but expect a
// record expect unverifiable.
TEST(ActionRecordLegacy, TransportAndDelivery) {
  // With foreground asked, "cgevent" selects `macos_cg_event_hid`, and the asked mode also gives
  // the actual delivery. "hid" with "background" in the result keeps the HID transport but reports
  // background, so transport and delivery are settled separately. "ax_fg" on `set_value` gives the
  // value transport with foreground delivery, although the requested delivery stays background. An
  // empty path on a click falls back to `macos_cg_event_pid` and reports background, whereas a
  // result with no path would report unknown.
  const Case cases[] = {
      {"null result of type_text", "type_text", "{}", "null",
       R"({"transport":"macos_cg_event_pid","route":"synthetic_events",
           "requested_delivery":"background","effect":"unverifiable","actual_delivery":"unknown"})"},
      {"not an action tool", "get_window_state", "{}", R"({"effect":"confirmed"})", nullptr},
      {"path in the table, foreground asked", "click", R"({"delivery_mode":"foreground"})",
       R"({"path":"cgevent"})",
       R"({"transport":"macos_cg_event_hid","route":"global_input",
           "requested_delivery":"foreground","effect":"unverifiable",
           "actual_delivery":"foreground"})"},
      {"path matching is case-sensitive", "click", "{}", R"({"path":"CGEVENT"})", nullptr},
      {"route stands in for the path", "click", "{}", R"({"route":"x11_xsendevent"})",
       R"({"transport":"linux_x_send_event","route":"synthetic_events",
           "requested_delivery":"background","effect":"unverifiable",
           "actual_delivery":"background"})"},
      {"a path of another kind is no path, the route is not read", "click", "{}",
       R"({"path":7,"route":"xtest"})",
       R"({"transport":"macos_cg_event_pid","route":"synthetic_events",
           "requested_delivery":"background","effect":"unverifiable",
           "actual_delivery":"unknown"})"},
      {"empty path: the tool's default, delivery from the path", "click", "{}", R"({"path":""})",
       R"({"transport":"macos_cg_event_pid","route":"synthetic_events",
           "requested_delivery":"background","effect":"unverifiable",
           "actual_delivery":"background"})"},
      {"ax path on a text tool", "set_value", "{}", R"({"path":"ax_fg"})",
       R"({"transport":"macos_ax_value","route":"accessibility",
           "requested_delivery":"background","effect":"unverifiable",
           "actual_delivery":"foreground"})"},
      {"ax path on a click", "click", "{}", R"({"path":"ax"})",
       R"({"transport":"macos_ax_action","route":"accessibility",
           "requested_delivery":"background","effect":"unverifiable",
           "actual_delivery":"background"})"},
      {"uia on scroll", "scroll", "{}", R"({"path":"uia"})",
       R"({"transport":"windows_uia_scroll","route":"accessibility",
           "requested_delivery":"background","effect":"unverifiable",
           "actual_delivery":"background"})"},
      {"a foreground path", "press_key", "{}", R"({"path":"SendInput"})",
       R"({"transport":"windows_send_input","route":"global_input",
           "requested_delivery":"background","effect":"unverifiable",
           "actual_delivery":"foreground"})"},
      {"background from the result wins over the path", "click", "{}",
       R"({"path":"hid","delivery_mode":"background"})",
       R"({"transport":"macos_cg_event_hid","route":"global_input",
           "requested_delivery":"background","effect":"unverifiable",
           "actual_delivery":"background"})"},
      {"background asked: delivery from the path", "click", R"({"delivery_mode":"background"})",
       R"({"path":"wayland_focused"})",
       R"({"transport":"linux_libei","route":"global_input",
           "requested_delivery":"background","effect":"unverifiable",
           "actual_delivery":"foreground"})"},
      {"the result's mode of another kind hides the one asked", "click",
       R"({"delivery_mode":"foreground"})", R"({"delivery_mode":1})",
       R"({"transport":"macos_cg_event_hid","route":"global_input",
           "requested_delivery":"foreground","effect":"unverifiable",
           "actual_delivery":"unknown"})"},
      {"desktop scope", "drag", R"({"scope":"desktop"})", "{}",
       R"({"transport":"macos_cg_event_hid","route":"global_input",
           "requested_delivery":"not_applicable","effect":"unverifiable",
           "actual_delivery":"not_applicable"})"},
      {"cursor overlay", "move_cursor", "{}", "{}",
       R"({"transport":"agent_cursor_overlay","route":"synthetic_events",
           "requested_delivery":"background","effect":"unverifiable",
           "actual_delivery":"not_applicable"})"},
      {"dom events", "browser_click", R"({"input_route":"dom_event"})", "{}",
       R"({"transport":"browser_cdp_runtime_function","route":"dom",
           "requested_delivery":"not_applicable","effect":"unverifiable",
           "actual_delivery":"background"})"},
      {"browser pointer", "browser_pointer", R"({"delivery_mode":"foreground"})", "{}",
       R"({"transport":"browser_cdp_input_mouse","route":"trusted_input",
           "requested_delivery":"foreground","effect":"unverifiable",
           "actual_delivery":"background"})"},
      {"no default transport", "invoke_menu", "{}", "{}", nullptr},
      {"an unknown path", "click", "{}", R"({"path":"a_path_far_longer_than_any_known"})", nullptr},
  };
  run(cases);
}

// Checks how a reported effect stands or falls with its proof: confirmed needs stable evidence and
// is otherwise lowered to unverifiable, partial needs a count and otherwise gives no record, and
// refused must not come with evidence. Some rows pair up around a limit, such as 12 and 0
// characters, or 4294967295 and 4294967296, the last count that fits 32 bits and the first that
// does not.
TEST(ActionRecordLegacy, EffectCountAndEvidence) {
  // The verified `set_value` row lists five items and ends with two. The "verify" text "T" is
  // stored first as an accessibility readback, so the listed "later" of that kind is skipped; "w"
  // is the first window change, so "again" is skipped; "made_up" and the item without a kind match
  // no known kind. The `native_api_result` row shows that lowering the effect leaves the evidence
  // in the record.
  const Case cases[] = {
      {"incomplete browser input is partial", "browser_type", "{}",
       R"({"status":"refused","refusal":{"code":"browser_input_incomplete",
           "detail":{"delivered_chars":12}}})",
       R"({"transport":"browser_cdp_input_key","route":"trusted_input",
           "requested_delivery":"not_applicable","effect":"partial",
           "actual_delivery":"background","delivered_count":12})"},
      {"nothing typed is refused", "browser_type", "{}",
       R"({"status":"refused","refusal":{"code":"browser_input_incomplete",
           "detail":{"delivered_chars":0}}})",
       R"({"transport":"browser_cdp_input_key","route":"trusted_input",
           "requested_delivery":"not_applicable","effect":"refused","delivered_count":0,
           "refusal":{"code":"browser_input_incomplete","hint":null}})"},
      {"confirmed without evidence", "click", "{}", R"({"effect":"confirmed"})",
       R"({"transport":"macos_cg_event_pid","route":"synthetic_events",
           "requested_delivery":"background","effect":"unverifiable",
           "actual_delivery":"unknown"})"},
      {"confirmed on an unstable kind", "click", "{}",
       R"({"effect":"confirmed","evidence":[{"kind":"native_api_result"}]})",
       R"({"transport":"macos_cg_event_pid","route":"synthetic_events",
           "requested_delivery":"background","effect":"unverifiable",
           "actual_delivery":"unknown","evidence":[{"detail":"","kind":"native_api_result"}]})"},
      {"a verified value", "set_value", "{}",
       R"({"effect":"confirmed","verified":true,"verify":"T","evidence":[
           {"kind":"accessibility_readback","detail":"later"},{"kind":"window_change","detail":"w"},
           {"kind":"window_change","detail":"again"},{"kind":"made_up"},{"detail":"no kind"}]})",
       R"({"transport":"macos_ax_value","route":"accessibility",
           "requested_delivery":"background","effect":"confirmed","actual_delivery":"unknown",
           "evidence":[{"detail":"T","kind":"accessibility_readback"},
                       {"detail":"w","kind":"window_change"}]})"},
      {"verified must be the value true", "type_text", "{}",
       R"({"effect":"confirmed","verified":1})",
       R"({"transport":"macos_cg_event_pid","route":"synthetic_events",
           "requested_delivery":"background","effect":"unverifiable",
           "actual_delivery":"unknown"})"},
      {"a click verified by readback", "click", "{}",
       R"({"effect":"confirmed","verified":true,"evidence":[{"kind":"accessibility_readback"}]})",
       R"({"transport":"macos_cg_event_pid","route":"synthetic_events",
           "requested_delivery":"background","effect":"confirmed","actual_delivery":"unknown",
           "evidence":[{"detail":"","kind":"accessibility_readback"}]})"},
      {"readback over a browser transport", "type_text", "{}",
       R"({"path":"trusted","effect":"confirmed","verified":true,"verify":"v"})",
       R"({"transport":"browser_cdp_input_mouse","route":"trusted_input",
           "requested_delivery":"background","effect":"confirmed","actual_delivery":"background",
           "evidence":[{"detail":"v","kind":"browser_readback"}]})"},
      {"browser tools get no readback of their own", "browser_type", "{}",
       R"({"effect":"confirmed","verified":true,"verify":"v"})",
       R"({"transport":"browser_cdp_input_key","route":"trusted_input",
           "requested_delivery":"not_applicable","effect":"unverifiable",
           "actual_delivery":"background"})"},
      {"partial without a count", "type_text", "{}", R"({"effect":"partial"})", nullptr},
      {"a count over 32 bits", "type_text", "{}",
       R"({"effect":"partial","delivered_chars":4294967296})", nullptr},
      {"partial with a count", "type_text", "{}",
       R"({"effect":"partial","delivered_chars":4294967295})",
       R"({"transport":"macos_cg_event_pid","route":"synthetic_events",
           "requested_delivery":"background","effect":"partial","actual_delivery":"unknown",
           "delivered_count":4294967295})"},
      {"refused with evidence", "click", "{}",
       R"({"status":"refused","evidence":[{"kind":"event_receipt"}]})", nullptr},
  };
  run(cases);
}

// Checks where the suggested next step and the refusal come from. A known recommendation sets the
// escalation; without an "escalation" member the refusal code does. The refusal is kept only for a
// refused effect, so the row with the recommendation "window" and no refused status expects
// neither: the unknown word blocks the code, and the effect is unverifiable.
TEST(ActionRecordLegacy, EscalationAndRefusal) {
  // `browser_consent_required` gives `request_permission` and, with no hint, takes "ask" from the
  // message; `browser_requires_setup` gives `prepare_session` and prefers "h" to "m". An
  // escalation from a code has a null detail, as has one whose "reason" is the number 3. At the
  // top level, hint 5 is not text, so "m" is used. A numeric nested code yields a refused record
  // with a null refusal, although "blocked" stands at the top level.
  const Case cases[] = {
      {"recommended page", "click", "{}",
       R"({"effect":"suspected_noop","escalation":{"recommended":"page","reason":"R"}})",
       R"({"transport":"macos_cg_event_pid","route":"synthetic_events",
           "requested_delivery":"background","effect":"suspected_noop",
           "actual_delivery":"unknown","escalation":{"detail":"R","kind":"retry_with_page_action"}})"},
      {"an unknown recommendation hides the refusal code", "browser_click", "{}",
       R"({"escalation":{"recommended":"window"},"refusal":{"code":"browser_ref_stale"}})",
       R"({"transport":"browser_cdp_input_mouse","route":"trusted_input",
           "requested_delivery":"not_applicable","effect":"unverifiable",
           "actual_delivery":"background"})"},
      {"px", "click", "{}", R"({"escalation":{"recommended":"px","reason":3}})",
       R"({"transport":"macos_cg_event_pid","route":"synthetic_events",
           "requested_delivery":"background","effect":"unverifiable","actual_delivery":"unknown",
           "escalation":{"detail":null,"kind":"retry_with_pixel_target"}})"},
      {"pixel", "click", "{}", R"({"escalation":{"recommended":"pixel"}})",
       R"({"transport":"macos_cg_event_pid","route":"synthetic_events",
           "requested_delivery":"background","effect":"unverifiable","actual_delivery":"unknown",
           "escalation":{"detail":null,"kind":"retry_with_pixel_target"}})"},
      {"recommended session", "click", "{}", R"({"escalation":{"recommended":"session"}})",
       R"({"transport":"macos_cg_event_pid","route":"synthetic_events",
           "requested_delivery":"background","effect":"unverifiable","actual_delivery":"unknown",
           "escalation":{"detail":null,"kind":"expand_capture_scope"}})"},
      {"recommended foreground", "click", "{}", R"({"escalation":{"recommended":"foreground"}})",
       R"({"transport":"macos_cg_event_pid","route":"synthetic_events",
           "requested_delivery":"background","effect":"unverifiable","actual_delivery":"unknown",
           "escalation":{"detail":null,"kind":"retry_with_foreground_delivery"}})"},
      {"consent required", "browser_click", "{}",
       R"({"status":"refused","refusal":{"code":"browser_consent_required","message":"ask"}})",
       R"({"transport":"browser_cdp_input_mouse","route":"trusted_input",
           "requested_delivery":"not_applicable","effect":"refused",
           "escalation":{"detail":null,"kind":"request_permission"},
           "refusal":{"code":"browser_consent_required","hint":"ask"}})"},
      {"setup needed, hint before message", "browser_click", "{}",
       R"({"effect":"refused","refusal":{"code":"browser_requires_setup","hint":"h","message":"m"}})",
       R"({"transport":"browser_cdp_input_mouse","route":"trusted_input",
           "requested_delivery":"not_applicable","effect":"refused",
           "escalation":{"detail":null,"kind":"prepare_session"},
           "refusal":{"code":"browser_requires_setup","hint":"h"}})"},
      {"a top-level code and message", "click", "{}",
       R"({"status":"refused","code":"blocked","message":"m","hint":5})",
       R"({"transport":"macos_cg_event_pid","route":"synthetic_events",
           "requested_delivery":"background","effect":"refused",
           "refusal":{"code":"blocked","hint":"m"}})"},
      {"a refusal code of another kind hides the top-level one", "click", "{}",
       R"({"status":"refused","refusal":{"code":1},"code":"blocked"})",
       R"({"transport":"macos_cg_event_pid","route":"synthetic_events",
           "requested_delivery":"background","effect":"refused"})"},
      {"stale reference", "browser_click", "{}",
       R"({"status":"refused","refusal":{"code":"browser_ref_stale"}})",
       R"({"transport":"browser_cdp_input_mouse","route":"trusted_input",
           "requested_delivery":"not_applicable","effect":"refused",
           "escalation":{"detail":null,"kind":"refresh_page_state"},
           "refusal":{"code":"browser_ref_stale","hint":null}})"},
  };
  run(cases);
}

// Follows two records on into the form clients see, where some names differ from the debug form
// and absent parts are left out instead of being null.
TEST(ActionRecordLegacy, PublicResultOfAVerifiedValueAndAConsentRefusal) {
  // The "verified" flag alone supplies the evidence, as the result lists none. The default
  // transport of `set_value` is `macos_ax_value`, which gives the accessibility route.
  const auto value = ActionExecutionRecord::from_legacy(
      "set_value", json_value("{}"),
      json_value(R"({"effect":"confirmed","verified":true,"verify":""})"));
  // Without a record the dereference below would be undefined, so the test stops here.
  ASSERT_TRUE(value);
  // The record holds an `accessibility_readback`, and the public result calls it `value_readback`.
  // The delivery is present with the mode "unknown", because the effect is not a refusal but no
  // path or mode was reported.
  EXPECT_EQ(value->public_result()->to_json(),
            json_value(R"({"delivery":{"mode":"unknown"},"effect":"confirmed",
                      "evidence":[{"kind":"value_readback"}],"route":"accessibility"})"));
  // Status "refused" leaves the record without an actual delivery, and the code selects the
  // `request_permission` escalation.
  const auto refused = ActionExecutionRecord::from_legacy(
      "browser_click", json_value("{}"),
      json_value(
          R"({"status":"refused","refusal":{"code":"browser_consent_required","message":"ask"}})"));
  ASSERT_TRUE(refused);
  // The refusal becomes "error" with the message as its hint, and `request_permission` becomes the
  // reason "permission_required" with the target "session". There is no "delivery" member, as
  // nothing was delivered. The route is still given: it follows from the default transport of the
  // click, `browser_cdp_input_mouse`.
  EXPECT_EQ(
      refused->public_result()->to_json(),
      json_value(R"({"effect":"refused","error":{"code":"browser_consent_required","hint":"ask"},
                      "escalation":{"reason":"permission_required","target":"session"},
                      "route":"trusted_input"})"));
}

}  // namespace
}  // namespace qor::core
