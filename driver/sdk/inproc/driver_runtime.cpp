// The in-process runtime around the dispatch pipeline: gate, shut-down flag, activity events,
// recording stop of ended sessions, maintenance thread, teardown; and session-bound calls.
#include "driver/sdk/inproc/driver_runtime.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "driver/core/async/oneshot.h"
#include "driver/core/call_args.h"
#include "driver/core/policy/adapters.h"
#include "driver/core/policy/risk.h"
#include "driver/core/session/session.h"
#include "driver/core/snapshot_store.h"
#include "driver/core/tool_args.h"
#include "driver/sdk/dispatch/arguments.h"
#include "driver/sdk/runtime/refusals.h"

namespace qor::runtime {
namespace {

// Carries a tool call from the host to the tool registry and tidies up behind it.
// `RuntimeSession::invoke` pins the arguments to its own session and passes them to the runtime,
// which checks the shut-down flag, takes the gate shared, dispatches, reports to the sink and, for
// `end_session`, stops the recording under that session's key. Flag and gate work as a pair:
// `shut_down` raises the flag first and then takes the gate exclusively. The maintenance loop
// works on a stop channel it shares with the runtime, not on the runtime object.
constexpr std::string_view kExistingProfileAdapter = "browser_prepare.existing_profile";

std::uint64_t unix_ms(const base::Clock& clock) {
  return core::session_authorization::now_unix_ms(clock);
}

// A tool's structured content may have any shape: whatever holds no text there has no code.
std::optional<std::string> refusal_code_of(const ToolResult& result) {
  if (!result.structured_content) return std::nullopt;
  const std::string* code = core::call_args::text(
      core::call_args::at_pointer(*result.structured_content, "/refusal/code"));
  if (code == nullptr) return std::nullopt;
  return *code;
}

// An absent flag counts as success.
bool is_error(const ToolResult& result) { return result.is_error.value_or(false); }

// Runs `work` on a thread of its own and waits for it without holding the task's thread: it may
// join threads and write files.
core::async::Task<void> run_blocking(std::function<void()> work) {
  // The thread gets a copy of `done` and this coroutine waits on the original, so the two share
  // one state.
  core::async::Oneshot<bool> done;
  try {
    std::thread([work = std::move(work), done]() mutable {
      // An exception leaving a thread's function would terminate the process. Swallowing it here
      // also makes sure `done` is set, without which the waiting coroutine would never resume.
      try {
        work();
      } catch (...) {
      }
      done.set(true);
    }).detach();
  } catch (const std::system_error&) {
    work();  // no thread to be had: do it here rather than not at all
    co_return;
  }
  co_await done.wait();
}

}  // namespace

RuntimeActivityEvent activity_lifecycle_event(std::uint8_t kind, std::string tool,
                                              std::optional<std::string> session,
                                              const base::Clock& clock) {
  RuntimeActivityEvent event;
  event.tool = std::move(tool);
  event.risk = "r0";
  event.session = std::move(session);
  event.timestamp_ms = unix_ms(clock);
  event.kind = kind;
  return event;
}

std::shared_ptr<DriverRuntime> DriverRuntime::create(DriverRuntimeParts parts) {
  // Taken out before `parts` is moved away; the constructor does not keep the maintenance work.
  LifecycleMaintenanceWork work = std::move(parts.maintenance);
  std::shared_ptr<DriverRuntime> runtime(new DriverRuntime(std::move(parts)));
  runtime->start_lifecycle_maintenance(std::move(work));
  return runtime;
}

DriverRuntime::DriverRuntime(DriverRuntimeParts parts)
    : registry_(std::move(parts.registry)),
      authorizations_(std::move(parts.authorizations)),
      base_context_(std::move(parts.base_context)),
      activity_sink_(std::move(parts.activity_sink)),
      clock_(parts.clock) {}

DriverRuntime::~DriverRuntime() {
  // The old value tells whether `shut_down` ran before; it decides below whether the recording is
  // stopped.
  const bool was_shut_down = shut_down_.exchange(true, std::memory_order_acq_rel);
  // Comes before the revocations so that no tick runs alongside them, unless this destructor is
  // itself running inside a tick.
  stop_lifecycle_maintenance();
  authorizations_->revoke_all();
  const std::string scope = base_context_->runtime_scope_key();
  const std::string prefix = runtime_prefix(scope);
  // Revoking leaves the sessions marked as ended, and the next call removes those marks. In the
  // opposite order the marks would stay in the process-wide table.
  core::session::revoke_sessions_with_prefix(prefix);
  core::session::forget_ended_sessions_with_prefix(prefix);
  core::session::forget_suspended_runtime_scope(scope);
  core::snapshot_store::retire_runtime_scope(scope);
  // Without an owner this stops the recording whoever owns it. After an explicit `shut_down` a
  // running recording is left alone.
  if (!was_shut_down && registry_->services().recording) {
    (void)registry_->services().recording->stop_owner(std::nullopt);
  }
}

void DriverRuntime::start_lifecycle_maintenance(LifecycleMaintenanceWork work) {
  // Owned jointly with the thread, because a detached thread locks this mutex once more after the
  // runtime is gone. For the same reason the lambda does not capture `this`.
  auto stop = std::make_shared<StopChannel>();
  std::thread thread([stop, work = std::move(work)] {
    try {
      while (true) {
        {
          std::unique_lock lock(stop->mutex);
          // True means stopped, false means the interval ran out and a tick is due. The first tick
          // therefore comes one interval after the start, and a stop during the wait is noticed
          // without sitting out the rest of it. The lock is released before the tick, so a stop
          // can be posted while a tick runs.
          if (stop->wake.wait_for(lock, work.interval, [&] { return stop->stopped; })) return;
        }
        if (work.tick) work.tick();
      }
    } catch (...) {
      // A failed upkeep ends the thread; the join that follows has nothing to report.
    }
  });
  std::lock_guard lock(maintenance_mutex_);
  maintenance_.emplace(LifecycleMaintenance{std::move(stop), std::move(thread)});
}

void DriverRuntime::stop_lifecycle_maintenance() {
  std::optional<LifecycleMaintenance> maintenance;
  {
    std::lock_guard lock(maintenance_mutex_);
    // Moves the thread out under the lock, so a second call finds nothing to stop and the join
    // happens without holding the mutex.
    maintenance.swap(maintenance_);
  }
  if (!maintenance) return;
  {
    std::lock_guard lock(maintenance->stop->mutex);
    // Set under the channel's mutex: otherwise the change could fall between the thread's check
    // and its sleep, and the notification would be lost.
    maintenance->stop->stopped = true;
  }
  maintenance->stop->wake.notify_all();
  if (maintenance->thread.get_id() == std::this_thread::get_id()) {
    // The thread's own upkeep dropped the runtime: it cannot join itself, so it is let go and
    // ends when its upkeep returns.
    maintenance->thread.detach();
  } else if (maintenance->thread.joinable()) {
    maintenance->thread.join();
  }
}

void DriverRuntime::emit(const RuntimeActivityEvent& event) const {
  if (activity_sink_) activity_sink_->on_activity(event);
}

core::async::Task<void> DriverRuntime::shut_down() {
  // The order matters: with the flag up first, a call that gets the gate later sees it in its
  // second check and runs no tool. The exclusive lock is granted once the running calls have
  // released their shared holds, and is dropped again as this coroutine ends.
  shut_down_.store(true, std::memory_order_release);
  core::async::LockGuard exclusive = co_await gate_.lock_exclusive();
}

core::async::Task<std::optional<ToolResult>> DriverRuntime::invoke_with_context(
    Json arguments, std::string tool, SharedContext context, std::stop_token stop,
    std::shared_ptr<const std::string> arguments_text) {
  // The call's own task, handed back as it is: no frame of its own around it.
  return invoke_with_context_and_evidence(std::move(arguments), std::move(tool), std::move(context),
                                          TrustedInvocationEvidence{}, std::move(stop),
                                          std::move(arguments_text));
}

core::async::Task<std::optional<ToolResult>> DriverRuntime::invoke_with_context_and_evidence(
    Json arguments, std::string tool, SharedContext context, TrustedInvocationEvidence evidence,
    std::stop_token stop, std::shared_ptr<const std::string> arguments_text) {
  if (is_shut_down()) co_return std::nullopt;
  // Whole seconds, rounded down: 1999 ms is stored as 1.
  last_activity_.store(unix_ms(*clock_) / 1000, std::memory_order_relaxed);
  core::async::LockGuard hold = co_await gate_.lock_shared();
  // Checked again because the runtime may have been shut down while this call waited for the gate.
  // `hold` then lives to the end of the coroutine, so `shut_down` also waits for the events and
  // the recording stop below.
  if (is_shut_down()) co_return std::nullopt;

  std::optional<std::string> label = dispatch_args::text(arguments, "session");
  std::optional<std::string> ended_key;
  // Worked out before the dispatch, which moves the arguments away.
  if (tool == "end_session" && label) ended_key = context->runtime_session_key(*label);
  // An empty label names no session in the activity events.
  if (label && label->empty()) label.reset();
  // The risk class and the adapters only go into activity events: taken when a sink hears them.
  core::authorization::RiskClass risk{};
  std::vector<std::string> adapters;
  if (activity_sink_) {
    risk = core::authorization::classify_tool_call(tool, arguments);
    for (const auto* row : core::authorization::enforcement_adapters_for_call(tool, arguments)) {
      adapters.emplace_back(row->id);
    }
  }

  ToolResult result = co_await registry_->invoke_with_context_and_evidence(
      tool, std::move(arguments), context, std::move(evidence), std::move(stop),
      std::move(arguments_text));

  if (activity_sink_) {
    RuntimeActivityEvent event;
    event.tool = tool;
    event.enforcement_adapters = adapters;
    event.risk = std::string(core::authorization::risk_class_name(risk));
    event.session = label;
    // For example, `{"refusal": {"code": "x"}}` in an error result gives "x" and the kind refused;
    // an error without such a code is reported as failed.
    event.refusal_code = refusal_code_of(result);
    event.timestamp_ms = unix_ms(*clock_);
    if (!is_error(result)) {
      event.kind = kActivityCallSucceeded;
    } else {
      event.kind = event.refusal_code ? kActivityCallRefused : kActivityCallFailed;
    }
    emit(event);
    if (!is_error(result)) {
      if (tool == "start_session") {
        emit(activity_lifecycle_event(kActivitySessionStarted, "start_session", label, *clock_));
      }
      if (std::ranges::find(adapters, kExistingProfileAdapter) != adapters.end()) {
        // The call's event is sent a second time with a new kind and time; risk, adapters and
        // session stay as they were.
        event.kind = kActivityExistingBrowserProfile;
        event.timestamp_ms = unix_ms(*clock_);
        emit(event);
      }
      if (tool == "end_session") {
        emit(activity_lifecycle_event(kActivitySessionEnding, "end_session", label, *clock_));
        emit(activity_lifecycle_event(kActivitySessionEnded, "end_session", label, *clock_));
      }
    }
  }

  if (ended_key && registry_->services().recording) {
    std::shared_ptr<core::recording::RecordingSession> recording = registry_->services().recording;
    // Named: g++ 12 destroys a temporary of a co_await expression twice.
    std::function<void()> stop = [recording, owner = *ended_key] {
      (void)recording->stop_owner(owner);
    };
    co_await run_blocking(std::move(stop));
  }
  co_return result;
}

// `authorizations_` is read from `runtime_`, not from the moved-from parameter, which relies on
// `runtime_` being declared first in the class.
RuntimeSession::RuntimeSession(std::string public_session, std::shared_ptr<DriverRuntime> runtime,
                               SharedContext context, TrustedHostLease lease,
                               ActionConnection connection)
    : public_session_(std::move(public_session)),
      runtime_(std::move(runtime)),
      authorizations_(runtime_->authorizations()),
      context_(std::move(context)),
      lease_(lease),
      connection_(connection) {}

RuntimeSession::~RuntimeSession() {
  authorizations_->revoke_connection(connection_);
  authorizations_->revoke_host(lease_);
}

core::async::Task<std::optional<ToolResult>> RuntimeSession::invoke(
    Json arguments, std::string tool, std::stop_token stop,
    std::shared_ptr<const std::string> arguments_text) {
  core::tool_args::sanitize_reserved_args(arguments);
  if (!arguments.is_object()) {
    co_return permission_denied_result("session-bound actions require an object argument");
  }
  // Only a different string is refused. A missing session or one of another type, such as 7, is
  // overwritten with the bound name below.
  auto it = arguments.find("session");
  if (it != arguments.end() && it->is_string() && it->get<std::string>() != public_session_) {
    co_return permission_denied_result(
        "public session substitution does not match the bound authorization context");
  }
  arguments["session"] = public_session_;
  // Compared now because `tool` is moved into the call.
  const bool ends_session = tool == "end_session";
  std::optional<ToolResult> result = co_await runtime_->invoke_with_context(
      std::move(arguments), std::move(tool), context_, std::move(stop), std::move(arguments_text));
  // A failed end, or none from a shut-down runtime, keeps the connection usable.
  if (ends_session && result && !is_error(*result)) {
    authorizations_->revoke_connection(connection_);
  }
  co_return result;
}

}  // namespace qor::runtime
