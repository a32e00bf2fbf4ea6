// Tool input records: the shared input types and helper schemas, the action tools' inputs and
// the session and desktop-state tools' inputs. The tools that read these arguments run in the
// driver helper, so each record is defined by its published schema.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>

#include "driver/contract/read.h"

namespace qor::contract {

// A tool input record: `input_schema()` gives its finished, published JSON Schema.
template <class T>
concept ToolInput = requires {
  { T::input_schema() } -> std::same_as<Json>;
};

enum class InputDeliveryMode : std::uint8_t { kBackground, kForeground };
template <>
struct EnumTraits<InputDeliveryMode> {
  static constexpr std::array<std::string_view, 2> kNames = {"background", "foreground"};
};

// The capture policy of a legacy capture-scope session.
enum class CaptureScope : std::uint8_t { kAuto, kWindow, kDesktop };
template <>
struct EnumTraits<CaptureScope> {
  static constexpr std::array<std::string_view, 3> kNames = {"auto", "window", "desktop"};
};

// Why a window-scoped attempt failed and desktop capture is needed.
enum class EscalationReason : std::uint8_t {
  kAxTreePixelMismatch,
  kBackgroundDeliveryFailed,
  kForegroundIneffective,
  kNoWindowTarget,
  kOther,
};
template <>
struct EnumTraits<EscalationReason> {
  static constexpr std::array<std::string_view, 5> kNames = {
      "ax_tree_pixel_mismatch", "background_delivery_failed", "foreground_ineffective",
      "no_window_target", "other"};
};

enum class ClickButton : std::uint8_t { kLeft, kRight, kMiddle };
template <>
struct EnumTraits<ClickButton> {
  static constexpr std::array<std::string_view, 3> kNames = {"left", "right", "middle"};
};

enum class ScrollDirection : std::uint8_t { kUp, kDown, kLeft, kRight };
template <>
struct EnumTraits<ScrollDirection> {
  static constexpr std::array<std::string_view, 4> kNames = {"up", "down", "left", "right"};
};

enum class ScrollBy : std::uint8_t { kLine, kPage };
template <>
struct EnumTraits<ScrollBy> {
  static constexpr std::array<std::string_view, 2> kNames = {"line", "page"};
};

// Schemas of the shared input types.
Json action_target_schema();  // the exact per-call target: a window or the primary desktop
Json desktop_scope_schema();  // {"const": "desktop"}: the deprecated flat desktop target
Json capture_scope_schema();  // {"type": "string", "enum": ["auto", "window", "desktop"]}
Json click_button_schema();   // ClickButton
Json scroll_by_schema();      // ScrollBy

// Helper schemas of the action and session inputs.
Json positive_number_schema();    // {"type": "number", "minimum": 1}
Json click_count_schema();        // integer 1 to 3
Json scroll_amount_schema();      // integer 1 to 50
Json drag_duration_schema();      // integer 0 to 10000
Json drag_steps_schema();         // integer 1 to 200
Json element_token_schema();      // "s", 8 lowercase hex digits, ":", a decimal index
Json escalation_detail_schema();  // string of at most 200 characters
Json menu_path_schema();          // 1 to 16 labels of 1 to 200 characters

// Action tool inputs. They refuse unknown members.
struct ClickWireInput {  // the click fields without the rule between the two forms
  static Json record_schema();
};
struct ClickInput {  // a point (x and y) or one snapshot-bound element
  static Json input_schema();
};
struct DragInput {
  static Json input_schema();
};
struct ScrollInput {
  static Json input_schema();
};
struct MoveCursorInput {
  static Json input_schema();
};
struct TypeTextInput {
  static Json input_schema();
};
struct PressKeyInput {
  static Json input_schema();
};
struct HotkeyInput {
  static Json input_schema();
};
struct InvokeMenuInput {
  static Json input_schema();
};
struct SetWindowFrameInput {
  static Json input_schema();
};
struct ClipboardReadInput {
  static Json input_schema();
};
struct ClipboardWriteInput {
  static Json input_schema();
};

// Desktop-state tool inputs. They refuse unknown members.
struct GetDesktopStateInput {
  static Json input_schema();
};
struct GetScreenSizeInput {
  static Json input_schema();
};
struct GetCursorPositionInput {
  static Json input_schema();
};

// Session tool inputs. Unknown members are allowed.
struct StartSessionInput {
  static Json input_schema();
};
struct EscalateSessionInput {
  static Json input_schema();
};
struct GetSessionStateInput {
  static Json input_schema();
};
struct GetSessionInput {
  static Json input_schema();
};
struct ListSessionsInput {
  static Json input_schema();
};
struct EndSessionInput {
  static Json input_schema();
};

}  // namespace qor::contract
