// Tests of the verify_state result: what its reader accepts, the texts it refuses with, and the
// published output schema.
#include "driver/contract/verification.h"

#include <gtest/gtest.h>

#include "driver/contract/test_support.h"
#include "driver/contract/tool_output.h"

namespace qor::contract {
namespace {

using namespace test;

// The text stops inside the open `predicates` array, so it is not valid JSON until result_with()
// closes it.
constexpr std::string_view kResult =
    R"({"status": "satisfied", "stable": true, "elapsed_ms": 0, "samples": 1, "predicates": [)";

// Takes the array's elements as raw JSON text: an empty string gives an empty list, and "1" gives
// a list holding a bare number, which the refusal cases use.
std::string result_with(std::string_view predicates) {
  return std::string(kResult) + std::string(predicates) + "]}";
}

TEST(VerifyStateOutput, ReadsBothFormsAndSkipsOtherMembers) {
  // Both optional members are left out here, and the checks below expect them to read as empty
  // optionals.
  auto read = VerifyStateOutput::read(parse(result_with(R"({"index": 0, "status": "unknown"})")));
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->predicates.size(), 1u);
  EXPECT_FALSE(read->predicates[0].unknown_reason);
  EXPECT_FALSE(read->predicates[0].observed_json);
  // An extra `screenshot` member must neither fail the read nor change the result, so both reads
  // have to compare equal.
  Json with_screenshot = parse(result_with(""));
  with_screenshot["screenshot"] = {{"data", "..."}};
  EXPECT_EQ(*VerifyStateOutput::read(with_screenshot),
            *VerifyStateOutput::read(parse(result_with(""))));
  // The same record as an array: elements stand in member order, for the outer result as well as
  // for the outcome nested in it. `observed_json` stays a string holding JSON text and is not
  // parsed.
  auto positional = VerifyStateOutput::read(
      parse(R"(["unknown", false, 10, 2, [[1, "unknown", "multi_match", "{\"a\":1}"]]])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->predicates[0].unknown_reason, UnknownReason::kMultiMatch);
  EXPECT_EQ(positional->predicates[0].observed_json, "{\"a\":1}");
  // A status may also be a map with one key, the variant's name, and null as its value. The
  // elapsed time is 2^64 - 1, the largest u64, so a detour through a signed or floating type would
  // show.
  auto named = VerifyStateOutput::read(parse(R"({"status": {"satisfied": null}, "stable": true,
      "elapsed_ms": 18446744073709551615, "samples": 1, "predicates": []})"));
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->elapsed_ms, 18446744073709551615u);
}

// Several inputs lack other required members too, yet the expected text is about the bad value.
// `{"elapsed_ms": 5.0}` has no `status`, but the type error comes first; a missing member is
// reported when the values that are there were readable.
TEST(VerifyStateOutput, RefusesWithTheReadersTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"stable": true, "elapsed_ms": 0, "samples": 1, "predicates": []})",
       "missing field `status`"},
      {R"({"status": "Satisfied"})",
       "unknown variant `Satisfied`, expected one of `satisfied`, `unsatisfied`, `unknown`"},
      {R"({"status": 1})", "invalid type: integer `1`, expected string or map"},
      {R"({"status": {"satisfied": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"status": {"satisfied": null, "unknown": null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"status": "satisfied", "stable": "yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"elapsed_ms": 5.0})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"elapsed_ms": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"predicates": {}})", "invalid type: map, expected a sequence"},
      {result_with(R"({"index": 0, "status": "unknown", "unknown_reason": "unverified"})"),
       "unknown variant `unverified`, expected one of `invalid_predicate`, "
       "`unsupported_predicate`, `untrusted_source`, `multi_match`, `target_missing`, "
       "`observation_unavailable`, `stability_unproven`"},
      {result_with(R"({"index": 0, "status": "unknown", "observed_json": {"a": 1}})"),
       "invalid type: map, expected a string"},
      {result_with(R"({"status": "unknown"})"), "missing field `index`"},
      {result_with("1"), "invalid type: integer `1`, expected struct PredicateOutcome"},
      {result_with(R"([0, "unknown"])"),
       "invalid length 2, expected struct PredicateOutcome with 4 elements"},
      {R"(["unknown", false, 10, 2])",
       "invalid length 4, expected struct VerifyStateOutput with 5 elements"},
      {R"(["unknown", false, 10, 2, [], 1])", "invalid length 6, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct VerifyStateOutput"},
  };
  // The input is streamed after a failure because the cases share one assertion.
  for (const auto& [text, error] : cases)
    EXPECT_EQ(check_text<VerifyStateOutput>(text), error) << text;
  // An explicit null counts the same as leaving the member out, so this outcome is accepted.
  EXPECT_EQ(check_text<VerifyStateOutput>(
                result_with(R"({"index": 0, "status": "satisfied", "unknown_reason": null,
                                  "observed_json": null})")),
            "valid");
}

// The schema is stricter than the reader: `unknown_reason` and `observed_json` may be missing on
// input, but the schema lists them as required and lets them be null.
TEST(VerifyStateSchemas, OutputListsEveryOutcomeMemberAsRequired) {
  const Json schema = VerifyStateOutput::output_schema();
  // Arrays compare by order too, so this also fixes the order of the names.
  EXPECT_EQ(schema["required"],
            parse(R"(["status", "stable", "elapsed_ms", "samples", "predicates"])"));
  EXPECT_EQ(schema["additionalProperties"], true);
  const Json& outcome = schema["properties"]["predicates"]["items"];
  EXPECT_EQ(outcome["required"],
            parse(R"(["index", "status", "unknown_reason", "observed_json"])"));
  EXPECT_EQ(outcome["properties"]["observed_json"],
            parse(R"({"anyOf": [{"type": "string"}, {"type": "null"}]})"));
  // Seven matches the number of reasons listed in the refusal text for `unverified` above.
  EXPECT_EQ(outcome["properties"]["unknown_reason"]["anyOf"][0]["enum"].size(), 7u);
  // The outer object states `additionalProperties`, while the nested outcome leaves the keyword
  // out.
  EXPECT_FALSE(outcome.contains("additionalProperties"));
  EXPECT_EQ(schema["properties"]["elapsed_ms"], parse(R"({"type": "integer", "minimum": 0})"));
  // Searches the whole serialized schema, so a description at any depth would fail the test.
  EXPECT_EQ(schema.dump().find("description"), std::string::npos);
}

}  // namespace
}  // namespace qor::contract
