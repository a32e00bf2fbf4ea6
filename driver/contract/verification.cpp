// Schemas of the verify_state request and result, and the result's reader.
#include "driver/contract/verification.h"

#include "driver/contract/schema.h"
#include "driver/contract/tool_output.h"

namespace qor::contract {
namespace {

// The order matters as well as the names: the array form of a record carries no names, so its
// members are matched by position. std::array deduces its length from the list, and a new member
// of the struct is read only once it has a line here.
constexpr std::array kOutcomeFields = {
    field<&PredicateOutcome::index>("index"),
    field<&PredicateOutcome::status>("status"),
    field<&PredicateOutcome::unknown_reason>("unknown_reason"),
    field<&PredicateOutcome::observed_json>("observed_json"),
};
constexpr RecordLayout<PredicateOutcome> kOutcomeLayout{"PredicateOutcome", kOutcomeFields};

// In this order, ["unknown", false, 10, 2, []] reads as status unknown, not stable, 10 in
// elapsed_ms, 2 samples and no outcomes. Swapping two lines would change what such an array means.
constexpr std::array kOutputFields = {
    field<&VerifyStateOutput::status>("status"),
    field<&VerifyStateOutput::stable>("stable"),
    field<&VerifyStateOutput::elapsed_ms>("elapsed_ms"),
    field<&VerifyStateOutput::samples>("samples"),
    field<&VerifyStateOutput::predicates>("predicates"),
};
constexpr RecordLayout<VerifyStateOutput> kOutputLayout{"VerifyStateOutput", kOutputFields};

// The four numbers go together: a request that gives bounds has to give all of them, and only the
// tolerance may be left out.
Json bounds_expectation_schema() {
  return ObjectSchema::closed()
      .required("x", number_schema())
      .required("y", number_schema())
      .required("width", number_schema())
      .required("height", number_schema())
      .optional("tolerance_px", tolerance_schema())
      .build();
}

// Both members may be absent or null, so this schema by itself also accepts an empty object.
Json window_predicate_schema() {
  return ObjectSchema::closed()
      .optional("exists", nullable(boolean_schema()))
      .optional("bounds", nullable(bounds_expectation_schema()))
      .build();
}

// Neither member is required, but one that is present must be a non-empty string; null isn't
// offered here, unlike in the predicates.
Json element_selector_schema() {
  return ObjectSchema::closed()
      .optional("role", nonempty_string_schema())
      .optional("label_contains", nonempty_string_schema())
      .build();
}

Json element_predicate_schema() {
  return ObjectSchema::closed()
      .required("selector", element_selector_schema())
      .optional("exists",
                described(boolean_schema(),
                          "Assert that at least one trusted element matches the selector.\n\n"
                          "Element walks are not yet exhaustive on every platform, so absence\n"
                          "cannot be proven. `false` is rejected instead of returning an\n"
                          "indefinitely-unknown predicate."))
      .optional("value_equals", nullable(string_schema()))
      .optional("enabled", nullable(boolean_schema()))
      .optional("selected", nullable(boolean_schema()))
      .build();
}

// A predicate may carry a window part, an element part or both. The schema doesn't demand either
// one, so it can't be relied on to refuse an empty predicate.
Json state_predicate_schema() {
  return ObjectSchema::closed()
      .optional("window", nullable(window_predicate_schema()))
      .optional("element", nullable(element_predicate_schema()))
      .build();
}

}  // namespace

// These limits and the default are only published; nothing here clamps a value or fills in a
// missing one.
Json timeout_schema() {
  return {{"type", "integer"}, {"minimum", 0}, {"maximum", 10000}, {"default", 5000}};
}

Json tolerance_schema() { return {{"type", "number"}, {"minimum", 0}, {"maximum", 100}}; }

Json stable_samples_schema() {
  return {{"type", "integer"}, {"minimum", 1}, {"maximum", 5}, {"default", 2}};
}

Json VerifyStateInput::record_schema() {
  // The item limits are set on the array schema before it is moved into the builder below. They
  // admit one to eight predicates, so an empty list and a list of nine both fall outside the
  // schema.
  Json expect = array_schema(state_predicate_schema());
  expect["minItems"] = 1;
  expect["maxItems"] = 8;
  return ObjectSchema::closed()
      .required("pid",
                described(positive_integer_schema(), "Exact process whose window may be observed."))
      .required("window_id", described(integer_schema(), "Exact native window identifier."))
      .required("expect",
                described(std::move(expect), "One to eight predicates, combined with logical AND."))
      .optional("session",
                described(string_schema(),
                          "For multi-call work, prefer a short public session label and repeat it "
                          "on every call that\naccepts it. Omit it to use the authenticated "
                          "transport's implicit lifecycle session. This\nfield never selects "
                          "capture modality or authorization."))
      .optional("timeout_ms",
                described(timeout_schema(), "Bounded wait. Zero performs one sample."))
      .optional("stable_samples",
                described(stable_samples_schema(),
                          "Consecutive satisfied samples required before returning success."))
      .optional("include_screenshot",
                described(nullable(boolean_schema()),
                          "Return the final window screenshot as image content for a "
                          "multimodal\ncaller. The driver does not interpret that image."))
      .build();
}

Json VerifyStateInput::input_schema() { return input_schema_document(record_schema()); }

// The layout drives the reading, so the accepted members follow kOutcomeFields and not the schema
// below; the two have to be kept in step by hand.
Read<PredicateOutcome> PredicateOutcome::read(const Json& value) {
  return read_record(kOutcomeLayout, value);
}

Read<VerifyStateOutput> VerifyStateOutput::read(const Json& value) {
  return read_record(kOutputLayout, value);
}

// All four members are required here, although the reader lets unknown_reason and observed_json be
// absent. Output that follows the schema therefore writes null for them.
Json PredicateOutcome::record_schema() {
  return ObjectSchema()
      .required("index", uint64_schema())
      .required("status", enum_schema<VerificationStatus>())
      .required("unknown_reason",
                {{"anyOf", Json::array({enum_schema<UnknownReason>(), {{"type", "null"}}})}})
      .required("observed_json",
                described(nullable_string_schema(),
                          "Normalized, bounded JSON projection of the matched state."))
      .build();
}

// Embeds the outcome's record schema, so a change there shows up in this tool's published output
// too. The description on observed_json is stripped when the output document is built.
Json VerifyStateOutput::record_schema() {
  return ObjectSchema()
      .required("status", enum_schema<VerificationStatus>())
      .required("stable", boolean_schema())
      .required("elapsed_ms", uint64_schema())
      .required("samples", uint64_schema())
      .required("predicates", array_schema(PredicateOutcome::record_schema()))
      .build();
}

Json VerifyStateOutput::output_schema() {
  // Passing true leaves the root open to further members, in line with the reader, which ignores
  // those it doesn't know.
  return output_schema_with_additional_properties<VerifyStateOutput>(true);
}

}  // namespace qor::contract
