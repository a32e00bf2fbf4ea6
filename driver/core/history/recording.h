// Trajectory recording: every tool call of a recorded driver session becomes a numbered folder
// of evidence (what was asked, the screen and the application's state before and after, where a
// click landed) with a manifest saying which pieces exist and why the others do not.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "driver/core/async/sleeper.h"
#include "driver/core/async/task.h"
#include "driver/core/async/task_context.h"
#include "driver/core/history/recording_hooks.h"

namespace qor::core::recording {

using Json = base::json::Value;

// The name of the thread that runs one application-state capture (Linux allows 15 bytes).
inline constexpr std::string_view kStateThreadName = "qor-rec-state";
// How long a capture may run past its budget before the turn goes on without it.
inline constexpr std::uint64_t kStateCaptureGraceMs = 1000;

struct VideoOutput {
  std::filesystem::path path;
  std::uint64_t duration_ms = 0;
  bool finalized = false;
};

// The screen video of a recording; the host supplies the encoder.
class VideoBackend {
 public:
  virtual ~VideoBackend() = default;
  // Stops the video and says where it was written.
  virtual std::expected<VideoOutput, std::string> finish() = 0;
};

// Samples the cursor while a recording runs.
class CursorSampler {
 public:
  virtual ~CursorSampler() = default;
  // Stops sampling and returns the number of samples taken (0 after an internal failure).
  virtual std::uint64_t stop() = 0;
};

// What one phase captured of the application's state.
struct StateCapture {
  std::optional<std::string> bytes;
  std::optional<Json> walk_summary;  // the walk keys the document holds at its top level
  std::optional<std::string> reason;
  bool skipped = false;  // not attempted, for `reason`
};

struct TurnCapture {
  StateCapture state;
  ScreenshotCapture screenshot;
};

struct ClickImage {
  std::string png;
  double x = 0;
  double y = 0;
};

struct DispatchClickCapture {
  std::optional<ClickImage> image;
  std::optional<std::string> failure;  // why a click tool took no image
};

// Where a click tool leaves the screenshot it took at the moment it delivered the click.
class DispatchClickScope {
 public:
  DispatchClickScope(std::uint64_t window_id, std::int64_t pid)
      : window_id_(window_id), pid_(pid) {}
  std::uint64_t window_id() const { return window_id_; }
  std::int64_t pid() const { return pid_; }

  void store_image(std::string png, double x, double y);
  void store_failure(std::string reason);
  // The capture, leaving the scope empty.
  DispatchClickCapture take();

 private:
  std::uint64_t window_id_;
  std::int64_t pid_;
  std::mutex mutex_;
  DispatchClickCapture capture_;
};

// The per-task value under which a tool's run finds the click scope of its turn.
inline const async::TaskKey<std::shared_ptr<DispatchClickScope>> kDispatchClickScope{
    "DISPATCH_CLICK_SCOPE"};
// The context a tool runs in: `scope` (null without a turn) set for exactly that run.
async::TaskContext scope_dispatch_click_capture(const async::TaskContext& context,
                                                std::shared_ptr<DispatchClickScope> scope);
// The scope of the running tool, or null.
std::shared_ptr<DispatchClickScope> dispatch_click_scope(const async::TaskContext& context);

// The two optional identities of a call: its runtime session key and its transport session id.
struct TurnIdentities {
  std::optional<std::string> session;
  std::optional<std::string> transport;
};

// One turn between its start and its finish.
struct PendingTurn {
  std::filesystem::path folder;
  std::string tool;
  Json arguments;  // sanitised
  std::uint64_t generation = 0;
  std::uint64_t started_ms = 0;          // the turn's start, Unix ms
  std::uint64_t session_started_ms = 0;  // the recording's start, Unix ms
  std::optional<std::uint64_t> window_id;
  std::optional<std::int64_t> pid;
  std::optional<std::pair<double, double>> click_point;
  bool state_capture_enabled = false;
  std::uint64_t state_capture_budget_ms = 0;
  bool capture = false;  // false for a private turn
  std::optional<std::string> refusal_hint;
  TurnCapture before;
  std::shared_ptr<DispatchClickScope> click_scope;
};

// How a recording starts (who owns it, where it goes, what it captures).
struct RecordingStart {
  std::filesystem::path directory;
  std::optional<std::string> owner;  // none: any caller records into it
  bool state_capture_enabled = true;
  std::uint64_t state_capture_budget_ms = 1000;
  std::unique_ptr<VideoBackend> video;
  std::unique_ptr<CursorSampler> cursor;
};

struct RecordingState {
  bool active = false;
  std::optional<std::string> directory;
  std::optional<std::string> last_error;
  std::optional<std::string> video_path;
  std::optional<std::string> owner;
  std::uint32_t next_turn = 1;
  bool video_active = false;
  std::uint64_t cursor_sample_count = 0;
};

// Maps the click point of the arguments to recording coordinates: the sanitised arguments, the
// window id and pid when known, x and y.
using ClickPointMapper = std::function<std::optional<std::pair<double, double>>(
    const Json&, std::optional<std::uint64_t>, std::optional<std::int64_t>, double, double)>;

class RecordingSession {
 public:
  explicit RecordingSession(RecordingHooks& hooks = recording_hooks(),
                            const base::Clock& clock = base::real_clock(),
                            async::AsyncSleeper& sleeper = async::real_async_sleeper());
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;

  // Starts a recording under a new generation; refused while one is active.
  std::expected<void, std::string> start(RecordingStart start);
  // Fills the click point mapper; false when it is already set.
  bool set_click_point_mapper(ClickPointMapper mapper);

  // A turn without any capture. The session must outlive the returned task.
  async::Task<std::optional<PendingTurn>> begin_private_turn(std::string tool, Json arguments,
                                                             std::uint64_t turn_start_ms,
                                                             TurnIdentities identities);
  // A turn with before and after captures; `refusal_hint` is the refusal predicted for a click.
  async::Task<std::optional<PendingTurn>> begin_turn_with_refusal_hint(
      std::string tool, Json arguments, std::uint64_t turn_start_ms, TurnIdentities identities,
      std::optional<std::string> refusal_hint);
  // Writes the turn. `action_truth` is the call's execution record in its internal JSON form,
  // when there is one. Never fails: write errors become the last error.
  async::Task<void> finish_turn_with_outcome(PendingTurn turn, std::string result_summary,
                                             std::optional<Json> action_truth, bool is_error);

  // Stops the recording when `owner` is none or owns it: finalises the video, stops the cursor
  // sampler and writes session.json. The error is "video finalization failed: {}", else the
  // failure to write session.json (also kept as the last error); stopped either way.
  std::expected<void, std::string> stop_owner(std::optional<std::string> owner);

  RecordingState current_state() const;
  // The screenshot hook's answer outside turns; none while the slot is empty.
  std::optional<ScreenshotCapture> screenshot_for(std::optional<std::uint64_t> window_id,
                                                  std::optional<std::int64_t> pid) const;
  std::uint64_t now_ms() const;

 private:
  struct Inner {
    bool active = false;
    std::uint64_t generation = 0;
    std::optional<std::string> owner;
    std::optional<std::filesystem::path> directory;
    base::UniqueFd folder;  // `directory`, opened at the start: every write goes through it
    bool state_capture_enabled = false;
    std::uint64_t state_capture_budget_ms = 0;
    std::uint64_t session_started_ms = 0;
    std::uint32_t next_turn = 1;
    std::optional<std::string> last_error;
    std::optional<VideoOutput> video;
    std::unique_ptr<VideoBackend> video_backend;
    std::unique_ptr<CursorSampler> cursor;
    std::uint64_t cursor_sample_count = 0;
  };

  async::Task<std::optional<PendingTurn>> begin_turn_with_capture(
      std::string tool, Json arguments, std::uint64_t turn_start_ms, TurnIdentities identities,
      std::optional<std::string> refusal_hint, bool capture);
  // Whether the turn still belongs to the running recording (with `mutex_` held); warns when not.
  bool still_current(const PendingTurn& turn) const;

  RecordingHooks& hooks_;
  const base::Clock& clock_;
  async::AsyncSleeper& sleeper_;
  mutable std::mutex mutex_;
  Inner inner_;
  std::mutex mapper_mutex_;
  std::shared_ptr<const ClickPointMapper> mapper_;
};

// The click tools: "click", "double_click" and "right_click".
bool is_click_tool(std::string_view tool);
// Unix milliseconds; 0 when the clock reads before 1970.
std::uint64_t now_ms(const base::Clock& clock = base::real_clock());
// The arguments without their top-level members whose names begin with "_".
Json strip_internal_keys(const Json& arguments);

}  // namespace qor::core::recording
