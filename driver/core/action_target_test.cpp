// Tests of the per-call target check, its rewrite, and the background desktop click refusal.
#include "driver/core/action_target.h"

#include <gtest/gtest.h>

#include "testing/json_text.h"

namespace qor::core::action_target {
namespace {

using base::json::Value;

using fixtures::json_value;

std::string invalid(std::string_view message) {
  return R"({"content":[{"type":"text","text":")" + std::string(message) +
         R"("}],"isError":true,"structuredContent":{"code":"invalid_action_target"}})";
}

TEST(ActionTarget, ChecksAndRewrites) {
  const struct {
    const char* tool;
    const char* arguments;
    const char* after;    // the arguments once checked
    const char* message;  // nullptr: the call goes on
  } cases[] = {
      {"click", "[1]", "[1]", nullptr},
      {"click", "null", "null", nullptr},
      {"click", R"({"x":1})", R"({"x":1})", nullptr},
      {"click", R"({"target":null})", "{}", "target must be an object"},
      {"get_window_state", R"({"target":{"kind":"window","pid":1,"window_id":1}})", "{}",
       "get_window_state does not accept a per-call target"},
      {"click", R"({"target":{"kind":"window","pid":0,"window_id":5}})", "{}",
       "window target requires a positive 32-bit pid"},
      {"click", R"({"target":{"kind":"window","pid":4294967296,"window_id":5}})", "{}",
       "window target requires a positive 32-bit pid"},
      {"click", R"({"target":{"kind":"window","pid":-3,"window_id":5}})", "{}",
       "window target requires a positive 32-bit pid"},
      {"click", R"({"target":{"kind":"window","pid":2.0,"window_id":5}})", "{}",
       "window target requires a positive 32-bit pid"},
      {"click", R"({"target":{"kind":"window","pid":4294967295,"window_id":5},"x":1})",
       R"({"scope":"window","pid":4294967295,"window_id":5,"x":1})", nullptr},
      {"drag", R"({"target":{"kind":"window","pid":12,"window_id":0}})", "{}",
       "window target requires a positive window_id"},
      {"drag", R"({"target":{"kind":"window","pid":12,"window_id":18446744073709551615}})",
       R"({"scope":"window","pid":12,"window_id":18446744073709551615})", nullptr},
      {"scroll", R"({"target":{"kind":"window","pid":12,"window_id":5,"app":"x"}})", "{}",
       "window target accepts only kind, pid, and window_id"},
      {"hotkey", R"({"target":{"kind":"desktop"}})", "{}", "desktop target requires display_id"},
      {"hotkey", R"({"target":{"kind":"desktop","display_id":""}})", "{}",
       "desktop target requires display_id"},
      {"type_text", R"({"target":{"kind":"desktop","display_id":"main"}})", "{}",
       "this release supports only display_id='primary'"},
      {"type_text", R"({"target":{"kind":"desktop","display_id":"main","x":1}})", "{}",
       "desktop target accepts only kind and display_id"},
      {"press_key", R"({"target":{"kind":"desktop","display_id":"primary"}})",
       R"({"scope":"desktop"})", nullptr},
      {"move_cursor", R"({"target":{"kind":"desktop","display_id":"primary"},"pid":3})",
       R"({"pid":3})", "target cannot be combined with legacy scope, pid, or window_id fields"},
      {"move_cursor", R"({"target":{"kind":"desktop","display_id":"primary"},"scope":"window"})",
       R"({"scope":"window"})",
       "target cannot be combined with legacy scope, pid, or window_id fields"},
      {"click", R"({"target":{"kind":"window","pid":3,"window_id":4},"window_id":4})",
       R"({"window_id":4})",
       "target cannot be combined with legacy scope, pid, or window_id fields"},
      {"click", R"({"target":{"kind":"screen"}})", "{}", "target.kind must be window or desktop"},
      {"click", R"({"target":{"kind":1}})", "{}", "target.kind is required"},
      {"click", R"({"target":{}})", "{}", "target.kind is required"},
      {"click", R"({"scope":"desktop","window_id":9})", R"({"scope":"desktop","window_id":9})",
       "desktop scope cannot be combined with pid or window_id"},
      {"get_window_state", R"({"scope":"desktop","pid":null})", R"({"scope":"desktop","pid":null})",
       "desktop scope cannot be combined with pid or window_id"},
      {"click", R"({"scope":"window","pid":9})", R"({"scope":"window","pid":9})", nullptr},
  };
  for (const auto& c : cases) {
    Value arguments = json_value(c.arguments);
    const auto answer = normalize_action_target(c.tool, arguments);
    EXPECT_EQ(arguments, json_value(c.after)) << c.arguments;
    if (c.message == nullptr) {
      EXPECT_FALSE(answer) << c.arguments << ": " << answer->to_json();
    } else {
      ASSERT_TRUE(answer) << c.arguments;
      EXPECT_EQ(answer->to_json(), invalid(c.message)) << c.arguments;
    }
  }
}

TEST(ActionTarget, TypedTargetTools) {
  for (const char* tool :
       {"drag", "click", "scroll", "hotkey", "type_text", "press_key", "move_cursor"}) {
    EXPECT_TRUE(supports_typed_target(tool)) << tool;
  }
  for (const char* tool : {"set_value", "double_click", "Click", ""}) {
    EXPECT_FALSE(supports_typed_target(tool)) << tool;
  }
}

TEST(DeliveryTarget, OnlyABackgroundDesktopClickIsRefused) {
  const auto refused = enforce_delivery_target(
      "click", json_value(R"({"scope":"desktop","delivery_mode":"background"})"));
  ASSERT_TRUE(refused);
  const std::string message =
      "desktop clicks require delivery_mode:\"foreground\"; background delivery is unavailable "
      "for desktop targets";
  EXPECT_EQ(message.size(), 105u);
  EXPECT_EQ(
      refused->to_json(),
      R"({"content":[{"type":"text","text":"desktop clicks require delivery_mode:\"foreground\"; )"
      R"(background delivery is unavailable for desktop targets"}],"isError":true,)"
      R"("structuredContent":{"code":"background_unavailable","effect":"refused",)"
      R"("escalation":{"reason":"desktop clicks require delivery_mode:\"foreground\"; )"
      R"(background delivery is unavailable for desktop targets","recommended":"foreground"},)"
      R"("suggestion":"Retry this action with delivery_mode:\"foreground\"."}})");

  for (const auto& [tool, arguments] : std::initializer_list<std::pair<const char*, const char*>>{
           {"drag", R"({"scope":"desktop","delivery_mode":"background"})"},
           {"click", R"({"scope":"desktop","delivery_mode":"foreground"})"},
           {"click", R"({"scope":"desktop"})"},
           {"click", R"({"scope":"window","delivery_mode":"background"})"},
           {"click", "[]"}}) {
    EXPECT_FALSE(enforce_delivery_target(tool, json_value(arguments))) << tool << arguments;
  }
}

TEST(DeliveryTarget, ATypedDesktopTargetIsRefusedAfterItsRewrite) {
  Value arguments = json_value(
      R"({"target":{"kind":"desktop","display_id":"primary"},"delivery_mode":"background"})");
  ASSERT_FALSE(normalize_action_target("click", arguments));
  const auto refused = enforce_delivery_target("click", arguments);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->structured_content->at("code"), "background_unavailable");
}

TEST(DeliveryTarget, TheDetailIsTheBaseOfTheStructuredValue) {
  const auto result = background_unavailable_result(
      "m", "c", "r", json_value(R"({"code":"replaced","suggestion":"replaced","extra":[1]})"));
  EXPECT_EQ(
      *result.structured_content,
      json_value(R"({"code":"c","extra":[1],"escalation":{"reason":"r","recommended":"foreground"},
                      "suggestion":"Retry this action with delivery_mode:\"foreground\"."})"));
  EXPECT_EQ(
      background_unavailable_result("m", "c", "r", json_value("[1]")).structured_content->size(),
      3u);
}

}  // namespace
}  // namespace qor::core::action_target
