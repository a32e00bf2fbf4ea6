// The real and the fake task sleepers.
#include "driver/core/async/sleeper.h"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <limits>

namespace qor::core::async {

namespace {

// Far beyond any wait of the runtime, and far inside the steady clock's range.
constexpr std::uint64_t kLongestSleepMs = std::uint64_t{100} * 365 * 24 * 3600 * 1000;

}  // namespace

Task<void> RealAsyncSleeper::sleep_for(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The cap is applied while the number is still unsigned. Without it a request near the top of
  // the 64-bit range would not fit the signed duration, and the expiry could land in the past.
  timer.expires_after(std::chrono::milliseconds(std::min(ms, kLongestSleepMs)));
  co_await timer.async_wait(asio::use_awaitable);
}

AsyncSleeper& real_async_sleeper() {
  static RealAsyncSleeper sleeper;
  return sleeper;
}

Task<void> FakeAsyncSleeper::sleep_for(std::uint64_t ms) {
  // Copies share one cell, so setting the copy kept in `sleeps_` ends the wait on this local one.
  Oneshot<bool> woken;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(ms);
    const std::int64_t now = clock_.monotonic_ms();
    // A sum past the signed range saturates: at now = 1000 with the largest `ms`, the deadline
    // becomes the int64 maximum instead of wrapping to a negative time.
    const std::uint64_t room =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now);
    const std::int64_t deadline =
        ms > room ? std::numeric_limits<std::int64_t>::max() : now + static_cast<std::int64_t>(ms);
    sleeps_.push_back({deadline, woken});
  }
  // Called after the block above releases `mutex_`, which `wake_due` locks again. A sleep of 0 ms
  // is due here and ends without any `advance`.
  wake_due();
  co_await woken.wait();
}

void FakeAsyncSleeper::advance(std::int64_t ms) {
  clock_.advance(ms);
  wake_due();
}

void FakeAsyncSleeper::wake_due() {
  std::vector<Sleep> due;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t now = clock_.monotonic_ms();
    // Pending sleeps move to the front and due ones to the back, both in request order. A deadline
    // equal to `now` is due.
    auto split = std::stable_partition(sleeps_.begin(), sleeps_.end(), [now](const Sleep& sleep) {
      return sleep.deadline_ms > now;
    });
    due.assign(split, sleeps_.end());
    sleeps_.erase(split, sleeps_.end());
  }
  // Woken without the lock held; each `set` posts its waiter's completion, so no sleeper resumes
  // inside this loop.
  for (auto& sleep : due) {
    sleep.woken.set(true);
  }
}

std::vector<std::uint64_t> FakeAsyncSleeper::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeAsyncSleeper::sleeping() const {
  std::lock_guard lock(mutex_);
  return sleeps_.size();
}

}  // namespace qor::core::async
