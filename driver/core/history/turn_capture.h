// Capturing one phase of a recording turn: the screenshot, and the application's state on a
// thread of its own that the turn waits for at most its budget plus a grace second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/core/async/sleeper.h"
#include "driver/core/async/task.h"
#include "driver/core/history/recording.h"

namespace qor::core::recording::detail {

// A state capture skipped for `skip`, or run with `budget_ms`.
struct CapturePlan {
  std::optional<std::string> skip;
  std::uint64_t budget_ms = 0;
};

async::Task<TurnCapture> capture_turn(RecordingHooks& hooks, async::AsyncSleeper& sleeper,
                                      std::optional<std::uint64_t> window_id,
                                      std::optional<std::int64_t> pid, CapturePlan plan);

// The walk keys ("truncated", "nodes_visited", ...) at the top level of a state document; none
// when the bytes are not a JSON object or hold none of them.
std::optional<Json> walk_summary(std::string_view bytes);

// State captures of `pid` given up on whose threads are still running.
std::uint64_t abandoned_state_captures(std::int64_t pid);

}  // namespace qor::core::recording::detail
