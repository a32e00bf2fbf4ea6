// The recorder: turns, their folders and files, and the start and stop of a recording.
#include "driver/core/history/recording.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/encoding.h"
#include "base/files.h"
#include "driver/core/call_args.h"
#include "driver/core/history/diagnostics.h"
#include "driver/core/history/recording_files.h"
#include "driver/core/history/turn_capture.h"
#include "driver/core/history/turn_evidence.h"

namespace qor::core::recording {

namespace {

namespace args = qor::core::call_args;
namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

std::uint64_t since(std::uint64_t later, std::uint64_t earlier) {
  return later > earlier ? later - earlier : 0;
}

// "turn-00001"; numbers past five digits keep all of theirs.
std::string turn_folder_name(std::uint32_t number) {
  char name[24];
  std::snprintf(name, sizeof name, "turn-%05u", static_cast<unsigned>(number));
  return name;
}

// "{phase}_state.json" and "{phase}.png" in the open turn folder, as far as the phase has them.
std::expected<void, std::string> write_phase_files(int folder_fd, const fs::path& folder,
                                                   std::string_view phase,
                                                   const TurnCapture& capture) {
  if (capture.state.bytes) {
    if (auto written = detail::write_new_file(
            folder_fd, folder / (std::string(phase) + "_state.json"), *capture.state.bytes);
        !written) {
      return written;
    }
  }
  if (capture.screenshot.png) {
    if (auto written = detail::write_new_file(folder_fd, folder / (std::string(phase) + ".png"),
                                              *capture.screenshot.png);
        !written) {
      return written;
    }
  }
  return {};
}

}  // namespace

void DispatchClickScope::store_image(std::string png, double x, double y) {
  std::lock_guard lock(mutex_);
  capture_.image = ClickImage{std::move(png), x, y};
}

void DispatchClickScope::store_failure(std::string reason) {
  std::lock_guard lock(mutex_);
  capture_.failure = std::move(reason);
}

DispatchClickCapture DispatchClickScope::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(capture_, DispatchClickCapture{});
}

async::TaskContext scope_dispatch_click_capture(const async::TaskContext& context,
                                                std::shared_ptr<DispatchClickScope> scope) {
  return context.with(kDispatchClickScope, std::move(scope));
}

std::shared_ptr<DispatchClickScope> dispatch_click_scope(const async::TaskContext& context) {
  const auto* scope = context.get(kDispatchClickScope);
  return scope != nullptr ? *scope : nullptr;
}

bool is_click_tool(std::string_view tool) {
  return tool == "click" || tool == "double_click" || tool == "right_click";
}

std::uint64_t now_ms(const base::Clock& clock) {
  const std::int64_t ms = clock.wall_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

Json strip_internal_keys(const Json& arguments) {
  if (!arguments.is_object()) {
    return arguments;
  }
  Json out = Json::object();
  for (const auto& [key, value] : arguments.items()) {
    if (!key.starts_with('_')) {
      out[key] = value;
    }
  }
  return out;
}

RecordingHooks& recording_hooks() {
  static RecordingHooks hooks;
  return hooks;
}

RecordingSession::RecordingSession(RecordingHooks& hooks, const base::Clock& clock,
                                   async::AsyncSleeper& sleeper)
    : hooks_(hooks), clock_(clock), sleeper_(sleeper) {}

std::uint64_t RecordingSession::now_ms() const { return recording::now_ms(clock_); }

std::expected<void, std::string> RecordingSession::start(RecordingStart start) {
  std::lock_guard lock(mutex_);
  if (inner_.active) {
    return std::unexpected("a recording is already active");
  }
  // The folder exists from the start, so session.json has its place even without a turn.
  auto folder = detail::open_recording_folder(start.directory);
  if (!folder) {
    return std::unexpected(folder.error());
  }
  inner_.folder = std::move(*folder);
  inner_.active = true;
  ++inner_.generation;
  inner_.owner = std::move(start.owner);
  inner_.directory = std::move(start.directory);
  inner_.state_capture_enabled = start.state_capture_enabled;
  inner_.state_capture_budget_ms = start.state_capture_budget_ms;
  inner_.session_started_ms = now_ms();
  inner_.last_error.reset();
  inner_.video.reset();
  inner_.video_backend = std::move(start.video);
  inner_.cursor = std::move(start.cursor);
  inner_.cursor_sample_count = 0;
  return {};
}

bool RecordingSession::set_click_point_mapper(ClickPointMapper mapper) {
  std::lock_guard lock(mapper_mutex_);
  if (mapper_) {
    return false;
  }
  mapper_ = std::make_shared<const ClickPointMapper>(std::move(mapper));
  return true;
}

async::Task<std::optional<PendingTurn>> RecordingSession::begin_private_turn(
    std::string tool, Json arguments, std::uint64_t turn_start_ms, TurnIdentities identities) {
  return begin_turn_with_capture(std::move(tool), std::move(arguments), turn_start_ms,
                                 std::move(identities), std::nullopt, false);
}

async::Task<std::optional<PendingTurn>> RecordingSession::begin_turn_with_refusal_hint(
    std::string tool, Json arguments, std::uint64_t turn_start_ms, TurnIdentities identities,
    std::optional<std::string> refusal_hint) {
  return begin_turn_with_capture(std::move(tool), std::move(arguments), turn_start_ms,
                                 std::move(identities), std::move(refusal_hint), true);
}

async::Task<std::optional<PendingTurn>> RecordingSession::begin_turn_with_capture(
    std::string tool, Json arguments, std::uint64_t turn_start_ms, TurnIdentities identities,
    std::optional<std::string> refusal_hint, bool capture) {
  PendingTurn turn;
  {
    std::lock_guard lock(mutex_);
    if (!inner_.active || !inner_.directory ||
        (inner_.owner && *inner_.owner != identities.session &&
         *inner_.owner != identities.transport)) {
      co_return std::nullopt;
    }
    const std::uint32_t number = inner_.next_turn++;
    turn.folder = *inner_.directory / turn_folder_name(number);
    turn.generation = inner_.generation;
    turn.session_started_ms = inner_.session_started_ms;
    turn.state_capture_enabled = inner_.state_capture_enabled;
    turn.state_capture_budget_ms = inner_.state_capture_budget_ms;
  }
  turn.tool = std::move(tool);
  turn.arguments = strip_internal_keys(arguments);
  turn.started_ms = turn_start_ms;
  turn.capture = capture;
  turn.refusal_hint = std::move(refusal_hint);
  turn.pid = args::as_i64(args::member(turn.arguments, "pid"));
  const bool click = is_click_tool(turn.tool);

  std::optional<std::pair<double, double>> bounds_point;
  std::optional<ElementBounds> bounds;
  if (auto element_bounds = hooks_.element_bounds.get(); turn.pid && element_bounds) {
    try {
      bounds = (*element_bounds)(*turn.pid, turn.arguments, click);
    } catch (...) {
      bounds.reset();  // a failing hook resolves nothing
    }
  }
  if (bounds) {
    turn.window_id = bounds->window_id;
    bounds_point = bounds->point;
  } else {
    turn.window_id = args::as_u64(args::member(turn.arguments, "window_id"));
  }

  if (click) {
    const Json* x = args::member(turn.arguments, "x");
    const Json* y = args::member(turn.arguments, "y");
    if (x != nullptr && y != nullptr && x->is_number() && y->is_number()) {
      std::shared_ptr<const ClickPointMapper> mapper;
      {
        std::lock_guard lock(mapper_mutex_);
        mapper = mapper_;
      }
      if (mapper) {
        turn.click_point =
            (*mapper)(turn.arguments, turn.window_id, turn.pid, x->get<double>(), y->get<double>());
      } else {
        turn.click_point = std::pair{x->get<double>(), y->get<double>()};
      }
    } else {
      turn.click_point = bounds_point;
    }
  }

  if (!turn.capture) {
    turn.before.screenshot.reason = "privacy_suppressed";
  } else {
    detail::CapturePlan plan;
    if (!turn.state_capture_enabled) {
      plan.skip = "state_capture_disabled";
    } else if (turn.refusal_hint) {
      plan.skip = "action_refused_before_dispatch";
    } else {
      plan.budget_ms = turn.state_capture_budget_ms;
    }
    turn.before =
        co_await detail::capture_turn(hooks_, sleeper_, turn.window_id, turn.pid, std::move(plan));
  }

  {
    std::lock_guard lock(mutex_);
    if (!inner_.active || inner_.generation != turn.generation) {
      co_return std::nullopt;
    }
    auto folder = detail::open_child_folder(inner_.folder.get(), turn.folder);
    auto written = folder ? write_phase_files(folder->get(), turn.folder, "before", turn.before)
                          : std::expected<void, std::string>(std::unexpected(folder.error()));
    if (!written) {
      inner_.last_error = written.error();
    }
  }
  if (turn.capture && click && turn.pid && turn.window_id) {
    turn.click_scope = std::make_shared<DispatchClickScope>(*turn.window_id, *turn.pid);
  }
  co_return turn;
}

bool RecordingSession::still_current(const PendingTurn& turn) const {
  if (inner_.active && inner_.generation == turn.generation) {
    return true;
  }
  diagnostics::warn("recording", "discarding a turn from an inactive recording generation");
  return false;
}

async::Task<void> RecordingSession::finish_turn_with_outcome(PendingTurn turn,
                                                             std::string result_summary,
                                                             std::optional<Json> action_truth,
                                                             bool is_error) {
  {
    std::lock_guard lock(mutex_);
    if (!still_current(turn)) {
      co_return;
    }
  }
  const bool refused = detail::truth_refused(action_truth);
  TurnCapture after;
  if (!turn.capture) {
    after.screenshot.reason = "privacy_suppressed";
  } else {
    detail::CapturePlan plan;
    if (!turn.state_capture_enabled) {
      plan.skip = "state_capture_disabled";
    } else if (is_error && (refused || (!action_truth && turn.refusal_hint))) {
      plan.skip = "action_refused_before_dispatch";
    } else {
      plan.budget_ms = turn.state_capture_budget_ms;
    }
    after =
        co_await detail::capture_turn(hooks_, sleeper_, turn.window_id, turn.pid, std::move(plan));
  }

  // Held until every file of the turn is written: turns are written one at a time, and a stop
  // waits for the turn being written.
  std::lock_guard lock(mutex_);
  if (!still_current(turn)) {
    co_return;
  }

  DispatchClickCapture click_record;
  if (turn.click_scope) {
    click_record = turn.click_scope->take();
  }
  const bool has_click_record = click_record.image || click_record.failure;
  const std::string* marker_source = nullptr;
  if (click_record.image) {
    turn.click_point = std::pair{click_record.image->x, click_record.image->y};
    marker_source = &click_record.image->png;
  } else {
    if (click_record.failure) {
      turn.click_point.reset();
    }
    if (turn.before.screenshot.png) {
      marker_source = &*turn.before.screenshot.png;
    }
  }
  if (marker_source != nullptr && turn.click_point) {
    // A source that is no PNG leaves the point as it is.
    if (auto size = detail::png_size(*marker_source);
        size && !detail::point_inside(*turn.click_point, *size)) {
      turn.click_point.reset();
    }
  }

  const std::uint64_t finished_ms = now_ms();
  Json action = Json::object();
  action["tool"] = turn.tool;
  action["arguments"] = turn.arguments;
  action["result_summary"] = result_summary;
  action["result_error"] = is_error;
  action["timestamp"] = detail::seconds_text(finished_ms);
  action["t_ms_from_session_start"] = since(finished_ms, turn.session_started_ms);
  action["t_start_ms_from_session_start"] = since(turn.started_ms, turn.session_started_ms);
  if (turn.click_point) {
    action["click_point"] = Json{{"x", turn.click_point->first}, {"y", turn.click_point->second}};
  }
  if (has_click_record) {
    action["click_point_image"] = "click_source.png";
  }
  if (action_truth) {
    action["action_truth"] = *action_truth;
  }

  if (turn.refusal_hint && turn.before.state.reason == "action_refused_before_dispatch" &&
      !(is_error && (refused || !action_truth))) {
    turn.before.state =
        StateCapture{std::nullopt, std::nullopt, "skipped_predicted_refusal", false};
  }
  const detail::ClickVerdict verdict = detail::classify_click(
      turn.tool, is_error, turn.click_point.has_value(), action_truth, action, turn.arguments);

  auto write_all = [&]() -> std::expected<void, std::string> {
    auto opened = detail::open_child_folder(inner_.folder.get(), turn.folder);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    const int folder = opened->get();
    if (auto written = detail::write_json_file(folder, turn.folder / "action.json", action);
        !written) {
      return written;
    }
    if (auto written = write_phase_files(folder, turn.folder, "after", after); !written) {
      return written;
    }
    if (click_record.image) {
      if (auto written = detail::write_new_file(folder, turn.folder / "click_source.png",
                                                click_record.image->png);
          !written) {
        return written;
      }
    }
    if (after.state.bytes) {
      if (auto written =
              detail::write_new_file(folder, turn.folder / "app_state.json", *after.state.bytes);
          !written) {
        return written;
      }
    }
    if (after.screenshot.png) {
      if (auto written =
              detail::write_new_file(folder, turn.folder / "screenshot.png", *after.screenshot.png);
          !written) {
        return written;
      }
    }
    bool marked = false;
    if (auto marker = hooks_.click_marker.get();
        verdict.marker_expected && marker && turn.click_point && marker_source != nullptr) {
      std::optional<std::string> image;
      try {
        image = (*marker)(turn.click_point->first, turn.click_point->second, *marker_source);
      } catch (...) {
        image.reset();
      }
      if (image) {
        if (auto written = detail::write_new_file(folder, turn.folder / "click.png", *image);
            !written) {
          return written;
        }
        marked = true;
      }
    }

    const bool pid_known = turn.pid.has_value() && turn.capture;
    Json evidence = Json::object();
    evidence["schema"] = detail::kEvidenceSchema;
    evidence["before"] = Json{{"state", detail::state_status(turn.before.state, pid_known)},
                              {"screenshot", detail::screenshot_status(turn.before.screenshot)}};
    evidence["after"] = Json{{"state", detail::state_status(after.state, pid_known)},
                             {"screenshot", detail::screenshot_status(after.screenshot)}};
    Json click = verdict.marker_expected ? detail::capture_status(marked, true, std::nullopt)
                                         : Json{{"status", "not_applicable"},
                                                {"classification", verdict.classification}};
    click["source_image"] = has_click_record ? "click_source.png" : "before.png";
    evidence["click"] = std::move(click);
    if (has_click_record) {
      Json source =
          detail::capture_status(click_record.image.has_value(), true, click_record.failure);
      if (click_record.image) {
        source["source_image"] = "click_source.png";
      }
      evidence["click_source"] = std::move(source);
    }
    return detail::write_json_file(folder, turn.folder / "evidence.json", evidence);
  };
  if (auto written = write_all(); !written) {
    inner_.last_error = written.error();
  }
}

std::expected<void, std::string> RecordingSession::stop_owner(std::optional<std::string> owner) {
  std::lock_guard lock(mutex_);
  if (!inner_.active || (owner && inner_.owner != owner)) {
    return {};
  }
  inner_.owner.reset();
  std::optional<VideoOutput> video;
  std::optional<std::string> video_error;
  if (auto backend = std::move(inner_.video_backend)) {
    auto finished = backend->finish();
    if (!finished) {
      video_error = finished.error();
    } else if (!finished->finalized) {
      video_error = "video backend did not finalize " + path_text(finished->path);
    } else {
      std::error_code error;
      const std::uintmax_t size = fs::file_size(finished->path, error);
      if (error) {
        video_error =
            "finalized video is missing at " + path_text(finished->path) + ": " + error.message();
      } else if (size == 0) {
        video_error = "finalized video is empty at " + path_text(finished->path);
      } else {
        video = std::move(*finished);
      }
    }
  }
  std::uint64_t samples = 0;
  if (auto cursor = std::move(inner_.cursor)) {
    samples = cursor->stop();
  }

  const std::optional<fs::path> directory = std::move(inner_.directory);
  const base::UniqueFd folder = std::move(inner_.folder);
  inner_.active = false;
  inner_.directory.reset();
  inner_.next_turn = 1;
  inner_.session_started_ms = 0;
  inner_.video = video;
  inner_.cursor_sample_count = samples;
  if (video_error) {
    inner_.last_error = video_error;
  }

  // A summary that could not be written (a link in its place, a full disk) is the recording's
  // error, not a quiet stop: the recording ends all the same.
  std::optional<std::string> summary_error;
  if (directory) {
    // "started_at_monotonic_ms" holds the wall-clock time of this stop, as readers know it.
    const Json session{{"schema_version", 1},
                       {"started_at_monotonic_ms", now_ms()},
                       {"video", detail::video_session_payload(video, video_error)},
                       {"cursor", Json{{"present", samples > 0}, {"sample_count", samples}}}};
    if (auto written = detail::write_json_file(folder.get(), *directory / "session.json", session);
        !written) {
      summary_error = written.error();
      inner_.last_error = summary_error;  // the newest error, as every error is
    }
  }
  if (video_error) {
    return std::unexpected("video finalization failed: " + *video_error);
  }
  if (summary_error) return std::unexpected(*summary_error);
  return {};
}

RecordingState RecordingSession::current_state() const {
  std::lock_guard lock(mutex_);
  RecordingState state;
  state.active = inner_.active;
  if (inner_.directory) {
    state.directory = path_text(*inner_.directory);
  }
  state.last_error = inner_.last_error;
  if (inner_.video) {
    state.video_path = path_text(inner_.video->path);
  }
  state.owner = inner_.owner;
  state.next_turn = inner_.next_turn;
  state.video_active = inner_.video_backend != nullptr;
  state.cursor_sample_count = inner_.cursor_sample_count;
  return state;
}

std::optional<ScreenshotCapture> RecordingSession::screenshot_for(
    std::optional<std::uint64_t> window_id, std::optional<std::int64_t> pid) const {
  auto hook = hooks_.screenshot.get();
  if (!hook) {
    return std::nullopt;
  }
  try {
    return (*hook)(window_id, pid);
  } catch (...) {
    return ScreenshotCapture{std::nullopt, "capture_failed"};
  }
}

}  // namespace qor::core::recording
