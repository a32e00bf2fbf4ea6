// Waiting for a span of time inside a task, behind an interface so that timing rules are tested
// with a fake whose time moves only when the test says so.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "driver/core/async/oneshot.h"
#include "driver/core/async/task.h"

namespace qor::core::async {

class AsyncSleeper {
 public:
  virtual ~AsyncSleeper() = default;
  // Completes after `ms` milliseconds; a cancelled task stops waiting at once.
  virtual Task<void> sleep_for(std::uint64_t ms) = 0;
};

// Sleeps on the executor's steady timer.
class RealAsyncSleeper final : public AsyncSleeper {
 public:
  Task<void> sleep_for(std::uint64_t ms) override;
};

// The process's real sleeper.
AsyncSleeper& real_async_sleeper();

// Sleeps that end when `advance` moves the fake clock past their deadline (on the clock's
// monotonic time). Thread-safe.
class FakeAsyncSleeper final : public AsyncSleeper {
 public:
  explicit FakeAsyncSleeper(base::FakeClock& clock) : clock_(clock) {}

  Task<void> sleep_for(std::uint64_t ms) override;

  // Moves the clock and wakes every sleep that is due.
  void advance(std::int64_t ms);
  // Every sleep_for request, in order.
  std::vector<std::uint64_t> requests() const;
  // Sleeps not yet woken.
  std::size_t sleeping() const;

 private:
  struct Sleep {
    std::int64_t deadline_ms;
    Oneshot<bool> woken;
  };
  void wake_due();

  base::FakeClock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> requests_;
  std::vector<Sleep> sleeps_;
};

}  // namespace qor::core::async
