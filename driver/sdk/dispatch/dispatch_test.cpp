// The dispatch entry and the admission stages with fake tools: the per-task values, the order in
// which the stages refuse, the arguments a tool sees, the deprecated name, and what a call holds
// when it ends, is cancelled or fails.
#include <gtest/gtest.h>

#include "driver/core/agent_cursor.h"
#include "driver/core/capture_scope.h"
#include "driver/core/session/session.h"
#include "driver/sdk/dispatch/dispatch_test_support.h"

namespace qor::runtime {
namespace {

using testing_support::DispatchTest;
using testing_support::FakeTool;
using testing_support::kScopeKey;

// The schema for type_text: pid and text are the only declared arguments, so the calls in these
// tests that use them never meet the unknown-argument bar.
const Json kTextProperties = {{"pid", {{"type", "integer"}}}, {"text", {{"type", "string"}}}};

// The tool records the task values visible while it runs, so the test reads what the entry set
// from inside the call and not from the caller's side.
TEST_F(DispatchTest, TheEntrySetsTheCallsPerTaskValuesForTheTool) {
  auto* echo = new FakeTool("get_cursor_position");
  auto tools = registry({echo});
  const SharedContext ctx = context();
  TrustedInvocationEvidence evidence;
  // These two fields are set away from the implicit case so that the checks below can tell this
  // evidence from a default one.
  evidence.transport_session_id = "direct-7";
  evidence.native_window_pixels = true;

  const ToolResult result = call(*tools, "get_cursor_position", Json::object(), ctx, evidence);
  EXPECT_EQ(text_of(result), "ran get_cursor_position");
  // Exactly one record means that the tool was only invoked and not questioned beforehand, so
  // front() is the run.
  ASSERT_EQ(echo->seen->size(), 1u);
  const auto& task = echo->seen->front().task;
  // get() yields a pointer that is null when the value is not set, so each lookup is asserted
  // before it is dereferenced.
  ASSERT_NE(task.get(kDispatchRuntimeScope), nullptr);
  EXPECT_EQ(*task.get(kDispatchRuntimeScope), kScopeKey);
  ASSERT_NE(task.get(kDispatchTrustedInvocationEvidence), nullptr);
  // Two dereferences are needed: the first reaches the stored value, which is itself a pointer to
  // the evidence.
  EXPECT_EQ((*task.get(kDispatchTrustedInvocationEvidence))->transport_session_id, "direct-7");
  EXPECT_TRUE((*task.get(kDispatchTrustedInvocationEvidence))->native_window_pixels);
  ASSERT_NE(task.get(kDispatchAuthorizationContext), nullptr);
  // Addresses are compared, so the tool must see the very context object passed in; an equal copy
  // would fail.
  EXPECT_EQ(task.get(kDispatchAuthorizationContext)->get(), ctx.get());
}

// Each case makes two or more stages refuse; the earliest one answers.
struct StageCase {
  std::string name;
  std::string tool;
  Json arguments;
  // Changes the context just before the call; an empty function leaves it as it was made.
  std::function<void(core::session_authorization::EffectiveAuthorizationContext&)> setup;
  std::string code;  // the refusal code, or "" for a plain error
  std::string text;  // the first text item
};

void PrintTo(const StageCase& c, std::ostream* out) { *out << c.name; }

class StageOrder : public DispatchTest, public ::testing::WithParamInterface<StageCase> {};

// A row puts obstacles for several stages into one call and expects the answer of the first.
// Swapping two stages would change the code or the text of a row.
TEST_P(StageOrder, TheEarliestRefusingStageAnswers) {
  const StageCase& c = GetParam();
  // Each fake has its purpose: get_cursor_position is classified, "echo" is not, and type_text has
  // a schema that accepts pid. The name "nope" is left out on purpose.
  auto tools = registry({new FakeTool("get_cursor_position"), new FakeTool("echo"),
                         new FakeTool("type_text", kTextProperties)});
  auto ctx = context();
  // The context is handed out as const, and the cast lets a row revoke or expire it before the
  // call begins.
  if (c.setup)
    c.setup(const_cast<core::session_authorization::EffectiveAuthorizationContext&>(*ctx));
  // Suspension is recorded per runtime scope outside the context, so `setup` cannot express it and
  // the row is recognised by its name.
  if (c.name == "suspended_before_revoked") core::session::suspend_runtime_scope(kScopeKey);
  const ToolResult result = call(*tools, c.tool, c.arguments, ctx);
  // The suspension would outlast the context and affect later tests with the same scope key, so it
  // is removed straight after the call, before an expectation can fail. For the other rows there
  // is nothing to remove.
  core::session::forget_suspended_runtime_scope(kScopeKey);

  EXPECT_TRUE(result.is_error.value_or(false));
  // For the unknown tool the expected code is empty: that refusal is a plain error with text only.
  EXPECT_EQ(code_of(result), c.code);
  EXPECT_EQ(text_of(result), c.text);
}

void revoke(core::session_authorization::EffectiveAuthorizationContext& ctx) { ctx.revoke(); }
void expire(core::session_authorization::EffectiveAuthorizationContext& ctx) {
  // A negative deadline has already passed for a clock that counts up from zero, so no waiting is
  // needed.
  ctx.session_deadline_ms = -1;
}

// The first three rows peel off one obstacle at a time: all use the tool "nope" with an array as
// arguments. Suspended and revoked gives the suspension, revoked alone gives the revocation, and
// with neither the lookup fails before the array is noticed. In unclassified_tool the undeclared
// argument "unknown" would also be refused, but the missing classification is reported first.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, StageOrder,
    ::testing::Values(
        StageCase{"suspended_before_revoked", "nope", Json::array(), revoke,
                  "authorization_suspended",
                  "authorization for this Qor runtime has been suspended by revoke-all"},
        StageCase{"revoked_before_lookup", "nope", Json::array(), revoke, "authorization_revoked",
                  "this session authorization context has been revoked"},
        StageCase{
            "lookup_before_object_arguments", "nope", Json::array(), {}, "", "Unknown tool: nope"},
        StageCase{"object_arguments",
                  "get_cursor_position",
                  Json::array({1}),
                  {},
                  "invalid_arguments",
                  "get_cursor_position: invalid arguments: expected a JSON object"},
        StageCase{"unclassified_tool",
                  "echo",
                  Json{{"unknown", 1}},
                  {},
                  "permission_denied",
                  "Permission denied: tool 'echo' has no reviewed risk classification"},
        StageCase{"expired_context", "type_text", Json{{"pid", 41}}, expire, "permission_denied",
                  "Permission denied: authorization context expired"}),
    [](const auto& info) { return info.param.name; });

// Stage 8 (the action target) and stage 14 (the session's capture scope) on one registry: the
// refusals they must give, and the calls they must let through.
struct TargetScopeCase {
  std::string name;
  std::string tool;
  Json arguments;
  // An empty code also fixes the error flag: the test expects is_error exactly when a code is
  // given.
  std::string code;  // the refusal code, or "" for an admitted call
  std::string text;  // the first text item
};

void PrintTo(const TargetScopeCase& c, std::ostream* out) { *out << c.name; }

class TargetAndScope : public DispatchTest, public ::testing::WithParamInterface<TargetScopeCase> {
 protected:
  // The scopes are stored under prefixed keys while the rows name the sessions plainly as win,
  // desk and auto, so a row only works if the call adds the runtime prefix before the lookup.
  void SetUp() override {
    using contract::CaptureScope;
    core::capture_scope::set_session(prefix() + "win", {.scope = CaptureScope::kWindow});
    core::capture_scope::set_session(prefix() + "desk", {.scope = CaptureScope::kDesktop});
    core::capture_scope::set_session(prefix() + "auto", {.scope = CaptureScope::kAuto});
  }
  // The scope table lives outside the fixture, so the entries are removed by prefix; left behind,
  // they would restrict later tests that use the same session names.
  void TearDown() override { core::capture_scope::clear_sessions_with_prefix(prefix()); }
};

// "target" is not declared here, yet foreground_desktop_click is admitted with it: the target is
// rewritten to a scope before unknown arguments are judged.
const Json kClickProperties = {{"x", {{"type", "number"}}},
                               {"y", {{"type", "number"}}},
                               {"pid", {{"type", "integer"}}},
                               {"window_id", {{"type", "integer"}}},
                               {"scope", {{"type", "string"}}},
                               {"session", {{"type", "string"}}},
                               {"delivery_mode", {{"type", "string"}}}};
const Json kDesktopTarget = {{"kind", "desktop"}, {"display_id", "primary"}};

// Makes one call per row and checks error flag, code and text together, for refusals and admitted
// calls alike.
TEST_P(TargetAndScope, RefuseOrAdmit) {
  const TargetScopeCase& c = GetParam();
  auto* window_state = new FakeTool("get_window_state");
  auto* desktop_state = new FakeTool("get_desktop_state");
  window_state->echo_structured = desktop_state->echo_structured = false;
  // "echo" is present so that a target can be sent to an unclassified tool; the code that comes
  // back tells which of the two objections was raised first.
  auto tools = registry(
      {new FakeTool("echo"), new FakeTool("click", kClickProperties), window_state, desktop_state});
  const ToolResult result = call(*tools, c.tool, c.arguments);
  EXPECT_EQ(result.is_error.value_or(false), !c.code.empty());
  EXPECT_EQ(code_of(result), c.code);
  EXPECT_EQ(text_of(result), c.text);
}

// In background_desktop_click the target becomes scope "desktop" and dispatch "Background" becomes
// background delivery, matched without regard to case; together they are refused. With
// delivery_mode "foreground" the same target runs in the implicit session but is refused in
// session 'win', so the session's scope decides. Session 'other' has no entry in the table and is
// not restricted.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, TargetAndScope,
    ::testing::Values(
        // Stage 8 comes before the per-call authorization: "echo" is unclassified.
        TargetScopeCase{"target_on_a_tool_without_one", "echo", Json{{"target", kDesktopTarget}},
                        "invalid_action_target", "echo does not accept a per-call target"},
        TargetScopeCase{"target_with_a_legacy_pid", "click",
                        Json{{"target", kDesktopTarget}, {"pid", 4}}, "invalid_action_target",
                        "target cannot be combined with legacy scope, pid, or window_id fields"},
        TargetScopeCase{"target_not_an_object", "click", Json{{"target", "desktop"}},
                        "invalid_action_target", "target must be an object"},
        TargetScopeCase{"desktop_scope_with_a_pid", "click", Json{{"scope", "desktop"}, {"pid", 4}},
                        "invalid_action_target",
                        "desktop scope cannot be combined with pid or window_id"},
        // The target rewritten to the desktop scope, the "dispatch" alias to background.
        TargetScopeCase{"background_desktop_click", "click",
                        Json{{"target", kDesktopTarget}, {"dispatch", "Background"}},
                        "background_unavailable",
                        "desktop clicks require delivery_mode:\"foreground\"; background delivery "
                        "is unavailable for desktop targets"},
        TargetScopeCase{"foreground_desktop_click", "click",
                        Json{{"target", kDesktopTarget}, {"delivery_mode", "foreground"}}, "",
                        "ran click"},
        // Stage 14 reads the session under the runtime's namespace; its message names it as the
        // caller did.
        TargetScopeCase{"desktop_tool_in_a_window_session", "get_desktop_state",
                        Json{{"session", "win"}}, "desktop_scope_disabled",
                        "desktop-scope tool 'get_desktop_state' is disabled for strict window "
                        "session 'win'"},
        TargetScopeCase{
            "window_tool_in_a_desktop_session", "get_window_state", Json{{"session", "desk"}},
            "window_scope_disabled",
            "window-scope tool 'get_window_state' is disabled while session 'desk' is in "
            "desktop scope"},
        TargetScopeCase{
            "desktop_click_in_a_window_session", "click",
            Json{{"session", "win"}, {"target", kDesktopTarget}, {"delivery_mode", "foreground"}},
            "desktop_scope_disabled",
            "desktop-scope tool 'click' is disabled for strict window session 'win'"},
        TargetScopeCase{"desktop_tool_in_an_auto_session", "get_desktop_state",
                        Json{{"session", "auto"}}, "desktop_escalation_required",
                        "desktop-scope tool 'get_desktop_state' requires desktop capture "
                        "authorization for auto session 'auto'; this is separate from the host "
                        "lock-screen state. Exhaust the window action ladder, verify each attempt, "
                        "then call escalate_session"},
        TargetScopeCase{"window_tool_in_a_window_session", "get_window_state",
                        Json{{"session", "win"}}, "", "ran get_window_state"},
        TargetScopeCase{"session_the_table_does_not_hold", "get_desktop_state",
                        Json{{"session", "other"}}, "", "ran get_desktop_state"}),
    [](const auto& info) { return info.param.name; });

// Looks at both sides of the rewriting: what the tool receives for an admitted target, and what
// the caller gets back when the session forbids it.
TEST_F(DispatchTest, TheToolSeesTheTargetRewrittenAndAViolationNamesThePublicSession) {
  auto* click = new FakeTool("click", kClickProperties);
  auto tools = registry({click});
  call(*tools, "click", Json{{"target", kDesktopTarget}, {"delivery_mode", "foreground"}});
  // One record shows that the call was admitted and ran; the reference taken next would be invalid
  // without it.
  ASSERT_EQ(click->seen->size(), 1u);
  const Json& seen = click->seen->front().arguments;
  EXPECT_FALSE(seen.contains("target"));
  EXPECT_EQ(seen.value("scope", ""), "desktop");

  // Set only after the first call, which names no session and so does not depend on this entry.
  core::capture_scope::set_session(prefix() + "win", {.scope = contract::CaptureScope::kWindow});
  const ToolResult refused = call(*tools, "click", Json{{"session", "win"}, {"scope", "desktop"}});
  // Cleared before the assertions, since a failed ASSERT leaves the test at once and would leave
  // the entry behind.
  core::capture_scope::clear_sessions_with_prefix(prefix());
  ASSERT_TRUE(refused.is_error.value_or(false));
  ASSERT_TRUE(refused.structured_content.has_value());
  const Json& state = *refused.structured_content;
  // The session was looked up as prefix plus "win", but the structured state must give the
  // caller's own name.
  EXPECT_EQ(state.value("session", ""), "win");
  EXPECT_EQ(state.value("code", ""), "desktop_scope_disabled");
  EXPECT_EQ(state.value("capture_scope", ""), "window");
}

TEST_F(DispatchTest, InvalidArgumentsCarryTheirCodeToolAndDetail) {
  auto tools = registry({new FakeTool("get_cursor_position")});
  const ToolResult result = call(*tools, "get_cursor_position", "text");
  // The whole object is compared, so an added member would fail the test. The detail is worded
  // differently from the text item, which says "expected a JSON object".
  EXPECT_EQ(*result.structured_content, (Json{{"code", "invalid_arguments"},
                                              {"tool", "get_cursor_position"},
                                              {"detail", "arguments must be a JSON object"}}));
  // The same malformed arguments go to a tool that does not exist: lookup comes first, and its
  // error carries no structured content.
  const ToolResult unknown = call(*tools, "nope", "text");
  EXPECT_FALSE(unknown.structured_content.has_value());
}

TEST_F(DispatchTest, AnEmptyRegistryAnswersEveryCallUnknownTool) {
  auto tools = registry({});
  EXPECT_EQ(text_of(call(*tools, "get_cursor_position", Json::object())),
            "Unknown tool: get_cursor_position");
}

TEST_F(DispatchTest, TheDeprecatedNameWritesItsLineAndIsLookedUpAsTypeText) {
  auto tools = registry({});
  ::testing::internal::CaptureStderr();
  const ToolResult result = call(*tools, "type_text_chars", Json{{"text", "hi"}});
  // The expected line is compared byte for byte, including the UTF-8 dash and the newline. A space
  // follows the last hex escape; a hex digit there would be read as part of the escape.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[qor-driver-rs] deprecated tool name 'type_text_chars' \xE2\x80\x94 use 'type_text' "
            "instead.\n");
  // The registry is empty, and the error names type_text: the old name was replaced before the
  // lookup.
  EXPECT_EQ(text_of(result), "Unknown tool: type_text");

  auto* type_text = new FakeTool("type_text", kTextProperties);
  auto with_tool = registry({type_text});
  ::testing::internal::CaptureStderr();
  // The deprecation line is written again here; it is captured only to keep it out of the test
  // output. Each capture must be ended before the next one starts.
  EXPECT_EQ(text_of(call(*with_tool, "type_text_chars", Json{{"text", "hi"}})), "ran type_text");
  ::testing::internal::GetCapturedStderr();
  // No other alias: the plain name writes nothing.
  ::testing::internal::CaptureStderr();
  call(*with_tool, "type_text", Json{{"text", "hi"}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The caller sends two reserved members along with x. The forged session is replaced and the
// fingerprint is dropped, so neither can stand in for what the runtime determines itself.
TEST_F(DispatchTest, TheToolSeesOnlyTheRuntimesReservedArgumentsOnAnImplicitSession) {
  auto* echo = new FakeTool("get_cursor_position");
  auto tools = registry({echo});
  const ToolResult result =
      call(*tools, "get_cursor_position",
           Json{{"_session_id", "someone-else"}, {"_protected_process_fingerprint", 1}, {"x", 1}});

  const Json& seen = echo->seen->front().arguments;
  // With neither a session argument nor a transport session, the call falls back to this name
  // under the runtime prefix.
  const std::string implicit = prefix() + "implicit-direct";
  // Full equality proves the absence of the fingerprint as well as the presence of the two
  // injected members.
  EXPECT_EQ(seen, (Json{{"_session_id", implicit}, {"_transport_session_id", implicit}, {"x", 1}}));
  // The tool's echo comes back without the runtime prefix.
  EXPECT_EQ(*result.structured_content, (Json{{"_session_id", "implicit-direct"},
                                              {"_transport_session_id", "implicit-direct"},
                                              {"x", 1}}));
}

// With transport session "direct-7" and no session argument, both injected members become the
// prefix plus "direct-7" in place of the implicit name.
TEST_F(DispatchTest, SessionSelectionTakesTheTransportSessionForBothMembers) {
  auto* echo = new FakeTool("get_cursor_position");
  auto* health = new FakeTool("health_report");
  auto tools = registry({echo, health});
  TrustedInvocationEvidence evidence;
  evidence.transport_session_id = "direct-7";
  call(*tools, "get_cursor_position", Json::object(), context(), evidence);
  const Json& seen = echo->seen->front().arguments;
  EXPECT_EQ(seen["_session_id"], prefix() + "direct-7");
  EXPECT_EQ(seen["_transport_session_id"], prefix() + "direct-7");

  // A tool that selects no session runs without one.
  call(*tools, "health_report", Json::object());
  EXPECT_FALSE(health->seen->front().arguments.contains("_session_id"));
}

TEST_F(DispatchTest, TheCallersInputOriginIsNotedForTheSelectedSession) {
  auto tools = registry({new FakeTool("get_cursor_position")});
  TrustedInvocationEvidence evidence;
  evidence.transport_session_id = "origin-7";
  evidence.input_origin = true;
  call(*tools, "get_cursor_position", Json::object(), context(), evidence);
  // The mark is looked up under the prefixed session, the same form that the tool receives as its
  // session.
  EXPECT_TRUE(core::agent_cursor::is_agent_input(prefix() + "origin-7"));
  evidence.input_origin = false;
  call(*tools, "get_cursor_position", Json::object(), context(), evidence);
  // The second call uses the same session with the flag off and clears the mark, so the latest
  // call decides.
  EXPECT_FALSE(core::agent_cursor::is_agent_input(prefix() + "origin-7"));
}

TEST_F(DispatchTest, AnEndedSessionRefusesEveryToolButStartAndEnd) {
  auto* end = new FakeTool("end_session");
  auto* start = new FakeTool("start_session");
  end->echo_structured = start->echo_structured = false;
  auto tools = registry({new FakeTool("get_cursor_position"), end, start});
  const std::string key = prefix() + "work";
  {
    // The session is first opened by a dispatch and then ended while the guard is still held. The
    // inner block drops the guard, so the calls below meet a session that has ended and has no
    // dispatch in progress.
    auto guard = core::session::begin_session_dispatch(key, "work", key, false, {});
    ASSERT_TRUE(guard.has_value());
    core::session::end_session_with_reason(key, core::session::kEndedByRevocation);
  }
  ASSERT_TRUE(core::session::is_session_ended(key));

  // The caller writes "work"; the ended entry is found because the runtime prefix is added, giving
  // the same value as `key`.
  const ToolResult refused = call(*tools, "get_cursor_position", Json{{"session", "work"}});
  EXPECT_EQ(code_of(refused), "session_ended");
  // The refusal passes through the restoration: no prefixed identifier reaches the caller.
  EXPECT_EQ(text_of(refused).find("__qor_runtime_"), std::string::npos);
  EXPECT_NE(text_of(refused).find("work"), std::string::npos);

  // Both calls name the same ended session, so it is the tool's name that decides whether the call
  // is let through.
  EXPECT_EQ(text_of(call(*tools, "end_session", Json{{"session", "work"}})), "ran end_session");
  EXPECT_EQ(text_of(call(*tools, "start_session", Json{{"session", "work"}})), "ran start_session");
  // Ended sessions are remembered outside the fixture, so the entry is removed to keep a later
  // test from finding "work" already ended.
  core::session::forget_ended_sessions_with_prefix(prefix());
}

TEST_F(DispatchTest, AdmissionNotesTheUnknownArgumentAndSelectsTheAdapters) {
  auto tools = registry({new FakeTool("kill_app", Json{{"pid", {{"type", "integer"}}}})});
  // Calls admission directly, without the later stages or the tool, so that its notes can be
  // inspected before anything acts on them.
  CallAdmission admitted =
      tools->admit({}, "kill_app", Json{{"pid", 4242}, {"zzz", 1}}, context(), {});
  ASSERT_TRUE(std::holds_alternative<AdmittedCall>(admitted));
  const AdmittedCall& call = std::get<AdmittedCall>(admitted);
  // Admission succeeds in spite of zzz: it only records the name, which lets the process and
  // prompt bars speak before the argument is refused.
  EXPECT_EQ(call.unknown_argument, "zzz");
  EXPECT_TRUE(call.has_adapter("process_control"));
  // One letter short of the real name: the adapter name must match as a whole, not as a prefix.
  EXPECT_FALSE(call.has_adapter("process_contro"));
  // The public arguments stay as the caller gave them, with zzz still there and no injected
  // members.
  EXPECT_EQ(call.public_arguments, (Json{{"pid", 4242}, {"zzz", 1}}));
  EXPECT_EQ(call.session_id, prefix() + "implicit-direct");
  EXPECT_EQ(call.runtime_prefix, prefix());
}

// A "type_text" that waits inside the tool until the test lets it return.
class TextInputHolding : public DispatchTest {
 protected:
  // The kWait fake stays inside the call until its gate is set, which keeps the call's hold on the
  // process's text input open for as long as a test needs.
  TextInputHolding() : typing_(new FakeTool("type_text", kTextProperties, FakeTool::Run::kWait)) {
    tools_ = registry({typing_});
  }

  // The returned optional is shared with the running task and is empty until the task ends, so
  // has_value() tells a waiting call from a finished one. A test that wants to cancel passes a
  // handle.
  std::shared_ptr<std::optional<core::async::TaskResult<ToolResult>>> type(
      core::async::TaskHandle* handle = nullptr) {
    return start(
        tools_->invoke_with_context_and_evidence("type_text", Json{{"pid", 77}}, context(), {}),
        handle);
  }

  // Whether a text input for pid 77 would be admitted now.
  static bool admissible() {
    // This asks for a real admission. The result is a temporary that is destroyed at the end of
    // the statement, so the probe does not keep it.
    return std::holds_alternative<TextInputAdmission>(
        try_admit_text_input("type_text", Json{{"pid", 77}}));
  }

  FakeTool* typing_;
  std::shared_ptr<ToolRegistry> tools_;
};

TEST_F(TextInputHolding, ASecondTextInputForTheProcessIsBusyUntilTheFirstReturns) {
  auto first = type();
  ASSERT_FALSE(first->has_value());
  auto second = type();
  // The second call ends at once and does not queue behind the first. The refusal arrives as an
  // ordinary result value, not as a failed task.
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(code_of((*second)->value()), "input_busy");

  // Setting the gate lets the tool go on, and drain() then runs the pending work until the first
  // call has finished.
  typing_->gate.set(true);
  drain();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(text_of((*first)->value()), "ran type_text");
  // Pid 77 can be claimed again, so the hold ended together with the call.
  EXPECT_TRUE(admissible());
}

TEST_F(TextInputHolding, ACancelledCallReleasesItsTextInput) {
  core::async::TaskHandle handle;
  auto first = type(&handle);
  ASSERT_FALSE(first->has_value());
  // Checked before the cancellation, since otherwise the last expectation would also pass if the
  // call had never held the input.
  EXPECT_FALSE(admissible());
  handle.cancel();
  // The cancelled task has to be run to its end before its outcome and the release can be seen.
  drain();
  ASSERT_TRUE(first->has_value());
  // Cancellation ends the task with an error kind and leaves no ToolResult to read.
  EXPECT_EQ((*first)->error().kind, core::async::TaskEnd::Kind::kCancelled);
  EXPECT_TRUE(admissible());
}

TEST_F(DispatchTest, AThrowingToolFailsTheTaskAndReleasesWhatTheCallHeld) {
  // The exception leaves the tool after admission, so whatever the call holds must be given up
  // while the stack unwinds.
  auto tools = registry({new FakeTool("type_text", kTextProperties, FakeTool::Run::kThrow)});
  auto result =
      start(tools->invoke_with_context_and_evidence("type_text", Json{{"pid", 78}}, context(), {}));
  ASSERT_TRUE(result->has_value());
  // The exception is not turned into an error result: the task itself fails, which sets it apart
  // from the refusals in the other tests.
  ASSERT_FALSE((*result)->has_value());
  EXPECT_EQ((*result)->error().kind, core::async::TaskEnd::Kind::kFailed);
  // Asks for the same pid 78 that the failed call used; another pid would be admitted even if the
  // hold had remained.
  EXPECT_TRUE(std::holds_alternative<TextInputAdmission>(
      try_admit_text_input("type_text", Json{{"pid", 78}})));
}

}  // namespace
}  // namespace qor::runtime
