// Tests of result normalisation and argument reading, with a stand-in for the contract's output
// readers (an action result needs "effect" and "route"; a verification result needs "status").
#include "driver/sdk/normalize.h"

#include <gtest/gtest.h>

namespace qor::sdk {
namespace {

using base::json::Value;

class StandInContract final : public OutputContract {
 public:
  bool is_action_tool(std::string_view tool) const override { return is_gui_action_tool(tool); }
  std::optional<std::string> check_action_result(const Value& structured) const override {
    if (!structured.contains("effect")) return "missing field `effect`";
    if (!structured.contains("route")) return "missing field `route`";
    return std::nullopt;
  }
  std::optional<std::string> check_verify_state(const Value& structured) const override {
    if (!structured.contains("status")) return "missing field `status`";
    return std::nullopt;
  }
};

const StandInContract kContract;

std::expected<ToolCallResult, DriverError> normalize(std::string_view tool, std::string_view json) {
  return normalize_result(tool, *base::json::parse(json), kContract);
}

TEST(NormalizeResult, ContentTextsAndImages) {
  auto joined = normalize("list_apps", R"({"content":[{"type":"text","text":"a"},)"
                                       R"({"type":"text","text":"b"}]})");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->text, "a\nb");
  EXPECT_TRUE(joined->images.empty());
  EXPECT_FALSE(joined->is_error);
  EXPECT_FALSE(joined->structured_json);
  EXPECT_EQ(joined->raw_json,
            R"({"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}]})");

  auto skipped = normalize(
      "zoom",
      R"({"content":[{"type":"image","data":"AA=="},{"type":"text","text":5},)"
      R"({"type":"audio","data":"x","mimeType":"audio/wav"},7,{"type":1},)"
      R"({"type":"image","data":"iVBO","mimeType":"image/png"},{"type":"text","text":"t"}]})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->text, "t");
  EXPECT_EQ(skipped->images, (std::vector<ImageContent>{{"iVBO", "image/png"}}));

  for (const char* no_content : {R"({})", R"({"content":{"type":"text"}})"}) {
    auto result = normalize("list_apps", no_content);
    ASSERT_TRUE(result) << no_content;
    EXPECT_EQ(result->text, "");
  }
  EXPECT_EQ(normalize("list_apps", "[1]").error(),
            DriverError::protocol("tool result must be a JSON object"));
}

TEST(NormalizeResult, RefusalCodesAndFlags) {
  auto refused =
      normalize("click", R"({"content":[],"isError":true,"structuredContent":)"
                         R"({"status":"refused","refusal":{"code":"invalid_action_target",)"
                         R"("message":"m"}}})");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is_error);
  EXPECT_EQ(refused->refusal_code, "invalid_action_target");
  EXPECT_FALSE(refused->action_result);

  auto top_level = normalize(
      "list_apps",
      R"({"structuredContent":{"code":"top","refusal":{"code":"nested"},"degraded":true}})");
  ASSERT_TRUE(top_level);
  EXPECT_EQ(top_level->refusal_code, "top");
  EXPECT_TRUE(top_level->degraded);
  EXPECT_EQ(top_level->structured_json,
            R"({"code":"top","degraded":true,"refusal":{"code":"nested"}})");

  auto numeric = normalize("list_apps", R"({"structuredContent":{"code":4,"refusal":{"code":"n"},)"
                                        R"("degraded":"yes"}})");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->refusal_code, "n");
  EXPECT_FALSE(numeric->degraded);

  auto string_flag = normalize("list_apps", R"({"isError":"true"})");
  ASSERT_TRUE(string_flag);
  EXPECT_FALSE(string_flag->is_error);
}

TEST(NormalizeResult, ActionToolsNeedACheckedActionResult) {
  auto clicked = normalize("click", R"({"content":[{"type":"text","text":"ok"}],)"
                                    R"("structuredContent":{"effect":"confirmed","route":"dom"}})");
  ASSERT_TRUE(clicked);
  EXPECT_EQ(clicked->action_result, (Value{{"effect", "confirmed"}, {"route", "dom"}}));

  EXPECT_EQ(normalize("click", R"({"content":[]})").error(),
            DriverError::protocol("click response omitted ActionResult"));
  EXPECT_EQ(normalize("click", R"({"content":[],"structuredContent":[1]})").error(),
            DriverError::protocol("click response omitted ActionResult"));
  EXPECT_EQ(
      normalize("type_text", R"({"structuredContent":{"effect":"confirmed"}})").error(),
      DriverError::protocol("type_text returned an invalid ActionResult: missing field `route`"));
  // Names match exactly.
  EXPECT_TRUE(normalize("Click", R"({"content":[]})"));
}

TEST(NormalizeResult, VerifyStateNeedsItsOutputUnlessAnError) {
  auto verified = normalize("verify_state", R"({"structuredContent":{"status":"satisfied"}})");
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->verify_state, (Value{{"status", "satisfied"}}));
  EXPECT_EQ(normalize("verify_state", R"({"content":[]})").error(),
            DriverError::protocol("verify_state response omitted VerifyStateOutput"));
  EXPECT_EQ(normalize("verify_state", R"({"structuredContent":{}})").error(),
            DriverError::protocol(
                "verify_state returned an invalid VerifyStateOutput: missing field `status`"));
  auto failed = normalize("verify_state", R"({"isError":true})");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->verify_state);
}

TEST(NormalizeResult, DefaultContractRefusesUncheckedActionSuccess) {
  auto clicked = normalize_result(
      "click", *base::json::parse(R"({"structuredContent":{"effect":"confirmed","route":"dom"}})"));
  ASSERT_FALSE(clicked);
  EXPECT_EQ(clicked.error().kind, DriverErrorKind::kProtocol);
  EXPECT_TRUE(output_contract().is_action_tool("browser_type"));
  EXPECT_FALSE(output_contract().is_action_tool("zoom"));
}

TEST(ParseArguments, OnlyObjects) {
  EXPECT_EQ(parse_arguments("t", "{}"), Value::object());
  EXPECT_EQ(parse_arguments("t", R"( {"a":1} )"), (Value{{"a", 1}}));
  for (const char* not_object : {"[1]", "1"}) {
    EXPECT_EQ(parse_arguments("t", not_object).error(),
              DriverError::invalid_arguments("t", "arguments must be a JSON object"));
  }
  const auto broken = parse_arguments("t", "{");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, DriverErrorKind::kInvalidArguments);
  EXPECT_EQ(broken.error().tool, "t");
  EXPECT_FALSE(broken.error().message.empty());
  EXPECT_FALSE(parse_arguments("t", R"({"a":1,"a":2})"));
}

}  // namespace
}  // namespace qor::sdk
