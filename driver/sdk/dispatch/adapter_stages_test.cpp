// The consent stages of a dispatched call with fake tools: which calls ask for consent, for which
// exact resource, in each permission mode with and without a capability manifest; the order of
// the process, script, prompt and unknown-argument bars; the proof of a process this runtime
// launched; and the driver configuration's exact changes.
#include <gtest/gtest.h>

#include <filesystem>

#include "driver/sdk/dispatch/dispatch_test_support.h"

namespace qor::runtime {
namespace {

using core::authorization::PermissionMode;
using testing_support::DispatchTest;
using testing_support::FakeTool;

// Opening shared by the refusals whose code is bounded_resource_outside_manifest; each case
// appends the tail that names the resource. It is a string_view, so a case wraps it in std::string
// before using + on it.
constexpr std::string_view kOutside = "protected resource is outside the capability manifest: ";

// A bounded-mode manifest that allows `tools` and grants `resources`.
std::string manifest(const std::string& resources,
                     const std::string& tools =
                         "list_apps, history_query, clipboard_read, "
                         "clipboard_write, click, kill_app, set_config") {
  // Both parameters are pasted into the YAML as they are. `resources` lands under the resources
  // key, so it must bring its own two-space indent and closing newline, and `tools` lands inside a
  // flow list, so it must be separated by commas. The default list names neither page nor
  // browser_click, so a bounded case for those has to pass its own list.
  return "version: 3\nexpires_after: 1h\nidle_timeout: 30m\nallow: {tools: [" + tools +
         "]}\nresources:\n" + resources;
}

// A manifest scoped to browser origins, which allows no tool that bypasses them.
std::string browser_manifest(const std::string& origin) {
  // The origin sits in single quotes so that YAML reads it as one string; an origin that itself
  // contained a single quote would end the string early.
  return manifest("  browser: {origins: ['" + origin + "']}\n", "list_apps, browser_click");
}

// One row of the matrix. The outcome (`code`, `text`) and the question (`asked`) are checked
// separately, so a row can state that a tool ran after a question, as history_standard does, or
// that a call was refused before the person saw anything.
struct ConsentCase {
  std::string name;
  std::string tool;
  Json arguments;
  PermissionMode mode;
  std::string manifest;  // empty: none
  std::string code;      // the refusal code; empty when the tool runs
  std::string text;      // the refusal's text; unused when the tool runs
  std::string asked;     // the summary the person was asked about; empty: nobody was asked
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in its
// reports; without it the struct would be shown as raw bytes.
void PrintTo(const ConsentCase& c, std::ostream* out) { *out << c.name; }

class ConsentMatrix : public DispatchTest, public ::testing::WithParamInterface<ConsentCase> {
 protected:
  // Builds the nine fakes and then adjusts some of them by position: 0 is list_apps, 5 is
  // kill_app, 7 is browser_click and 8 is get_screen_size. A name inserted in the middle of the
  // list would shift these indices and give an attestation to the wrong tool, so new names belong
  // at the end.
  std::shared_ptr<ToolRegistry> matrix_registry() {
    std::vector<FakeTool*> tools;
    for (const char* name : {"list_apps", "history_query", "clipboard_read", "clipboard_write",
                             "click", "kill_app", "page", "browser_click", "get_screen_size"}) {
      // The pointers are kept because the fakes are configured after creation, before the registry
      // is built from them.
      tools.push_back(new FakeTool(name));
      tools.back()->echo_structured = false;
    }
    // Browser tools attest a live tab only when asked about one.
    const auto browser =
        [](const std::string&,
           const Json& arguments) -> std::expected<std::optional<Json>, std::string> {
      // An empty optional is a successful answer that attests nothing, unlike the unexpected
      // string, which would be an error. With no target_id or with "dead" the fake attests
      // nothing; "t1" or another value attests the tab below.
      if (!arguments.contains("target_id") || arguments["target_id"] == "dead") {
        return std::nullopt;
      }
      return Json{{"kind", "browser_target"}, {"live_origin", "https://a.example"}};
    };
    // list_apps and browser_click share the attestation, so the observation rows and the browser
    // input rows are judged on the same tab.
    tools[0]->attest = browser;
    tools[7]->attest = browser;
    // The vouching stands apart from the attestation: browser_vouched_standard passes no
    // target_id, so nothing is attested, and the call still runs in standard mode. The same empty
    // arguments under a manifest are refused, because there an exact scope is needed.
    tools[7]->vouches = {"browser_bound_input"};
    // kill_app attests the process it is asked about.
    tools[5]->attest =
        [](const std::string&,
           const Json& arguments) -> std::expected<std::optional<Json>, std::string> {
      // Only the pid follows the arguments; start time and executable are constant. The bounded
      // rows thus turn on the pid alone: for pid 77 a manifest with terminate [77] lets the call
      // run and one with [78] refuses it.
      return Json{{"kind", "process"},
                  {"fingerprint",
                   {{"pid", arguments.value("pid", 0)}, {"start_time", 5}, {"executable", "/x"}}}};
    };
    // No row calls get_screen_size itself; it gives the registry a tool that can state the
    // display's size. The recording test further down registers no such tool, and there observing
    // the display fails because the display identity is unavailable.
    tools[8]->answer = [](const Json&) {
      ToolResult size;
      size.structured_content = Json{{"width", 1920}, {"height", 1080}, {"scale_factor", 2}};
      return size;
    };
    return registry(tools);
  }
};

// Runs one row: it builds a fresh registry, picks the context from the mode and manifest, makes a
// single call, then checks the outcome and afterwards the requests that reached the provider.
TEST_P(ConsentMatrix, AsksRefusesOrRuns) {
  const ConsentCase& c = GetParam();
  auto tools = matrix_registry();
  // An empty manifest string means a context without a manifest, not a context with an empty one.
  // Each bounded row in the table supplies a manifest.
  const SharedContext ctx =
      c.manifest.empty() ? context(c.mode) : context_with_manifest(c.mode, c.manifest);
  const ToolResult result = call(*tools, c.tool, c.arguments, ctx);

  // The fake's "ran <tool>" text shows that the call got through all stages to the tool itself. A
  // row that expects success does not use its `text` field.
  if (c.code.empty()) {
    EXPECT_FALSE(result.is_error.value_or(false)) << text_of(result);
    EXPECT_EQ(text_of(result), "ran " + c.tool);
  } else {
    // Code and text are both compared in full, because several rows share a code and differ only
    // in the resource that the text names.
    EXPECT_EQ(code_of(result), c.code);
    EXPECT_EQ(text_of(result), c.text);
  }
  // This holds for refusals as well: a refused call with an empty `asked` must not have troubled
  // the person first.
  if (c.asked.empty()) {
    EXPECT_TRUE(provider_->requests.empty());
  } else {
    // The size is asserted before the index is used, so a missing question ends the test here
    // instead of reading past the end of an empty list. It also catches a question asked twice.
    ASSERT_EQ(provider_->requests.size(), 1u);
    EXPECT_EQ(provider_->requests[0].human_summary, c.asked);
  }
}

const auto kStandard = PermissionMode::kStandard;
const auto kBounded = PermissionMode::kBounded;
const auto kUnrestricted = PermissionMode::kUnrestricted;
// The wording mentions the confirmation provider, yet the row that uses it expects no recorded
// request: the failure arises while the resource is being established, before a question could be
// put.
const std::string kNoLiveOrigin =
    "confirmation provider failed: browser observation did not attest a live top-level origin";

// Rows to read in pairs: with pid 12, window_id -1 counts as no window, so the refusal names
// "application pid 12", while window_id 3 makes it "pid 12 window 3". In
// clipboard_unrestricted_with_manifest the manifest still binds although the mode is unrestricted.
// The closing lambda turns the row name into the test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, ConsentMatrix,
    ::testing::Values(
        // Observation: standard mode asks nothing, but a browser target must be live.
        ConsentCase{"observe_standard", "list_apps", Json::object(), kStandard, "", "", "", ""},
        ConsentCase{"observe_standard_live_target", "list_apps", Json{{"target_id", "t1"}},
                    kStandard, "", "", "", ""},
        ConsentCase{"observe_standard_dead_target", "list_apps", Json{{"target_id", "dead"}},
                    kStandard, "", "authorization_host_failed", kNoLiveOrigin, ""},
        ConsentCase{"observe_unrestricted", "list_apps", Json::object(), kUnrestricted, "", "", "",
                    ""},
        // Bounded mode binds the resource to the manifest: the display, a process, a window.
        ConsentCase{"observe_bounded_display", "list_apps", Json::object(), kBounded,
                    manifest("  desktop: {display: true}\n"), "", "", ""},
        ConsentCase{"observe_bounded_display_outside", "list_apps", Json::object(), kBounded,
                    manifest("  desktop: {applications: [10]}\n"),
                    "bounded_resource_outside_manifest",
                    std::string(kOutside) +
                        "desktop display observation is outside the capability manifest",
                    ""},
        ConsentCase{"observe_bounded_process", "list_apps", Json{{"pid", 10}}, kBounded,
                    manifest("  desktop: {applications: [10]}\n"), "", "", ""},
        ConsentCase{
            "observe_bounded_negative_window_is_no_window", "list_apps",
            Json{{"pid", 12}, {"window_id", -1}}, kBounded,
            manifest("  desktop: {applications: [10]}\n"), "bounded_resource_outside_manifest",
            std::string(kOutside) + "desktop application pid 12 is outside the capability manifest",
            ""},
        ConsentCase{
            "observe_bounded_window", "list_apps", Json{{"pid", 12}, {"window_id", 3}}, kBounded,
            manifest("  desktop: {applications: [10]}\n"), "bounded_resource_outside_manifest",
            std::string(kOutside) + "desktop pid 12 window 3 is outside the capability manifest",
            ""},
        ConsentCase{"observe_bounded_live_target", "list_apps", Json{{"target_id", "t1"}}, kBounded,
                    browser_manifest("https://a.example"), "", "", ""},
        // Computer history asks the person in standard mode only.
        ConsentCase{"history_standard", "history_query", Json::object(), kStandard, "", "", "",
                    "Allow Qor to read encrypted Computer History metadata using history_query"},
        ConsentCase{"history_unrestricted", "history_query", Json::object(), kUnrestricted, "", "",
                    "", ""},
        ConsentCase{"history_bounded", "history_query", Json::object(), kBounded,
                    manifest("  computer_history: {operations: [query]}\n"), "", "", ""},
        // The clipboard is never inside a manifest; standard mode asks nothing.
        ConsentCase{"clipboard_standard", "clipboard_write", Json{{"text", "hi"}}, kStandard, "",
                    "", "", ""},
        ConsentCase{"clipboard_bounded", "clipboard_read", Json::object(), kBounded,
                    manifest("  desktop: {display: true}\n"), "bounded_resource_outside_manifest",
                    std::string(kOutside) +
                        "clipboard resource kind 'system_clipboard' is outside the capability "
                        "manifest",
                    ""},
        ConsentCase{"clipboard_unrestricted_with_manifest", "clipboard_write", Json{{"text", "hi"}},
                    kUnrestricted, manifest("  desktop: {display: true}\n"),
                    "bounded_resource_outside_manifest",
                    std::string(kOutside) +
                        "clipboard resource kind 'system_clipboard' is outside the capability "
                        "manifest",
                    ""},
        // Desktop input.
        ConsentCase{"input_standard", "click", Json{{"x", 1}, {"y", 2}}, kStandard, "", "", "", ""},
        ConsentCase{"input_bounded_window", "click", Json{{"pid", 1}, {"window_id", 2}}, kBounded,
                    manifest("  desktop: {windows: [{pid: 1, window_id: 2}]}\n"), "", "", ""},
        ConsentCase{
            "input_bounded_window_outside", "click", Json{{"pid", 5}, {"window_id", 9}}, kBounded,
            manifest("  desktop: {windows: [{pid: 1, window_id: 2}]}\n"),
            "bounded_resource_outside_manifest",
            std::string(kOutside) + "desktop pid 5 window 9 is outside the capability manifest",
            ""},
        ConsentCase{"input_bounded_display", "click", Json{{"x", 1}, {"y", 2}}, kBounded,
                    manifest("  desktop: {display: true}\n"), "", "", ""},
        // Process termination: standard mode only for a process this runtime launched.
        ConsentCase{"terminate_standard", "kill_app", Json{{"pid", 77}}, kStandard, "",
                    "foreign_process_termination_denied",
                    "standard mode may terminate only a process proven to have been launched by "
                    "this Qor runtime",
                    ""},
        ConsentCase{"terminate_bounded", "kill_app", Json{{"pid", 77}}, kBounded,
                    manifest("  processes: {terminate: [77]}\n"), "", "", ""},
        ConsentCase{
            "terminate_bounded_outside", "kill_app", Json{{"pid", 77}}, kBounded,
            manifest("  processes: {terminate: [78]}\n"), "bounded_resource_outside_manifest",
            std::string(kOutside) + "process pid 77 is outside the capability manifest", ""},
        ConsentCase{"terminate_unrestricted", "kill_app", Json{{"pid", 77}}, kUnrestricted, "", "",
                    "", ""},
        // Unbounded page scripts.
        ConsentCase{"script_standard", "page", Json{{"action", "execute_javascript"}}, kStandard,
                    "", "unbounded_operation_requires_unrestricted",
                    "legacy page mutation is unbounded and requires unrestricted mode with "
                    "trusted launch-time risk acceptance",
                    ""},
        ConsentCase{"script_unrestricted", "page", Json{{"action", "execute_javascript"}},
                    kUnrestricted, "", "", "", ""},
        // Browser input the tool vouches for passes without a manifest; with one, the attested
        // tab must be inside it.
        ConsentCase{"browser_vouched_standard", "browser_click", Json::object(), kStandard, "", "",
                    "", ""},
        ConsentCase{
            "browser_bounded_outside", "browser_click", Json{{"target_id", "t1"}}, kBounded,
            browser_manifest("https://b.example"), "bounded_resource_outside_manifest",
            std::string(kOutside) + "the live browser origin is outside the capability manifest",
            ""},
        ConsentCase{"browser_bounded_unattested", "browser_click", Json::object(), kBounded,
                    browser_manifest("https://a.example"), "protected_resource_scope_invalid",
                    "the concrete tool cannot attest an exact protected resource scope", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qor::runtime

namespace qor::runtime {
namespace {

using core::authorization::PermissionMode;
using testing_support::DispatchTest;
using testing_support::FakeTool;

// Each call carries the undeclared argument zzz together with something an earlier bar refuses, so
// the code that comes back shows which bar was reached first.
TEST_F(DispatchTest, AnUnknownArgumentIsRefusedOnlyAfterTheProcessAndPromptBars) {
  // Prompt and, below, pid are declared in the schemas, which leaves zzz as the only argument that
  // can count as unknown.
  auto* permissions = new FakeTool("check_permissions", Json{{"prompt", {{"type", "boolean"}}}});
  auto* kill = new FakeTool("kill_app", Json{{"pid", {{"type", "integer"}}}});
  auto tools = registry({permissions, kill});

  const Json prompt = {{"prompt", true}, {"zzz", 1}};
  // The fake does not yet vouch for the prompt, so this bar answers and zzz goes unmentioned.
  EXPECT_EQ(code_of(call(*tools, "check_permissions", prompt)),
            "os_permission_prompt_requires_trusted_host");
  // Pid 4242 has not been recorded as launched by this runtime, so the process bar answers before
  // the argument check does.
  EXPECT_EQ(code_of(call(*tools, "kill_app", Json{{"pid", 4242}, {"zzz", 1}})),
            "foreign_process_termination_denied");

  // Vouching lifts the prompt bar for the very same arguments, and the call now gets as far as the
  // unknown-argument bar. The fake is changed after registration, through the pointer the test
  // kept.
  permissions->vouches = {"os_permission_prompt"};
  const ToolResult unknown = call(*tools, "check_permissions", prompt);
  EXPECT_EQ(code_of(unknown), "invalid_arguments");
  EXPECT_EQ(text_of(unknown), "check_permissions: unknown argument zzz");
  // The tool was asked about the prompt on the arguments as the caller gave them.
  ASSERT_FALSE(permissions->seen->empty());
  // The last thing the tool recorded is a "check" and not an "invoke", so the refused call never
  // ran it.
  EXPECT_EQ(permissions->seen->back().operation, "check");
  // Equality with `prompt` covers zzz as well, and shows that no runtime argument had been added
  // when the tool was asked.
  EXPECT_EQ(permissions->seen->back().arguments, prompt);
  // Dropping zzz is the only change from the refused call, which pins the refusal above on that
  // argument.
  EXPECT_EQ(text_of(call(*tools, "check_permissions", Json{{"prompt", true}})),
            "ran check_permissions");
}

// kill_app attesting a process instance started at `start_time`.
FakeTool* attesting_kill_app(std::uint64_t start_time) {
  // The start time is fixed when the fake is made and the pid comes from each call, so two fakes
  // with different start times stand for two processes that had the same pid one after the other.
  auto* kill = new FakeTool("kill_app", Json{{"pid", {{"type", "integer"}}}});
  // start_time is captured by value because the lambda lives on in the fake after this function
  // has returned.
  kill->attest = [start_time](
                     const std::string&,
                     const Json& arguments) -> std::expected<std::optional<Json>, std::string> {
    return Json{
        {"kind", "process"},
        {"fingerprint",
         {{"pid", arguments.value("pid", 0)}, {"start_time", start_time}, {"executable", "/x"}}}};
  };
  return kill;
}

// Ownership is proven by comparing the recorded fingerprint with the one the tool attests, not by
// the pid alone. The second half keeps pid and executable equal and changes only the start time.
TEST_F(DispatchTest, AProcessThisRuntimeLaunchedIsTerminatedInStandardModeWithoutAsking) {
  const core::ProcessFingerprint launched{4242, 9, "/x"};
  // The record is filed under the runtime prefix plus "implicit-direct", which is the session a
  // call gets when it names none and brings no transport session. Under another key the call below
  // would not find it.
  services_.ownership->mark_driver_owned_process(prefix() + "implicit-direct", launched);
  auto* kill = attesting_kill_app(9);
  auto tools = registry({kill});

  const ToolResult result = call(*tools, "kill_app", Json{{"pid", 4242}});
  EXPECT_EQ(text_of(result), "ran kill_app");
  EXPECT_TRUE(provider_->requests.empty());
  // The last record must be the run itself; a record of an earlier question to the tool would not
  // show the arguments it was run with.
  ASSERT_EQ(kill->seen->back().operation, "invoke");
  // The default Json() makes a missing fingerprint compare as null and fail the expectation
  // instead of throwing.
  EXPECT_EQ(kill->seen->back().arguments.value("_protected_process_fingerprint", Json()),
            launched.to_json());

  // Another instance under the same pid is not proven, and the pid is forgotten.
  auto* reused = attesting_kill_app(10);
  auto other = registry({reused});
  // The attested start time is 10 and the recorded one was 9, so the fingerprints differ and the
  // call is treated as one on a foreign process.
  EXPECT_EQ(code_of(call(*other, "kill_app", Json{{"pid", 4242}})),
            "foreign_process_termination_denied");
  EXPECT_FALSE(services_.ownership->is_driver_owned_pid(prefix() + "implicit-direct", 4242));
}

// Sends the same kill twice, first unrestricted and then bounded, to show when the attested
// fingerprint is handed on to the tool as an argument.
TEST_F(DispatchTest, ProcessConsentHandsTheToolTheValidatedFingerprint) {
  auto* kill = attesting_kill_app(3);
  auto tools = registry({kill});
  call(*tools, "kill_app", Json{{"pid", 55}}, context(PermissionMode::kUnrestricted));
  // Unrestricted mode neither attests nor binds the process.
  EXPECT_FALSE(kill->seen->back().arguments.contains("_protected_process_fingerprint"));

  // The manifest grants pid 55 only, the pid of the call below, so the call is admitted and the
  // tool runs.
  const std::string yaml =
      "version: 3\nexpires_after: 1h\nidle_timeout: 30m\nallow: {tools: [kill_app]}\n"
      "resources:\n  processes: {terminate: [55]}\n";
  call(*tools, "kill_app", Json{{"pid", 55}},
       context_with_manifest(PermissionMode::kBounded, yaml));
  // Taken after the second call, so back() is the bounded run; the unrestricted run's record lies
  // before it.
  const Json& seen = kill->seen->back().arguments;
  ASSERT_EQ(kill->seen->back().operation, "invoke");
  // The whole attestation is passed on: pid 55 from the call, start time 3 and the executable from
  // the fake.
  EXPECT_EQ(seen.value("_protected_process_fingerprint", Json()),
            (Json{{"pid", 55}, {"start_time", 3}, {"executable", "/x"}}));
}

// One row for set_config. Unlike ConsentCase it has no field for a question, since the test does
// not look at the provider's requests.
struct ConfigurationCase {
  std::string name;
  Json arguments;
  PermissionMode mode;
  // Whether the tool's schema declares "key". Without it, arguments that use key and value are
  // refused even though the theme they name is declared.
  bool with_key_property;
  std::string code;  // empty: the tool runs
  std::string text;
};

void PrintTo(const ConfigurationCase& c, std::ostream* out) { *out << c.name; }

class DriverConfiguration : public DispatchTest,
                            public ::testing::WithParamInterface<ConfigurationCase> {};

// Gives the fake a schema that depends on the row, then makes one call and compares the outcome.
TEST_P(DriverConfiguration, ExactChangesOrRefusal) {
  const ConfigurationCase& c = GetParam();
  auto* set_config = new FakeTool("set_config");
  // Value and theme are declared in every row. Session is not, yet rows that pass it still run, so
  // it counts neither as a change nor as an unknown argument.
  Json properties = {{"value", Json::object()}, {"theme", Json::object()}};
  if (c.with_key_property) properties["key"] = Json::object();
  // The schema is replaced before registration, so the registry is built from a tool that already
  // has its final definition.
  set_config->mutable_definition().input_schema = {{"type", "object"}, {"properties", properties}};
  auto tools = registry({set_config});
  // The manifest records exactly one change; any other change named is outside it.
  const std::string yaml =
      "version: 3\nexpires_after: 1h\nidle_timeout: 30m\nallow: {tools: [set_config]}\n"
      "resources:\n  driver_configuration: {changes: [{key: theme, value: dark}]}\n";
  // Only bounded rows get the manifest; standard and unrestricted rows are judged without one.
  const SharedContext ctx =
      c.mode == PermissionMode::kBounded ? context_with_manifest(c.mode, yaml) : context(c.mode);

  const ToolResult result = call(*tools, "set_config", c.arguments, ctx);
  if (c.code.empty()) {
    EXPECT_EQ(text_of(result), "ran set_config");
  } else {
    EXPECT_EQ(code_of(result), c.code);
    EXPECT_EQ(text_of(result), c.text);
  }
}

// Two refusals share this ending: one for the argument field 'key' missing from the schema, one
// for a key whose name is not accepted as a setting.
const std::string kNotInSchema = " is not present in the concrete tool schema";

// Key "theme" with value "dark" and the member theme:"dark" both come down to the one change
// theme=dark, which the manifest lists; theme:"light" has the right key but another value and is
// outside. The key "value" is refused although the schema declares a property of that name.
// Unrestricted mode lets the unknown key "nope" through but still refuses the retired
// capture_scope.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, DriverConfiguration,
    ::testing::Values(
        ConfigurationCase{"retired_key_even_unrestricted",
                          Json{{"key", "capture_scope"}, {"value", "window"}},
                          PermissionMode::kUnrestricted, true, "config_key_retired",
                          "config key 'capture_scope' is retired; select a window or desktop "
                          "target on each action"},
        ConfigurationCase{"retired_member", Json{{"capture_scope", "window"}},
                          PermissionMode::kStandard, true, "config_key_retired",
                          "config key 'capture_scope' is retired; select a window or desktop "
                          "target on each action"},
        ConfigurationCase{"key_and_session_give_one_change",
                          Json{{"key", "theme"}, {"value", "dark"}, {"session", "s"}},
                          PermissionMode::kBounded, true, "", ""},
        ConfigurationCase{"named_member_gives_one_change", Json{{"theme", "dark"}},
                          PermissionMode::kBounded, true, "", ""},
        ConfigurationCase{"change_outside_the_manifest", Json{{"theme", "light"}},
                          PermissionMode::kBounded, true, "bounded_resource_outside_manifest",
                          "protected resource is outside the capability manifest: driver "
                          "configuration change 'theme' is outside the capability manifest"},
        ConfigurationCase{"key_not_a_property",
                          Json{{"key", "theme"}, {"value", "dark"}, {"session", "s"}},
                          PermissionMode::kStandard, false, "protected_resource_scope_invalid",
                          "set_config field 'key'" + kNotInSchema},
        ConfigurationCase{"only_a_session", Json{{"session", "s"}}, PermissionMode::kStandard, true,
                          "protected_resource_scope_invalid",
                          "set_config did not contain a reviewed configuration field"},
        ConfigurationCase{"key_without_value", Json{{"key", "theme"}}, PermissionMode::kStandard,
                          true, "protected_resource_scope_invalid",
                          "set_config key requires an exact value"},
        ConfigurationCase{"value_without_key", Json{{"value", 1}}, PermissionMode::kStandard, true,
                          "protected_resource_scope_invalid",
                          "set_config value requires an exact key"},
        ConfigurationCase{"reserved_key", Json{{"key", "value"}, {"value", 1}},
                          PermissionMode::kStandard, true, "protected_resource_scope_invalid",
                          "set_config key 'value'" + kNotInSchema},
        ConfigurationCase{"unrestricted_skips_the_review", Json{{"key", "nope"}, {"value", 1}},
                          PermissionMode::kUnrestricted, true, "", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(DispatchTest, BoundedObservationOfAnEscalationOrARecordingIsJudgedByItsOwnKind) {
  fixtures::TempDir dir;
  // A temporary directory may be reached through a symbolic link, and output paths are made
  // canonical before they are judged, so the grant has to name the canonical directory.
  const std::string root = std::filesystem::canonical(dir.path()).string();
  auto* escalate = new FakeTool("escalate_session");
  auto* recorder = new FakeTool("start_recording");
  escalate->echo_structured = recorder->echo_structured = false;
  auto tools = registry({escalate, recorder});
  const std::string tools_allowed = "escalate_session, start_recording";
  // The recursive grant covers root/rec, so the recording rows are not stopped by their output
  // path and what is left to decide is the display.
  const std::string files = "  files: {write: [{dir: '" + root + "', recursive: true}]}\n";
  struct Case {
    std::string name;
    std::string tool;
    Json arguments;
    std::string resources;
    std::string refusal;  // empty: the tool runs
  };
  // The escalation rows differ only in the display grant, and the recording rows only in
  // record_video, so each pair isolates one cause.
  const std::vector<Case> cases = {
      {"an escalation needs the display", "escalate_session", Json::object(), files,
       std::string(kOutside) + "desktop capture escalation is outside the capability manifest"},
      {"an escalation with the display", "escalate_session", Json::object(),
       files + "  desktop: {display: true}\n", ""},
      // Recording without video observes nothing beyond the authorized actions.
      {"a recording without video", "start_recording",
       Json{{"output_dir", root + "/rec"}, {"record_video", false}}, files, ""},
      {"a recording with video observes the display", "start_recording",
       Json{{"output_dir", root + "/rec"}, {"record_video", true}}, files,
       "confirmation provider failed: display identity is unavailable"},
  };
  for (const Case& c : cases) {
    // All rows run in one test, so the trace adds the row's name to a failure message.
    SCOPED_TRACE(c.name);
    // A new context is built for each row, so nothing granted in one row carries over to the next.
    const ToolResult result =
        call(*tools, c.tool, c.arguments,
             context_with_manifest(PermissionMode::kBounded, manifest(c.resources, tools_allowed)));
    if (c.refusal.empty()) {
      EXPECT_EQ(text_of(result), "ran " + c.tool);
    } else {
      EXPECT_EQ(text_of(result), c.refusal);
    }
  }
}

// The output path is passed with a detour through "..", and the arguments the tool saw are then
// compared with the resolved form.
TEST_F(DispatchTest, AFileTransferRebuildsTheWorkingArgumentsFromTheCanonicalPaths) {
  fixtures::TempDir dir;
  // The directory "out" must exist for the path to be resolved through it; "new" is deliberately
  // left uncreated.
  std::filesystem::create_directories(dir.path() / "out");
  auto* recorder = new FakeTool("start_recording");
  auto tools = registry({recorder});
  // std::filesystem::canonical fails on a path that does not exist, so only the temporary
  // directory is resolved and the rest is appended as text.
  const std::string canonical = std::filesystem::canonical(dir.path()).string() + "/out/new";

  // The path out/../out/new collapses to out/new under the temporary directory.
  const ToolResult result = call(*tools, "start_recording",
                                 Json{{"output_dir", (dir.path() / "out/../out/new").string()}});
  // If the call was refused, the tool saw nothing; the assertion then prints the refusal and
  // prevents back() on an empty record.
  ASSERT_FALSE(recorder->seen->empty()) << text_of(result);
  const Json& seen = recorder->seen->back().arguments;
  EXPECT_EQ(seen["output_dir"], canonical);
  // The runtime arguments are injected again; the implicit session chosen at admission is not.
  EXPECT_FALSE(seen.contains("_session_id"));
}

}  // namespace
}  // namespace qor::runtime
