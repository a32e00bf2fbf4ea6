// The enforcement adapter catalogue as constant data, and the rules that pick a call's adapters.
#include "driver/core/policy/adapters.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include "driver/core/call_args.h"

namespace qor::core::authorization {
namespace {

using base::json::Value;
using SV = std::string_view;
using enum StandardModeRule;

// Holds a constant table of adapter rows and, for a tool name with its JSON arguments, picks the
// rows that govern the call. The arrays come first because the rows keep only spans over them. The
// table never changes, so pointers to its rows can be handed out and compared by address.
// Selection is a chain of independent tests that name rows by id, so one call can collect several.
// It does not read the rows' tool lists: a new tool needs a condition in the selection as well as
// a list entry.
constexpr AdapterExposure kExposed = {0, 0, 0, 0};
// Reaches the table through not_exposed() alone; the rows written out in full carry kExposed.
constexpr AdapterExposure kNotExposed = {2, 2, 2, 2};

// In these lists a bracketed suffix narrows the entry to calls with that argument, and | separates
// alternatives. It is text for readers; nothing here parses it.
constexpr SV kToolsIsolated[] = {"browser_prepare[profile.mode=isolated]"};
constexpr SV kToolsExistingProfile[] = {"browser_prepare[strategy.kind=existing_profile]"};
// start_recording is listed here and in kToolsFiles, and a call to it gets both rows.
constexpr SV kToolsObservation[] = {"get_desktop_state",
                                    "get_accessibility_tree",
                                    "get_window_state",
                                    "parse_visual_regions",
                                    "verify_state",
                                    "list_apps",
                                    "list_windows",
                                    "debug_window_info",
                                    "get_browser_state",
                                    "browser_dialog[action=inspect]",
                                    "page[action=get_text|query_dom]",
                                    "escalate_session",
                                    "zoom",
                                    "start_recording"};
constexpr SV kToolsHistory[] = {"history_status", "history_query"};
// replay_trajectory is also in kToolsFiles, since it is governed both as input and as file use.
constexpr SV kToolsDesktopInput[] = {"click",
                                     "double_click",
                                     "right_click",
                                     "drag",
                                     "scroll",
                                     "move_cursor",
                                     "mouse_button_down",
                                     "mouse_button_up",
                                     "mouse_drag",
                                     "parallel_mouse_drag",
                                     "replay_trajectory",
                                     "type_text",
                                     "type_text_chars",
                                     "press_key",
                                     "hotkey",
                                     "set_value",
                                     "bring_to_front",
                                     "set_window_frame"};
// The two state tools count here only when they name an output file, and the two installers only
// when confirmed; the recording and replay tools count whatever their arguments.
constexpr SV kToolsFiles[] = {"browser_set_input_files",
                              "browser_download",
                              "get_desktop_state[with_file_output]",
                              "get_window_state[with_file_output]",
                              "start_recording",
                              "stop_recording",
                              "replay_trajectory",
                              "install_ffmpeg",
                              "install_extension"};
// The inspect action of the same tool belongs to kToolsObservation, so the action argument decides
// between an R2 row and this R3 one.
constexpr SV kToolsConsequential[] = {"browser_dialog[action=accept|dismiss]"};
// The two adjacent literals join into one string, so this list has a single entry.
constexpr SV kToolsUnboundedScript[] = {
    "page[action=execute_javascript|click_element|insert_text|type_keystrokes|"
    "enable_javascript_apple_events]"};
constexpr SV kToolsBrowserInput[] = {"browser_navigate", "browser_click", "browser_type",
                                     "browser_pointer"};
constexpr SV kToolsProcess[] = {"kill_app"};
constexpr SV kToolsPrompt[] = {"check_permissions[prompt=true]"};
constexpr SV kToolsConfiguration[] = {"set_config"};
constexpr SV kToolsClipboard[] = {"clipboard_read", "clipboard_write"};
// No test in the selection adds the rows of this list or of kToolsShell, so a call by one of these
// names gets no adapter.
constexpr SV kToolsDevices[] = {"microphone", "camera"};
constexpr SV kToolsShell[] = {"generic_shell", "generic_network"};

constexpr SV kBindIsolated[] = {
    "daemon_generation", "public_session", "transport_session", "pid",
    "profile_mode",      "profile_name",   "permission_mode",   "managed_policy_sha256",
    "user_policy_sha256"};
// Compared with the isolated list, this one drops the profile mode and name and adds the window,
// process fingerprint, browser product and endpoint owner.
constexpr SV kBindExistingProfile[] = {
    "daemon_generation", "public_session",        "transport_session", "pid",
    "window_id",         "process_fingerprint",   "browser_product",   "endpoint_owner",
    "permission_mode",   "managed_policy_sha256", "user_policy_sha256"};
constexpr SV kBindObservation[] = {
    "daemon_generation",   "public_session",  "pid",
    "process_fingerprint", "window_id",       "display_generation",
    "capture_scope",       "permission_mode", "managed_policy_sha256",
    "user_policy_sha256"};
constexpr SV kBindHistory[] = {"daemon_generation", "public_session",        "operation",
                               "permission_mode",   "managed_policy_sha256", "user_policy_sha256"};
// Same fields as for observation, except that delivery_mode_ceiling takes the place of
// capture_scope.
constexpr SV kBindDesktopInput[] = {
    "daemon_generation",     "public_session",  "pid",
    "process_fingerprint",   "window_id",       "display_generation",
    "delivery_mode_ceiling", "permission_mode", "managed_policy_sha256",
    "user_policy_sha256"};
constexpr SV kBindFiles[] = {
    "daemon_generation",     "public_session",    "browser_binding", "tab",
    "canonical_path",        "destination_class", "direction",       "permission_mode",
    "managed_policy_sha256", "user_policy_sha256"};
constexpr SV kBindConsequential[] = {"daemon_generation",
                                     "public_session",
                                     "browser_binding",
                                     "tab",
                                     "origin",
                                     "action_kind",
                                     "permission_mode",
                                     "managed_policy_sha256",
                                     "user_policy_sha256"};
// Same fields as for consequential actions, without action_kind.
constexpr SV kBindBrowserInput[] = {
    "daemon_generation", "public_session",        "browser_binding",   "tab", "origin",
    "permission_mode",   "managed_policy_sha256", "user_policy_sha256"};
constexpr SV kBindProcess[] = {"daemon_generation",   "public_session",  "pid",
                               "process_fingerprint", "permission_mode", "managed_policy_sha256",
                               "user_policy_sha256"};
// The one non-empty binding list without the two policy digests.
constexpr SV kBindPrompt[] = {"daemon_generation", "permission_mode"};
constexpr SV kBindConfiguration[] = {"daemon_generation", "permission_mode",
                                     "managed_policy_sha256", "user_policy_sha256"};
constexpr SV kBindClipboard[] = {"daemon_generation", "public_session",  "operation",
                                 "content_kind",      "permission_mode", "managed_policy_sha256",
                                 "user_policy_sha256"};

// Shared by the rows that list revocation events, apart from the existing-profile row, which has
// its own finer list.
constexpr SV kRevokedGrant[] = {"session_end", "expiry", "policy_change",
                                "resource_identity_change", "daemon_restart"};
// Splits expiry into idle and absolute, and identity change into process and endpoint, then adds
// the reconnect budget. The tests pin the count at eight.
constexpr SV kRevokedExistingProfile[] = {"session_end",
                                          "idle_expiry",
                                          "absolute_expiry",
                                          "policy_change",
                                          "process_identity_change",
                                          "endpoint_identity_change",
                                          "daemon_restart",
                                          "reconnect_budget_exhaustion"};

constexpr SV kGrantProfile = "profile_behavior_and_optional_capability_manifest";
// The literals join into one text, so the "; " that ends the first piece is what separates the
// clauses.
constexpr SV kModeProfile =
    "built_in_standard; unattended_bounded_profile; trusted_unrestricted_mode; "
    "optional_capability_manifest_ceiling";
constexpr SV kProtectedGrant = "protected_resource_grant";
// The usual refusal code. The existing-profile, unbounded-script and permission-prompt rows name
// more specific ones, and rows that are not exposed have none.
constexpr SV kAuthorizationRequired = "authorization_required";

// A capability declared but not offered: nothing binds, grants or revokes it.
constexpr EnforcementAdapterDescriptor not_exposed(SV id, std::span<const SV> tools,
                                                   SV resource_kind) {
  // The values are positional and must follow the descriptor's field order. The four nullopts are
  // the grant kind, the refusal code, and the idle and absolute grant times.
  return {id,
          tools,
          resource_kind,
          {},
          "required_before_exposure",
          {},
          "capability_not_exposed",
          std::nullopt,
          std::nullopt,
          std::nullopt,
          std::nullopt,
          kNotExposed,
          kNeverAgentControllable,
          RiskClass::kUnclassified};
}

// Rows are positional too, and neighbouring fields of the same type can be swapped without a
// compile error. Where grant times are given, idle seconds come before absolute seconds: 1800,
// 28800 means 30 minutes idle and 8 hours in total, while process_control has 120, 600, or 2 and
// 10 minutes. Ids must be unique, because the lookup returns the first match. An id used by the
// selection cannot be renamed here alone, or the selection aborts. Adding, removing or moving rows
// can also break the tests, which pin the count and the first and last id.
constexpr EnforcementAdapterDescriptor kCatalogue[] = {
    {"browser_prepare.isolated", kToolsIsolated, "driver_owned_browser_profile", kBindIsolated,
     kGrantProfile, kRevokedGrant, kModeProfile, std::nullopt, kAuthorizationRequired, std::nullopt,
     std::nullopt, kExposed, kBuiltInStandard, RiskClass::kR1},
    {"browser_prepare.existing_profile", kToolsExistingProfile, "existing_browser_profile",
     kBindExistingProfile, "profile_approval_behavior_and_optional_capability_manifest",
     kRevokedExistingProfile,
     "launch_grant_or_authorization_host_in_standard; unattended_in_bounded; "
     "trusted_launch_acknowledgement_in_unrestricted; optional_capability_manifest_ceiling",
     "existing_profile_session_grant", "browser_consent_required", 1800, 28800, kExposed,
     kExplicitStandardGrant, RiskClass::kR2},
    {"private_observation", kToolsObservation, "user_window_or_display_observation",
     kBindObservation, kGrantProfile, kRevokedGrant, kModeProfile, kProtectedGrant,
     kAuthorizationRequired, 1800, 28800, kExposed, kBuiltInStandard, RiskClass::kR2},
    {"computer_history", kToolsHistory, "computer_history_metadata", kBindHistory,
     "explicit_standard_grant_or_approved_capability_manifest", kRevokedGrant,
     "authorization_host_in_standard; approved_capability_manifest_in_bounded; "
     "trusted_unrestricted_mode",
     kProtectedGrant, kAuthorizationRequired, 1800, 28800, kExposed, kExplicitStandardGrant,
     RiskClass::kR2},
    {"desktop_input", kToolsDesktopInput, "user_window_or_display_input", kBindDesktopInput,
     kGrantProfile, kRevokedGrant, kModeProfile, kProtectedGrant, kAuthorizationRequired, 1800,
     28800, kExposed, kBuiltInStandard, RiskClass::kR1},
    {"file_transfer_and_output", kToolsFiles, "canonical_file_path_and_destination", kBindFiles,
     kGrantProfile, kRevokedGrant, kModeProfile, kProtectedGrant, kAuthorizationRequired, 1800,
     28800, kExposed, kBuiltInStandard, RiskClass::kR3},
    {"browser_consequential_action", kToolsConsequential, "typed_browser_consequential_action",
     kBindConsequential, kGrantProfile, kRevokedGrant, kModeProfile, kProtectedGrant,
     kAuthorizationRequired, 300, 1800, kExposed, kBuiltInStandard, RiskClass::kR3},
    {"browser_unbounded_script",
     kToolsUnboundedScript,
     "unbounded_authenticated_page_script",
     {},
     "not_grantable_in_standard_or_bounded",
     {},
     "unrestricted_mode_with_trusted_launch_time_risk_acknowledgement",
     "trusted_launch_mode_gate",
     "unbounded_operation_requires_unrestricted",
     std::nullopt,
     std::nullopt,
     kExposed,
     kUnrestrictedOnly,
     RiskClass::kR3},
    {"browser_bound_input", kToolsBrowserInput, "authenticated_browser_binding_and_tab_input",
     kBindBrowserInput, kGrantProfile, kRevokedGrant, kModeProfile, kProtectedGrant,
     kAuthorizationRequired, 1800, 28800, kExposed, kBuiltInStandard, RiskClass::kR2},
    {"process_control", kToolsProcess, "exact_process_termination", kBindProcess,
     "driver_ownership_in_standard; unattended_in_bounded; optional_capability_manifest",
     kRevokedGrant,
     "driver_ownership_in_standard; unattended_bounded_profile; trusted_unrestricted_mode; "
     "optional_capability_manifest_ceiling",
     kProtectedGrant, kAuthorizationRequired, 120, 600, kExposed, kDriverOwnershipInStandard,
     RiskClass::kR3},
    {"os_permission_prompt",
     kToolsPrompt,
     "operating_system_permission_prompt",
     kBindPrompt,
     "never_agent_controllable",
     {},
     "trusted_host_setup_outside_the_agent_tool_path",
     std::nullopt,
     "os_permission_prompt_requires_trusted_host",
     std::nullopt,
     std::nullopt,
     kExposed,
     kNeverAgentControllable,
     RiskClass::kR2},
    {"driver_configuration", kToolsConfiguration, "persistent_driver_configuration",
     kBindConfiguration, kGrantProfile, kRevokedGrant, kModeProfile, kProtectedGrant,
     kAuthorizationRequired, 300, 1800, kExposed, kBuiltInStandard, RiskClass::kR2},
    {"clipboard", kToolsClipboard, "system_clipboard", kBindClipboard, kGrantProfile, kRevokedGrant,
     kModeProfile, kProtectedGrant, kAuthorizationRequired, 1800, 28800, kExposed, kBuiltInStandard,
     RiskClass::kR2},
    not_exposed("devices", kToolsDevices, "device_capture"),
    not_exposed("shell_and_network", kToolsShell, "open_ended_external_capability"),
};

// Compares whole names with case, so "Click" does not match "click".
bool one_of(SV name, std::initializer_list<SV> names) {
  return std::ranges::find(names, name) != names.end();
}

// Looks at the kind only: an empty string counts as present, a number does not.
bool string_member(const Value& args, SV key) {
  const Value* value = call_args::member(args, key);
  return value != nullptr && value->is_string();
}

// True when the member is a string equal to one of the texts. A missing member or one of another
// kind gives false, so {"action":7} matches no action.
bool member_in(const Value& args, SV key, std::initializer_list<SV> texts) {
  const Value* value = call_args::member(args, key);
  // The null and string checks must come before get_ref, which needs a value that really holds a
  // string.
  return value != nullptr && value->is_string() &&
         one_of(value->get_ref<const std::string&>(), texts);
}

}  // namespace

// The span views the static table, so callers can keep it, and pointers to its rows, without
// copying.
std::span<const EnforcementAdapterDescriptor> enforcement_adapter_catalogue() { return kCatalogue; }

// Scans the table in order. The address returned identifies the row, which the selection relies on
// to spot repeats.
const EnforcementAdapterDescriptor* find_enforcement_adapter(std::string_view id) {
  // The loop must bind by reference: with a copy, the returned address would point at a local that
  // is gone after the return.
  for (const auto& row : kCatalogue) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Runs through the tests without stopping at the first match, so the result follows the order of
// the tests and not that of the catalogue. For clipboard_write with a text image_path, the
// clipboard test adds its row first and the file test adds the second, although the catalogue
// lists the file row earlier.
std::vector<const EnforcementAdapterDescriptor*> enforcement_adapters_for_call(
    std::string_view name, const Value& arguments) {
  using call_args::at_pointer;
  using call_args::is_string;
  using call_args::member;
  const Value& args = arguments;
  std::vector<const EnforcementAdapterDescriptor*> rows;
  // Turns an id into its row. Aborting on an unknown id makes a misspelling here stop the program
  // instead of quietly returning one adapter too few.
  auto add = [&](SV id) {
    const EnforcementAdapterDescriptor* row = find_enforcement_adapter(id);
    // Every id below is declared in the catalogue; a missing one is a fault in this file.
    if (row == nullptr) std::abort();
    // Comparing addresses is enough because each id has one row; a row named again keeps its first
    // position.
    if (std::ranges::find(rows, row) == rows.end()) rows.push_back(row);
  };
  if (name == "browser_prepare") {
    // Tested first so that it wins: a call with kind "existing_profile" and mode "isolated_new"
    // gets the existing-profile row alone. Only without that kind is the profile mode looked at.
    if (is_string(at_pointer(args, "/strategy/kind"), "existing_profile")) {
      add("browser_prepare.existing_profile");
    } else if (is_string(at_pointer(args, "/profile/mode"), "isolated_named") ||
               is_string(at_pointer(args, "/profile/mode"), "isolated_new")) {
      add("browser_prepare.isolated");
    }
  }
  // The listed tools match by name whatever their arguments, while browser_dialog and page also
  // need a reading action. For page, "get_text" matches here, "insert_text" matches the last test
  // instead, and "scroll_into_view" matches neither.
  if (one_of(name, {"zoom", "list_apps", "list_windows", "verify_state", "get_window_state",
                    "get_desktop_state", "get_accessibility_tree", "debug_window_info",
                    "get_browser_state", "escalate_session", "start_recording"}) ||
      (name == "browser_dialog" && member_in(args, "action", {"inspect"})) ||
      (name == "page" && member_in(args, "action", {"get_text", "query_dom"}))) {
    add("private_observation");
  }
  if (one_of(name, {"history_status", "history_query"})) add("computer_history");
  // The name alone decides, so replay_trajectory with empty arguments still counts as input; the
  // file test below then adds its second row.
  if (one_of(name, {"click", "double_click", "right_click", "drag", "scroll", "move_cursor",
                    "mouse_button_down", "mouse_button_up", "mouse_drag", "parallel_mouse_drag",
                    "replay_trajectory", "type_text", "type_text_chars", "press_key", "hotkey",
                    "set_value", "bring_to_front", "set_window_frame"})) {
    add("desktop_input");
  }
  // Reading and writing share this row. A write that names a file also meets the file test that
  // follows.
  if (one_of(name, {"clipboard_read", "clipboard_write"})) add("clipboard");
  // The argument checks differ in strictness. screenshot_out_file must be a non-empty string, so
  // "" adds nothing. image_path and file_path need only be strings, so "" counts but 7 does not.
  // confirm must be the JSON value true, so the text "true" does not count. The first group of
  // tools needs no argument at all.
  if (one_of(name, {"browser_set_input_files", "browser_download", "start_recording",
                    "stop_recording", "replay_trajectory"}) ||
      (one_of(name, {"get_window_state", "get_desktop_state"}) &&
       call_args::is_nonempty_string(member(args, "screenshot_out_file"))) ||
      (name == "clipboard_write" &&
       (string_member(args, "image_path") || string_member(args, "file_path"))) ||
      (one_of(name, {"install_ffmpeg", "install_extension"}) &&
       call_args::is_true(member(args, "confirm")))) {
    add("file_transfer_and_output");
  }
  // Only the two actions that answer the dialog match; "close" or a missing action adds nothing.
  if (name == "browser_dialog" && member_in(args, "action", {"accept", "dismiss"})) {
    add("browser_consequential_action");
  }
  // browser_set_input_files and browser_download are left to the file test above and do not get
  // this row.
  if (one_of(name, {"browser_navigate", "browser_click", "browser_type", "browser_pointer"})) {
    add("browser_bound_input");
  }
  // The pid plays no part in the selection; a call without one still gets the row.
  if (name == "kill_app") add("process_control");
  // A check that does not ask for a prompt, with the member absent or false, gets no adapter.
  if (name == "check_permissions" && call_args::is_true(member(args, "prompt"))) {
    add("os_permission_prompt");
  }
  if (name == "set_config") add("driver_configuration");
  // These actions do not overlap with the two reading actions of page tested earlier, so a page
  // call gets at most one row.
  if (name == "page" && member_in(args, "action",
                                  {"execute_javascript", "click_element", "insert_text",
                                   "type_keystrokes", "enable_javascript_apple_events"})) {
    add("browser_unbounded_script");
  }
  // Empty when no test matched, as for start_session, an unknown name, or page without an action.
  return rows;
}

}  // namespace qor::core::authorization
