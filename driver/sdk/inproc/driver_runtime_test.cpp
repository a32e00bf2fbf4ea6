// The runtime around the dispatch: the shut-down refusal, activity events, the recording stop of
// an ended session, session binding, teardown and the maintenance thread.
#include "driver/sdk/inproc/driver_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "driver/core/session/session.h"
#include "driver/core/snapshot_store.h"
#include "driver/sdk/dispatch/dispatch_test_support.h"
#include "driver/sdk/inproc/testing_tools.h"
#include "testing/test_certs.h"

namespace qor::runtime {
namespace {

using core::async::Task;
using core::session_authorization::EffectiveAuthorizationContext;
using core::session_authorization::RegistryConfig;
using testing_support::FakeTool;

// "start_session" or "end_session" answering an output their contract accepts.
FakeTool* session_tool(const std::string& name) {
  // Handed out as a raw pointer so that a test can swap `answer` after `runtime()` has passed the
  // tool to the registry.
  auto* tool = new FakeTool(name);
  tool->answer = [name](const Json& arguments) {
    ToolResult result;
    result.content.emplace_back(TextContent{"ran " + name, std::nullopt});
    result.structured_content = testing_tools::session_output(name, arguments);
    return result;
  };
  return tool;
}

const Json kClickProperties = {{"x", {{"type", "number"}}}, {"y", {{"type", "number"}}}};

class Sink final : public RuntimeActivitySink {
 public:
  // Locked because the sink may be called from a thread other than the one reading the events.
  void on_activity(const RuntimeActivityEvent& event) override {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  // Gives the events in order of arrival, reduced to kind and tool, so that a whole sequence can
  // be compared at once.
  std::vector<std::pair<int, std::string>> kinds() {
    std::lock_guard lock(mutex);
    std::vector<std::pair<int, std::string>> out;
    for (const auto& event : events) out.emplace_back(event.kind, event.tool);
    return out;
  }
  std::mutex mutex;
  std::vector<RuntimeActivityEvent> events;
};

// Builds a runtime with fake tools, a recording sink and a fresh authorization registry. Tests
// call `runtime()` first, since it creates the `authorizations_` that `session()` binds against,
// and drive tasks with `finish`, or with `start` and `drain` when they need to look at a task
// halfway.
class RuntimeTest : public testing_support::DispatchTest {
 protected:
  std::shared_ptr<DriverRuntime> runtime(std::vector<FakeTool*> tools,
                                         LifecycleMaintenanceWork maintenance = {}) {
    RegistryConfig config;
    config.delegation_enabled = true;
    config.allowed_modes = {core::authorization::PermissionMode::kStandard};
    // The ceilings are lifted so that they cannot cut the lifetimes `session()` asks for, 3600 and
    // 600 seconds.
    config.session_lifetime_ceiling = core::Duration::max();
    config.idle_lifetime_ceiling = core::Duration::max();
    authorizations_ = std::make_shared<SessionAuthorizationRegistry>(config);
    auto base = std::make_shared<EffectiveAuthorizationContext>();
    // Puts the base context in the same runtime scope as the contexts this registry resolves. The
    // destructor cleans up by the base context's scope key, while the destruction test reads the
    // key from a session's context, so the two must agree.
    base->runtime_scope_id = authorizations_->generation();
    DriverRuntimeParts parts;
    parts.registry = registry(std::move(tools));
    parts.authorizations = authorizations_;
    parts.base_context = base;
    parts.activity_sink = sink_;
    parts.maintenance = std::move(maintenance);
    return DriverRuntime::create(std::move(parts));
  }

  // A delegated session "work" on the runtime.
  std::shared_ptr<RuntimeSession> session(const std::shared_ptr<DriverRuntime>& rt) {
    auto [lease, connection] = authorizations_->trusted_in_process_binding();
    core::session_authorization::DelegatedSessionRequest request;
    request.public_session = "work";
    request.transport_session = "direct-test";
    request.session_lifetime = core::Duration::seconds(3600);
    request.idle_lifetime = core::Duration::seconds(600);
    EXPECT_TRUE(authorizations_->bind_delegated_session(lease, connection, request));
    // Looks the binding up by the same connection and the same two names it was made with.
    auto context = authorizations_->resolve_delegated(connection, "work", "direct-test");
    EXPECT_TRUE(context);
    return std::make_shared<RuntimeSession>("work", rt, *context, lease, connection);
  }

  // Runs the task to its end (it may wait for a thread of its own).
  template <class T>
  T finish(Task<T> task) {
    auto result = start(std::move(task));
    // Gives up after 500 turns of at most 10 ms of waiting each, about five seconds, so a task
    // that hangs fails the test instead of blocking it.
    for (int i = 0; i < 500 && !result->has_value(); ++i) {
      // An I/O context that has run out of work stays stopped and would run nothing more until
      // restarted. That can happen here while the task waits for the thread of `run_blocking`.
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(result->has_value() && (*result)->has_value());
    // For `Task<void>`, as from `shut_down`, there is no value to hand back.
    if constexpr (!std::is_void_v<T>) return std::move((*result)->value());
  }

  std::optional<ToolResult> call(DriverRuntime& rt, std::string tool, Json arguments,
                                 SharedContext ctx = nullptr) {
    // Without a context of its own, a call runs under the one of the dispatch fixture.
    if (!ctx) ctx = context();
    return finish(rt.invoke_with_context(std::move(arguments), std::move(tool), ctx));
  }

  void start_recording(const std::optional<std::string>& owner) {
    core::recording::RecordingStart settings;
    settings.directory = dir_.path();
    settings.owner = owner;
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(services_.recording->start(std::move(settings)));
  }

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<SessionAuthorizationRegistry> authorizations_;
  fixtures::TempDir dir_;
};

// The flag is checked before the dispatch and before any event is built, so neither the tool nor
// the sink may have noticed the call.
TEST_F(RuntimeTest, AShutDownRuntimeAnswersNoneWithoutRunningTheTool) {
  auto* echo = new FakeTool("get_cursor_position");
  auto rt = runtime({echo});
  finish(rt->shut_down());
  EXPECT_TRUE(rt->is_shut_down());
  EXPECT_FALSE(call(*rt, "get_cursor_position", Json::object()));
  EXPECT_TRUE(echo->seen->empty());
  EXPECT_TRUE(sink_->events.empty());
}

TEST_F(RuntimeTest, ShutDownWaitsForRunningCallsAndRefusesLaterOnes) {
  // This tool waits on its own `gate`, which keeps the call inside the runtime's shared gate until
  // the test opens it.
  auto* slow = new FakeTool("get_cursor_position", Json(), FakeTool::Run::kWait);
  auto rt = runtime({slow});
  auto running = start(rt->invoke_with_context(Json::object(), "get_cursor_position", context()));
  auto stopping = start(rt->shut_down());
  // The flag is already up, but the exclusive lock has to wait for the running call.
  EXPECT_FALSE(stopping->has_value());
  // Answered at once, with no `drain`: the first flag check returns before the gate is touched, so
  // the call does not queue behind the shut-down.
  EXPECT_FALSE(start(rt->invoke_with_context(Json::object(), "get_cursor_position", context()))
                   ->value()
                   .value());
  slow->gate.set(true);
  drain();
  ASSERT_TRUE(running->has_value());
  // The running call keeps its result, as the flag is not looked at again after the tool has
  // started.
  EXPECT_TRUE((*running)->value().has_value());
  EXPECT_TRUE(stopping->has_value());
}

TEST_F(RuntimeTest, ActivityEventsFollowTheResult) {
  auto* refused = new FakeTool("check_for_update");
  // An error with a code at `/refusal/code` counts as refused (kind 1); the next tool's plain
  // error has no code and counts as failed (kind 2).
  refused->answer = [](const Json&) {
    return ToolResult::with_structured(ToolResult::error("no"), {{"refusal", {{"code", "x"}}}});
  };
  auto* failed = new FakeTool("health_report");
  failed->answer = [](const Json&) { return ToolResult::error("broken"); };
  auto rt = runtime({session_tool("start_session"), session_tool("end_session"), refused, failed,
                     new FakeTool("click", kClickProperties)});
  using Kinds = std::vector<std::pair<int, std::string>>;
  struct Case {
    std::string tool;
    Json arguments;
    Kinds kinds;
  };
  // The call's own event comes first and the lifecycle events follow. A successful `end_session`
  // gives 0, then 4 (ending) and 6 (ended), even without a session label; `start_session` gives 0
  // and then 5.
  const std::vector<Case> cases = {
      {"start_session", {{"session", "s"}}, {{0, "start_session"}, {5, "start_session"}}},
      {"end_session", Json::object(), {{0, "end_session"}, {4, "end_session"}, {6, "end_session"}}},
      {"check_for_update", Json::object(), {{1, "check_for_update"}}},
      {"health_report", Json::object(), {{2, "health_report"}}},
      {"click", {{"x", 1}, {"y", 2}}, {{0, "click"}}},
  };
  for (const Case& c : cases) {
    // Events pile up in the shared sink, so each case starts from an empty list.
    sink_->events.clear();
    ASSERT_TRUE(call(*rt, c.tool, c.arguments)) << c.tool;
    EXPECT_EQ(sink_->kinds(), c.kinds) << c.tool;
  }
  sink_->events.clear();
  call(*rt, "check_for_update", {{"session", "s1"}});
  ASSERT_EQ(sink_->events.size(), 1u);
  EXPECT_EQ(sink_->events[0].refusal_code, "x");
  EXPECT_EQ(sink_->events[0].session, "s1");
  sink_->events.clear();
  call(*rt, "check_for_update", {{"session", ""}});
  ASSERT_EQ(sink_->events.size(), 1u);
  EXPECT_FALSE(sink_->events[0].session) << "an empty label names no session";
  sink_->events.clear();
  call(*rt, "click", {{"x", 1}, {"y", 2}});
  ASSERT_EQ(sink_->events.size(), 1u);
  const RuntimeActivityEvent& event = sink_->events[0];
  // The call's event carries the risk class of the tool call, unlike the fixed "r0" of the
  // lifecycle event checked below.
  EXPECT_EQ(event.risk, "r1");
  EXPECT_FALSE(event.refusal_code);
  EXPECT_GT(event.timestamp_ms, 0u);
  sink_->events.clear();
  call(*rt, "start_session", {{"session", "s2"}});
  ASSERT_EQ(sink_->events.size(), 2u);
  // Index 0 is the call itself and index 1 the session-started event.
  EXPECT_EQ(sink_->events[1].risk, "r0");
  EXPECT_TRUE(sink_->events[1].enforcement_adapters.empty());
  EXPECT_EQ(sink_->events[1].session, "s2");
  EXPECT_GT(rt->last_activity(), 0u);
}

TEST_F(RuntimeTest, EndSessionStopsTheRecordingOwnedByItsKey) {
  auto rt = runtime({session_tool("end_session"), new FakeTool("get_screen_size")});
  const SharedContext ctx = context();
  // The recording's owner is the key made from this very context and label. The calls below use
  // the same `ctx`, so that `end_session` on "work" arrives at the same key.
  start_recording(ctx->runtime_session_key("work"));
  call(*rt, "get_screen_size", {{"session", "work"}}, ctx);
  EXPECT_TRUE(services_.recording->current_state().active) << "another tool on the session";
  call(*rt, "end_session", Json::object(), ctx);
  EXPECT_TRUE(services_.recording->current_state().active) << "no string session: no stop";
  // A stop is attempted here, but with the key of "other", which does not own the recording.
  call(*rt, "end_session", {{"session", "other"}}, ctx);
  EXPECT_TRUE(services_.recording->current_state().active) << "another owner";
  call(*rt, "end_session", {{"session", "work"}}, ctx);
  // Can be checked straight away, because the call waits for the stop to finish before it returns
  // its result.
  EXPECT_FALSE(services_.recording->current_state().active);
}

TEST_F(RuntimeTest, ASessionBoundCallRunsOnItsOwnSession) {
  auto* echo = new FakeTool("get_cursor_position");
  auto rt = runtime({echo});
  auto bound = session(rt);
  struct Case {
    Json arguments;
    std::string refusal;  // empty: the call runs with "session" set to "work"
  };
  // The number 7 is replaced, not refused, since only a different string counts as a substitution.
  // The array is refused before any session is looked up in it.
  const std::vector<Case> cases = {
      {Json::object(), ""},
      {{{"session", "work"}}, ""},
      {{{"session", 7}}, ""},
      {{{"_session_id", "x"}, {"session", "work"}}, ""},
      {{{"session", "other"}},
       "public session substitution does not match the bound authorization context"},
      {Json::array(), "session-bound actions require an object argument"},
  };
  for (const Case& c : cases) {
    echo->seen->clear();
    auto result = finish(bound->invoke(c.arguments, "get_cursor_position"));
    ASSERT_TRUE(result) << c.arguments;
    if (c.refusal.empty()) {
      ASSERT_EQ(echo->seen->size(), 1u) << c.arguments;
      const Json& ran = echo->seen->at(0).arguments;
      EXPECT_NE(ran.value("_session_id", Json()), "x") << c.arguments;
      // The tool sees the bound name behind a prefix added on the way through the dispatch, so
      // only the ending is compared.
      EXPECT_TRUE(ran.value("session", "").ends_with(":work")) << c.arguments;
      EXPECT_EQ(code_of(*result), "") << c.arguments;
    } else {
      // A refusal comes from the session itself, before the runtime is called.
      EXPECT_TRUE(echo->seen->empty()) << c.arguments;
      EXPECT_EQ(code_of(*result), "permission_denied") << c.arguments;
      EXPECT_EQ(text_of(*result), c.refusal);
    }
  }
}

TEST_F(RuntimeTest, EndSessionThroughASessionRevokesItsConnection) {
  auto* end = session_tool("end_session");
  auto rt = runtime({end, new FakeTool("get_cursor_position")});
  auto bound = session(rt);
  finish(bound->invoke(Json::object(), "get_cursor_position"));
  EXPECT_FALSE(bound->context()->is_revoked());
  // Keeps the successful answer so that it can be put back after the failing round.
  const auto ends = end->answer;
  end->answer = [](const Json&) { return ToolResult::error("not ended"); };
  finish(bound->invoke(Json::object(), "end_session"));
  // The connection is revoked only on a result that is not an error.
  EXPECT_FALSE(bound->context()->is_revoked()) << "a failed end keeps the session";
  end->answer = ends;
  finish(bound->invoke(Json::object(), "end_session"));
  EXPECT_TRUE(bound->context()->is_revoked());
}

TEST_F(RuntimeTest, ReleasingASessionRevokesItsBinding) {
  auto rt = runtime({});
  auto bound = session(rt);
  // A reference of the test's own, so the context can still be asked after the session is gone.
  const SharedContext ctx = bound->context();
  bound.reset();
  EXPECT_TRUE(ctx->is_revoked());
}

// A per-scope store that notes its retirement.
class RetiringStore final : public core::snapshot_store::RuntimeStore {
 public:
  std::uint64_t retire() override {
    retired = true;
    return 0;
  }
  bool retired = false;
};

TEST_F(RuntimeTest, DestructionRevokesWhatItsScopeLeftAndStopsTheRecording) {
  auto rt = runtime({});
  auto bound = session(rt);
  const SharedContext ctx = bound->context();
  const std::string key = ctx->runtime_session_key("work");
  {
    // The admission is confined to this block and released before the teardown; what stays behind
    // is the session's entry under `key`.
    auto admitted = core::session::begin_session_dispatch(key, "work", "owner", false, {});
    ASSERT_TRUE(admitted);
  }
  // The owner is unrelated to the session, which shows that the teardown stops the recording
  // whoever owns it.
  start_recording("someone");
  const std::string scope = ctx->runtime_scope_key();
  core::session::suspend_runtime_scope(scope);
  auto store = std::make_shared<RetiringStore>();
  core::snapshot_store::register_runtime_store(scope, store);
  // The session holds a reference to the runtime, so it has to go first; otherwise `rt.reset()`
  // would not destroy the runtime.
  bound.reset();
  rt.reset();
  EXPECT_FALSE(core::session::is_runtime_scope_suspended(scope));
  EXPECT_TRUE(store->retired);
  EXPECT_TRUE(ctx->is_revoked());
  // Zero sessions revoked means the destructor left none under this prefix.
  EXPECT_EQ(core::session::revoke_sessions_with_prefix(runtime_prefix(ctx->runtime_scope_key())),
            0u);
  EXPECT_FALSE(core::session::is_session_ended(key)) << "ended, then forgotten";
  EXPECT_FALSE(services_.recording->current_state().active);
}

TEST_F(RuntimeTest, DestructionAfterShutDownLeavesTheRecording) {
  auto rt = runtime({});
  start_recording(std::nullopt);
  // Raises the flag that the destructor reads back, which makes it skip the recording stop.
  finish(rt->shut_down());
  rt.reset();
  EXPECT_TRUE(services_.recording->current_state().active);
  // Ends the recording that the runtime left running.
  ASSERT_TRUE(services_.recording->stop_owner(std::nullopt));
}

TEST_F(RuntimeTest, TheMaintenanceThreadMayDropTheLastReference) {
  // Shared with the maintenance thread, which outlives this test's frame.
  struct Handover {
    std::mutex mutex;
    std::weak_ptr<DriverRuntime> runtime;
    bool taken = false;
    std::promise<void> released;
    std::promise<void> destroyed;
  };
  auto handover = std::make_shared<Handover>();
  std::shared_future<void> released = handover->released.get_future().share();
  std::future<void> destroyed = handover->destroyed.get_future();
  LifecycleMaintenanceWork work;
  work.interval = std::chrono::milliseconds(1);
  // Takes a reference, waits until the test has dropped its own, then destroys the runtime from
  // inside the tick. The destructor finds itself on the maintenance thread and detaches it instead
  // of joining; the loop ends at its next wait, as the stop is already posted.
  work.tick = [handover, released] {
    std::shared_ptr<DriverRuntime> held;
    {
      std::lock_guard lock(handover->mutex);
      held = handover->runtime.lock();
      // Early ticks may run before the test has published the runtime and find nothing to lock.
      // `taken` lets one tick go through, since a promise can be fulfilled only once.
      if (!held || handover->taken) return;
      handover->taken = true;
    }
    released.wait();
    held.reset();  // the runtime goes on this very thread
    handover->destroyed.set_value();
  };
  auto rt = runtime({}, std::move(work));
  {
    std::lock_guard lock(handover->mutex);
    handover->runtime = rt;
  }
  // Wait until the tick holds its reference: then this one is not the last.
  while (rt.use_count() < 2) std::this_thread::yield();
  rt.reset();
  handover->released.set_value();
  // The detached thread cannot be joined, so the promise reports the destruction; a deadlock there
  // shows up as a timeout after ten seconds.
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace qor::runtime
