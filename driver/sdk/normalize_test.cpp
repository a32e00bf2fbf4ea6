// Tests of result normalisation and argument reading, the structured outputs read and checked by
// the driver contract's own records.
#include "driver/sdk/normalize.h"

#include <gtest/gtest.h>

namespace qor::sdk {
namespace {

using base::json::Value;

std::expected<ToolCallResult, DriverError> normalize(std::string_view tool, std::string_view json) {
  return normalize_result(tool, *base::json::parse(json));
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
                                    R"("structuredContent":{"effect":"confirmed","route":"dom",)"
                                    R"("evidence":[{"kind":"value_readback","detail":"on"}]}})");
  ASSERT_TRUE(clicked) << clicked.error();
  ASSERT_TRUE(clicked->action_result);
  EXPECT_EQ(clicked->action_result->effect, contract::ActionEffect::kConfirmed);
  EXPECT_EQ(clicked->action_result->route, contract::ActionRoute::kDom);
  EXPECT_EQ(clicked->text, "ok");

  const struct {
    const char* tool;
    const char* result;
    std::string error;
  } refused[] = {
      {"click", R"({"content":[]})", "click response omitted ActionResult"},
      {"click", R"({"content":[],"structuredContent":[1]})", "click response omitted ActionResult"},
      {"type_text", R"({"structuredContent":{"effect":"confirmed"}})",
       "type_text returned an invalid ActionResult: missing field `route`"},
      {"click", R"({"structuredContent":{"effect":"confirmed","route":"dom"}})",
       "click returned an invalid ActionResult: confirmed effect requires evidence"},
      {"browser_type",
       R"({"structuredContent":{"effect":"refused","route":"dom",)"
       R"("delivery":{"mode":"foreground"}}})",
       "browser_type returned an invalid ActionResult: refused effect cannot include delivery"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(normalize(c.tool, c.result).error(), DriverError::protocol(c.error)) << c.result;
  }
  auto unknown_member =
      normalize("click", R"({"structuredContent":{"effect":"unverifiable","route":"dom","x":1}})");
  ASSERT_FALSE(unknown_member);
  EXPECT_TRUE(
      unknown_member.error().message.starts_with("click returned an invalid ActionResult: "))
      << unknown_member.error();
  // Names match exactly, and other tools carry no action result.
  EXPECT_TRUE(normalize("Click", R"({"content":[]})"));
  EXPECT_FALSE(normalize("zoom", R"({"structuredContent":{"effect":"confirmed"}})")->action_result);
}

TEST(NormalizeResult, VerifyStateNeedsItsOutputUnlessAnError) {
  auto verified =
      normalize("verify_state", R"({"structuredContent":{"status":"satisfied",)"
                                R"("stable":true,"elapsed_ms":5,"samples":2,"predicates":[]}})");
  ASSERT_TRUE(verified) << verified.error();
  ASSERT_TRUE(verified->verify_state);
  EXPECT_EQ(verified->verify_state->status, contract::VerificationStatus::kSatisfied);
  EXPECT_EQ(verified->verify_state->samples, 2u);
  EXPECT_EQ(normalize("verify_state", R"({"content":[]})").error(),
            DriverError::protocol("verify_state response omitted VerifyStateOutput"));
  auto incomplete = normalize("verify_state", R"({"structuredContent":{"status":"satisfied"}})");
  ASSERT_FALSE(incomplete);
  EXPECT_TRUE(incomplete.error().message.starts_with(
      "verify_state returned an invalid VerifyStateOutput: "))
      << incomplete.error();
  auto failed = normalize("verify_state", R"({"isError":true})");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->verify_state);
}

// Whether a result may be the answer of the tool asked, by its shape alone.
TEST(AnswerMisfit, AnAnswerMustHaveTheShapeOfTheToolAsked) {
  const std::string clicked =
      R"({"content":[],"structuredContent":{"effect":"confirmed","route":"dom",)"
      R"("evidence":[{"kind":"value_readback","detail":"on"}]}})";
  const std::string captured = R"({"content":[{"type":"image","data":"AA==","mimeType":"x"}]})";
  const struct {
    const char* tool;
    std::string result;
    bool fits;
  } cases[] = {
      {"click", clicked, true},
      {"click", captured, false},                           // a success without its action result
      {"click", R"({"isError":true,"content":[]})", true},  // a failure names no tool
      {"type_text", clicked, true},                         // two action tools' answers look alike
      {"get_desktop_state", captured, true},
      {"get_desktop_state", clicked, false},  // an action's answer
      {"zoom", clicked, false},
      // What one observing tool gives is not held against another's output.
      {"get_window_state", R"({"structuredContent":{"windows":[]}})", true},
      {"verify_state", R"({"content":[]})", false},
      {"list_apps", "null", true},  // no tool result at all: normalisation refuses it
  };
  for (const auto& c : cases) {
    const auto misfit = answer_misfit(c.tool, *base::json::parse(c.result));
    EXPECT_EQ(!misfit, c.fits) << c.tool << " " << c.result << ": " << misfit.value_or("");
  }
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
