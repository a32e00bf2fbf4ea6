// Schemas and readers of the app and window records, and the window-state check.
#include "driver/contract/windows.h"

#include "driver/contract/schema.h"

namespace qor::contract {

Json pid_schema() { return {{"type", "integer"}, {"minimum", 1}, {"maximum", 4294967295u}}; }

Json timeout_ms_schema() { return {{"type", "integer"}, {"minimum", 100}, {"maximum", 120000}}; }

Json ListAppsInput::input_schema() {
  return input_schema_document(ObjectSchema().additional_properties(false).build());
}

Json ListWindowsInput::input_schema() {
  return input_schema_document(ObjectSchema()
                                   .additional_properties(false)
                                   .optional("pid", pid_schema())
                                   .optional("on_screen_only", boolean_schema())
                                   .build());
}

Json GetWindowStateInput::input_schema() {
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

}  // namespace qor::contract
