// Readers, checks and schemas of the desktop, screen, cursor-position and clipboard results.
#include "driver/contract/desktop_outputs.h"

#include "driver/contract/schema.h"
#include "driver/contract/tool_output.h"

namespace qor::contract {
namespace {

// Turns JSON results into typed records, checks the rules that span or restrict members, and
// describes the same records as JSON schemas. Each read() hands the value and a constant layout to
// read_record, which settles names, types and missing members. validate() is a separate step on a
// record already read, so a successful read alone does not mean that the result is acceptable. The
// schemas are built by hand, apart from the field tables, so a changed member has to be changed in
// both places.
constexpr std::array kOverlayFields = {
    field<&AgentOverlayCapture::status>("status"),
    field<&AgentOverlayCapture::method>("method", Presence::kDefaulted),
    field<&AgentOverlayCapture::reason>("reason", Presence::kDefaulted),
};
// Table order is also the order of the array form: ["not_excluded", null, "y"] leaves method unset
// and puts "y" in reason. The two defaulted fields may be left off the end, as in ["excluded",
// "x"], but status may not.
constexpr RecordLayout<AgentOverlayCapture> kOverlayLayout{"AgentOverlayCapture", kOverlayFields,
                                                           Unknown::kRefuse};

// The last two fields are std::optional members and may be absent from the object without any
// Presence mark. The other eight must be there.
constexpr std::array kDesktopFields = {
    field<&DesktopStateOutput::platform>("platform"),
    field<&DesktopStateOutput::display>("display"),
    field<&DesktopStateOutput::screenshot_width>("screenshot_width"),
    field<&DesktopStateOutput::screenshot_height>("screenshot_height"),
    field<&DesktopStateOutput::screen_width>("screen_width"),
    field<&DesktopStateOutput::screen_height>("screen_height"),
    field<&DesktopStateOutput::scale_factor>("scale_factor"),
    field<&DesktopStateOutput::screenshot_mime_type>("screenshot_mime_type"),
    field<&DesktopStateOutput::screenshot_file_path>("screenshot_file_path"),
    field<&DesktopStateOutput::agent_overlay_capture>("agent_overlay_capture"),
};
// Unknown members are kept in `extra`, and names match by case: "Platform" goes to `extra` and
// does not fill platform. Arrays are refused for this layout.
constexpr RecordLayout<DesktopStateOutput> kDesktopLayout{
    "DesktopStateOutput", kDesktopFields, Unknown::kKeep, false, &DesktopStateOutput::extra};

constexpr std::array kScreenFields = {
    field<&ScreenSizeOutput::width>("width"),
    field<&ScreenSizeOutput::height>("height"),
    field<&ScreenSizeOutput::scale_factor>("scale_factor"),
};
constexpr RecordLayout<ScreenSizeOutput> kScreenLayout{
    "ScreenSizeOutput", kScreenFields, Unknown::kKeep, false, &ScreenSizeOutput::extra};

constexpr std::array kCursorFields = {
    field<&CursorPositionOutput::x>("x"),
    field<&CursorPositionOutput::y>("y"),
    field<&CursorPositionOutput::available>("available"),
    field<&CursorPositionOutput::source>("source"),
};
// All four members are optional and other names are kept, so an empty object reads successfully
// and a misspelled member ends up in `extra` instead of causing an error.
constexpr RecordLayout<CursorPositionOutput> kCursorLayout{
    "CursorPositionOutput", kCursorFields, Unknown::kKeep, false, &CursorPositionOutput::extra};

// `text` may be missing from an object, but it is not defaulted, so the array form still needs a
// null in its place: [true, [], null, true, true].
constexpr std::array kClipboardReadFields = {
    field<&ClipboardReadOutput::supported>("supported"),
    field<&ClipboardReadOutput::types>("types"),
    field<&ClipboardReadOutput::text>("text"),
    field<&ClipboardReadOutput::privacy_sensitive>("privacy_sensitive"),
    field<&ClipboardReadOutput::content_redacted_from_telemetry>("content_redacted_from_telemetry"),
};
constexpr RecordLayout<ClipboardReadOutput> kClipboardReadLayout{"ClipboardReadOutput",
                                                                 kClipboardReadFields};

// written_type comes before types, and the array form depends on that order: [true, "file_url",
// [], true, true].
constexpr std::array kClipboardWriteFields = {
    field<&ClipboardWriteOutput::supported>("supported"),
    field<&ClipboardWriteOutput::written_type>("written_type"),
    field<&ClipboardWriteOutput::types>("types"),
    field<&ClipboardWriteOutput::privacy_sensitive>("privacy_sensitive"),
    field<&ClipboardWriteOutput::content_redacted_from_telemetry>(
        "content_redacted_from_telemetry"),
};
constexpr RecordLayout<ClipboardWriteOutput> kClipboardWriteLayout{"ClipboardWriteOutput",
                                                                   kClipboardWriteFields};

// Shared by both clipboard checks so that they report the same text. It is a string_view, which
// does not convert to std::string implicitly, hence the explicit std::string where it is returned.
constexpr std::string_view kPrivacyFailure = "clipboard privacy metadata must remain enabled";

// Uses one `const` branch per value instead of a plain `enum` so that each status can carry its
// own description.
Json status_schema() {
  auto documented = [](std::string_view value, std::string_view text) {
    return Json{{"type", "string"}, {"const", value}, {"description", text}};
  };
  return {
      {"oneOf",
       Json::array({documented("excluded",
                               "Overlay windows were on screen and were kept out of the "
                               "pixels."),
                    documented("not_present",
                               "No Driver overlay pixels were on screen, so there was "
                               "nothing to keep out."),
                    documented("not_excluded",
                               "Overlay pixels may be in the capture; `reason` says why.")})},
      {"description", "How a Driver-owned desktop capture treated Driver-owned overlay pixels."}};
}

}  // namespace

// This list is separate from the names in EnumTraits<Platform>, which drive reading and error
// texts and stand in another order. A new platform needs an entry in both.
Json platform_schema() {
  return {{"type", "string"}, {"enum", Json::array({"macos", "linux", "windows"})}};
}

// Checks the shape alone. {"status": "excluded"} without a method reads successfully here and is
// refused later by DesktopStateOutput::validate().
Read<AgentOverlayCapture> AgentOverlayCapture::read(const Json& value) {
  return read_record(kOverlayLayout, value);
}
// The nested overlay report is read by its own layout, so an unknown member inside it fails the
// whole read, while one at this level is kept.
Read<DesktopStateOutput> DesktopStateOutput::read(const Json& value) {
  return read_record(kDesktopLayout, value);
}
Read<ScreenSizeOutput> ScreenSizeOutput::read(const Json& value) {
  return read_record(kScreenLayout, value);
}
Read<CursorPositionOutput> CursorPositionOutput::read(const Json& value) {
  return read_record(kCursorLayout, value);
}
Read<ClipboardReadOutput> ClipboardReadOutput::read(const Json& value) {
  return read_record(kClipboardReadLayout, value);
}
Read<ClipboardWriteOutput> ClipboardWriteOutput::read(const Json& value) {
  return read_record(kClipboardWriteLayout, value);
}

std::expected<void, std::string> DesktopStateOutput::validate() const {
  // The comparison is exact: "IMAGE/PNG" or a trailing space is refused. It runs before the
  // overlay check, so it decides the message when both are wrong.
  if (screenshot_mime_type != "image/png") {
    return std::unexpected("screenshot_mime_type must be image/png");
  }
  // A capture without a report, whether absent or null, is valid.
  if (!agent_overlay_capture) return {};
  // An empty text counts as present; null and absence do not.
  const bool method = agent_overlay_capture->method.has_value();
  const bool reason = agent_overlay_capture->reason.has_value();
  // Starts as false, so a status that matches none of the cases would be refused.
  bool agrees = false;
  // Each status allows exactly one combination of the two members. For excluded with method "x"
  // and reason "y", both flags are true, `method && !reason` is false, and the report is refused.
  switch (agent_overlay_capture->status) {
    case AgentOverlayCaptureStatus::kExcluded:
      agrees = method && !reason;
      break;
    case AgentOverlayCaptureStatus::kNotPresent:
      agrees = !method && !reason;
      break;
    case AgentOverlayCaptureStatus::kNotExcluded:
      agrees = !method && reason;
      break;
  }
  if (!agrees) {
    return std::unexpected(
        "agent_overlay_capture: excluded requires only method, not_excluded requires only "
        "reason, not_present carries neither");
  }
  return {};
}

// Support is checked before privacy, so a result with all three flags false reports the support
// error. The contents of types and text are not examined.
std::expected<void, std::string> ClipboardReadOutput::validate() const {
  if (!supported) return std::unexpected("successful clipboard reads must be supported");
  // Either flag being false is enough to fail.
  if (!privacy_sensitive || !content_redacted_from_telemetry) {
    return std::unexpected(std::string(kPrivacyFailure));
  }
  return {};
}

std::expected<void, std::string> ClipboardWriteOutput::validate() const {
  if (!supported) return std::unexpected("successful clipboard writes must be supported");
  // Names match exactly: "Text" and "file" are both refused. This sits between the support and
  // privacy checks, and the first rule broken gives the message.
  if (written_type != "text" && written_type != "image" && written_type != "file_url") {
    return std::unexpected("written_type must be text, image, or file_url");
  }
  if (!privacy_sensitive || !content_redacted_from_telemetry) {
    return std::unexpected(std::string(kPrivacyFailure));
  }
  return {};
}

Json AgentOverlayCapture::record_schema() {
  // Refusing additional properties mirrors Unknown::kRefuse in the layout. method and reason are
  // both optional and nullable because the reader treats null like absence. Which of them goes
  // with which status is told in the descriptions and enforced by validate(), not by the schema's
  // structure.
  return ObjectSchema()
      .additional_properties(false)
      .description("Report attached to desktop captures about Driver-owned overlay pixels.")
      .required("status", status_schema())
      .optional("method", described(nullable(string_schema()),
                                    "Native mechanism that kept the overlay out, when `status` "
                                    "is `excluded`."))
      .optional("reason", described(nullable(string_schema()),
                                    "Why the overlay could not be kept out, when `status` is "
                                    "`not_excluded`."))
      .build();
}

Json DesktopStateOutput::record_schema() {
  // The pixel sizes are integers to match the unsigned members, whose reader refuses even 1920.0;
  // scale_factor is a general number.
  return ObjectSchema()
      .additional_properties(true)
      .required("platform", platform_schema())
      .required("display", string_schema())
      .required("screenshot_width", integer_schema())
      .required("screenshot_height", integer_schema())
      .required("screen_width", integer_schema())
      .required("screen_height", integer_schema())
      .required("scale_factor", number_schema())
      .required("screenshot_mime_type", png_mime_schema())
      .optional("screenshot_file_path", string_schema())
      .optional("agent_overlay_capture",
                described(nullable(AgentOverlayCapture::record_schema()),
                          "Whether the Driver's own overlay pixels (agent cursor, session pill)\n"
                          "were kept out of this capture. Absent from producers that predate "
                          "the\nreport."))
      .build();
}

Json ScreenSizeOutput::record_schema() {
  // Width and height are general numbers here, unlike the desktop's screen_width and
  // screen_height, so 1440.5 fits.
  return ObjectSchema()
      .additional_properties(true)
      .required("width", number_schema())
      .required("height", number_schema())
      .required("scale_factor", number_schema())
      .build();
}

Json CursorPositionOutput::record_schema() {
  // With no required member, keep_empty_required() keeps `required` in the schema as an empty
  // array.
  return ObjectSchema()
      .additional_properties(true)
      .optional("x", number_schema())
      .optional("y", number_schema())
      .optional("available", boolean_schema())
      .optional("source", string_schema())
      .keep_empty_required()
      .build();
}

Json ClipboardReadOutput::record_schema() {
  // `text` is required but nullable: the schema asks for the key even when there is no text.
  // nullable_string_schema() writes this as an `anyOf` of string and null, whereas
  // nullable(string_schema()) gives a type list.
  return ObjectSchema()
      .required("supported", boolean_schema())
      .required("types", string_list_schema())
      .required("text", nullable_string_schema())
      .required("privacy_sensitive", boolean_schema())
      .required("content_redacted_from_telemetry", boolean_schema())
      .build();
}

Json ClipboardWriteOutput::record_schema() {
  // written_type is described as a plain string; its three accepted values are enforced in
  // validate().
  return ObjectSchema()
      .required("supported", boolean_schema())
      .required("written_type", string_schema())
      .required("types", string_list_schema())
      .required("privacy_sensitive", boolean_schema())
      .required("content_redacted_from_telemetry", boolean_schema())
      .build();
}

Json DesktopStateOutput::output_schema() {
  // The `true` applies to the top level; the nested overlay report keeps its additionalProperties
  // of false. Descriptions set in record_schema() do not appear in the output schema.
  return output_schema_with_additional_properties<DesktopStateOutput>(true);
}
Json ScreenSizeOutput::output_schema() {
  return output_schema_with_additional_properties<ScreenSizeOutput>(true);
}
Json CursorPositionOutput::output_schema() {
  return output_schema_with_additional_properties<CursorPositionOutput>(true);
}
Json ClipboardReadOutput::output_schema() {
  // The clipboard record schemas say nothing about additional properties, so this call is what
  // opens them, in line with a reader that skips unknown members.
  return output_schema_with_additional_properties<ClipboardReadOutput>(true);
}
Json ClipboardWriteOutput::output_schema() {
  return output_schema_with_additional_properties<ClipboardWriteOutput>(true);
}

}  // namespace qor::contract
