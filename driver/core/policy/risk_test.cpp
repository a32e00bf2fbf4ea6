// Risk classes of tool names and calls, and the permission modes' JSON forms.
#include "driver/core/policy/risk.h"

#include <gtest/gtest.h>

#include "driver/core/policy/adapters.h"
#include "testing/json_text.h"

namespace qor::core::authorization {
namespace {

using base::json::Value;

using fixtures::json_value;

TEST(RiskClass, AdvertisedClassIsAnExactNameLookup) {
  struct Case {
    std::string_view name;
    RiskClass risk;
  };
  const Case cases[] = {
      {"probe", RiskClass::kR0},
      {"get_agent_cursor_state", RiskClass::kR0},
      {"click", RiskClass::kR1},
      {"type_text_chars", RiskClass::kR1},
      {"set_agent_cursor_enabled", RiskClass::kR1},
      {"start_recording", RiskClass::kR2},
      {"parse_visual_regions", RiskClass::kR2},
      {"browser_prepare", RiskClass::kR2},
      {"page", RiskClass::kR3},
      {"install_extension", RiskClass::kR3},
      {"browser_set_input_files", RiskClass::kR3},
      // Outside the table: capitalised, padded, empty, and the undeclared capabilities.
      {"Click", RiskClass::kUnclassified},
      {" click", RiskClass::kUnclassified},
      {"click ", RiskClass::kUnclassified},
      {"", RiskClass::kUnclassified},
      {"microphone", RiskClass::kUnclassified},
      {"generic_shell", RiskClass::kUnclassified},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(advertised_risk_for(c.name), c.risk) << c.name;
  }
}

TEST(RiskClass, CallClassIsRefinedByTheArguments) {
  struct Case {
    std::string_view name;
    std::string_view args;
    RiskClass risk;
  };
  const Case cases[] = {
      {"page", R"({"action":"query_dom"})", RiskClass::kR2},
      {"page", R"({"action":"get_text"})", RiskClass::kR2},
      {"page", R"({"action":"get_text_more"})", RiskClass::kR3},
      {"page", R"({"action":5})", RiskClass::kR3},
      {"page", R"({})", RiskClass::kR3},
      {"page", R"(["get_text"])", RiskClass::kR3},
      {"browser_dialog", R"({"action":"inspect"})", RiskClass::kR2},
      {"browser_dialog", R"({"action":"accept"})", RiskClass::kR3},
      {"browser_prepare", R"({"strategy":{"kind":"existing_profile"}})", RiskClass::kR2},
      {"browser_prepare", R"({"profile":{"mode":"isolated_new"}})", RiskClass::kR1},
      {"browser_prepare", R"({"strategy":"existing_profile"})", RiskClass::kR1},
      {"clipboard_write", R"({"image_path":""})", RiskClass::kR3},
      {"clipboard_write", R"({"file_path":"/tmp/a"})", RiskClass::kR3},
      {"clipboard_write", R"({"file_path":3})", RiskClass::kR1},
      {"clipboard_write", R"({"text":"hi"})", RiskClass::kR1},
      {"get_desktop_state", R"({"screenshot_out_file":""})", RiskClass::kR2},
      {"get_desktop_state", R"({"screenshot_out_file":"a"})", RiskClass::kR3},
      {"get_window_state", R"({})", RiskClass::kR2},
      {"get_window_state", R"({"screenshot_out_file":"/tmp/s.png"})", RiskClass::kR3},
      {"install_extension", R"({})", RiskClass::kR0},
      {"install_extension", R"({"confirm":"true"})", RiskClass::kR0},
      {"install_extension", R"({"confirm":false})", RiskClass::kR0},
      {"install_extension", R"({"confirm":true})", RiskClass::kR3},
      {"install_ffmpeg", R"({"confirm":true})", RiskClass::kR3},
      {"check_permissions", R"({"prompt":"true"})", RiskClass::kR0},
      {"check_permissions", R"({"prompt":true})", RiskClass::kR2},
      // Advertised r2, but every call writes a recording.
      {"start_recording", R"({})", RiskClass::kR3},
      {"stop_recording", R"({})", RiskClass::kR3},
      {"zoom", R"({"confirm":true})", RiskClass::kR2},
      {"click", R"({"pid":1})", RiskClass::kR1},
      {"type_text_chars", R"({})", RiskClass::kR1},
      {"generic_network", R"({})", RiskClass::kUnclassified},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_tool_call(c.name, json_value(c.args)), c.risk) << c.name << " " << c.args;
  }
}

TEST(RiskClass, NoNameOrCallIsEverR4) {
  const std::string_view argument_shapes[] = {
      R"({})",
      R"({"action":"execute_javascript","confirm":true,"prompt":true,"image_path":"x"})",
      R"({"strategy":{"kind":"existing_profile"},"screenshot_out_file":"x"})",
      R"(null)",
  };
  for (const auto& adapter : enforcement_adapter_catalogue()) {
    for (std::string_view pattern : adapter.tools) {
      const std::string_view name = pattern.substr(0, pattern.find('['));
      EXPECT_NE(advertised_risk_for(name), RiskClass::kR4) << name;
      for (std::string_view args : argument_shapes) {
        EXPECT_NE(classify_tool_call(name, json_value(args)), RiskClass::kR4)
            << name << " " << args;
      }
    }
  }
}

TEST(RiskClass, NamesAndJsonTexts) {
  EXPECT_EQ(risk_class_name(RiskClass::kR0), "r0");
  EXPECT_EQ(risk_class_name(RiskClass::kR4), "r4");
  EXPECT_EQ(risk_class_name(RiskClass::kUnclassified), "unclassified");
  EXPECT_EQ(to_json(RiskClass::kR3), Value("r3"));
}

TEST(PermissionMode, ReadingAcceptsTheAliasAndWritingNeverUsesIt) {
  EXPECT_EQ(parse_permission_mode("standard"), PermissionMode::kStandard);
  EXPECT_EQ(parse_permission_mode("bounded"), PermissionMode::kBounded);
  EXPECT_EQ(parse_permission_mode("autonomous"), PermissionMode::kBounded);
  EXPECT_EQ(parse_permission_mode("unrestricted"), PermissionMode::kUnrestricted);
  const auto alias = permission_mode_from_json(Value("autonomous"));
  ASSERT_TRUE(alias);
  EXPECT_EQ(base::json::write(to_json(*alias)), R"("bounded")");
  EXPECT_EQ(permission_mode_name(PermissionMode::kStandard), "standard");
  EXPECT_EQ(permission_mode_name(PermissionMode::kUnrestricted), "unrestricted");
  // The one-member object form with a null value.
  EXPECT_EQ(permission_mode_from_json(json_value(R"({"unrestricted":null})")),
            PermissionMode::kUnrestricted);
}

TEST(PermissionMode, OtherTextsFailWithTheAcceptedNamesInOrder) {
  const std::string expected =
      "unknown variant `Bounded`, expected one of `standard`, `autonomous`, `bounded`, "
      "`unrestricted`";
  EXPECT_EQ(parse_permission_mode("Bounded"), std::unexpected(expected));
  EXPECT_EQ(permission_mode_from_json(Value("Bounded")), std::unexpected(expected));
  for (const char* bad : {R"(" bounded")", R"("")", R"(1)", R"(null)", R"({"bounded":1})",
                          R"({"bounded":null,"standard":null})", R"(["bounded"])"}) {
    EXPECT_FALSE(permission_mode_from_json(json_value(bad))) << bad;
  }
}

}  // namespace
}  // namespace qor::core::authorization
