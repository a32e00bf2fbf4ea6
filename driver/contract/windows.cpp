// Schemas and readers of the app and window records, and the window-state check.
#include "driver/contract/windows.h"

#include <cmath>

#include "driver/contract/schema.h"
#include "driver/contract/tool_output.h"

namespace qor::contract {
namespace {

// Marks members that may be missing from the input. In each table below they come after the
// unmarked ones, and the record schemas list the same members as optional.
constexpr auto kTail = Presence::kDefaulted;

// The strings are the JSON names. Nothing in the code ties this table to AppInfo::record_schema(),
// so a member that is added, renamed or made optional has to be changed in both places. The same
// holds for the other tables.
constexpr std::array kAppFields = {
    field<&AppInfo::pid>("pid"),
    field<&AppInfo::name>("name"),
    field<&AppInfo::running>("running"),
    field<&AppInfo::active>("active"),
    field<&AppInfo::bundle_id>("bundle_id", kTail),
    field<&AppInfo::launch_path>("launch_path", kTail),
    field<&AppInfo::kind>("kind", kTail),
    field<&AppInfo::last_used>("last_used", kTail),
};
constexpr RecordLayout<AppInfo> kAppLayout{"AppInfo", kAppFields};

// The list is not marked as defaulted, so an answer without apps still has to carry the member,
// with an empty array.
constexpr std::array kAppsFields = {field<&ListAppsOutput::apps>("apps")};
constexpr RecordLayout<ListAppsOutput> kAppsLayout{"ListAppsOutput", kAppsFields};

constexpr std::array kBoundsFields = {
    field<&WindowBounds::x>("x"),
    field<&WindowBounds::y>("y"),
    field<&WindowBounds::width>("width"),
    field<&WindowBounds::height>("height"),
};
constexpr RecordLayout<WindowBounds> kBoundsLayout{"WindowBounds", kBoundsFields};

// The pid and z_index fields are marked as required because their schema accepts null but does not
// let them be left out: an unknown value must be written as null. The members from layer on may be
// missing altogether.
constexpr std::array kWindowFields = {
    field<&WindowInfo::window_id>("window_id"),
    field<&WindowInfo::pid>("pid", Presence::kRequired),
    field<&WindowInfo::app_name>("app_name"),
    field<&WindowInfo::title>("title"),
    field<&WindowInfo::bounds>("bounds"),
    field<&WindowInfo::is_on_screen>("is_on_screen"),
    field<&WindowInfo::z_index>("z_index", Presence::kRequired),
    field<&WindowInfo::layer>("layer", kTail),
    field<&WindowInfo::minimized>("minimized", kTail),
    field<&WindowInfo::current_space_id>("current_space_id", kTail),
    field<&WindowInfo::on_current_space>("on_current_space", kTail),
    field<&WindowInfo::space_ids>("space_ids", kTail),
};
constexpr RecordLayout<WindowInfo> kWindowLayout{"WindowInfo", kWindowFields};

// The current_space_id here belongs to the whole list; each window may carry one of its own as
// well.
constexpr std::array kWindowsFields = {
    field<&ListWindowsOutput::windows>("windows"),
    field<&ListWindowsOutput::current_space_id>("current_space_id", kTail),
};
constexpr RecordLayout<ListWindowsOutput> kWindowsLayout{"ListWindowsOutput", kWindowsFields};

// An element's frame uses the short names w and h, where window bounds use width and height. The
// two shapes have the same four numbers but cannot be read in place of each other.
constexpr std::array kFrameFields = {
    field<&ElementFrame::x>("x"),
    field<&ElementFrame::y>("y"),
    field<&ElementFrame::w>("w"),
    field<&ElementFrame::h>("h"),
};
constexpr RecordLayout<ElementFrame> kFrameLayout{"ElementFrame", kFrameFields};

// Only the index, the role and the depth must be present, so an element with no label, value or
// frame can still be read.
constexpr std::array kElementFields = {
    field<&WindowElement::element_index>("element_index"),
    field<&WindowElement::role>("role"),
    field<&WindowElement::depth>("depth"),
    field<&WindowElement::element_token>("element_token", kTail),
    field<&WindowElement::label>("label", kTail),
    field<&WindowElement::value>("value", kTail),
    field<&WindowElement::value_description>("value_description", kTail),
    field<&WindowElement::enabled>("enabled", kTail),
    field<&WindowElement::selected>("selected", kTail),
    field<&WindowElement::in_web_content>("in_web_content", kTail),
    field<&WindowElement::actions>("actions", kTail),
    field<&WindowElement::parent_index>("parent_index", kTail),
    field<&WindowElement::frame>("frame", kTail),
    field<&WindowElement::min>("min", kTail),
    field<&WindowElement::max>("max", kTail),
};
constexpr RecordLayout<WindowElement> kElementLayout{"WindowElement", kElementFields};

// Just pid and window_id must be present. Everything else can be missing, which is why validate()
// tests each member for presence before it uses the value.
constexpr std::array kWindowStateFields = {
    field<&WindowStateOutput::pid>("pid"),
    field<&WindowStateOutput::window_id>("window_id"),
    field<&WindowStateOutput::snapshot_id>("snapshot_id", kTail),
    field<&WindowStateOutput::app_name>("app_name", kTail),
    field<&WindowStateOutput::window_title>("window_title", kTail),
    field<&WindowStateOutput::tree_markdown>("tree_markdown", kTail),
    field<&WindowStateOutput::elements>("elements", kTail),
    field<&WindowStateOutput::element_count>("element_count", kTail),
    field<&WindowStateOutput::total_element_count>("total_element_count", kTail),
    field<&WindowStateOutput::returned_element_count>("returned_element_count", kTail),
    field<&WindowStateOutput::filtered_element_count>("filtered_element_count", kTail),
    field<&WindowStateOutput::elements_complete>("elements_complete", kTail),
    field<&WindowStateOutput::degraded>("degraded", kTail),
    field<&WindowStateOutput::degraded_reason>("degraded_reason", kTail),
    field<&WindowStateOutput::truncated>("truncated", kTail),
    field<&WindowStateOutput::truncation_reason>("truncation_reason", kTail),
    field<&WindowStateOutput::screenshot_width>("screenshot_width", kTail),
    field<&WindowStateOutput::screenshot_height>("screenshot_height", kTail),
    field<&WindowStateOutput::screenshot_scale>("screenshot_scale", kTail),
    field<&WindowStateOutput::screenshot_mime_type>("screenshot_mime_type", kTail),
    field<&WindowStateOutput::screenshot_file_path>("screenshot_file_path", kTail),
    field<&WindowStateOutput::screenshot_frame_valid>("screenshot_frame_valid", kTail),
    field<&WindowStateOutput::window_bounds>("window_bounds", kTail),
};
constexpr RecordLayout<WindowStateOutput> kWindowStateLayout{"WindowStateOutput",
                                                             kWindowStateFields};

// These helpers allow null as a value. Used with optional() in the schemas below, they let a
// member be either absent or null.
Json optional_string() { return nullable(string_schema()); }
Json optional_boolean() { return nullable(boolean_schema()); }
Json optional_uint64() { return nullable(uint64_schema()); }

}  // namespace

// Used for pids in the inputs, where 0 is not accepted. The upper limit 4294967295 is 2^32 - 1,
// the largest 32-bit unsigned value. The pid in WindowInfo's schema differs: it starts at 0 and
// may be null.
Json pid_schema() { return {{"type", "integer"}, {"minimum", 1}, {"maximum", 4294967295u}}; }

// Both ends are included, so 100 and 120000 pass while 99 and 120001 do not. Zero is outside the
// range and cannot be used to switch the limit off.
Json timeout_ms_schema() { return {{"type", "integer"}, {"minimum", 100}, {"maximum", 120000}}; }

// The tool takes no arguments: the object has no properties and refuses additional ones, so only
// {} matches.
Json ListAppsInput::input_schema() {
  return input_schema_document(ObjectSchema().additional_properties(false).build());
}

// Both members are optional, so {} is a valid call. A misspelled name does not match the schema,
// because additional members are refused.
Json ListWindowsInput::input_schema() {
  return input_schema_document(ObjectSchema()
                                   .additional_properties(false)
                                   .optional("pid", pid_schema())
                                   .optional("on_screen_only", boolean_schema())
                                   .build());
}

// A window is named by pid and window_id together, and both are required. The limits on elements,
// depth and dimension must be positive, but max_image_dimension also accepts 0, because its
// description gives zero a meaning of its own: native resolution.
Json GetWindowStateInput::input_schema() {
  // Line breaks inside the descriptions are part of the published text, so wrapping them
  // differently changes the document.
  return input_schema_document(
      ObjectSchema()
          .additional_properties(false)
          .required("pid", pid_schema())
          .required("window_id", positive_integer_schema())
          .optional("session", string_schema())
          .optional("query", string_schema())
          .optional("include_accessibility_tree", boolean_schema())
          .optional("include_screenshot", boolean_schema())
          .optional("screenshot_out_file", string_schema())
          .optional("max_elements", positive_integer_schema())
          .optional("max_depth", positive_integer_schema())
          .optional("max_dimension", positive_integer_schema())
          .optional("max_image_dimension",
                    described(nonnegative_integer_schema(),
                              "Optional per-call long-edge ceiling. Zero requests native "
                              "resolution;\nomit it to preserve the configured session or global "
                              "behavior."))
          .optional("timeout_ms",
                    described(timeout_ms_schema(),
                              "Wall-clock budget for the accessibility walk in milliseconds\n"
                              "(default 1000 on every platform). A walk that runs out returns a\n"
                              "partial tree flagged `truncated` rather than failing."))
          .build());
}

// This reader and those below differ only in the layout they hand to read_record, so a change in
// what a record accepts belongs in its field table.
Read<AppInfo> AppInfo::read(const Json& value) { return read_record(kAppLayout, value); }
Read<ListAppsOutput> ListAppsOutput::read(const Json& value) {
  return read_record(kAppsLayout, value);
}
Read<WindowBounds> WindowBounds::read(const Json& value) {
  return read_record(kBoundsLayout, value);
}
Read<WindowInfo> WindowInfo::read(const Json& value) { return read_record(kWindowLayout, value); }
Read<ListWindowsOutput> ListWindowsOutput::read(const Json& value) {
  return read_record(kWindowsLayout, value);
}
Read<ElementFrame> ElementFrame::read(const Json& value) {
  return read_record(kFrameLayout, value);
}
Read<WindowElement> WindowElement::read(const Json& value) {
  return read_record(kElementLayout, value);
}
// The rules that relate one member to another are not applied here. They are in validate(), which
// is a separate call on the value that was read.
Read<WindowStateOutput> WindowStateOutput::read(const Json& value) {
  return read_record(kWindowStateLayout, value);
}

// The checks run from top to bottom and the first one that fails gives the text. Absent members
// pass, so a state with only pid and window_id is valid.
std::expected<void, std::string> WindowStateOutput::validate() const {
  // If either dimension is given, both must be given and neither may be zero: a width of 800
  // without a height is refused, and so is 800 by 0. The presence tests stand before the
  // dereferences, so an empty optional is never read.
  if (screenshot_width || screenshot_height) {
    if (!screenshot_width || !screenshot_height || *screenshot_width == 0 ||
        *screenshot_height == 0) {
      return std::unexpected("screenshot dimensions must be a positive width/height pair");
    }
  }
  // The finite test is needed for infinity, which is greater than 0. NaN fails as well. The scale
  // is checked by itself and may be present without the dimensions.
  if (screenshot_scale && !(std::isfinite(*screenshot_scale) && *screenshot_scale > 0)) {
    return std::unexpected("screenshot_scale must be finite and positive");
  }
  // The two are compared only when both are present: a count of 3 with two elements fails, a count
  // of 0 with an empty list passes, and a count without a list is accepted.
  if (elements && returned_element_count && *returned_element_count != elements->size()) {
    return std::unexpected("returned_element_count does not match elements");
  }
  // Equality is allowed, so 5 returned out of 5 passes and 6 out of 5 fails. This also applies
  // when the element list itself is absent.
  if (returned_element_count && total_element_count &&
      *returned_element_count > *total_element_count) {
    return std::unexpected("returned_element_count exceeds total_element_count");
  }
  return {};
}

// The required members here are the unmarked ones of kAppFields, and the optional ones are those
// marked kTail.
Json AppInfo::record_schema() {
  return ObjectSchema()
      .required("pid", uint32_schema())
      .required("name", string_schema())
      .required("running", boolean_schema())
      .required("active", boolean_schema())
      .optional("bundle_id", optional_string())
      .optional("launch_path", optional_string())
      .optional("kind", optional_string())
      .optional("last_used", optional_string())
      .build();
}

// The schema of an app is built into this one, so a change to AppInfo::record_schema() shows up in
// the tool's output schema too.
Json ListAppsOutput::record_schema() {
  return ObjectSchema().required("apps", array_schema(AppInfo::record_schema())).build();
}

Json WindowBounds::record_schema() {
  return ObjectSchema()
      .required("x", double_schema())
      .required("y", double_schema())
      .required("width", double_schema())
      .required("height", double_schema())
      .build();
}

// The pid and z_index must be present but may be null. A z_index has no minimum, so negative
// values match. Its description here is the record's own; ListWindowsOutput::output_schema()
// replaces it with another wording, so a change to this text does not reach that document.
Json WindowInfo::record_schema() {
  return ObjectSchema()
      .required("window_id", uint64_schema())
      .required(
          "pid",
          {{"type", Json::array({"integer", "null"})}, {"minimum", 0}, {"maximum", 4294967295u}})
      .required("app_name", string_schema())
      .required("title", string_schema())
      .required("bounds", WindowBounds::record_schema())
      .required("is_on_screen", boolean_schema())
      .required("z_index", described({{"type", Json::array({"integer", "null"})}},
                                     "Higher values are closer to the front. Null means stacking "
                                     "order is unavailable; callers must not infer an order from "
                                     "array position."))
      .optional("layer", nullable(int32_schema()))
      .optional("minimized", optional_boolean())
      .optional("current_space_id", optional_uint64())
      .optional("on_current_space", optional_boolean())
      .optional("space_ids", nullable(array_schema(uint64_schema())))
      .build();
}

Json ListWindowsOutput::record_schema() {
  return ObjectSchema()
      .required("windows", array_schema(WindowInfo::record_schema()))
      .optional("current_space_id", optional_uint64())
      .build();
}

Json ElementFrame::record_schema() {
  return ObjectSchema()
      .required("x", double_schema())
      .required("y", double_schema())
      .required("w", double_schema())
      .required("h", double_schema())
      .build();
}

// The frame embeds the whole ElementFrame schema, and this schema is in turn embedded in the
// window state, so an edit to either one changes the window state's published output.
Json WindowElement::record_schema() {
  return ObjectSchema()
      .required("element_index", uint64_schema())
      .required("role", string_schema())
      .required("depth", uint32_schema())
      .optional("element_token", optional_string())
      .optional("label", optional_string())
      .optional("value", optional_string())
      .optional("value_description", optional_string())
      .optional("enabled", optional_boolean())
      .optional("selected", optional_boolean())
      .optional("in_web_content", optional_boolean())
      .optional("actions", nullable(string_list_schema()))
      .optional("parent_index", optional_uint64())
      .optional("frame", nullable(ElementFrame::record_schema()))
      .optional("min", nullable(double_schema()))
      .optional("max", nullable(double_schema()))
      .build();
}

// The schema describes members one at a time and cannot replace validate(). A state with a
// screenshot_width but no screenshot_height matches it and is still refused there, as is a
// returned count that differs from the number of elements.
Json WindowStateOutput::record_schema() {
  return ObjectSchema()
      .required("pid", uint32_schema())
      .required("window_id", uint64_schema())
      .optional("snapshot_id", optional_string())
      .optional("app_name", optional_string())
      .optional("window_title", optional_string())
      .optional("tree_markdown", optional_string())
      .optional("elements", nullable(array_schema(WindowElement::record_schema())))
      .optional("element_count", optional_uint64())
      .optional("total_element_count", optional_uint64())
      .optional("returned_element_count", optional_uint64())
      .optional("filtered_element_count", optional_uint64())
      .optional("elements_complete", optional_boolean())
      .optional("degraded", optional_boolean())
      .optional("degraded_reason", optional_string())
      .optional("truncated", optional_boolean())
      .optional("truncation_reason", optional_string())
      .optional("screenshot_width", nullable(uint32_schema()))
      .optional("screenshot_height", nullable(uint32_schema()))
      .optional("screenshot_scale", nullable(double_schema()))
      .optional("screenshot_mime_type", optional_string())
      .optional("screenshot_file_path", optional_string())
      .optional("screenshot_frame_valid", optional_boolean())
      .optional("window_bounds", nullable(WindowBounds::record_schema()))
      .build();
}

// The argument true leaves the output open to members that are not listed, while the inputs above
// are closed with additional_properties(false).
Json ListAppsOutput::output_schema() {
  return output_schema_with_additional_properties<ListAppsOutput>(true);
}

Json ListWindowsOutput::output_schema() {
  // The schema is held in a local value so that one description can be replaced before it is
  // returned; the record schema stays as it is.
  Json schema = output_schema_with_additional_properties<ListWindowsOutput>(true);
  // The path must match the names used in the two record schemas. Indexing a mutable JSON object
  // with a missing key creates that key, so after a rename of windows or z_index this line would
  // add a stray entry instead of failing.
  schema["properties"]["windows"]["items"]["properties"]["z_index"]["description"] =
      "Higher values are closer to the front. Null means the provider cannot observe stacking "
      "order; callers must not infer an order from array position or treat null as zero.";
  return schema;
}

Json WindowStateOutput::output_schema() {
  return output_schema_with_additional_properties<WindowStateOutput>(true);
}

}  // namespace qor::contract
