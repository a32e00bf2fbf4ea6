// Publishing the public outcome of a successful action tool.
#include "driver/sdk/runtime/action_outcome.h"

#include <gtest/gtest.h>

namespace qor::runtime {
namespace {

using contract::ActionResult;

// A projection that passes validation, since its confirmed effect comes with evidence. Its stale
// summary lets the tests see that publishing drops the old text.
ActionResult confirmed() {
  ActionResult outcome;
  outcome.effect = contract::ActionEffect::kConfirmed;
  outcome.route = contract::ActionRoute::kAccessibility;
  outcome.evidence =
      std::vector{contract::ActionEvidence{contract::ActionEvidenceKind::kValueReadback, {}}};
  outcome.summary = "stale summary from the record";
  return outcome;
}

// The image comes first to show that content other than text is passed over. The tool's own
// structured content makes it visible whether publishing replaced it.
ToolResult with_texts(std::initializer_list<std::string> texts) {
  ToolResult result;
  result.content.emplace_back(ImageContent{"AAAA", "image/png", std::nullopt});
  for (const auto& text : texts) result.content.emplace_back(TextContent{text, std::nullopt});
  result.is_error = false;
  result.structured_content = Json{{"tool", "own"}};
  return result;
}

TEST(PublishActionResult, TheFirstNonBlankTextBecomesTheSummary) {
  // The first text is a space, a newline and a no-break space, which trim to nothing, so the
  // second is chosen. It is kept with its spaces, as trimming only serves the blank test.
  ToolResult result = with_texts({" \n\u00a0", "  Clicked OK \n", "later"});
  ASSERT_TRUE(publish_action_result(result, confirmed()));
  ActionResult expected = confirmed();
  expected.summary = "  Clicked OK \n";
  EXPECT_EQ(*result.structured_content, expected.to_json());
  EXPECT_EQ(result.structured_content->at("summary"), "  Clicked OK \n");
}

TEST(PublishActionResult, AllBlankTextsLeaveNoSummary) {
  ToolResult result = with_texts({"", "\t "});
  ASSERT_TRUE(publish_action_result(result, confirmed()));
  // The stale summary is cleared before the search, so finding no text leaves the key out
  // altogether.
  EXPECT_FALSE(result.structured_content->contains("summary"));
  EXPECT_EQ(result.structured_content->at("effect"), "confirmed");
}

TEST(PublishActionResult, FailuresLeaveTheResultAsItWas) {
  ActionResult unproven = confirmed();
  // A confirmed effect without evidence fails validation, which is the last check before
  // publishing.
  unproven.evidence.reset();
  struct Case {
    PublicProjection projection;
    const char* failure;
  };
  const Case cases[] = {
      {std::nullopt, "successful action omitted its internal execution record"},
      {std::unexpected(std::string("effect refused without refusal")),
       "invalid internal execution record: effect refused without refusal"},
      {unproven, "invalid public projection: confirmed effect requires evidence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    ToolResult result = with_texts({"done"});
    const auto published = publish_action_result(result, c.projection);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), c.failure);
    // The structured content is assigned only after every check has passed, so the tool's own
    // value survives each failure.
    EXPECT_EQ(*result.structured_content, (Json{{"tool", "own"}}));
  }
}

}  // namespace
}  // namespace qor::runtime
