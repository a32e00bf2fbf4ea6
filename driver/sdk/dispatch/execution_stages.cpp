// The execution stages of one authorized call (30 to 52): commit, session dispatch, the run with
// its cursor span, history action, recording turn and desktop coordination, and the result's
// action record, outcome and output checks, history, recording and picture-in-picture frame.
#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <utility>

#include "driver/contract/tool_index.h"
#include "driver/core/cursor_events.h"
#include "driver/core/desktop_capture_scale.h"
#include "driver/core/pip_hook.h"
#include "driver/core/session/session.h"
#include "driver/sdk/dispatch/arguments.h"
#include "driver/sdk/dispatch/tool_registry.h"
#include "driver/sdk/runtime/action_outcome.h"
#include "driver/sdk/runtime/refusals.h"
#include "driver/sdk/runtime/tool_tables.h"

namespace qor::runtime {
namespace {

namespace history = core::history;
using core::async::Task;
using dispatch_args::i64;
using dispatch_args::text;
using dispatch_args::u64;

// Tools that run outside any driver session.
constexpr std::array<std::string_view, 7> kSessionExempt = {
    "get_session",   "end_session",       "start_session",    "health_report",
    "list_sessions", "check_permissions", "get_session_state"};

// Tools whose calls never become recording turns, besides those their definition exempts.
constexpr std::array<std::string_view, 6> kNeverRecorded = {
    "start_recording",     "stop_recording", "replay_trajectory",
    "get_recording_state", "start_session",  "end_session"};

bool listed(std::span<const std::string_view> names, std::string_view tool) {
  return std::ranges::find(names, tool) != names.end();
}

// The public projection of the result's record, as publishing reads it.
PublicProjection public_projection(const ToolResult& result) {
  if (!result.execution_record) return std::nullopt;
  auto projected = result.execution_record->public_result();
  if (!projected) {
    return std::expected<contract::ActionResult, std::string>(
        std::unexpect, std::string(core::to_string(projected.error())));
  }
  return std::expected<contract::ActionResult, std::string>(std::move(*projected));
}

// The error that replaces a result whose outcome does not check; the tool may still have acted.
ToolResult outcome_mismatch(std::string_view what, std::string_view code, const std::string& tool,
                            const std::string& detail) {
  return ToolResult::with_structured(
      ToolResult::error("internal " + std::string(what) + " mismatch for " + tool + ": " + detail +
                        "; the tool may have executed. Verify state before retrying."),
      Json{{"code", code}, {"execution_state", "unknown"}, {"tool", tool}, {"detail", detail}});
}

std::optional<std::string> first_text(const ToolResult& result) {
  for (const Content& item : result.content) {
    if (const auto* text_item = std::get_if<TextContent>(&item)) return text_item->text;
  }
  return std::nullopt;
}

}  // namespace

Task<ToolResult> ToolRegistry::run_admitted(AdmittedCall call) {
  // Every refusal of the consent stages ends the call here, releasing its text input.
  if (auto refused = co_await authorize_adapters(call)) co_return std::move(*refused);
  co_return co_await execute(std::move(call));
}

Task<ToolResult> ToolRegistry::execute(AdmittedCall call) {
  const std::string& tool_name = call.tool_name;
  Json& working = call.working_arguments;

  // 30. The context is checked once more and its idle time renewed.
  if (auto committed = call.context->commit_authorized_dispatch(); !committed) {
    co_return permission_denied_result(committed.error());
  }

  // 31. Every call but the session tools' own runs admitted into its driver session.
  std::optional<core::session::SessionDispatchGuard> session_guard;
  if (!listed(kSessionExempt, tool_name)) {
    if (!call.session_id) {
      co_return protected_refusal("session_unavailable",
                                  "an admitted session-requiring call has no lifecycle identity");
    }
    const std::string transport = text(working, "_transport_session_id").value_or(*call.session_id);
    const auto label = text(working, "_public_session_label");
    const auto metadata = core::session::infer_transport_metadata(transport);
    const bool ttl = call.context->delegated && call.context->idle_lifetime.has_value();
    auto admitted =
        ttl ? core::session::begin_session_dispatch_with_ttl(
                  *call.session_id, label, transport, !label, metadata, call.context->idle_lifetime)
            : core::session::begin_session_dispatch(*call.session_id, label, transport, !label,
                                                    metadata);
    if (!admitted) co_return protected_refusal(kSessionEnded, admitted.error());
    session_guard.emplace(std::move(*admitted));
  }

  // 32. The processes running before a launch, to tell the launched one apart.
  std::optional<std::set<std::int64_t>> launch_snapshot;
  if (tool_name == "launch_app" && session_guard) {
    launch_snapshot = co_await snapshot_running_pids(call.task);
  }

  // 33. Start time, cursor span and history action.
  core::recording::RecordingSession& recording = *services_.recording;
  const std::uint64_t start_ms = recording.now_ms();
  std::optional<core::cursor_events::ToolCursorGuard> cursor_span =
      core::cursor_events::begin_tool(tool_name, working);
  std::optional<history::PendingHistoryAction> history_action;
  if (services_.history) {
    history_action =
        services_.history->begin_action(tool_name, call.public_arguments, call.session_id);
  }

  // 34. Recording and desktop decisions; the coordinator is awaited without holding a thread.
  const bool recorded =
      !listed(kNeverRecorded, tool_name) && !call.tool->definition().recording_exempt;
  const bool existing_profile = is_existing_profile_prepare(tool_name, working);
  core::async::LockGuard coordinator;
  if (requires_desktop_coordination(tool_name, working, call.tool->supports_background(working))) {
    if (auto taken = desktop_action_coordinator().try_lock()) {
      coordinator = std::move(*taken);
    } else {
      coordinator = co_await desktop_action_coordinator().lock();
    }
  }

  // 35. The recording turn, which takes the recording arguments: nothing reads them after it.
  std::optional<core::recording::PendingTurn> turn;
  if (recorded) {
    core::recording::TurnIdentities identities{call.session_id,
                                               text(working, "_transport_session_id")};
    if (existing_profile) {
      turn = co_await recording.begin_private_turn(tool_name, std::move(call.recording_arguments),
                                                   start_ms, std::move(identities));
    } else {
      std::optional<std::string> hint;
      if (core::recording::is_click_tool(tool_name) && services_.capture) {
        if (const auto predicted = services_.capture->predict_action_refusal(working)) {
          hint = std::string(*predicted);
        }
      }
      turn = co_await recording.begin_turn_with_refusal_hint(
          tool_name, std::move(call.recording_arguments), start_ms, std::move(identities),
          std::move(hint));
    }
  }

  // 36. The run, on desktop coordinates mapped back to the screen, inside the turn's click scope.
  core::desktop_capture_scale::map_desktop_args(working);
  const core::async::TaskContext run_context =
      core::recording::scope_dispatch_click_capture(call.task, turn ? turn->click_scope : nullptr);
  Json run_arguments = working;
  ToolResult result = co_await call.tool->invoke(run_context, std::move(run_arguments));
  const bool tool_failed = result.is_error.value_or(false);

  // 37. The session's desktop scale.
  if (tool_name == "end_session") {
    if (const auto session = text(working, "_session_id")) {
      core::desktop_capture_scale::forget_session(*session);
    }
  } else if (tool_name == "get_desktop_state" && !tool_failed) {
    core::desktop_capture_scale::record_desktop_state(working, result.structured_content);
  }

  // 38, 39. The session dispatch and the text input end as soon as the tool has returned.
  session_guard.reset();
  call.text_input.reset();

  // 40. A record for a result that reported its outcome only in the older shape.
  if (!result.execution_record) {
    if (result.structured_content) {
      result.execution_record = core::ActionExecutionRecord::from_legacy(
          tool_name, call.public_arguments, *result.structured_content);
    } else if (!tool_failed) {
      result.execution_record =
          core::ActionExecutionRecord::from_legacy(tool_name, call.public_arguments, Json());
    }
  }

  // 41. A process the launch started is recorded as this runtime's own.
  if (tool_name == "launch_app" && !tool_failed && launch_snapshot && result.structured_content) {
    const auto pid = i64(*result.structured_content, "pid");
    if (pid && *pid >= 1 && !launch_snapshot->contains(*pid)) {
      if (const auto fingerprint = co_await attest_process_fingerprint(call.task, *pid)) {
        services_.ownership->mark_driver_owned_process(call.ownership_key, *fingerprint);
      }
    }
  }

  // 42, 43.
  core::cursor_events::end_tool(std::move(cursor_span));
  coordinator.unlock();

  // 44, 45.
  restore_public_runtime_result(result, call.runtime_prefix);
  const std::optional<std::string> outcome_text = first_text(result);

  // 46. A successful action tool publishes the public projection of its record.
  if (!result.is_error.value_or(false) && core::action_record::is_action_tool(tool_name)) {
    if (auto published = publish_action_result(result, public_projection(result)); !published) {
      result = outcome_mismatch("action outcome", "action_outcome_mismatch", tool_name,
                                published.error());
    }
  }

  // 47. A successful structured output must match the tool's contract.
  if (!result.is_error.value_or(false) && result.structured_content) {
    const Json output = *result.structured_content;
    if (auto checked = contract::validate_success_output(tool_name, output); !checked) {
      result =
          outcome_mismatch("typed output", "typed_output_mismatch", tool_name, checked.error());
    }
  }
  const bool is_error = result.is_error.value_or(false);

  // 48, 49. History of the action and of the session.
  if (services_.history) {
    if (history_action) {
      std::optional<core::StableActionProjection> projection;
      if (result.execution_record) {
        if (auto stable = result.execution_record->stable_projection()) projection = *stable;
      }
      services_.history->finish_action(std::move(*history_action), projection, is_error);
    }
    if (!is_error && (tool_name == "start_session" || tool_name == "end_session")) {
      const auto session = text(call.public_arguments, "session");
      const std::optional<std::string> named = session ? session : call.session_id;
      services_.history->session_event(named, tool_name == "start_session");
    }
  }

  // 50. The recording turn.
  if (turn) {
    std::optional<Json> action_truth;
    if (result.execution_record) action_truth = result.execution_record->debug_json();
    co_await recording.finish_turn_with_outcome(std::move(*turn), outcome_text.value_or(""),
                                                std::move(action_truth), is_error);
  }

  // 51. A picture-in-picture frame of what the call left on screen, for errors too.
  if (core::pip_hook::pip_enabled() && recorded && !existing_profile) {
    const auto screenshot =
        recording.screenshot_for(u64(working, "window_id"), i64(working, "pid"));
    if (screenshot && screenshot->png) {
      core::pip_hook::push_pip_frame(
          {std::vector<std::uint8_t>(screenshot->png->begin(), screenshot->png->end()),
           synthesize_action_label(tool_name, call.public_arguments), recording.now_ms()});
    }
  }

  // 52.
  co_return result;
}

}  // namespace qor::runtime
