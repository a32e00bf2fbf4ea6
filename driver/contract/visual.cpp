// Readers, the options writer, the result's check and the schemas of parse_visual_regions.
#include "driver/contract/visual.h"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "driver/contract/schema.h"
#include "driver/contract/tool_output.h"

namespace qor::contract {
namespace {

// Marks the members a record may lack. The same members are `.optional` in the schemas further
// down, so a change of presence in a table has to be matched there, except where the schema is
// built from the table.
constexpr auto kTail = Presence::kDefaulted;

// The order of a table is also the order of the array form, after the tag: `["window", 7, 9]`
// gives pid 7 and window_id 9. Swapping two entries changes what such input means.
constexpr std::array kWindowFields = {
    field<&VisualCaptureSource::Window::pid>("pid"),
    field<&VisualCaptureSource::Window::window_id>("window_id"),
};
// The count in `length_expecting` is plain text and leaves out the tag. It must be changed by hand
// when a field is added.
constexpr RecordLayout<VisualCaptureSource::Window> kWindowLayout{
    .name = "VisualCaptureSource::Window",
    .fields = kWindowFields,
    .length_expecting = "struct variant VisualCaptureSource::Window with 2 elements",
    .nested_sequence = true};

constexpr std::array kPrimaryFields = {
    field<&VisualCaptureSource::PrimaryDesktop::display_id>("display_id"),
};
constexpr RecordLayout<VisualCaptureSource::PrimaryDesktop> kPrimaryLayout{
    .name = "VisualCaptureSource::PrimaryDesktop",
    .fields = kPrimaryFields,
    .length_expecting = "struct variant VisualCaptureSource::PrimaryDesktop with 1 element",
    .nested_sequence = true};

// This variant has no members besides its tag. The element type and the size are spelled out
// because they cannot be deduced from an empty list.
constexpr std::array<Field<VisualActionCoordinateSpace::ScreenshotPixels>, 0> kPixelsFields = {};
constexpr RecordLayout<VisualActionCoordinateSpace::ScreenshotPixels> kPixelsLayout{
    .name = "VisualActionCoordinateSpace::ScreenshotPixels",
    .fields = kPixelsFields,
    .nested_sequence = true};

// The table feeds both the reader and the affine branch of the schema.
// VisualActionCoordinateSpace::valid() names the six coefficients itself, so a new one has to be
// added there as well.
constexpr std::array kAffineFields = {
    field<&VisualActionCoordinateSpace::Affine::m11>("m11"),
    field<&VisualActionCoordinateSpace::Affine::m12>("m12"),
    field<&VisualActionCoordinateSpace::Affine::m21>("m21"),
    field<&VisualActionCoordinateSpace::Affine::m22>("m22"),
    field<&VisualActionCoordinateSpace::Affine::tx>("tx"),
    field<&VisualActionCoordinateSpace::Affine::ty>("ty"),
};
constexpr RecordLayout<VisualActionCoordinateSpace::Affine> kAffineLayout{
    .name = "VisualActionCoordinateSpace::Affine",
    .fields = kAffineFields,
    .length_expecting = "struct variant VisualActionCoordinateSpace::Affine with 6 elements",
    .nested_sequence = true};

// The `sha256` member may be missing, but validate() refuses one that is present and is not 64 hex
// digits.
constexpr std::array kScreenshotFields = {
    field<&VisualScreenshotReference::reference>("reference"),
    field<&VisualScreenshotReference::width>("width"),
    field<&VisualScreenshotReference::height>("height"),
    field<&VisualScreenshotReference::mime_type>("mime_type"),
    field<&VisualScreenshotReference::sha256>("sha256", kTail),
};
constexpr RecordLayout<VisualScreenshotReference> kScreenshotLayout{"VisualScreenshotReference",
                                                                    kScreenshotFields};

constexpr std::array kProvenanceFields = {
    field<&VisualCaptureProvenance::capture_id>("capture_id"),
    field<&VisualCaptureProvenance::source>("source"),
    field<&VisualCaptureProvenance::screenshot>("screenshot"),
    field<&VisualCaptureProvenance::action_coordinate_space>("action_coordinate_space"),
    field<&VisualCaptureProvenance::captured_at>("captured_at", kTail),
};
constexpr RecordLayout<VisualCaptureProvenance> kProvenanceLayout{"VisualCaptureProvenance",
                                                                  kProvenanceFields};

// record_schema() walks this table, so names, order and presence set here reach the published
// schema directly. That works because it describes the members uniformly as strings.
constexpr std::array kParserFields = {
    field<&VisualParserMetadata::extension_id>("extension_id"),
    field<&VisualParserMetadata::extension_version>("extension_version"),
    field<&VisualParserMetadata::model_id>("model_id"),
    field<&VisualParserMetadata::model_version>("model_version"),
    field<&VisualParserMetadata::runtime>("runtime", kTail),
    field<&VisualParserMetadata::backend>("backend", kTail),
    field<&VisualParserMetadata::model_source_revision>("model_source_revision", kTail),
    field<&VisualParserMetadata::model_manifest_sha256>("model_manifest_sha256", kTail),
    field<&VisualParserMetadata::onnx_runtime_version>("onnx_runtime_version", kTail),
    field<&VisualParserMetadata::onnx_runtime_library_sha256>("onnx_runtime_library_sha256", kTail),
    field<&VisualParserMetadata::fixture_sha256>("fixture_sha256", kTail),
};
constexpr RecordLayout<VisualParserMetadata> kParserLayout{"VisualParserMetadata", kParserFields};

constexpr std::array kBoundsFields = {
    field<&VisualRegionBounds::x>("x"),
    field<&VisualRegionBounds::y>("y"),
    field<&VisualRegionBounds::width>("width"),
    field<&VisualRegionBounds::height>("height"),
};
constexpr RecordLayout<VisualRegionBounds> kBoundsLayout{"VisualRegionBounds", kBoundsFields};

// Members that may be absent stand between required ones here, so the order is the record's own
// and not required first. In the array form `confidence` is the sixth element, after `text` and
// `label`.
constexpr std::array kRegionFields = {
    field<&VisualRegion::id>("id"),
    field<&VisualRegion::kind>("kind"),
    field<&VisualRegion::bounds>("bounds"),
    field<&VisualRegion::text>("text", kTail),
    field<&VisualRegion::label>("label", kTail),
    field<&VisualRegion::confidence>("confidence"),
    field<&VisualRegion::interactive>("interactive"),
    field<&VisualRegion::parent_id>("parent_id", kTail),
    field<&VisualRegion::group_id>("group_id", kTail),
    field<&VisualRegion::reading_order>("reading_order", kTail),
};
constexpr RecordLayout<VisualRegion> kRegionLayout{"VisualRegion", kRegionFields};

constexpr std::array kWarningFields = {
    field<&VisualParseWarning::code>("code"),
    field<&VisualParseWarning::message>("message"),
    field<&VisualParseWarning::detail>("detail", kTail),
};
constexpr RecordLayout<VisualParseWarning> kWarningLayout{"VisualParseWarning", kWarningFields};

constexpr std::array kTimingFields = {
    field<&VisualParseTiming::duration_ms>("duration_ms"),
    field<&VisualParseTiming::preprocess_ms>("preprocess_ms", kTail),
    field<&VisualParseTiming::inference_ms>("inference_ms", kTail),
};
constexpr RecordLayout<VisualParseTiming> kTimingLayout{"VisualParseTiming", kTimingFields};

// `warnings` may be absent although the required `timing` follows it; moving it to the end would
// change the array form.
constexpr std::array kOutputFields = {
    field<&ParseVisualRegionsOutput::schema>("schema"),
    field<&ParseVisualRegionsOutput::capture>("capture"),
    field<&ParseVisualRegionsOutput::parser>("parser"),
    field<&ParseVisualRegionsOutput::regions>("regions"),
    field<&ParseVisualRegionsOutput::warnings>("warnings", kTail),
    field<&ParseVisualRegionsOutput::timing>("timing"),
    field<&ParseVisualRegionsOutput::request_id>("request_id", kTail),
};
constexpr RecordLayout<ParseVisualRegionsOutput> kOutputLayout{"ParseVisualRegionsOutput",
                                                               kOutputFields};

// The tag of an internally tagged union: the member "kind" of an object (wherever it stands),
// or the first element of an array. Gives the variant's position in `names`.
Read<std::size_t> union_tag(const Json& value, std::string_view expecting,
                            std::span<const std::string_view> names) {
  // Points into `value`, so the tag is not copied.
  const Json* tag = nullptr;
  if (value.is_object()) {
    auto it = value.find("kind");
    if (it == value.end()) return std::unexpected(read_error::missing_field("kind"));
    tag = &*it;
  } else if (value.is_array()) {
    // An empty array has no tag, which counts as the same error as an object without "kind". The
    // check must come before `value[0]`, and union_members() relies on it too.
    if (value.empty()) return std::unexpected(read_error::missing_field("kind"));
    tag = &value[0];
  } else {
    return std::unexpected(read_error::invalid_type(value, expecting));
  }
  // Needed before get_ref, which requires the value to be a string.
  if (!tag->is_string()) {
    return std::unexpected(read_error::invalid_type(*tag, "variant identifier"));
  }
  const auto& name = tag->get_ref<const std::string&>();
  // Names match exactly, including case. The callers compare the returned position with 0, so the
  // order of their name lists is tied to their branches.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(read_error::unknown_variant(name, names));
}

// The variant's members: from the same object ("kind" is not one of them, so it is skipped),
// or from the array's elements after the tag.
template <class T>
Read<T> union_members(const RecordLayout<T>& layout, const Json& value) {
  // Starts from a value-initialized record that the reader fills in place; on failure the partly
  // filled record is dropped.
  T members{};
  Read<void> read;
  if (value.is_object()) {
    read = read_object_into(members, layout, value);
  } else {
    // Copies the elements after the tag into a new array, so `["window", 7, 9]` is read as `[7,
    // 9]`. Stepping past the first element requires a non-empty array, which union_tag() has
    // ensured by then. A lone tag leaves an empty array, which suits a variant without members.
    read = read_array_into(members, layout, Json(value.begin() + 1, value.end()));
  }
  if (!read) return std::unexpected(std::move(read.error()));
  return members;
}

// Wraps one variant's members in the union type, and hands a read error on with its text
// unchanged. The type T decides which alternative the union holds.
template <class Union, class T>
Read<Union> as_union(Read<T> members) {
  if (!members) return std::unexpected(std::move(members.error()));
  return Union{std::move(*members)};
}

// Empty, or only characters with the Unicode White_Space property.
bool is_blank(std::string_view text) {
  // Decodes UTF-8 one character at a time and stops at the first one that is not white space. An
  // empty text skips the loop and is blank.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char32_t c = 0;
    std::size_t length = 1;
    // The high bits of the first byte give the length of the sequence, and its remaining bits
    // start the code point.
    if (byte < 0x80) {
      c = byte;
    } else if ((byte & 0xE0) == 0xC0) {
      c = byte & 0x1F;
      length = 2;
    } else if ((byte & 0xF0) == 0xE0) {
      c = byte & 0x0F;
      length = 3;
    } else if ((byte & 0xF8) == 0xF0) {
      c = byte & 0x07;
      length = 4;
    } else {
      // A byte that cannot start a sequence counts as content, so the text is not blank.
      return false;
    }
    // A sequence cut off by the end of the text counts as content as well. This also keeps the
    // reads of `text[i + k]` inside the text.
    if (i + length > text.size()) return false;
    // Appends six bits per following byte. For C2 A0, the first byte leaves 0x02; shifted by six
    // that is 0x80, and with 0x20 from the second byte it becomes 0xA0, the no-break space.
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    // The range ends at 0x200A, so the zero-width space 0x200B is content and not white space.
    const bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
                       c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
                       c == 0x202F || c == 0x205F || c == 0x3000;
    if (!space) return false;
    i += length;
  }
  return true;
}

// Absent is fine and gives false; a present but empty string gives true, so callers can refuse it.
bool blank_when_present(const std::optional<std::string>& text) { return text && is_blank(*text); }

// 64 digits are the 32 bytes of a SHA-256 hash. Upper and lower case are both accepted, even
// mixed.
bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// An empty string is not the same as absent: its size is not 64, so it is refused.
bool digest_or_absent(const std::optional<std::string>& text) {
  return !text || is_hex_digest(*text);
}

Json tag_schema(std::string_view name) { return {{"type", "string"}, {"const", name}}; }

// Allows null in place of the string. Whether the member may be missing altogether is decided by
// where it is added, with `.optional` or `.required`.
Json optional_string() { return nullable(string_schema()); }

}  // namespace

// Both ends are included, as in the confidence check of validate().
Json confidence_schema() { return {{"type", "number"}, {"minimum", 0}, {"maximum", 1}}; }
// Zero is allowed because this serves the `x` and `y` of a box, which may start at the
// screenshot's edge. Sizes use positive_integer_schema() instead.
Json pixel_integer_schema() { return {{"type", "integer"}, {"minimum", 0}}; }
// validate() compares with the same literal, so the two must change together.
Json visual_regions_schema() { return const_schema("qor.visual_regions_v1"); }
// validate() expects this same `display_id` for a desktop capture.
Json primary_display_schema() { return const_schema("primary"); }
// Accepts null or a list of one or two different kinds: `["icon"]` passes, while `[]` and
// `["text", "text"]` do not. `maxItems` equals the number of kinds, so a further kind has to raise
// it too.
Json region_kinds_schema() {
  Json kinds = {{"type", "array"},
                {"minItems", 1},
                {"maxItems", 2},
                {"uniqueItems", true},
                {"items", {{"enum", Json::array({"text", "icon"})}}}};
  return {{"anyOf", Json::array({std::move(kinds), {{"type", "null"}}})}};
}

// Writes just the members that are set, so default options give `{}`.
// ParseVisualRegionsInput::record_schema() uses that as the default of `options`. A list that is
// set but empty is still written, as `[]`.
Json ParseVisualRegionsOptions::to_json() const {
  Json out = Json::object();
  if (kinds) {
    Json list = Json::array();
    // The qualified name is needed because a plain `to_json` inside this member function would
    // find the member itself.
    for (auto kind : *kinds) list.push_back(qor::contract::to_json(kind));
    out["kinds"] = std::move(list);
  }
  if (min_confidence) out["min_confidence"] = *min_confidence;
  if (max_regions) out["max_regions"] = *max_regions;
  return out;
}

// Unknown members are ruled out here, so a new option must be listed in this schema as well as in
// to_json().
Json ParseVisualRegionsOptions::record_schema() {
  return ObjectSchema()
      .additional_properties(false)
      .description("Optional, model-neutral controls for one bounded parse.")
      .optional("kinds", described(region_kinds_schema(),
                                   "Region kinds to return (`text`, `icon`). Omit for all kinds."))
      .optional("min_confidence",
                described(confidence_schema(), "Drop regions below this confidence (0 to 1)."))
      .optional("max_regions",
                described(positive_integer_schema(), "Return at most this many regions."))
      .build();
}

// `capture_id` is the one required member. `options` embeds the options schema together with its
// default, so leaving it out means no filter and no limit.
Json ParseVisualRegionsInput::record_schema() {
  return ObjectSchema()
      .additional_properties(false)
      .description(
          "Parse one immutable screenshot capture. Pass the `capture_id` returned by\n"
          "`get_window_state` or `get_desktop_state`; the Driver capture registry\n"
          "resolves it to the exact pixels and action-coordinate transform.")
      .required("capture_id", described(nonempty_string_schema(),
                                        "`capture_id` of a screenshot returned by "
                                        "get_window_state or get_desktop_state."))
      .optional("options", with_default(ParseVisualRegionsOptions::record_schema(),
                                        ParseVisualRegionsOptions{}.to_json()))
      .build();
}

Json ParseVisualRegionsInput::input_schema() {
  return input_schema_document_without_meta(record_schema());
}

// Picks the variant from the tag first, then reads the members with that variant's layout.
// Position 0 in `kNames` must stay "window", since the branch below tests for it; whatever else
// union_tag() accepts is the primary desktop.
Read<VisualCaptureSource> VisualCaptureSource::read(const Json& value) {
  static constexpr std::array<std::string_view, 2> kNames = {"window", "primary_desktop"};
  auto tag = union_tag(value, "internally tagged enum VisualCaptureSource", kNames);
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag == 0) return as_union<VisualCaptureSource>(union_members(kWindowLayout, value));
  return as_union<VisualCaptureSource>(union_members(kPrimaryLayout, value));
}

// Works like the capture source: position 0 is the variant without members, the other is the
// affine map. Whether the coefficients form a usable map is left to valid().
Read<VisualActionCoordinateSpace> VisualActionCoordinateSpace::read(const Json& value) {
  static constexpr std::array<std::string_view, 2> kNames = {"screenshot_pixels", "affine"};
  auto tag = union_tag(value, "internally tagged enum VisualActionCoordinateSpace", kNames);
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag == 0) {
    return as_union<VisualActionCoordinateSpace>(union_members(kPixelsLayout, value));
  }
  return as_union<VisualActionCoordinateSpace>(union_members(kAffineLayout, value));
}

// The records from here on are read through their layout tables, so a new member needs an entry
// there.
Read<VisualScreenshotReference> VisualScreenshotReference::read(const Json& value) {
  return read_record(kScreenshotLayout, value);
}
Read<VisualCaptureProvenance> VisualCaptureProvenance::read(const Json& value) {
  return read_record(kProvenanceLayout, value);
}
Read<VisualParserMetadata> VisualParserMetadata::read(const Json& value) {
  return read_record(kParserLayout, value);
}
Read<VisualRegionBounds> VisualRegionBounds::read(const Json& value) {
  return read_record(kBoundsLayout, value);
}
// Rules that tie members together, such as a text region needing `text`, are checked in
// validate().
Read<VisualRegion> VisualRegion::read(const Json& value) {
  return read_record(kRegionLayout, value);
}
Read<VisualParseWarning> VisualParseWarning::read(const Json& value) {
  return read_record(kWarningLayout, value);
}
Read<VisualParseTiming> VisualParseTiming::read(const Json& value) {
  return read_record(kTimingLayout, value);
}
// Rules across the whole result, such as unique region ids or boxes within the screenshot, belong
// to validate().
Read<ParseVisualRegionsOutput> ParseVisualRegionsOutput::read(const Json& value) {
  return read_record(kOutputLayout, value);
}

// True for screenshot pixels, which carry no numbers to check. An affine map needs finite
// coefficients and a determinant clearly different from zero, since it could not be inverted
// otherwise.
bool VisualActionCoordinateSpace::valid() const {
  const auto* affine = std::get_if<Affine>(&variant);
  if (!affine) return true;
  // `tx` and `ty` do not enter the determinant, so this loop is the one place where they are
  // checked.
  for (double m : {affine->m11, affine->m12, affine->m21, affine->m22, affine->tx, affine->ty}) {
    if (!std::isfinite(m)) return false;
  }
  // The fused operation rounds `m11 * m22` and the subtraction once, together, which loses less
  // when the products nearly cancel. Coefficients 1, 2, 2, 4 give 4 - 4 = 0 and are refused; the
  // identity gives 1. With all four at 1e300 the second product overflows, the result is minus
  // infinity, and the map is refused.
  const double determinant = std::fma(affine->m11, affine->m22, -(affine->m21 * affine->m12));
  // A determinant that overflowed may stand for a singular map (all four at 1e300): only a
  // finite one shows the map can be inverted.
  return std::isfinite(determinant) &&
         std::fabs(determinant) > std::numeric_limits<double>::epsilon();
}

// The views point to string literals, so they stay valid for the whole run. The switch has no
// default, which lets compiler warnings point out an enumerator without a text.
std::string_view to_string(VisualContractValidationError error) {
  using enum VisualContractValidationError;
  switch (error) {
    case kEmptyCaptureId:
      return "capture_id must not be empty";
    case kInvalidCaptureSource:
      return "capture source must identify a positive window or the primary display";
    case kEmptyScreenshotReference:
      return "screenshot reference must not be empty";
    case kInvalidScreenshotDimensions:
      return "screenshot dimensions must be positive";
    case kInvalidScreenshotMimeType:
      return "screenshot mime_type must be image/png";
    case kInvalidScreenshotDigest:
      return "screenshot sha256 must be a 64-character hex digest";
    case kEmptyCaptureMetadata:
      return "optional capture metadata must not be empty";
    case kInvalidCoordinateTransform:
      return "action coordinate transform must be finite and invertible";
    // This value and the next two concern the options of a request; validate() does not return
    // them.
    case kInvalidMinConfidence:
      return "min_confidence must be finite and between 0 and 1";
    case kInvalidMaxRegions:
      return "max_regions must be positive";
    case kInvalidRegionKinds:
      return "kinds must contain unique text or icon entries";
    case kSchemaMismatch:
      return "visual result schema is not qor.visual_regions_v1";
    case kEmptyRegionSize:
      return "visual region width and height must be positive";
    case kRegionOutOfBounds:
      return "visual region bounds exceed the screenshot";
    case kInvalidRegionConfidence:
      return "region confidence must be finite and between 0 and 1";
    case kEmptyRegionId:
      return "visual region id must not be empty";
    case kDuplicateRegionId:
      return "visual region ids must be unique within a result";
    // validate() also gives this for a blank `text` or `label`, whatever the region's kind.
    case kMissingRegionContent:
      return "text and icon regions require matching content";
    case kUnknownRegionReference:
      return "parent_id and group_id must reference a result region";
    case kSelfRegionReference:
      return "a region cannot parent or group itself";
    case kParentCycle:
      return "parent_id references must not form a cycle";
    // validate() uses this one value for its whole parser check, including blank optional members
    // and malformed digests.
    case kEmptyParserIdentity:
      return "parser and model identifiers and versions must not be empty";
    case kEmptyWarning:
      return "warning code and message must not be empty";
    case kTimingExceedsDuration:
      return "timing components must not exceed total duration";
    case kEmptyRequestId:
      return "request_id must not be empty when present";
    case kEmptyParseErrorText:
      return "visual parse error message and optional detail must not be empty";
  }
  // Reached just for a value outside the enumerators, which a cast could produce.
  return "invalid visual result";
}

// Stops at the first broken rule, so the order of the checks decides which error a result with
// several faults gets. It goes from the schema name through capture, parser, request id, warnings
// and timing to the regions. The order also matters for correctness: the final walk over parents
// relies on the id and reference checks before it.
std::expected<void, VisualContractValidationError> ParseVisualRegionsOutput::validate() const {
  using enum VisualContractValidationError;
  auto fail = [](VisualContractValidationError error) { return std::unexpected(error); };
  if (schema != "qor.visual_regions_v1") return fail(kSchemaMismatch);
  if (is_blank(capture.capture_id)) return fail(kEmptyCaptureId);
  // The source holds one of two variants, so when it is not a window, std::get can take the
  // desktop.
  if (const auto* window = std::get_if<VisualCaptureSource::Window>(&capture.source.variant)) {
    if (window->pid == 0 || window->window_id == 0) return fail(kInvalidCaptureSource);
  } else if (std::get<VisualCaptureSource::PrimaryDesktop>(capture.source.variant).display_id !=
             "primary") {
    return fail(kInvalidCaptureSource);
  }
  const auto& screenshot = capture.screenshot;
  if (is_blank(screenshot.reference)) return fail(kEmptyScreenshotReference);
  if (screenshot.width == 0 || screenshot.height == 0) return fail(kInvalidScreenshotDimensions);
  // An exact comparison: another spelling such as `image/PNG` is refused.
  if (screenshot.mime_type != "image/png") return fail(kInvalidScreenshotMimeType);
  if (!digest_or_absent(screenshot.sha256)) return fail(kInvalidScreenshotDigest);
  if (!capture.action_coordinate_space.valid()) return fail(kInvalidCoordinateTransform);
  if (blank_when_present(capture.captured_at)) return fail(kEmptyCaptureMetadata);

  // Identifiers and versions must have content. Optional texts may be absent but not blank, and
  // optional digests must be well formed when present. The results are merged because they share
  // one error.
  const bool parser_ok = !is_blank(parser.extension_id) && !is_blank(parser.extension_version) &&
                         !is_blank(parser.model_id) && !is_blank(parser.model_version) &&
                         !blank_when_present(parser.runtime) &&
                         !blank_when_present(parser.backend) &&
                         !blank_when_present(parser.model_source_revision) &&
                         !blank_when_present(parser.onnx_runtime_version) &&
                         digest_or_absent(parser.model_manifest_sha256) &&
                         digest_or_absent(parser.onnx_runtime_library_sha256) &&
                         digest_or_absent(parser.fixture_sha256);
  if (!parser_ok) return fail(kEmptyParserIdentity);
  if (blank_when_present(request_id)) return fail(kEmptyRequestId);
  for (const auto& warning : warnings) {
    if (is_blank(warning.code) || is_blank(warning.message) || blank_when_present(warning.detail)) {
      return fail(kEmptyWarning);
    }
  }
  // A component that was not reported counts as zero, so it cannot break the limit.
  const std::uint64_t preprocess = timing.preprocess_ms.value_or(0);
  const std::uint64_t inference = timing.inference_ms.value_or(0);
  // The first comparison keeps the sum from wrapping: with preprocess at 2^64 - 1 and inference at
  // 1 the sum would wrap to 0 and pass. Components of 30 and 50 fit a duration of 80 but not one
  // of 79.
  if (preprocess > std::numeric_limits<std::uint64_t>::max() - inference ||
      preprocess + inference > timing.duration_ms) {
    return fail(kTimingExceedsDuration);
  }

  // A separate pass ahead of the duplicate check, so two regions with empty ids are reported as
  // empty and not as duplicates.
  for (const auto& region : regions) {
    if (is_blank(region.id)) return fail(kEmptyRegionId);
  }
  // Maps an id to its position in `regions`. The keys are views of the regions' own strings, which
  // stay unchanged during this const method. It is filled completely before references are
  // checked, so a region may refer to one later in the list.
  std::unordered_map<std::string_view, std::size_t> index_of;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    // emplace does not replace an existing key; it reports false, which means the id was seen
    // before.
    if (!index_of.emplace(regions[i].id, i).second) return fail(kDuplicateRegionId);
  }
  for (const auto& region : regions) {
    const auto& box = region.bounds;
    if (box.width == 0 || box.height == 0) return fail(kEmptyRegionSize);
    // The sum is made in 64 bits. In 32 bits an `x` of 4294967295 with width 1 would wrap to 0 and
    // seem to fit; here it is 4294967296 and is refused.
    const std::uint64_t right = std::uint64_t{box.x} + box.width;
    const std::uint64_t bottom = std::uint64_t{box.y} + box.height;
    constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
    // Right and bottom are exclusive edges, so touching the border is allowed. In a screenshot 100
    // wide, `x` 90 with width 10 ends at 100 and passes, while `x` 91 ends at 101 and does not.
    if (right > kU32 || bottom > kU32 || right > screenshot.width || bottom > screenshot.height) {
      return fail(kRegionOutOfBounds);
    }
    // NaN compares false with both limits, so the finite test is what catches it.
    if (!std::isfinite(region.confidence) || region.confidence < 0 || region.confidence > 1) {
      return fail(kInvalidRegionConfidence);
    }
    // A text region must have `text` and an icon region must have `label`. The other member may be
    // absent, but neither may be blank when present.
    if (blank_when_present(region.text) || blank_when_present(region.label) ||
        (region.kind == VisualRegionKind::kText && !region.text) ||
        (region.kind == VisualRegionKind::kIcon && !region.label)) {
      return fail(kMissingRegionContent);
    }
    // Goes over pointers to the two optionals, so the strings are not copied and the same rules
    // serve both.
    for (const auto* reference : {&region.parent_id, &region.group_id}) {
      if (!*reference) continue;
      // A region's own id is in the map, so the lookup below would accept it; a self reference
      // needs its own test.
      if (**reference == region.id) return fail(kSelfRegionReference);
      if (!index_of.contains(**reference)) return fail(kUnknownRegionReference);
    }
  }

  // Parent chains end: each walk from a region follows parent links until a region without one.
  // A region whose chain was already followed to its end is not walked again.
  std::vector<bool> ends(regions.size(), false);
  // Group references are not walked: a region's group may refer back to it, as long as it is not
  // the region itself.
  for (std::size_t start = 0; start < regions.size(); ++start) {
    // Starts with the region's own id, so a chain that comes back to its start is caught too.
    std::unordered_set<std::string_view> visited = {regions[start].id};
    std::vector<std::size_t> path = {start};
    std::size_t at = start;
    // Ends at a region without a parent or at one already known to end.
    while (!ends[at] && regions[at].parent_id) {
      const std::string& parent = *regions[at].parent_id;
      // insert reports false for an id met earlier on this walk. With A under B and B under A, the
      // walk from A adds B, then finds A already there and fails.
      if (!visited.insert(parent).second) return fail(kParentCycle);
      // The lookup cannot fail, because the loop above refused parents that are not in the result.
      at = index_of.at(parent);
      path.push_back(at);
    }
    // If C is under B and B under A, the walk from C marks all three, so later walks from B and A
    // stop at once. Marking waits until the walk has ended, since a region on an unfinished path
    // could still be part of a cycle.
    for (auto i : path) ends[i] = true;
  }
  return {};
}

// The two branches require different constants for `kind`, so a value cannot match both, as
// `oneOf` demands. The tag names repeat those in read().
Json VisualCaptureSource::record_schema() {
  Json window = ObjectSchema()
                    .required("kind", tag_schema("window"))
                    .required("pid", uint32_schema())
                    .required("window_id", uint64_schema())
                    .build();
  Json primary = ObjectSchema()
                     .required("kind", tag_schema("primary_desktop"))
                     .required("display_id", primary_display_schema())
                     .build();
  return {{"oneOf", Json::array({std::move(window), std::move(primary)})}};
}

Json VisualActionCoordinateSpace::record_schema() {
  Json pixels = ObjectSchema().required("kind", tag_schema("screenshot_pixels")).build();
  // Built step by step because the members come from a loop. The coefficients are taken from
  // `kAffineFields`, so their names cannot drift from the reader's.
  ObjectSchema affine;
  affine.required("kind", tag_schema("affine"));
  for (const auto& coefficient : kAffineFields) affine.required(coefficient.name, double_schema());
  return {{"oneOf", Json::array({std::move(pixels), affine.build()})}};
}

// States that sizes are positive, as validate() does. The form of the digest is not expressed
// here; to the schema it is any string or null.
Json VisualScreenshotReference::record_schema() {
  return ObjectSchema()
      .required("reference", string_schema())
      .required("width", positive_integer_schema())
      .required("height", positive_integer_schema())
      .required("mime_type", png_mime_schema())
      .optional("sha256", optional_string())
      .build();
}

// `capture_id` is a plain string here, so an empty one fits the schema and is refused by
// validate().
Json VisualCaptureProvenance::record_schema() {
  return ObjectSchema()
      .required("capture_id", string_schema())
      .required("source", VisualCaptureSource::record_schema())
      .required("screenshot", VisualScreenshotReference::record_schema())
      .required("action_coordinate_space", VisualActionCoordinateSpace::record_schema())
      .optional("captured_at", optional_string())
      .build();
}

Json VisualParserMetadata::record_schema() {
  ObjectSchema schema;
  for (const auto& member : kParserFields) {
    // The table's presence decides between a required string and an optional one that may be null.
    if (member.presence == Presence::kRequired) {
      schema.required(member.name, string_schema());
    } else {
      schema.optional(member.name, optional_string());
    }
  }
  return schema.build();
}

// The offset may be zero but the size may not. That a box lies within the screenshot depends on
// another record, so it is left to validate().
Json VisualRegionBounds::record_schema() {
  return ObjectSchema()
      .required("x", pixel_integer_schema())
      .required("y", pixel_integer_schema())
      .required("width", positive_integer_schema())
      .required("height", positive_integer_schema())
      .build();
}

// `text` and `label` are both optional in the schema; which of them is needed depends on `kind`,
// and validate() settles that.
Json VisualRegion::record_schema() {
  return ObjectSchema()
      .required("id", string_schema())
      .required("kind", enum_schema<VisualRegionKind>())
      .required("bounds", VisualRegionBounds::record_schema())
      .optional("text", optional_string())
      .optional("label", optional_string())
      .required("confidence", confidence_schema())
      .required("interactive", boolean_schema())
      .optional("parent_id", optional_string())
      .optional("group_id", optional_string())
      .optional("reading_order", nullable(uint32_schema()))
      .build();
}

Json VisualParseWarning::record_schema() {
  return ObjectSchema()
      .required("code", string_schema())
      .required("message", string_schema())
      .optional("detail", optional_string())
      .build();
}

// The limits are per member. That the two components together stay within `duration_ms` is checked
// in validate().
Json VisualParseTiming::record_schema() {
  return ObjectSchema()
      .required("duration_ms", uint64_schema())
      .optional("preprocess_ms", nullable(uint64_schema()))
      .optional("inference_ms", nullable(uint64_schema()))
      .build();
}

// Nests the record schemas above, so a change in one of them shows up in the published output
// schema.
Json ParseVisualRegionsOutput::record_schema() {
  return ObjectSchema()
      .required("schema", visual_regions_schema())
      .required("capture", VisualCaptureProvenance::record_schema())
      .required("parser", VisualParserMetadata::record_schema())
      .required("regions", array_schema(VisualRegion::record_schema()))
      .optional("warnings", array_schema(VisualParseWarning::record_schema()))
      .required("timing", VisualParseTiming::record_schema())
      .optional("request_id", optional_string())
      .build();
}

// Passing true sets how the published document treats additional properties, while record_schema()
// itself leaves them unstated.
Json ParseVisualRegionsOutput::output_schema() {
  return output_schema_with_additional_properties<ParseVisualRegionsOutput>(true);
}

Json VisualParseError::record_schema() {
  return ObjectSchema()
      .required("code", enum_schema<VisualParseErrorCode>())
      .required("message", string_schema())
      .required("retryable", boolean_schema())
      .optional("detail", optional_string())
      .build();
}

// Unlike the result's schema, this one is built with false as its last argument.
Json VisualParseError::error_schema() { return output_schema_document(record_schema(), false); }

}  // namespace qor::contract
