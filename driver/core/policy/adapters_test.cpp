// The enforcement adapter catalogue and the adapters selected for each call.
#include "driver/core/policy/adapters.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qor::core::authorization {
namespace {

using base::json::Value;

// Checks which adapter ids a call selects, and in what order, and that the catalogue has fifteen
// uniquely named rows with the expected values in chosen ones. The helper parses a JSON literal,
// runs the selection and copies out the ids, so the case table can compare plain text. The
// literals must be valid JSON, because the parse result is unwrapped at once.
std::vector<std::string> ids_for(std::string_view name, std::string_view args) {
  std::vector<std::string> ids;
  for (const auto* row : enforcement_adapters_for_call(name, base::json::parse(args).value())) {
    ids.emplace_back(row->id);
  }
  return ids;
}

// Runs one table of calls. Neighbouring cases often differ in a single detail to mark where a rule
// starts: an empty screenshot_out_file gives one row and a path gives two; confirm as the text
// "true" gives none and as true gives one.
TEST(EnforcementAdapters, SelectionPerToolAndArguments) {
  using Ids = std::vector<std::string>;
  struct Case {
    std::string_view name;
    std::string_view args;
    // Expected ids in selection order; {} means that no adapter governs the call.
    Ids ids;
  };
  const Case cases[] = {
      // browser_prepare: the existing profile wins over an isolated mode; "isolated" alone is none.
      {"browser_prepare",
       R"({"strategy":{"kind":"existing_profile"},"profile":{"mode":"isolated_new"}})",
       {"browser_prepare.existing_profile"}},
      {"browser_prepare",
       R"({"strategy":{"kind":"other"},"profile":{"mode":"isolated_named"}})",
       {"browser_prepare.isolated"}},
      {"browser_prepare", R"({"profile":{"mode":"isolated_new"}})", {"browser_prepare.isolated"}},
      {"browser_prepare", R"({"profile":{"mode":"isolated"}})", {}},
      {"browser_prepare", R"({})", {}},
      // Observation, and the calls that also write a file.
      {"parse_visual_regions", R"({})", {}},
      {"zoom", R"({})", {"private_observation"}},
      {"get_desktop_state", R"({"screenshot_out_file":""})", {"private_observation"}},
      {"get_desktop_state",
       R"({"screenshot_out_file":"/tmp/s.png"})",
       {"private_observation", "file_transfer_and_output"}},
      {"get_window_state",
       R"({"screenshot_out_file":"s"})",
       {"private_observation", "file_transfer_and_output"}},
      {"start_recording", R"({})", {"private_observation", "file_transfer_and_output"}},
      {"replay_trajectory", R"({})", {"desktop_input", "file_transfer_and_output"}},
      {"clipboard_write", R"({"image_path":""})", {"clipboard", "file_transfer_and_output"}},
      {"clipboard_write", R"({"file_path":7})", {"clipboard"}},
      {"clipboard_read", R"({})", {"clipboard"}},
      {"stop_recording", R"({})", {"file_transfer_and_output"}},
      {"install_extension", R"({})", {}},
      {"install_extension", R"({"confirm":false})", {}},
      {"install_extension", R"({"confirm":"true"})", {}},
      {"install_ffmpeg", R"({"confirm":true})", {"file_transfer_and_output"}},
      // page and browser_dialog by their action.
      {"page", R"({})", {}},
      {"page", R"({"action":"scroll_into_view"})", {}},
      {"page", R"({"action":7})", {}},
      {"page", R"({"action":"get_text"})", {"private_observation"}},
      {"page", R"({"action":"insert_text"})", {"browser_unbounded_script"}},
      {"page", R"({"action":"enable_javascript_apple_events"})", {"browser_unbounded_script"}},
      {"browser_dialog", R"({})", {}},
      {"browser_dialog", R"({"action":"close"})", {}},
      {"browser_dialog", R"({"action":"inspect"})", {"private_observation"}},
      {"browser_dialog", R"({"action":"dismiss"})", {"browser_consequential_action"}},
      // One adapter each.
      {"history_query", R"({})", {"computer_history"}},
      {"type_text_chars", R"({})", {"desktop_input"}},
      {"set_window_frame", R"({})", {"desktop_input"}},
      {"browser_pointer", R"({})", {"browser_bound_input"}},
      {"kill_app", R"({"pid":4})", {"process_control"}},
      {"set_config", R"({})", {"driver_configuration"}},
      {"check_permissions", R"({"prompt":true})", {"os_permission_prompt"}},
      {"check_permissions", R"({"prompt":false})", {}},
      {"check_permissions", R"({})", {}},
      // Nothing: session and cursor tools, unknown names, declared-but-unoffered capabilities.
      {"start_session", R"({})", {}},
      {"end_session", R"({})", {}},
      {"launch_app", R"({})", {}},
      {"invoke_menu", R"({})", {}},
      {"set_agent_cursor_theme", R"({})", {}},
      {"microphone", R"({})", {}},
      {"generic_shell", R"({})", {}},
      {"Click", R"({})", {}},
      // Arguments that are not an object count as absent members.
      {"get_desktop_state", R"("screenshot_out_file")", {"private_observation"}},
  };
  for (const Case& c : cases) {
    // Vector equality checks order and count, so an extra, missing or moved row fails. The name
    // and arguments are printed because all cases share this line, and EXPECT lets the remaining
    // cases run after a failure.
    EXPECT_EQ(ids_for(c.name, c.args), c.ids) << c.name << " " << c.args;
  }
}

// Checks the table as a whole first, then the values of rows that depart from the common pattern.
TEST(EnforcementAdapters, CatalogueRowsAndLookup) {
  const auto catalogue = enforcement_adapter_catalogue();
  // An assertion that stops the test, since front() and back() below need a table that is not
  // empty.
  ASSERT_EQ(catalogue.size(), 15u);
  std::set<std::string_view> ids;
  for (const auto& row : catalogue) {
    // insert() reports false in second when the id is already in the set, which exposes a
    // duplicate.
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
    // Compares addresses, not contents: the lookup must return the very row in the table, and no
    // earlier row may answer for its id.
    EXPECT_EQ(find_enforcement_adapter(row.id), &row);
  }
  // The first and last ids pin the ends of the catalogue order.
  EXPECT_EQ(catalogue.front().id, "browser_prepare.isolated");
  EXPECT_EQ(catalogue.back().id, "shell_and_network");
  // Lookup respects case, and the empty id below matches no row.
  EXPECT_EQ(find_enforcement_adapter("Clipboard"), nullptr);
  EXPECT_EQ(find_enforcement_adapter(""), nullptr);

  const auto* existing = find_enforcement_adapter("browser_prepare.existing_profile");
  // Stops the test on null, because the lines that follow dereference the pointer; the same guard
  // precedes the other groups.
  ASSERT_NE(existing, nullptr);
  EXPECT_EQ(existing->standard_mode_rule, StandardModeRule::kExplicitStandardGrant);
  // Comparing an optional with a plain number also fails when it is empty, so this checks presence
  // and value together.
  EXPECT_EQ(existing->idle_grant_seconds, 1800u);
  EXPECT_EQ(existing->absolute_grant_seconds, 28800u);
  EXPECT_EQ(existing->refusal_code, "browser_consent_required");
  // Eight events, against five in the list most other rows share.
  EXPECT_EQ(existing->revoked_on.size(), 8u);
  const auto* process = find_enforcement_adapter("process_control");
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->standard_mode_rule, StandardModeRule::kDriverOwnershipInStandard);
  // The shortest grant times in the catalogue: 2 minutes idle, 10 minutes in total.
  EXPECT_EQ(process->idle_grant_seconds, 120u);
  EXPECT_EQ(process->absolute_grant_seconds, 600u);
  const auto* script = find_enforcement_adapter("browser_unbounded_script");
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(script->standard_mode_rule, StandardModeRule::kUnrestrictedOnly);
  EXPECT_EQ(script->refusal_code, "unbounded_operation_requires_unrestricted");
  // This row has no grant to bind: its grant policy rules one out in standard and bounded modes.
  EXPECT_TRUE(script->binding_fields.empty());
  const auto* prompt = find_enforcement_adapter("os_permission_prompt");
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->standard_mode_rule, StandardModeRule::kNeverAgentControllable);
  // No kind of grant exists for the prompt, in keeping with the rule that an agent never controls
  // it.
  EXPECT_EQ(prompt->grant_kind, std::nullopt);
  const auto* devices = find_enforcement_adapter("devices");
  ASSERT_NE(devices, nullptr);
  // The outer parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(devices->exposure, (AdapterExposure{2, 2, 2, 2}));
  EXPECT_EQ(devices->risk_class, RiskClass::kUnclassified);
  // A capability that is not exposed carries no refusal code, unlike the rows that are exposed.
  EXPECT_EQ(devices->refusal_code, std::nullopt);
  EXPECT_EQ(find_enforcement_adapter("clipboard")->exposure, (AdapterExposure{0, 0, 0, 0}));
}

}  // namespace
}  // namespace qor::core::authorization
