// The catalogue of the driver's tools: which records belong to which tool, and what else the
// contract states about each.
#include "driver/contract/catalogue.h"

#include <algorithm>
#include <initializer_list>

#include "driver/contract/action_result.h"
#include "driver/contract/cursor_outputs.h"
#include "driver/contract/inputs.h"
#include "driver/contract/session_outputs.h"
#include "driver/contract/tool_output.h"
#include "driver/contract/verification.h"
#include "driver/contract/visual.h"
#include "driver/contract/windows.h"

namespace qor::contract {
namespace {

using enum CursorAction;

// Read-only, destructive, idempotent, open-world, desktop.
constexpr ToolHints kHints(bool read_only, bool destructive, bool idempotent, bool open_world,
                           bool desktop) {
  return {read_only, destructive, idempotent, open_world, desktop};
}

// The one builder behind every tool: the input and output records give the schemas and the
// output check; `cursor` is the cursor hint's action, or none.
template <ToolInput In, ToolOutput Out>
ToolContract make_contract(std::string_view name, std::string_view description,
                           std::initializer_list<std::string_view> capabilities, ToolHints hints,
                           std::optional<CursorAction> cursor) {
  ToolContract tool;
  tool.name = name;
  tool.description = description;
  tool.platforms = {Platform::kMacos, Platform::kWindows, Platform::kLinux};
  tool.capabilities.assign(capabilities.begin(), capabilities.end());
  tool.input_schema = In::input_schema();
  tool.output_schema = Out::output_schema();
  tool.output_validator = &validate_typed_output<Out>;
  tool.read_only_hint = hints.read_only;
  tool.destructive_hint = hints.destructive;
  tool.idempotent_hint = hints.idempotent;
  tool.open_world_hint = hints.open_world;
  tool.desktop_hint = hints.desktop;
  if (cursor) tool.cursor_hint = ToolCursorHint{*cursor};
  return tool;
}

std::vector<ToolContract> session_contracts() {
  std::vector<ToolContract> tools;
  tools.push_back(make_contract<StartSessionInput, StartSessionOutput>(
      "start_session",
      "Optionally create or return a lifecycle session before acting. For multi-call work, "
      "prefer a short public `session` label and repeat it on every call that accepts it; an "
      "omitted value uses the authenticated transport lease's implicit session instead. This "
      "tool is optional because an ordinary action can create or reuse a named run directly. "
      "Use it to set the initial cursor theme before acting or to revive a public name after it "
      "has ended; ordinary actions never revive ended names. `capture_scope` is deprecated "
      "compatibility input; new callers select window or desktop modality per action. "
      "Idempotent.",
      {"session.lifecycle.start", "session.capture_scope"},
      kHints(false, false, true, false, false), kSystem));
  tools.push_back(make_contract<EscalateSessionInput, SessionStateOutput>(
      "escalate_session",
      "Deprecated compatibility tool for legacy capture-scope sessions. New callers select "
      "window or desktop modality on each action. No deescalate_session tool exists.",
      {"session.capture_scope.escalate"}, kHints(false, false, false, false, false), kSystem));
  tools.push_back(make_contract<GetSessionInput, SessionOutput>(
      "get_session",
      "Read content-free lifecycle, cursor, recording, and idle status for one session visible "
      "to this authenticated transport. Omit `session` to inspect its implicit session.",
      {"session.lifecycle.read"}, kHints(true, false, true, false, false), kSystem));
  tools.push_back(make_contract<ListSessionsInput, ListSessionsOutput>(
      "list_sessions",
      "List content-free lifecycle summaries attached to this authenticated transport lease. It "
      "does not enumerate other callers' sessions.",
      {"session.lifecycle.list"}, kHints(true, false, true, false, false), kSystem));
  tools.push_back(make_contract<GetSessionStateInput, SessionStateOutput>(
      "get_session_state",
      "Deprecated compatibility alias that reads a live legacy session's capture policy. Use "
      "get_session for lifecycle state.",
      {"session.capture_scope.read"}, kHints(true, false, true, false, false), kSystem));
  tools.push_back(make_contract<EndSessionInput, EndSessionOutput>(
      "end_session",
      "End one visible lifecycle session and run its cursor, recording, configuration, and "
      "other cleanup hooks exactly once. Omit `session` to end the authenticated transport's "
      "implicit session. Idempotent.",
      {"session.lifecycle.end"}, kHints(false, true, true, false, false), kSystem));
  return tools;
}

ToolContract verify_state_contract() {
  return make_contract<VerifyStateInput, VerifyStateOutput>(
      "verify_state",
      "Deterministically verify bounded predicates against one exact window. The driver "
      "evaluates structured window/accessibility state and may return the final screenshot as "
      "uninterpreted visual evidence for a multimodal caller. Predicate results are satisfied, "
      "unsatisfied, or unknown; unknown never implies success. Accessibility projections are "
      "conservative: absence remains unknown unless the observed search domain is proven "
      "exhaustive.",
      {"state.verify", "state.verify.window", "state.verify.element",
       "state.observe.visual_evidence"},
      kHints(true, false, false, false, true), std::nullopt);
}

std::string_view delivery_name(CursorDeliveryHint delivery) {
  switch (delivery) {
    case CursorDeliveryHint::kBackground:
      return "background";
    case CursorDeliveryHint::kForeground:
      return "foreground";
    case CursorDeliveryHint::kUnspecified:
      return "unspecified";
  }
  return "unspecified";
}

std::string_view target_name(CursorTargetKind target) {
  switch (target) {
    case CursorTargetKind::kElement:
      return "element";
    case CursorTargetKind::kPoint:
      return "point";
    case CursorTargetKind::kBrowser:
      return "browser";
    case CursorTargetKind::kNone:
      return "none";
  }
  return "none";
}

}  // namespace

namespace desktop {

std::vector<ToolContract> contracts() {
  std::vector<ToolContract> tools;
  tools.push_back(make_contract<ListAppsInput, ListAppsOutput>(
      "list_apps", "Discover installed and running native applications.", {"app.list"},
      kHints(true, false, true, false, true), kObserve));
  tools.push_back(make_contract<ListWindowsInput, ListWindowsOutput>(
      "list_windows", "Discover exact native windows and observable bounds and stacking order.",
      {"window.list"}, kHints(true, false, true, false, true), kObserve));
  tools.push_back(make_contract<GetWindowStateInput, WindowStateOutput>(
      "get_window_state",
      "Observe an exact native window with snapshot-bound elements and optional screenshots.",
      {"accessibility.window_state", "accessibility.tree", "accessibility.tree.structured",
       "accessibility.tree.bounded", "accessibility.element_tokens", "screen.capture",
       "screen.capture.window"},
      kHints(true, false, false, false, true), kObserve));
  tools.push_back(make_contract<GetDesktopStateInput, DesktopStateOutput>(
      "get_desktop_state",
      "Capture the complete primary display at native resolution for a desktop-scope GUI loop.",
      {"screen.capture", "screen.dimensions"}, kHints(true, false, false, false, true), kObserve));
  tools.push_back(make_contract<GetScreenSizeInput, ScreenSizeOutput>(
      "get_screen_size",
      "Return the primary display dimensions and scale factor in the platform's desktop "
      "coordinate space.",
      {"screen.dimensions"}, kHints(true, false, true, false, true), kObserve));
  tools.push_back(make_contract<GetCursorPositionInput, CursorPositionOutput>(
      "get_cursor_position", "Return the OS cursor position when the platform can observe it.",
      {"screen.cursor.position"}, kHints(true, false, true, false, true), kObserve));
  tools.push_back(make_contract<MoveCursorInput, ActionResult>(
      "move_cursor", "Move the real OS pointer in get_desktop_state coordinates.",
      {"agent_cursor.move", "input.pointer.move"}, kHints(false, false, true, false, true),
      kNavigate));
  tools.push_back(make_contract<SetWindowFrameInput, ActionResult>(
      "set_window_frame",
      "Set one exact top-level window's frame in the desktop-coordinate space reported by "
      "list_windows and verify the resulting geometry through an independent readback.",
      {"window.frame.set"}, kHints(false, false, true, false, true), kApp));
  tools.push_back(make_contract<InvokeMenuInput, ActionResult>(
      "invoke_menu",
      "Resolve an exact application-menu path one live native level at a time and invoke its "
      "final item through accessibility APIs. Missing, ambiguous, disabled, or structurally "
      "mismatched segments fail closed; this tool never falls back to pixels.",
      {"menu.path.invoke", "accessibility.menu.native"}, kHints(false, true, false, true, true),
      kApp));
  tools.push_back(make_contract<ClickInput, ActionResult>(
      "click",
      "Click coordinates or a snapshot-bound element with an explicit target and delivery mode.",
      {"input.pointer.click", "input.pointer.click.left", "accessibility.element_tokens",
       "input.delivery_mode"},
      kHints(false, true, false, true, true), kClick));
  tools.push_back(make_contract<DragInput, ActionResult>(
      "drag", "Drag between two absolute points in get_desktop_state coordinates.",
      {"input.pointer.drag"}, kHints(false, true, false, true, true), kDrag));
  tools.push_back(make_contract<ScrollInput, ActionResult>(
      "scroll", "Scroll at an absolute point in get_desktop_state coordinates.",
      {"input.pointer.scroll", "accessibility.element_tokens"},
      kHints(false, false, false, true, true), kScroll));
  tools.push_back(make_contract<ClipboardReadInput, ClipboardReadOutput>(
      "clipboard_read",
      "List available system clipboard types and optionally return privacy-sensitive plain "
      "text. Clipboard content is never retained in telemetry.",
      {"clipboard.read", "clipboard.types"}, kHints(true, false, false, false, false), kObserve));
  tools.push_back(make_contract<ClipboardWriteInput, ClipboardWriteOutput>(
      "clipboard_write",
      "Replace the system clipboard with exactly one value: plain text, an image from an "
      "absolute local path, or a file URL from an absolute local path. Returns the available "
      "types for read-back before paste.",
      {"clipboard.write", "clipboard.write.text", "clipboard.write.image",
       "clipboard.write.file_url", "clipboard.types"},
      kHints(false, true, true, false, false), kText));
  tools.push_back(make_contract<TypeTextInput, ActionResult>(
      "type_text", "Type text into the current foreground desktop application.",
      {"input.keyboard.type", "input.keyboard.type.terminal_safe", "accessibility.element_tokens"},
      kHints(false, true, false, true, true), kText));
  tools.push_back(make_contract<PressKeyInput, ActionResult>(
      "press_key", "Press one key, with optional modifiers, in the foreground desktop application.",
      {"input.keyboard.press", "accessibility.element_tokens"},
      kHints(false, true, false, true, true), kKey));
  tools.push_back(make_contract<HotkeyInput, ActionResult>(
      "hotkey", "Press a key chord in the foreground desktop application.",
      {"input.keyboard.hotkey"}, kHints(false, true, false, true, true), kKey));
  return tools;
}

}  // namespace desktop

namespace cursor_tools {

std::vector<ToolContract> contracts() {
  std::vector<ToolContract> tools;
  tools.push_back(make_contract<SetAgentCursorEnabledInput, SetAgentCursorEnabledOutput>(
      "set_agent_cursor_enabled", "Show or hide the agent cursor owned by a session.",
      {"agent_cursor.set_enabled"}, kHints(false, false, true, false, false), std::nullopt));
  tools.push_back(make_contract<SetAgentCursorMotionInput, SetAgentCursorMotionOutput>(
      "set_agent_cursor_motion",
      "Configure the movement style, timing, effects and visibility timing for a session "
      "cursor.",
      {"agent_cursor.set_motion"}, kHints(false, false, true, false, false), std::nullopt));
  tools.push_back(make_contract<SetAgentCursorThemeInput, SetAgentCursorThemeOutput>(
      "set_agent_cursor_theme", "Select an already-installed cursor theme for a session.",
      {"agent_cursor.set_theme"}, kHints(false, false, true, false, false), std::nullopt));
  tools.push_back(make_contract<GetAgentCursorStateInput, GetAgentCursorStateOutput>(
      "get_agent_cursor_state",
      "Return the session cursor's theme, semantic playback, position, visibility, and motion.",
      {"agent_cursor.state"}, kHints(true, false, true, false, false), std::nullopt));
  return tools;
}

}  // namespace cursor_tools

namespace visual {

std::vector<ToolContract> contracts() {
  ToolContract tool = make_contract<ParseVisualRegionsInput, ParseVisualRegionsOutput>(
      "parse_visual_regions",
      "Parse one immutable registered capture into model-neutral text and icon regions.",
      {"visual.regions.parse", "screen.capture.registry.read"},
      kHints(true, false, true, false, false), kObserve);
  tool.error_schema = VisualParseError::error_schema();
  std::vector<ToolContract> tools;
  tools.push_back(std::move(tool));
  return tools;
}

}  // namespace visual

ContractManifest manifest() {
  ContractManifest catalogue;
  auto append = [&](std::vector<ToolContract> group) {
    for (auto& tool : group) catalogue.tools.push_back(std::move(tool));
  };
  append(session_contracts());
  append(desktop::contracts());
  append(cursor_tools::contracts());
  catalogue.tools.push_back(verify_state_contract());
  append(visual::contracts());
  // Byte order, a prefix first: get_session before get_session_state, click before clipboard_read.
  std::ranges::stable_sort(catalogue.tools, {}, &ToolContract::name);
  return catalogue;
}

Json ToolContract::to_json() const {
  Json platform_names = Json::array();
  for (auto platform : platforms) platform_names.push_back(qor::contract::to_json(platform));
  Json out = {
      {"name", name},
      {"description", description},
      {"platforms", std::move(platform_names)},
      {"reserved_strings", reserved_strings},
      {"capabilities", capabilities},
      {"input_schema", input_schema},
      {"read_only_hint", read_only_hint},
      {"destructive_hint", destructive_hint},
      {"idempotent_hint", idempotent_hint},
      {"open_world_hint", open_world_hint},
      {"desktop_hint", desktop_hint},
  };
  if (output_schema) out["output_schema"] = *output_schema;
  if (error_schema) out["error_schema"] = *error_schema;
  if (cursor_hint) {
    Json hint = {{"action", qor::contract::to_json(cursor_hint->action)},
                 {"delivery", delivery_name(cursor_hint->delivery)}};
    if (cursor_hint->target) hint["target"] = target_name(*cursor_hint->target);
    out["cursor_hint"] = std::move(hint);
  }
  return out;
}

Json ContractManifest::to_json() const {
  Json list = Json::array();
  for (const auto& tool : tools) list.push_back(tool.to_json());
  return {{"generator_note", generator_note},
          {"contract_version", contract_version},
          {"tools_list_schema_version", tools_list_schema_version},
          {"capability_version", capability_version},
          {"mcp_protocol_version", mcp_protocol_version},
          {"transport", transport},
          {"tools", std::move(list)},
          {"manifest_flag", manifest_flag}};
}

}  // namespace qor::contract
