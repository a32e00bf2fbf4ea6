// Tests of the reserved-argument filter and the optional integer readers.
#include "driver/core/tool_args.h"

#include <gtest/gtest.h>

#include "testing/json_text.h"

namespace qor::core::tool_args {
namespace {

using base::json::Value;

using fixtures::json_value;

// Checks the filter and the integer readers on small JSON texts. The filter's table pairs input
// with expected result: a nested reserved name stays, a lone "_" goes, an inner underscore or an
// empty name stays, and an array or null comes back unchanged.
TEST(ToolArgs, OnlyTopLevelReservedMembersAreRemoved) {
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {R"({"_session_id": "x", "x": 1, "y": {"_z": 2}})", R"({"x": 1, "y": {"_z": 2}})"},
      {R"({"_public_session_label": "l", "_transport_session_id": "t", "_": 0})", "{}"},
      {R"({"a_b": 1, "": 2})", R"({"a_b": 1, "": 2})"},
      {R"([{"_a": 1}])", R"([{"_a": 1}])"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    Value arguments = json_value(c.before);
    sanitize_reserved_args(arguments);
    EXPECT_EQ(arguments, json_value(c.after)) << c.before;
  }
}

TEST(ToolArgs, OptionalIntegersFitOrAreNone) {
  // "over" is one past the largest signed value, so the signed reader must give nothing rather
  // than wrap; "max" is the largest unsigned value and still fits.
  const Value arguments =
      json_value(R"({"max_signed": 9223372036854775807, "over": 9223372036854775808,
      "minus": -1, "float": 2.0, "text": "5", "null": null, "max": 18446744073709551615})");
  EXPECT_EQ(opt_i64(arguments, "max_signed"), 9223372036854775807);
  EXPECT_EQ(opt_i64(arguments, "over"), std::nullopt);
  EXPECT_EQ(opt_i64(arguments, "minus"), -1);
  EXPECT_EQ(opt_i64(arguments, "float"), std::nullopt);
  EXPECT_EQ(opt_i64(arguments, "text"), std::nullopt);
  EXPECT_EQ(opt_i64(arguments, "missing"), std::nullopt);
  EXPECT_EQ(opt_u64(arguments, "max"), 18446744073709551615u);
  EXPECT_EQ(opt_u64(arguments, "minus"), std::nullopt);
  EXPECT_EQ(opt_u64(arguments, "float"), std::nullopt);
  // A member that is present but null gives nothing, like a missing one.
  EXPECT_EQ(opt_u64(arguments, "null"), std::nullopt);
  EXPECT_EQ(opt_u64(Value{{"n", 7}}, "n"), 7u);  // a signed integer built in code
  // An array has no named members, so the lookup must end in nothing.
  EXPECT_EQ(opt_u64(Value::array({1}), "n"), std::nullopt);
}

}  // namespace
}  // namespace qor::core::tool_args
