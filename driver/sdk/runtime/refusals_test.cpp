// The refusal shape, the consent refusal codes and the ended-session texts.
#include "driver/sdk/runtime/refusals.h"

#include <gtest/gtest.h>

#include <variant>

namespace qor::runtime {
namespace {

std::string text_of(const ToolResult& result) {
  EXPECT_EQ(result.content.size(), 1u);
  return std::get<TextContent>(result.content.at(0)).text;
}

TEST(Refusal, CarriesTheMessageTwiceAndIsWrittenInNameOrder) {
  const ToolResult refused = protected_refusal("input_busy", "text input is busy");
  EXPECT_EQ(refused.is_error, true);
  EXPECT_EQ(text_of(refused), "text input is busy");
  ASSERT_TRUE(refused.structured_content);
  EXPECT_EQ(
      base::json::write(*refused.structured_content),
      R"({"refusal":{"code":"input_busy","message":"text input is busy"},"status":"refused"})");
}

TEST(Refusal, ScopeAndPermissionBuildersUseTheirCodes) {
  const ToolResult scope = protected_scope_refusal("the exact directory does not exist");
  EXPECT_EQ(scope.structured_content->at("refusal").at("code"), "protected_resource_scope_invalid");
  EXPECT_EQ(text_of(scope), "the exact directory does not exist");

  const ToolResult denied = permission_denied_result("Permission denied: click");
  EXPECT_EQ(denied.structured_content->at("refusal").at("code"), "permission_denied");
  EXPECT_EQ(denied.structured_content->at("refusal").at("message"), "Permission denied: click");
  EXPECT_EQ(text_of(denied), "Permission denied: click");
}

TEST(Refusal, EveryConsentErrorKindHasItsCodeAndText) {
  struct Case {
    ConsentError error;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {{ConsentError::Code::kNoProvider, ""},
       "authorization_required",
       "no request-bound confirmation provider is available"},
      {{ConsentError::Code::kDeclined, ""}, "authorization_declined", "confirmation was declined"},
      {{ConsentError::Code::kCanceled, ""}, "authorization_canceled", "confirmation was canceled"},
      {{ConsentError::Code::kProviderFailed, "timeout"},
       "authorization_host_failed",
       "confirmation provider failed: timeout"},
      {{ConsentError::Code::kDigestMismatch, ""},
       "authorization_scope_mismatch",
       "confirmation response did not match the exact request digest"},
      {{ConsentError::Code::kExpired, ""},
       "authorization_expired",
       "confirmation expired before activation"},
      {{ConsentError::Code::kOutsideManifest, "/tmp/x"},
       "bounded_resource_outside_manifest",
       "protected resource is outside the capability manifest: /tmp/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const ToolResult refused = protected_consent_refusal(c.error);
    EXPECT_EQ(refused.structured_content->at("refusal").at("code"), c.code);
    EXPECT_EQ(refused.structured_content->at("refusal").at("message"), c.message);
    EXPECT_EQ(text_of(refused), c.message);
  }
}

TEST(EndedSession, NamesTheCallersLabelOrTheUnnamedSession) {
  EXPECT_EQ(ended_session_refusal_message("work"),
            "session 'work' has ended; call start_session with session 'work' to start it "
            "again, or use a new session label");
  EXPECT_EQ(ended_session_refusal_message(std::nullopt),
            "this transport's unnamed session has ended; call start_session without a session "
            "label to start a new one");
}

}  // namespace
}  // namespace qor::runtime
