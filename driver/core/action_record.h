// The driver's internal record of one GUI action call (transport, requested and actual delivery,
// effect, evidence, escalation, refusal, attempts and fallbacks) and its three projections: the
// stable one for history, the public action result, and the full debug form for recordings.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "driver/contract/action_result.h"

namespace qor::core {

// The input transport that carried an action. Each has one fixed route (`route_of`).
enum class ActionTransport : std::uint8_t {
  kAgentCursorOverlay,
  kMacosAxAction,
  kMacosAxValue,
  kMacosAxWindowFrame,
  kMacosCgEventPid,
  kMacosCgEventHid,
  kWindowsUiaInvoke,
  kWindowsUiaToggle,
  kWindowsUiaSelection,
  kWindowsUiaExpandCollapse,
  kWindowsUiaValue,
  kWindowsUiaRangeValue,
  kWindowsUiaScroll,
  kWindowsMsaaAction,
  kWindowsPostMessage,
  kWindowsTargetedInjection,
  kWindowsSendInput,
  kWindowsSetCursorPos,
  kWindowsShellExecute,
  kWindowsSetWindowPos,
  kLinuxAtSpiAction,
  kLinuxAtSpiValue,
  kLinuxPty,
  kLinuxXSendEvent,
  kLinuxXTest,
  kLinuxX11MpxUinput,
  kLinuxLibei,
  kLinuxWaylandVirtualPointer,
  kLinuxQorCompositorInject,
  kLinuxHyprlandIsolatedInput,
  kLinuxHyprlandForegroundInput,
  kLinuxX11ConfigureWindow,
  kBrowserCdpInputMouse,
  kBrowserCdpInputKey,
  kBrowserCdpRuntimeFunction,
};

enum class RequestedDelivery : std::uint8_t { kBackground, kForeground, kNotApplicable };

// The first four kinds are the stable ones: only they support a confirmed effect and only they
// leave the record.
enum class ExecutionEvidenceKind : std::uint8_t {
  kAccessibilityReadback,
  kBrowserReadback,
  kValueReadback,
  kWindowChange,
  kNativeApiResult,
  kScreenshotComparison,
  kEventReceipt,
  kOperatorObservation,
};

enum class ExecutionEscalationKind : std::uint8_t {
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

}  // namespace qor::core

namespace qor::contract {

template <>
struct EnumTraits<core::ActionTransport> {
  static constexpr std::array<std::string_view, 35> kNames = {
      "agent_cursor_overlay",
      "macos_ax_action",
      "macos_ax_value",
      "macos_ax_window_frame",
      "macos_cg_event_pid",
      "macos_cg_event_hid",
      "windows_uia_invoke",
      "windows_uia_toggle",
      "windows_uia_selection",
      "windows_uia_expand_collapse",
      "windows_uia_value",
      "windows_uia_range_value",
      "windows_uia_scroll",
      "windows_msaa_action",
      "windows_post_message",
      "windows_targeted_injection",
      "windows_send_input",
      "windows_set_cursor_pos",
      "windows_shell_execute",
      "windows_set_window_pos",
      "linux_at_spi_action",
      "linux_at_spi_value",
      "linux_pty",
      "linux_x_send_event",
      "linux_x_test",
      "linux_x11_mpx_uinput",
      "linux_libei",
      "linux_wayland_virtual_pointer",
      "linux_qor_compositor_inject",
      "linux_hyprland_isolated_input",
      "linux_hyprland_foreground_input",
      "linux_x11_configure_window",
      "browser_cdp_input_mouse",
      "browser_cdp_input_key",
      "browser_cdp_runtime_function",
  };
};

template <>
struct EnumTraits<core::RequestedDelivery> {
  static constexpr std::array<std::string_view, 3> kNames = {"background", "foreground",
                                                             "not_applicable"};
};

template <>
struct EnumTraits<core::ExecutionEvidenceKind> {
  static constexpr std::array<std::string_view, 8> kNames = {
      "accessibility_readback", "browser_readback",      "value_readback", "window_change",
      "native_api_result",      "screenshot_comparison", "event_receipt",  "operator_observation"};
};

template <>
struct EnumTraits<core::ExecutionEscalationKind> {
  static constexpr std::array<std::string_view, 9> kNames = {
      "activate_target",      "retry_with_pixel_target", "retry_with_page_action",
      "refresh_page_state",   "request_permission",      "elevate_access",
      "expand_capture_scope", "prepare_session",         "retry_with_foreground_delivery"};
};

}  // namespace qor::contract

namespace qor::core {

// The route an action took, fixed by its transport.
contract::ActionRoute route_of(ActionTransport transport);
bool is_stable_evidence(ExecutionEvidenceKind kind);

namespace action_record {

// One item the effect rests on (not the contract's ActionEvidence: the kinds are finer).
struct ActionEvidence {
  ExecutionEvidenceKind kind = ExecutionEvidenceKind::kEventReceipt;
  std::string detail{};  // may be empty
  bool operator==(const ActionEvidence&) const = default;
};

// Whether the tool's result is the shared action result: the contract's 20 GUI action tools.
bool is_action_tool(std::string_view tool);

}  // namespace action_record

struct ActionAttempt {
  ActionTransport transport = ActionTransport::kAgentCursorOverlay;
  contract::ActionDeliveryMode delivery = contract::ActionDeliveryMode::kUnknown;
  std::optional<std::string> detail{};
  bool operator==(const ActionAttempt&) const = default;
};

struct ActionFallback {
  ActionTransport from = ActionTransport::kAgentCursorOverlay;
  ActionTransport to = ActionTransport::kAgentCursorOverlay;
  std::string reason{};
  bool operator==(const ActionFallback&) const = default;
};

struct ExecutionRefusal {
  std::string code{};
  std::optional<std::string> hint{};
  bool operator==(const ExecutionRefusal&) const = default;
};

struct ExecutionEscalation {
  ExecutionEscalationKind kind = ExecutionEscalationKind::kActivateTarget;
  std::optional<std::string> detail{};
  bool operator==(const ExecutionEscalation&) const = default;
};

// A stable evidence item as it leaves the record.
struct ActionEvidenceProjection {
  ExecutionEvidenceKind kind = ExecutionEvidenceKind::kAccessibilityReadback;
  std::string detail{};
  bool operator==(const ActionEvidenceProjection&) const = default;
};

struct StableActionDelivery {
  contract::ActionDeliveryMode mode = contract::ActionDeliveryMode::kUnknown;
  std::optional<std::uint32_t> delivered_count{};
  bool operator==(const StableActionDelivery&) const = default;
};

// What the history of a completed action is built from.
struct StableActionProjection {
  std::optional<std::vector<ActionEvidenceProjection>> evidence{};  // absent rather than empty
  std::optional<ExecutionEscalation> escalation{};
  std::optional<StableActionDelivery> delivery{};
  contract::ActionEffect effect = contract::ActionEffect::kUnverifiable;
  contract::ActionRoute route = contract::ActionRoute::kAccessibility;
  bool operator==(const StableActionProjection&) const = default;
};

enum class ActionRecordValidationError : std::uint8_t {
  kConfirmedRequiresEvidence,
  kPartialRequiresDeliveredCount,
  kRefusedCannotHaveDelivery,
  kRefusedCannotHaveEvidence,
};
// The variant's name, e.g. "ConfirmedRequiresEvidence".
std::string_view to_string(ActionRecordValidationError error);

// The stable items of `evidence`, in order.
std::vector<ActionEvidenceProjection> projected_evidence(
    std::span<const action_record::ActionEvidence> evidence);

struct ActionExecutionRecord {
  std::vector<ActionAttempt> attempts{};
  std::vector<ActionFallback> fallbacks{};
  std::vector<action_record::ActionEvidence> evidence{};
  std::optional<std::string> detail{};
  std::optional<ExecutionRefusal> refusal{};  // why a refused action sent nothing
  std::optional<ExecutionEscalation> escalation{};
  std::optional<std::uint32_t> delivered_count{};  // characters, for text input
  RequestedDelivery requested_delivery = RequestedDelivery::kBackground;
  contract::ActionEffect effect = contract::ActionEffect::kUnverifiable;
  std::optional<contract::ActionDeliveryMode> actual_delivery{};  // absent: nothing delivered
  ActionTransport transport = ActionTransport::kAgentCursorOverlay;

  // The record's rules by effect; the first broken one decides.
  std::expected<void, ActionRecordValidationError> validate() const;
  std::expected<StableActionProjection, ActionRecordValidationError> stable_projection() const;
  // The action result clients see; its summary is left for the publishing step to fill.
  std::expected<contract::ActionResult, ActionRecordValidationError> public_result() const;
  // Every field as one JSON object, also for a record that does not validate.
  base::json::Value debug_json() const;

  // The record of an action tool that reported its outcome only in the older loose shape
  // (`legacy`: its structured content, or null). Nothing for a tool that is not an action tool
  // and for every result that cannot give a valid record.
  static std::optional<ActionExecutionRecord> from_legacy(std::string_view tool,
                                                          const base::json::Value& arguments,
                                                          const base::json::Value& legacy);

  bool operator==(const ActionExecutionRecord&) const = default;
};

}  // namespace qor::core
