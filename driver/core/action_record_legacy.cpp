// The action record of a tool that reported its outcome only in the older loose result shape:
// the transport from the reported path (or the tool's default), the requested and actual
// delivery, the effect, the count, the evidence, the escalation and the refusal.
#include <algorithm>
#include <initializer_list>
#include <limits>

#include "driver/core/action_record.h"
#include "driver/core/call_args.h"

namespace qor::core {
namespace {

using Json = base::json::Value;
using contract::ActionDeliveryMode;
using contract::ActionEffect;
using T = ActionTransport;
using call_args::as_u64;
using call_args::at_pointer;
using call_args::is_string;
using call_args::member;

// Compares whole strings and heeds case, so "CGEVENT" does not match "cgevent".
bool is_one_of(std::string_view text, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

// For these tools `from_legacy` sets the actual delivery without looking at path or mode: whatever
// was delivered counts as background.
bool is_browser_tool(std::string_view tool) {
  return is_one_of(tool, {"browser_type", "browser_pointer", "browser_click"});
}

// Asks about the transport, not the tool: `type_text` with the path "trusted" goes over a browser
// transport although it is no browser tool. The answer picks the kind of readback evidence.
bool is_browser_transport(T transport) {
  return transport == T::kBrowserCdpInputMouse || transport == T::kBrowserCdpInputKey ||
         transport == T::kBrowserCdpRuntimeFunction;
}

// What a reported path says about the transport: none for the empty path (the tool's default
// applies), an error for a path outside the table.
struct PathTransport {
  // False makes `from_legacy` give up; true with no transport sends it on to `default_transport`.
  bool known = false;
  std::optional<T> transport{};
};

// The path alone names the transport except in two cases: "ax", "ax_fg" and "uia" also depend on
// the tool, and "pixel", "cgevent" and "key_events" on whether the arguments asked for foreground.
PathTransport transport_of_path(std::string_view path, std::string_view tool,
                                bool foreground_asked) {
  const auto known = [](T transport) { return PathTransport{true, transport}; };
  if (path.empty()) return {true, std::nullopt};
  // The "_fg" ending makes no difference to the transport; `path_means_foreground` reads it later
  // for the actual delivery.
  if (path == "ax" || path == "ax_fg") {
    return known(is_one_of(tool, {"type_text", "set_value", "type_text_chars"})
                     ? T::kMacosAxValue
                     : T::kMacosAxAction);
  }
  if (path == "uia") return known(tool == "scroll" ? T::kWindowsUiaScroll : T::kWindowsUiaInvoke);
  if (path == "uia_expand_collapse") return known(T::kWindowsUiaExpandCollapse);
  if (path == "msaa") return known(T::kWindowsMsaaAction);
  if (is_one_of(path, {"hid", "cgevent_fg", "cgevent_hid", "key_events_fg"})) {
    return known(T::kMacosCgEventHid);
  }
  // These paths do not settle how the event was posted, so the asked mode decides: the HID
  // transport for foreground, otherwise the per-process one.
  if (is_one_of(path, {"pixel", "cgevent", "key_events"})) {
    return known(foreground_asked ? T::kMacosCgEventHid : T::kMacosCgEventPid);
  }
  if (path == "trusted") return known(T::kBrowserCdpInputMouse);
  if (path == "dom_event") return known(T::kBrowserCdpRuntimeFunction);
  if (path == "SendInput") return known(T::kWindowsSendInput);
  if (path == "PostMessage" || path == "post_message") return known(T::kWindowsPostMessage);
  if (path == "SetCursorPos") return known(T::kWindowsSetCursorPos);
  if (path == "pty") return known(T::kLinuxPty);
  if (is_one_of(path, {"atspi", "x11_atspi", "wayland_atspi"})) return known(T::kLinuxAtSpiAction);
  if (is_one_of(path, {"xtest", "x11_pixel", "x11_pixel_fg", "x11_xtest_fg", "xtest_desktop",
                       "xtest_core_grab"})) {
    return known(T::kLinuxXTest);
  }
  if (path == "x11_xsendevent") return known(T::kLinuxXSendEvent);
  if (path == "mpx_uinput" || path == "mpx_pointer") return known(T::kLinuxX11MpxUinput);
  if (path == "wayland_focused" || path == "wayland_activate") return known(T::kLinuxLibei);
  if (path == "wayland_desktop") return known(T::kLinuxWaylandVirtualPointer);
  if (path == "qor_compositor_inject" || path == "wayland_qor_compositor") {
    return known(T::kLinuxQorCompositorInject);
  }
  // An unlisted path leaves `known` false. Using the tool's default instead could record a
  // transport that contradicts the reported path.
  return {};
}

// The order of the tests matters. Browser tools are settled before the desktop scope is applied,
// so that scope never changes their transport, while `move_cursor` with desktop scope skips the
// overlay and ends at the HID transport. A tool that matches nothing, such as `invoke_menu`, needs
// a path to have a record.
std::optional<T> default_transport(std::string_view tool, const Json& arguments) {
  const bool desktop = is_string(member(arguments, "scope"), "desktop");
  if (tool == "move_cursor" && !desktop) return T::kAgentCursorOverlay;
  if (tool == "browser_type") return T::kBrowserCdpInputKey;
  if (tool == "browser_pointer" || tool == "browser_click") {
    return is_string(member(arguments, "input_route"), "dom_event") ? T::kBrowserCdpRuntimeFunction
                                                                    : T::kBrowserCdpInputMouse;
  }
  if (desktop) return T::kMacosCgEventHid;
  if (is_one_of(tool, {"drag", "click", "scroll", "mouse_drag", "right_click", "double_click",
                       "mouse_button_up", "mouse_button_down", "parallel_mouse_drag"})) {
    return is_string(member(arguments, "delivery_mode"), "foreground") ? T::kMacosCgEventHid
                                                                       : T::kMacosCgEventPid;
  }
  if (is_one_of(tool, {"hotkey", "type_text", "press_key", "type_text_chars"})) {
    return T::kMacosCgEventPid;
  }
  if (tool == "set_value") return T::kMacosAxValue;
  return std::nullopt;
}

// The suffix covers names such as "ax_fg" and "x11_pixel_fg"; the list adds foreground paths
// without it. The empty path is not foreground.
bool path_means_foreground(std::string_view path) {
  return path.ends_with("_fg") || is_one_of(path, {"hid", "SendInput", "cgevent_hid",
                                                   "wayland_focused", "wayland_activate"});
}

std::optional<ExecutionEscalationKind> escalation_for_recommendation(const Json* recommended) {
  using K = ExecutionEscalationKind;
  if (is_string(recommended, "px") || is_string(recommended, "pixel"))
    return K::kRetryWithPixelTarget;
  if (is_string(recommended, "page")) return K::kRetryWithPageAction;
  if (is_string(recommended, "session")) return K::kExpandCaptureScope;
  if (is_string(recommended, "foreground")) return K::kRetryWithForegroundDelivery;
  return std::nullopt;
}

// Consulted only when the result has no "escalation" member. A code in none of the groups, such as
// "browser_input_incomplete", suggests no next step.
std::optional<ExecutionEscalationKind> escalation_for_refusal(std::string_view code) {
  using K = ExecutionEscalationKind;
  if (is_one_of(code,
                {"browser_ref_stale", "browser_tab_required", "browser_binding_stale",
                 "browser_tab_not_found", "browser_binding_ambiguous", "browser_action_unavailable",
                 "browser_wrong_target_refused", "browser_input_trust_unavailable"})) {
    return K::kRefreshPageState;
  }
  if (is_one_of(code, {"browser_requires_setup", "browser_route_unavailable",
                       "browser_reconnect_exhausted", "browser_endpoint_owner_mismatch"})) {
    return K::kPrepareSession;
  }
  if (is_one_of(code, {"browser_consent_revoked", "browser_consent_required",
                       "browser_origin_outside_scope"})) {
    return K::kRequestPermission;
  }
  return std::nullopt;
}

// Turns the name into the enum value by its index in `kNames`, so that table must keep the order
// of the enum: "window_change" is at index 3, which is `kWindowChange`. A missing, non-text or
// unknown name gives nothing.
std::optional<ExecutionEvidenceKind> evidence_kind(const Json* kind) {
  const std::string* text = call_args::text(kind);
  if (text == nullptr) return std::nullopt;
  const auto& names = contract::EnumTraits<ExecutionEvidenceKind>::kNames;
  const auto it = std::find(names.begin(), names.end(), *text);
  if (it == names.end()) return std::nullopt;
  return static_cast<ExecutionEvidenceKind>(it - names.begin());
}

bool has_evidence_kind(const std::vector<action_record::ActionEvidence>& items,
                       ExecutionEvidenceKind kind) {
  return std::any_of(items.begin(), items.end(),
                     [&](const auto& item) { return item.kind == kind; });
}

}  // namespace

// Works in an order that later steps rely on: the transport is needed for the delivery and the
// kind of readback, the effect decides whether there is a delivery at all, and the evidence must
// be complete before a confirmed effect is checked against it.
std::optional<ActionExecutionRecord> ActionExecutionRecord::from_legacy(std::string_view tool,
                                                                        const Json& arguments,
                                                                        const Json& legacy) {
  if (!action_record::is_action_tool(tool)) return std::nullopt;
  ActionExecutionRecord record;
  const Json* asked_mode = member(arguments, "delivery_mode");
  const bool desktop = is_string(member(arguments, "scope"), "desktop");

  // A mode named in the arguments wins even for browser tools and desktop scope, where the answer
  // would otherwise be not applicable.
  if (is_string(asked_mode, "foreground")) {
    record.requested_delivery = RequestedDelivery::kForeground;
  } else if (is_string(asked_mode, "background")) {
    record.requested_delivery = RequestedDelivery::kBackground;
  } else if (desktop || is_browser_tool(tool)) {
    record.requested_delivery = RequestedDelivery::kNotApplicable;
  } else {
    record.requested_delivery = RequestedDelivery::kBackground;
  }

  // The path: "path" when present, else "route"; a present member of another kind is no path.
  const Json* path_member = member(legacy, "path");
  if (path_member == nullptr) path_member = member(legacy, "route");
  const std::string* path = call_args::text(path_member);
  std::optional<T> transport;
  if (path != nullptr) {
    const auto from_path = transport_of_path(*path, tool, is_string(asked_mode, "foreground"));
    if (!from_path.known) return std::nullopt;
    transport = from_path.transport;
  }
  if (!transport) transport = default_transport(tool, arguments);
  if (!transport) return std::nullopt;
  record.transport = *transport;

  const Json* refusal_code = at_pointer(legacy, "/refusal/code");
  bool delivered = true;
  // Status "refused" outranks any "effect" member. The exception is browser input that stopped
  // midway: with 12 characters delivered the effect is partial and a delivery is recorded, with 0
  // it is a plain refusal.
  if (is_string(member(legacy, "status"), "refused")) {
    const auto chars = as_u64(at_pointer(legacy, "/refusal/detail/delivered_chars"));
    if (is_string(refusal_code, "browser_input_incomplete") && chars && *chars != 0) {
      record.effect = ActionEffect::kPartial;
    } else {
      record.effect = ActionEffect::kRefused;
      delivered = false;
    }
  } else {
    // A missing or unknown effect becomes unverifiable. Confirmed is provisional here, because the
    // evidence has not been read yet.
    const Json* effect = member(legacy, "effect");
    if (is_string(effect, "confirmed")) {
      record.effect = ActionEffect::kConfirmed;
    } else if (is_string(effect, "partial")) {
      record.effect = ActionEffect::kPartial;
    } else if (is_string(effect, "suspected_noop")) {
      record.effect = ActionEffect::kSuspectedNoop;
    } else if (is_string(effect, "refused")) {
      record.effect = ActionEffect::kRefused;
      // Leaves `actual_delivery` absent, since a refused record with a delivery breaks the
      // record's rules.
      delivered = false;
    } else {
      record.effect = ActionEffect::kUnverifiable;
    }
  }

  if (delivered) {
    const Json* legacy_mode = member(legacy, "delivery_mode");
    // The result's mode hides the asked one as soon as it is present, even with a value of the
    // wrong kind.
    const Json* mode = legacy_mode != nullptr ? legacy_mode : asked_mode;
    if (is_browser_tool(tool)) {
      record.actual_delivery = ActionDeliveryMode::kBackground;
    } else if (record.transport == T::kAgentCursorOverlay || desktop) {
      record.actual_delivery = ActionDeliveryMode::kNotApplicable;
    } else if (is_string(mode, "foreground")) {
      record.actual_delivery = ActionDeliveryMode::kForeground;
    } else if (legacy_mode != nullptr && is_string(mode, "background")) {
      // Background counts only when the result itself reports it. Having asked for it does not
      // show that it happened, so the path decides below: "wayland_focused" still gives
      // foreground.
      record.actual_delivery = ActionDeliveryMode::kBackground;
    } else if (path == nullptr) {
      // Without a path nothing tells the delivery. An empty path is not null, so it goes to the
      // last branch and gives background.
      record.actual_delivery = ActionDeliveryMode::kUnknown;
    } else {
      record.actual_delivery = path_means_foreground(*path) ? ActionDeliveryMode::kForeground
                                                            : ActionDeliveryMode::kBackground;
    }
  }

  const Json* chars_member = member(legacy, "delivered_chars");
  if (chars_member == nullptr) chars_member = at_pointer(legacy, "/refusal/detail/delivered_chars");
  // The record holds 32 bits: 4294967295 still fits, while 4294967296 is left out rather than cut
  // to 0.
  if (const auto count = as_u64(chars_member);
      count && *count <= std::numeric_limits<std::uint32_t>::max()) {
    record.delivered_count = static_cast<std::uint32_t>(*count);
  }

  const Json* legacy_evidence = member(legacy, "evidence");
  // Decides whose "verified" flag may stand as evidence: the three text tools, and a click only if
  // the result itself lists an accessibility readback.
  const bool reads_back =
      is_one_of(tool, {"type_text", "set_value", "type_text_chars"}) ||
      (tool == "click" && legacy_evidence != nullptr && legacy_evidence->is_array() &&
       std::any_of(legacy_evidence->begin(), legacy_evidence->end(), [](const Json& item) {
         return is_string(member(item, "kind"), "accessibility_readback");
       }));
  const Json* verified = member(legacy, "verified");
  // Needs the boolean true, so 1 does not count; the type test must come before `get<bool>`.
  if (reads_back && verified != nullptr && verified->is_boolean() && verified->get<bool>() &&
      is_string(member(legacy, "effect"), "confirmed")) {
    const std::string* verify = call_args::text(member(legacy, "verify"));
    // Added before the listed items, so for the same kind this detail is the one that stays.
    record.evidence.push_back({is_browser_transport(record.transport)
                                   ? ExecutionEvidenceKind::kBrowserReadback
                                   : ExecutionEvidenceKind::kAccessibilityReadback,
                               verify != nullptr ? *verify : std::string()});
  }

  // The presence of "escalation" alone shuts out the refusal code, even when its recommendation is
  // unknown and no escalation results.
  if (const Json* escalation = member(legacy, "escalation"); escalation != nullptr) {
    if (auto kind = escalation_for_recommendation(member(*escalation, "recommended"))) {
      const std::string* reason = call_args::text(member(*escalation, "reason"));
      record.escalation =
          ExecutionEscalation{*kind, reason != nullptr ? std::optional(*reason) : std::nullopt};
    }
  } else if (const std::string* code = call_args::text(refusal_code)) {
    if (auto kind = escalation_for_refusal(*code)) record.escalation = ExecutionEscalation{*kind};
  }

  if (legacy_evidence != nullptr && legacy_evidence->is_array()) {
    for (const Json& item : *legacy_evidence) {
      const auto kind = evidence_kind(member(item, "kind"));
      // The first item of a kind wins, and an item without a known kind is dropped without failing
      // the record.
      if (!kind || has_evidence_kind(record.evidence, *kind)) continue;
      const std::string* detail = call_args::text(member(item, "detail"));
      record.evidence.push_back({*kind, detail != nullptr ? *detail : std::string()});
    }
  }

  // Must follow the evidence steps. A confirmed effect backed only by `native_api_result` has no
  // stable item and is lowered to unverifiable; left as it was, validation would reject the whole
  // record.
  if (record.effect == ActionEffect::kConfirmed && projected_evidence(record.evidence).empty()) {
    record.effect = ActionEffect::kUnverifiable;
  }
  // Partial is not lowered in the same way: without a usable count there is no record.
  if (record.effect == ActionEffect::kPartial && !record.delivered_count) return std::nullopt;
  if (record.effect == ActionEffect::kRefused) {
    // A nested code that is present but not text hides the top-level "code", and the record is
    // then refused without a `refusal`.
    const std::string* code = refusal_code != nullptr ? call_args::text(refusal_code)
                                                      : call_args::text(member(legacy, "code"));
    if (code != nullptr) {
      ExecutionRefusal refusal{*code};
      // Candidates in order of preference; the first that is text wins, and one of another kind is
      // passed over.
      for (const Json* hint :
           {at_pointer(legacy, "/refusal/hint"), at_pointer(legacy, "/refusal/message"),
            member(legacy, "hint"), member(legacy, "message")}) {
        if (const std::string* text = call_args::text(hint)) {
          refusal.hint = *text;
          break;
        }
      }
      record.refusal = std::move(refusal);
    }
  }

  // Catches what the steps above let through, such as a refused result that lists evidence.
  if (!record.validate()) return std::nullopt;
  return record;
}

}  // namespace qor::core
