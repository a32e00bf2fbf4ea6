// The execution stages of a dispatched call with fake tools: commit and session dispatch, the
// desktop action coordinator, launch ownership, and a call from request to a checked result with
// its history events, recording turn, cursor span and picture-in-picture frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "driver/contract/tool_index.h"
#include "driver/core/capture_registry.h"
#include "driver/core/cursor_events.h"
#include "driver/core/history/channel.h"
#include "driver/core/monotonic_clock.h"
#include "driver/core/pip_hook.h"
#include "driver/core/session/session.h"
#include "driver/sdk/dispatch/dispatch_test_support.h"
#include "driver/sdk/runtime/tool_tables.h"

namespace qor::runtime {
namespace {

namespace history = core::history;
using core::async::TaskResult;
using testing_support::DispatchTest;
using testing_support::FakeTool;

const Json kPlainClickProperties = {{"x", {{"type", "number"}}},
                                    {"y", {{"type", "number"}}},
                                    {"pid", {{"type", "integer"}}},
                                    {"window_id", {{"type", "integer"}}}};

TEST_F(DispatchTest, ASessionRequiringCallWithoutASessionIsUnavailable) {
  auto* apps = new FakeTool("list_apps");
  auto* permissions = new FakeTool("check_permissions");
  auto tools = registry({apps, permissions});

  CallAdmission admitted = tools->admit({}, "list_apps", Json::object(), context(), {});
  ASSERT_TRUE(std::holds_alternative<AdmittedCall>(admitted));
  AdmittedCall call = std::move(std::get<AdmittedCall>(admitted));
  call.session_id.reset();
  auto result = start(tools->run_admitted(std::move(call)));
  ASSERT_TRUE(result->has_value() && (*result)->has_value());
  EXPECT_EQ(code_of((*result)->value()), "session_unavailable");
  EXPECT_EQ(text_of((*result)->value()),
            "an admitted session-requiring call has no lifecycle identity");
  for (const auto& seen : *apps->seen) EXPECT_NE(seen.operation, "invoke");

  // A tool exempt from session dispatch runs without any session id.
  EXPECT_EQ(text_of(this->call(*tools, "check_permissions", Json::object())),
            "ran check_permissions");
  EXPECT_FALSE(permissions->seen->front().arguments.contains("_session_id"));
}

TEST_F(DispatchTest, ACommitAfterAdmissionChecksTheContextOnceMore) {
  auto* config = new FakeTool("get_config");
  auto tools = registry({config});
  const SharedContext ctx = context();
  CallAdmission admitted = tools->admit({}, "get_config", Json::object(), ctx, {});
  ASSERT_TRUE(std::holds_alternative<AdmittedCall>(admitted));
  ctx->revoke();
  auto result = start(tools->run_admitted(std::move(std::get<AdmittedCall>(admitted))));
  ASSERT_TRUE(result->has_value() && (*result)->has_value());
  EXPECT_EQ(code_of((*result)->value()), "permission_denied");
  EXPECT_EQ(text_of((*result)->value()), "authorization context expired");
  EXPECT_TRUE(config->seen->empty());
}

TEST_F(DispatchTest, ASessionOfAnotherTransportRefusesTheDispatchAndTheToolNeverRuns) {
  auto* config = new FakeTool("get_config");
  auto tools = registry({config});
  const std::string key = prefix() + "work";
  {
    auto held = core::session::begin_session_dispatch(key, "work", "someone-else", false, {});
    ASSERT_TRUE(held.has_value());
    const ToolResult refused = call(*tools, "get_config", Json{{"session", "work"}});
    EXPECT_EQ(code_of(refused), "session_ended");
    EXPECT_EQ(text_of(refused), core::session::kOtherTransport);
    EXPECT_TRUE(config->seen->empty());
  }
  core::session::end_session_with_reason(key, core::session::kEndedByRevocation);
  core::session::forget_ended_sessions_with_prefix(prefix());
}

class Coordinator : public DispatchTest {
 protected:
  Coordinator() : click_(new FakeTool("click", kPlainClickProperties, FakeTool::Run::kWait)) {
    click_->echo_structured = false;
    tools_ = registry({click_});
  }

  std::shared_ptr<std::optional<TaskResult<ToolResult>>> click(
      Json arguments, core::async::TaskHandle* handle = nullptr) {
    return start(
        tools_->invoke_with_context_and_evidence("click", std::move(arguments), context(), {}),
        handle);
  }

  std::size_t invoked() const {
    std::size_t count = 0;
    for (const auto& seen : *click_->seen) count += seen.operation == "invoke";
    return count;
  }

  FakeTool* click_;
  std::shared_ptr<ToolRegistry> tools_;
};

TEST_F(Coordinator, SerialisesDesktopCallsWithoutBlockingAThread) {
  auto first = click(Json{{"x", 1}, {"y", 1}});
  auto second = click(Json{{"x", 2}, {"y", 2}});
  // Both tasks are suspended on the one io_context thread: the second waits for the lock.
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(invoked(), 1u);
  EXPECT_EQ(desktop_action_coordinator().waiting(), 1u);

  // A call that may run in the background never waits for it.
  click_->background = true;
  auto background = click(Json{{"pid", 4}, {"window_id", 9}, {"x", 3}, {"y", 3}});
  EXPECT_EQ(invoked(), 2u);
  click_->background = false;

  click_->gate.set(true);
  drain();
  ASSERT_TRUE(first->has_value() && second->has_value() && background->has_value());
  EXPECT_EQ(invoked(), 3u);
  EXPECT_EQ((*click_->seen)[2].arguments["x"], 2);
  EXPECT_FALSE(desktop_action_coordinator().try_lock() == std::nullopt);
}

TEST_F(Coordinator, ACallCancelledWhileWaitingLeavesTheLockUntakenAndEndsItsDispatch) {
  auto first = click(Json{{"x", 1}, {"y", 1}});
  core::async::TaskHandle handle;
  auto second = click(Json{{"x", 2}, {"y", 2}, {"session", "waiting"}}, &handle);
  ASSERT_EQ(desktop_action_coordinator().waiting(), 1u);

  handle.cancel();
  drain();
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->error().kind, core::async::TaskEnd::Kind::kCancelled);
  EXPECT_EQ(desktop_action_coordinator().waiting(), 0u);
  // Its session dispatch ended: the session can be ended at once.
  core::session::end_session_with_reason(prefix() + "waiting", core::session::kEndedByRevocation);
  EXPECT_TRUE(core::session::is_session_ended(prefix() + "waiting"));
  core::session::forget_ended_sessions_with_prefix(prefix());

  click_->gate.set(true);
  drain();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(invoked(), 1u);
}

// launch_app reporting `pid` after list_apps reported pid 5 running.
struct LaunchCase {
  std::string name;
  Json launched;  // launch_app's structured content
  bool with_list_apps;
  bool owned;  // whether pid 9 ends up recorded as launched by the runtime
};

void PrintTo(const LaunchCase& c, std::ostream* out) { *out << c.name; }

class LaunchOwnership : public DispatchTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchOwnership, OnlyANewProcessIsRecorded) {
  const LaunchCase& c = GetParam();
  std::vector<FakeTool*> fakes;
  auto* launch = new FakeTool("launch_app");
  launch->answer = [&c](const Json&) {
    ToolResult launched;
    launched.structured_content = c.launched;
    return launched;
  };
  fakes.push_back(launch);
  if (c.with_list_apps) {
    auto* apps = new FakeTool("list_apps");
    apps->answer = [](const Json&) {
      ToolResult listed;
      listed.structured_content = Json{{"apps", {{{"pid", 5}}}}};
      return listed;
    };
    fakes.push_back(apps);
  }
  auto* kill = new FakeTool("kill_app");
  kill->attest = [](const std::string&,
                    const Json& arguments) -> std::expected<std::optional<Json>, std::string> {
    return Json{{"fingerprint", {{"pid", arguments["pid"]}, {"start_time", 1}}}};
  };
  fakes.push_back(kill);
  auto tools = registry(fakes);

  call(*tools, "launch_app", Json::object());
  const std::string owner = prefix() + "implicit-direct";
  EXPECT_EQ(services_.ownership->is_driver_owned_pid(owner, 9), c.owned);
  EXPECT_FALSE(services_.ownership->is_driver_owned_pid(owner, 5));
}

INSTANTIATE_TEST_SUITE_P(
    Dispatch, LaunchOwnership,
    ::testing::Values(LaunchCase{"new_process", Json{{"pid", 9}}, true, true},
                      LaunchCase{"already_running", Json{{"pid", 5}}, true, false},
                      LaunchCase{"no_pid", Json::object(), true, false},
                      LaunchCase{"pid_zero", Json{{"pid", 0}}, true, false},
                      LaunchCase{"no_snapshot", Json{{"pid", 9}}, false, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(DispatchTest, TheSessionDispatchEndsWhenTheToolReturnsBeforeTheLaunchIsAttested) {
  auto* launch = new FakeTool("launch_app");
  launch->answer = [](const Json&) {
    ToolResult launched;
    launched.structured_content = Json{{"pid", 9}};
    return launched;
  };
  auto* apps = new FakeTool("list_apps");
  apps->answer = [](const Json&) {
    ToolResult listed;
    listed.structured_content = Json{{"apps", Json::array()}};
    return listed;
  };
  auto* kill = new FakeTool("kill_app");
  kill->attest_gate.emplace();
  auto tools = registry({launch, apps, kill});

  auto result = start(tools->invoke_with_context_and_evidence(
      "launch_app", Json{{"session", "work"}}, context(), {}));
  ASSERT_FALSE(result->has_value());  // waiting for the launched process's attestation
  const std::string key = prefix() + "work";
  core::session::end_session_with_reason(key, core::session::kEndedByRevocation);
  EXPECT_TRUE(core::session::is_session_ended(key));

  kill->attest_gate->set(true);
  drain();
  ASSERT_TRUE(result->has_value());
  core::session::forget_ended_sessions_with_prefix(prefix());
}

TEST_F(DispatchTest, DesktopCoordinatesFollowTheSessionsLastSuccessfulDesktopState) {
  auto* desktop = new FakeTool("get_desktop_state");
  int width = 100;
  bool failing = false;
  desktop->answer = [&](const Json&) {
    ToolResult state = failing ? ToolResult::error("capture failed") : ToolResult();
    state.structured_content = Json{{"screenshot_width", width},
                                    {"screenshot_height", 50},
                                    {"screenshot_original_width", 200},
                                    {"screenshot_original_height", 100}};
    return state;
  };
  auto* click = new FakeTool("click", Json{{"x", {{"type", "number"}}},
                                           {"y", {{"type", "number"}}},
                                           {"scope", {{"type", "string"}}},
                                           {"delivery_mode", {{"type", "string"}}}});
  auto* end = new FakeTool("end_session");
  end->echo_structured = false;
  auto tools = registry({desktop, click, end});
  const Json desktop_click = {
      {"x", 10}, {"y", 10}, {"scope", "desktop"}, {"delivery_mode", "foreground"}};
  const auto clicked_x = [&] {
    call(*tools, "click", desktop_click);
    return click->seen->back().arguments.value("x", Json()).get<double>();
  };

  call(*tools, "get_desktop_state", Json::object());
  EXPECT_EQ(clicked_x(), 20);
  // An error result leaves the recorded scale as it was.
  failing = true;
  width = 50;
  call(*tools, "get_desktop_state", Json::object());
  EXPECT_EQ(clicked_x(), 20);
  call(*tools, "end_session", Json::object());
  EXPECT_EQ(clicked_x(), 10);
}

class FakeKeys final : public history::KeyProvider {
 public:
  std::expected<std::vector<std::uint8_t>, std::string> profile_key(std::string_view) override {
    return std::vector<std::uint8_t>(32, 7);
  }
};

class CursorEvents final : public core::cursor_events::CursorEventSink {
 public:
  void deliver(const core::cursor_events::CursorEvent& event) override {
    if (const auto* tool = std::get_if<core::cursor_events::ToolEvent>(&event)) {
      phases.push_back(tool->phase);
    }
  }
  std::vector<std::uint8_t> phases;
};

// A pipeline with history, an active recording and a cursor sink.
class FullCall : public DispatchTest {
 protected:
  FullCall() {
    auto [sender, receiver] = history::make_channel<history::WriterMessage>(64);
    services_.history = std::make_shared<history::HistoryManager>(
        history::HistoryConfig{"profile", "linux", std::string(32, 'a'), true},
        std::make_shared<FakeKeys>(), history_tools());
    services_.history->attach_writer(history::WriterHandle(std::move(sender), std::thread()));
    queue_.emplace(std::move(receiver));
    services_.recording = std::make_shared<core::recording::RecordingSession>(hooks_);
    core::recording::RecordingStart recording;
    recording.directory = recording_dir_.path() / "rec";
    recording.state_capture_enabled = false;
    EXPECT_TRUE(services_.recording->start(std::move(recording)).has_value());
    core::cursor_events::install_sink(cursor_);
  }
  ~FullCall() override {
    core::cursor_events::install_sink(nullptr);
    queue_.reset();
    services_.history.reset();
  }

  // The event types queued so far.
  std::vector<std::string> events() {
    std::vector<std::string> types;
    while (auto message = queue_->try_receive()) {
      types.push_back(std::get<history::EventMessage>(*message).event->type);
    }
    return types;
  }

  // A file of the numbered turn's folder, or null when it was not written.
  Json turn_file(int number, const char* file) {
    char name[32];
    std::snprintf(name, sizeof name, "turn-%05d", number);
    std::ifstream in(recording_dir_.path() / "rec" / name / file);
    if (!in) return Json();
    return Json::parse(in);
  }
  Json turn(int number) { return turn_file(number, "action.json"); }

  core::recording::RecordingHooks hooks_;
  fixtures::TempDir recording_dir_;
  std::optional<history::Receiver<history::WriterMessage>> queue_;
  std::shared_ptr<CursorEvents> cursor_ = std::make_shared<CursorEvents>();
};

// A click result carrying its own execution record.
ToolResult clicked(contract::ActionEffect effect) {
  ToolResult result;
  result.content.emplace_back(TextContent{"clicked", std::nullopt});
  core::ActionExecutionRecord record;
  record.effect = effect;
  record.transport = core::ActionTransport::kLinuxXTest;
  record.actual_delivery = contract::ActionDeliveryMode::kBackground;
  result.execution_record = record;
  return result;
}

TEST_F(FullCall, FromRequestToAValidatedRecordedAndLoggedResult) {
  auto* click = new FakeTool("click", kPlainClickProperties);
  click->answer = [](const Json&) { return clicked(contract::ActionEffect::kUnverifiable); };
  auto tools = registry({click});

  const ToolResult result = call(*tools, "click", Json{{"x", 10}, {"y", 21}});
  ASSERT_FALSE(result.is_error.value_or(false)) << text_of(result);
  EXPECT_EQ(text_of(result), "clicked");
  // The public projection of the record, summarised by the tool's text, is what the caller sees.
  ASSERT_TRUE(result.structured_content.has_value());
  EXPECT_EQ(result.structured_content->value("effect", ""), "unverifiable");
  EXPECT_EQ(result.structured_content->value("summary", ""), "clicked");
  EXPECT_TRUE(contract::validate_success_output("click", *result.structured_content));

  EXPECT_EQ(events(), (std::vector<std::string>{std::string(history::kActionStartedType),
                                                std::string(history::kActionCompletedType)}));
  const Json action = turn(1);
  EXPECT_EQ(action.value("tool", ""), "click");
  EXPECT_EQ(action.value("result_summary", ""), "clicked");
  EXPECT_EQ(action.value("result_error", true), false);
  EXPECT_EQ(action["arguments"], (Json{{"x", 10}, {"y", 21}}));
  EXPECT_EQ(action["action_truth"].value("effect", ""), "unverifiable");
  EXPECT_EQ(cursor_->phases, (std::vector<std::uint8_t>{0, 1}));
}

TEST_F(FullCall, HistoryNamesEachActionByItsToolsFirstCapability) {
  std::vector<FakeTool*> fakes;
  for (const char* name : {"click", "type_text", "scroll", "get_cursor_position"}) {
    auto* tool = new FakeTool(name);
    tool->echo_structured = false;
    tool->answer = [](const Json&) { return clicked(contract::ActionEffect::kUnverifiable); };
    fakes.push_back(tool);
  }
  auto tools = registry(fakes);
  for (const std::string tool : {"click", "type_text", "scroll", "get_cursor_position"}) {
    SCOPED_TRACE(tool);
    call(*tools, tool, Json{{"x", 1}, {"y", 2}, {"text", "a"}});
    std::vector<std::optional<std::string>> capabilities;
    while (auto message = queue_->try_receive()) {
      capabilities.push_back(std::get<history::EventMessage>(*message).event->data.capability);
    }
    if (!contract::is_action_result_tool(tool)) {
      EXPECT_TRUE(capabilities.empty()) << "only action tools have history";
      continue;
    }
    const std::string first = runtime::default_capabilities_for(tool).at(0);
    EXPECT_EQ(capabilities, (std::vector<std::optional<std::string>>{first, first}));
  }
}

TEST_F(FullCall, AnOutcomeThatDoesNotCheckIsReplacedAndRecordedAsAnError) {
  auto* click = new FakeTool("click", kPlainClickProperties);
  click->answer = [](const Json&) { return clicked(contract::ActionEffect::kConfirmed); };
  auto* window = new FakeTool("get_window_state");  // echoes arguments its contract refuses
  auto tools = registry({click, window});

  const ToolResult result = call(*tools, "click", Json{{"x", 10}, {"y", 21}});
  EXPECT_TRUE(result.is_error.value_or(false));
  EXPECT_EQ(text_of(result),
            "internal action outcome mismatch for click: invalid internal execution record: "
            "ConfirmedRequiresEvidence; the tool may have executed. Verify state before retrying.");
  EXPECT_EQ(*result.structured_content,
            (Json{{"code", "action_outcome_mismatch"},
                  {"execution_state", "unknown"},
                  {"tool", "click"},
                  {"detail", "invalid internal execution record: ConfirmedRequiresEvidence"}}));
  EXPECT_FALSE(result.execution_record.has_value());
  const Json action = turn(1);
  EXPECT_EQ(action.value("result_error", false), true);
  // The summary is the tool's own text, taken before the replacement.
  EXPECT_EQ(action.value("result_summary", ""), "clicked");
  EXPECT_FALSE(action.contains("action_truth"));

  const ToolResult typed = call(*tools, "get_window_state", Json{{"pid", 4}});
  EXPECT_TRUE(typed.is_error.value_or(false));
  ASSERT_TRUE(typed.structured_content.has_value());
  EXPECT_EQ(typed.structured_content->value("code", ""), "typed_output_mismatch");
  EXPECT_EQ(typed.structured_content->value("execution_state", ""), "unknown");
  EXPECT_TRUE(text_of(typed).starts_with("internal typed output mismatch for get_window_state: "));
  EXPECT_TRUE(
      text_of(typed).ends_with("; the tool may have executed. Verify state before retrying."));
}

TEST_F(FullCall, SessionToolsLogTheirSessionAndAreNeverRecorded) {
  auto* start_session = new FakeTool("start_session");
  auto* end_session = new FakeTool("end_session");
  start_session->echo_structured = end_session->echo_structured = false;
  end_session->answer = [](const Json&) { return ToolResult::error("no such session"); };
  auto tools = registry({start_session, end_session});

  call(*tools, "start_session", Json{{"session", "work"}});
  call(*tools, "end_session", Json{{"session", "work"}});
  std::vector<std::string> types;
  std::optional<std::string> session_id;
  while (auto message = queue_->try_receive()) {
    const history::HistoryEvent& event = *std::get<history::EventMessage>(*message).event;
    types.push_back(event.type);
    session_id = event.data.session_id;
  }
  // A failed end logs nothing.
  EXPECT_EQ(types, (std::vector<std::string>{std::string(history::kSessionStartedType)}));
  // The event names the session the caller named, not the runtime's key for it.
  EXPECT_EQ(session_id, services_.history->session_id("work").value());
  EXPECT_TRUE(turn(1).is_null());
}

TEST_F(FullCall, ATurnIsPrivateForAnExistingProfileAndWarnedOfAClicksPredictedRefusal) {
  ASSERT_TRUE(services_.recording->stop_owner(std::nullopt));
  core::recording::RecordingStart recording;
  recording.directory = recording_dir_.path() / "rec";
  recording.state_capture_enabled = true;
  ASSERT_TRUE(services_.recording->start(std::move(recording)));
  hooks_.screenshot.set([](std::optional<std::uint64_t>, std::optional<std::int64_t>) {
    return core::recording::ScreenshotCapture{"png-bytes", std::nullopt};
  });
  services_.capture = std::make_shared<core::CaptureService>(
      std::make_shared<core::CaptureRegistry>(
          std::make_shared<core::FakeMonotonicClock>(core::MonotonicInstant{1, 0}), 4),
      1);
  std::vector<FakeTool*> fakes;
  for (const char* name : {"click", "type_text", "browser_prepare"}) {
    fakes.push_back(new FakeTool(name));
    fakes.back()->echo_structured = false;
  }
  fakes[0]->answer = [](const Json&) { return clicked(contract::ActionEffect::kUnverifiable); };
  auto tools = registry(fakes);
  const Json captured{{"status", "captured"}};
  const Json predicted{{"status", "unavailable"}, {"classification", "skipped_predicted_refusal"}};
  const Json attempted{{"status", "unavailable"}, {"classification", "capture_failed"}};
  const Json suppressed{{"status", "unavailable"}, {"classification", "privacy_suppressed"}};
  struct Case {
    std::string tool;
    Json arguments;
    Json before_state;
    Json before_screenshot;
  };
  // Each quotes a capture the registry does not know.
  const Json window{{"pid", 4}, {"window_id", 5}, {"capture_id", "none"}};
  const std::vector<Case> cases = {
      {"click", window, predicted, captured},
      {"type_text", window, attempted, captured},
      {"browser_prepare", Json{{"pid", 4}, {"strategy", {{"kind", "existing_profile"}}}},
       Json{{"status", "not_applicable"}, {"classification", "no_target_pid"}}, suppressed},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.tool);
    call(*tools, c.tool, c.arguments);
    const Json evidence = turn_file(static_cast<int>(i + 1), "evidence.json");
    ASSERT_FALSE(evidence.is_null()) << "turn " << i + 1;
    EXPECT_EQ(evidence["before"]["state"], c.before_state);
    EXPECT_EQ(evidence["before"]["screenshot"], c.before_screenshot);
  }
}

TEST_F(FullCall, ARecordingExemptToolHasHistoryButNoTurnOrFrame) {
  static std::vector<core::pip_hook::PipFrame>* frames = nullptr;
  std::vector<core::pip_hook::PipFrame> pushed;
  frames = &pushed;
  core::pip_hook::install_pip_push([](core::pip_hook::PipFrame frame) {
    if (frames != nullptr) frames->push_back(std::move(frame));
  });
  hooks_.screenshot.set([](std::optional<std::uint64_t>, std::optional<std::int64_t>) {
    return core::recording::ScreenshotCapture{"png-bytes", std::nullopt};
  });
  auto* click = new FakeTool("click", kPlainClickProperties);
  click->answer = [](const Json&) { return clicked(contract::ActionEffect::kUnverifiable); };
  auto tools = registry({click});

  call(*tools, "click", Json{{"x", 10}, {"y", 21}});
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(std::string(pushed[0].image.begin(), pushed[0].image.end()), "png-bytes");
  EXPECT_EQ(pushed[0].label, synthesize_action_label("click", Json{{"x", 10}, {"y", 21}}));
  EXPECT_FALSE(turn(1).is_null());
  events();

  click->mutable_definition().recording_exempt = true;
  call(*tools, "click", Json{{"x", 10}, {"y", 21}});
  EXPECT_EQ(pushed.size(), 1u);
  EXPECT_TRUE(turn(2).is_null());
  EXPECT_EQ(events().size(), 2u);
  frames = nullptr;
}

}  // namespace
}  // namespace qor::runtime
