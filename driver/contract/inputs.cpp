// Schemas of the shared input types and of the action, desktop-state and session tool inputs.
#include "driver/contract/inputs.h"

#include "driver/contract/cursor.h"
#include "driver/contract/schema.h"

namespace qor::contract {
namespace {

constexpr std::string_view kSessionDescription =
    "For multi-call work, prefer a short public session label and repeat it on every call that\n"
    "accepts it. Omit it to use the authenticated transport's implicit lifecycle session.";
constexpr std::string_view kTargetDescription =
    "Preferred per-call target: an exact window (`kind=\"window\"`, `pid`, `window_id`) or the\n"
    "primary desktop (`kind=\"desktop\"`, `display_id=\"primary\"`).";
constexpr std::string_view kScopeDescription =
    "Deprecated flat desktop target retained for wire compatibility.";

Json bounded_integer(int minimum, int maximum) {
  return {{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}

Json target_kind(std::string_view kind) { return {{"type", "string"}, {"const", kind}}; }

// The common `session` member of the action and state inputs.
ObjectSchema& with_session(ObjectSchema& schema) {
  return schema.optional("session", described(string_schema(), kSessionDescription));
}

// `target`, `scope` and `session`, the members most action inputs share.
ObjectSchema& with_target_scope_session(ObjectSchema& schema) {
  schema.optional("target", described(nullable(action_target_schema()), kTargetDescription));
  schema.optional("scope", described(desktop_scope_schema(), kScopeDescription));
  return with_session(schema);
}

Json null_default(Json schema) { return with_default(std::move(schema), nullptr); }

Json session_only() {
  ObjectSchema schema = ObjectSchema::closed();
  return input_schema_document(with_session(schema).build());
}

Json one_label_session(std::string_view description) {
  return input_schema_document(
      ObjectSchema().optional("session", described(string_schema(), description)).build());
}

}  // namespace

Json action_target_schema() {
  Json window = ObjectSchema()
                    .required("kind", target_kind("window"))
                    .required("pid", uint32_schema())
                    .required("window_id", uint64_schema())
                    .build();
  Json desktop = ObjectSchema()
                     .required("kind", target_kind("desktop"))
                     .required("display_id", string_schema())
                     .build();
  return {{"oneOf", Json::array({std::move(window), std::move(desktop)})},
          {"description",
           "Exact capture/input target selected independently for each action.\n\n"
           "`display_id=\"primary\"` is the portable desktop target in this release.\n"
           "Platforms that cannot address another display reject it explicitly rather\n"
           "than silently changing coordinate spaces."}};
}

Json desktop_scope_schema() { return const_schema("desktop"); }
Json capture_scope_schema() { return enum_schema<CaptureScope>(); }
Json click_button_schema() { return enum_schema<ClickButton>(); }
Json scroll_by_schema() { return enum_schema<ScrollBy>(); }

Json positive_number_schema() { return {{"type", "number"}, {"minimum", 1}}; }
Json click_count_schema() { return bounded_integer(1, 3); }
Json scroll_amount_schema() { return bounded_integer(1, 50); }
Json drag_duration_schema() { return bounded_integer(0, 10000); }
Json drag_steps_schema() { return bounded_integer(1, 200); }
Json element_token_schema() { return {{"type", "string"}, {"pattern", "^s[0-9a-f]{8}:[0-9]+$"}}; }
Json escalation_detail_schema() { return {{"type", "string"}, {"maxLength", 200}}; }
Json menu_path_schema() {
  return {{"type", "array"},
          {"minItems", 1},
          {"maxItems", 16},
          {"items", {{"type", "string"}, {"minLength", 1}, {"maxLength", 200}}}};
}

Json ClickWireInput::record_schema() {
  return ObjectSchema::closed()
      .required("target", action_target_schema())
      .required("delivery_mode", enum_schema<InputDeliveryMode>())
      .optional("x", null_default(number_schema()))
      .optional("y", null_default(number_schema()))
      .optional("element_token", null_default(element_token_schema()))
      .optional("capture_id", null_default(nonempty_string_schema()))
      .optional("session", null_default(described(string_schema(), kSessionDescription)))
      .optional("button", null_default(click_button_schema()))
      .optional("count", null_default(click_count_schema()))
      .build();
}

Json ClickInput::input_schema() {
  Json schema = ClickWireInput::record_schema();
  auto required = [](std::initializer_list<std::string_view> names) {
    Json list = Json::array();
    for (auto n : names) list.push_back(n);
    return Json{{"required", std::move(list)}};
  };
  Json point = required({"x", "y"});
  point["not"] = required({"element_token"});
  Json element = required({"element_token"});
  element["not"] = {
      {"anyOf", Json::array({required({"x"}), required({"y"}), required({"capture_id"})})}};
  schema["oneOf"] = Json::array({std::move(point), std::move(element)});
  return input_schema_document(std::move(schema));
}

Json DragInput::input_schema() {
  ObjectSchema schema = ObjectSchema::closed();
  schema.required("from_x", number_schema())
      .required("from_y", number_schema())
      .required("to_x", number_schema())
      .required("to_y", number_schema());
  with_target_scope_session(schema)
      .optional("duration_ms", drag_duration_schema())
      .optional("steps", drag_steps_schema())
      .optional("button", click_button_schema())
      .optional("modifier", string_list_schema());
  return input_schema_document(schema.build());
}

Json ScrollInput::input_schema() {
  ObjectSchema schema = ObjectSchema::closed();
  schema.required("x", number_schema())
      .required("y", number_schema())
      .required("direction", enum_schema<ScrollDirection>());
  with_target_scope_session(schema)
      .optional("by", scroll_by_schema())
      .optional("amount", scroll_amount_schema());
  return input_schema_document(schema.build());
}

Json MoveCursorInput::input_schema() {
  ObjectSchema schema = ObjectSchema::closed();
  schema
      .required("x", described(number_schema(),
                               "Destination X: window-local screenshot pixels for a window "
                               "target, native\nget_desktop_state screenshot pixels for the "
                               "desktop."))
      .required("y", described(number_schema(), "Destination Y, in the same space as `x`."));
  return input_schema_document(with_target_scope_session(schema).build());
}

Json TypeTextInput::input_schema() {
  ObjectSchema schema = ObjectSchema::closed();
  schema.required("text", string_schema());
  return input_schema_document(with_target_scope_session(schema).build());
}

Json PressKeyInput::input_schema() {
  ObjectSchema schema = ObjectSchema::closed();
  schema.required("key", string_schema());
  with_target_scope_session(schema).optional("modifiers", string_list_schema());
  return input_schema_document(schema.build());
}

Json HotkeyInput::input_schema() {
  ObjectSchema schema = ObjectSchema::closed();
  Json keys = string_list_schema();
  keys["minItems"] = 2;
  schema.required("keys", std::move(keys));
  return input_schema_document(with_target_scope_session(schema).build());
}

Json InvokeMenuInput::input_schema() {
  ObjectSchema schema = ObjectSchema::closed();
  schema
      .description(
          "Exact, immediate-child application menu path to resolve and invoke through\n"
          "the operating system's accessibility API. Path labels are matched after\n"
          "trimming surrounding whitespace and otherwise remain case-sensitive. On\n"
          "macOS, three periods in a label also match the ellipsis character that\n"
          "native menu titles use (`Save As...` finds `Save As\u2026`).")
      .required("pid", described(positive_integer_schema(),
                                 "Process ID of the application that owns the menu."))
      .required("window_id", described(positive_integer_schema(),
                                       "Window ID from list_windows whose menu is invoked."))
      .required("path", described(menu_path_schema(),
                                  "Menu labels from the top-level menu to the item, e.g. "
                                  "`[\"File\", \"Save As...\"]`\n(1 to 16 labels)."));
  return input_schema_document(with_session(schema).build());
}

Json SetWindowFrameInput::input_schema() {
  ObjectSchema schema = ObjectSchema::closed();
  schema.required("pid", described(positive_integer_schema(), "Process ID that owns the window."))
      .required("window_id", described(positive_integer_schema(), "Window ID from list_windows."))
      .required("x", described(number_schema(),
                               "New left edge in the desktop coordinate space reported by "
                               "list_windows."))
      .required("y", described(number_schema(),
                               "New top edge in the desktop coordinate space reported by "
                               "list_windows."))
      .required("width", described(positive_number_schema(),
                                   "New width, in the same units as list_windows bounds."))
      .required("height", described(positive_number_schema(),
                                    "New height, in the same units as list_windows bounds."));
  return input_schema_document(with_session(schema).build());
}

Json ClipboardReadInput::input_schema() {
  ObjectSchema schema = ObjectSchema::closed();
  schema.optional("include_text",
                  described(with_default(boolean_schema(), false),
                            "Return plain-text clipboard content in addition to the available "
                            "types.\nClipboard content is privacy-sensitive and is never "
                            "retained in telemetry."));
  return input_schema_document(with_session(schema).build());
}

Json ClipboardWriteInput::input_schema() {
  ObjectSchema schema = ObjectSchema::closed();
  schema.optional("text", described(string_schema(), "Plain text to place on the clipboard."))
      .optional("image_path", described(string_schema(),
                                        "Absolute path to a local image to place on the "
                                        "clipboard."))
      .optional("file_path", described(string_schema(),
                                       "Absolute path to a local file to place on the clipboard "
                                       "as a file URL."));
  return input_schema_document(with_session(schema).build());
}

Json GetDesktopStateInput::input_schema() {
  ObjectSchema schema = ObjectSchema::closed();
  with_session(schema)
      .optional("screenshot_out_file",
                described(string_schema(), "Write the PNG here instead of returning base64."))
      .optional("max_image_dimension",
                described(nonnegative_integer_schema(),
                          "Optional long-edge cap for the returned PNG, in pixels. Omitted or "
                          "0\nreturns the full-size capture. When the cap downsizes the "
                          "image,\ndesktop-scope x/y taken from it are mapped back "
                          "automatically."));
  return input_schema_document(schema.build());
}

Json GetScreenSizeInput::input_schema() { return session_only(); }
Json GetCursorPositionInput::input_schema() { return session_only(); }

Json StartSessionInput::input_schema() {
  return input_schema_document(
      ObjectSchema()
          .optional("session",
                    described(string_schema(),
                              "Optional stable public label for this run (e.g. "
                              "\"research-run-1\").\nWhen omitted, the authenticated transport "
                              "lease's implicit session is\ncreated or returned."))
          .optional("capture_scope",
                    described(capture_scope_schema(),
                              "Deprecated compatibility policy. New callers select window or "
                              "desktop\nmodality on each action instead of storing it on the "
                              "session."))
          .optional("cursor_theme",
                    described(nullable(CursorThemeSelection::record_schema()),
                              "Optional initial cursor theme. The host applies it before the "
                              "cursor is\nfirst made visible, avoiding a flash of the default "
                              "theme."))
          .optional(
              "cursor_motion",
              described(nullable(CursorMotionSelection::record_schema()),
                        "Optional initial cursor motion (style, timing, effects and tuning). "
                        "The host applies it\nbefore the cursor is first made visible. A later "
                        "`set_agent_cursor_motion` call wins;\nthis wins over the saved default "
                        "(`cursor.motion.*` in the driver config) and the\nbuilt-in "
                        "`signature_arc`. Reduced motion always wins."))
          .build());
}

Json EscalateSessionInput::input_schema() {
  return input_schema_document(
      ObjectSchema()
          .required("session", described(string_schema(),
                                         "Public label of the legacy capture-scope session to "
                                         "escalate."))
          .required("reason", described(enum_schema<EscalationReason>(),
                                        "Why the window-scoped attempt failed and desktop "
                                        "capture is needed."))
          .optional("detail", described(escalation_detail_schema(),
                                        "Optional bounded diagnostic detail. Never use secrets "
                                        "or page content."))
          .build());
}

Json GetSessionStateInput::input_schema() {
  return one_label_session(
      "Optional public label. When omitted, inspect the caller's attached\nimplicit session.");
}

Json GetSessionInput::input_schema() { return GetSessionStateInput::input_schema(); }

Json ListSessionsInput::input_schema() {
  return input_schema_document(
      ObjectSchema()
          .optional("limit", described(nullable(uint32_schema()),
                                       "Maximum number of content-free summaries to return "
                                       "(default 50, max\n100). Ordinary agent transports are "
                                       "scoped to their own lease."))
          .optional("cursor", described(string_schema(),
                                        "Opaque continuation cursor returned by a previous "
                                        "call."))
          .build());
}

Json EndSessionInput::input_schema() {
  return one_label_session(
      "Optional public label to end. When omitted, end the caller's attached\nimplicit session.");
}

}  // namespace qor::contract
