// Phase captures and the process-wide table of state captures still out after their turn gave
// up on them.
#include "driver/core/history/turn_capture.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "driver/core/async/oneshot.h"
#include "driver/core/async/timeout.h"
#include "driver/core/history/diagnostics.h"

namespace qor::core::recording::detail {

namespace {

struct AbandonedCaptures {
  std::mutex mutex;
  std::map<std::int64_t, std::uint64_t> by_pid;
};

// Never destroyed: a capture thread still out when the process exits may reach it late.
AbandonedCaptures& abandoned() {
  static auto* table = new AbandonedCaptures;
  return *table;
}

bool has_abandoned(std::int64_t pid) {
  std::lock_guard lock(abandoned().mutex);
  return abandoned().by_pid.contains(pid);
}

void add_abandoned(std::int64_t pid) {
  std::lock_guard lock(abandoned().mutex);
  ++abandoned().by_pid[pid];
}

// One capture of `pid` is no longer out.
void release_abandoned_state_capture(std::int64_t pid) {
  std::lock_guard lock(abandoned().mutex);
  auto it = abandoned().by_pid.find(pid);
  if (it == abandoned().by_pid.end()) {
    return;
  }
  if (it->second <= 1) {
    abandoned().by_pid.erase(it);
  } else {
    --it->second;
  }
}

// Between a capture thread and its waiter: whichever sets `abandoned` first decides what happens
// to the result (the thread: it is sent; the waiter: it is dropped).
struct Handover {
  std::atomic<bool> abandoned{false};
  async::Oneshot<std::optional<std::string>> result;
};

// Gives the capture up when the waiting task unwinds (its call was abandoned) before it decided.
struct GiveUpOnUnwind {
  std::shared_ptr<Handover> handover;
  std::int64_t pid;
  bool armed = true;
  ~GiveUpOnUnwind() {
    if (armed) {
      add_abandoned(pid);
      if (handover->abandoned.exchange(true)) {
        release_abandoned_state_capture(pid);
      }
    }
  }
};

void run_state_hook(std::shared_ptr<const AxSnapshotFn> hook, std::shared_ptr<Handover> handover,
                    std::optional<std::uint64_t> window_id, std::int64_t pid,
                    std::uint64_t budget_ms) {
  pthread_setname_np(pthread_self(), std::string(kStateThreadName).c_str());
  std::optional<std::string> bytes;
  try {
    bytes = (*hook)(window_id, pid, StateCaptureBudget{budget_ms});
  } catch (...) {
    bytes.reset();  // a hook that fails reports nothing
  }
  if (handover->abandoned.exchange(true)) {
    release_abandoned_state_capture(pid);
    return;
  }
  handover->result.set(std::move(bytes));
}

void keep_bytes(StateCapture& state, std::optional<std::string> bytes) {
  if (!bytes) {
    state.reason = "capture_failed";
    return;
  }
  state.walk_summary = walk_summary(*bytes);
  state.bytes = std::move(bytes);
}

async::Task<StateCapture> capture_state(std::shared_ptr<const AxSnapshotFn> hook,
                                        async::AsyncSleeper& sleeper,
                                        std::optional<std::uint64_t> window_id, std::int64_t pid,
                                        std::uint64_t budget_ms) {
  StateCapture state;
  if (has_abandoned(pid)) {
    state.reason = "state_capture_busy";
    co_return state;
  }
  auto handover = std::make_shared<Handover>();
  try {
    // Never joined: a hook that hangs must not hold the turn past its budget.
    std::thread(run_state_hook, hook, handover, window_id, pid, budget_ms).detach();
  } catch (const std::system_error&) {
    state.reason = "capture_failed";
    co_return state;
  }
  GiveUpOnUnwind give_up{handover, pid};
  const std::uint64_t limit =
      budget_ms > std::numeric_limits<std::uint64_t>::max() - kStateCaptureGraceMs
          ? std::numeric_limits<std::uint64_t>::max()
          : budget_ms + kStateCaptureGraceMs;
  std::optional<std::optional<std::string>> arrived =
      co_await async::with_timeout(handover->result.wait(), sleeper, limit);
  give_up.armed = false;
  if (arrived) {
    keep_bytes(state, std::move(*arrived));
    co_return state;
  }
  add_abandoned(pid);
  if (!handover->abandoned.exchange(true)) {
    diagnostics::warn("recording", "application-state capture for pid " + std::to_string(pid) +
                                       " exceeded its " + std::to_string(budget_ms) +
                                       " ms budget; recording the turn without state");
    state.reason = "state_capture_timeout";
    co_return state;
  }
  // The thread finished just in time and is sending (or has sent) its result.
  release_abandoned_state_capture(pid);
  keep_bytes(state, co_await handover->result.wait());
  co_return state;
}

}  // namespace

std::uint64_t abandoned_state_captures(std::int64_t pid) {
  std::lock_guard lock(abandoned().mutex);
  auto it = abandoned().by_pid.find(pid);
  return it == abandoned().by_pid.end() ? 0 : it->second;
}

std::optional<Json> walk_summary(std::string_view bytes) {
  constexpr std::array<std::string_view, 6> kWalkKeys = {"truncated",       "truncation_reason",
                                                         "nodes_visited",   "nodes_pending",
                                                         "walk_elapsed_ms", "timeout_ms"};
  base::json::ParseOptions options;
  options.max_bytes = bytes.size();
  options.max_depth = 1024;  // accessibility trees nest deeply
  options.duplicates = base::json::Duplicates::kKeepLast;
  auto document = base::json::parse(bytes, options);
  if (!document || !document->is_object()) {
    return std::nullopt;
  }
  Json summary = Json::object();
  for (std::string_view key : kWalkKeys) {
    if (auto it = document->find(key); it != document->end()) {
      summary[std::string(key)] = *it;
    }
  }
  if (summary.empty()) {
    return std::nullopt;
  }
  return summary;
}

async::Task<TurnCapture> capture_turn(RecordingHooks& hooks, async::AsyncSleeper& sleeper,
                                      std::optional<std::uint64_t> window_id,
                                      std::optional<std::int64_t> pid, CapturePlan plan) {
  TurnCapture capture;
  if (auto screenshot = hooks.screenshot.get()) {
    try {
      capture.screenshot = (*screenshot)(window_id, pid);
    } catch (...) {
      capture.screenshot = ScreenshotCapture{std::nullopt, "capture_failed"};
    }
  } else {
    capture.screenshot.reason = "capture_hook_unavailable";
  }
  if (!pid) {
    co_return capture;
  }
  if (plan.skip) {
    capture.state.skipped = true;
    capture.state.reason = std::move(plan.skip);
    co_return capture;
  }
  if (auto hook = hooks.ax_snapshot.get()) {
    capture.state =
        co_await capture_state(std::move(hook), sleeper, window_id, *pid, plan.budget_ms);
  }
  co_return capture;
}

}  // namespace qor::core::recording::detail
