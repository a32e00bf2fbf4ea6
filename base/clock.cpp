// Real and fake time sources: the system clocks, a sleeper a stop request wakes at once, and a
// fake whose sleeps advance its own time instantly.
#include "base/clock.h"

#include <algorithm>
#include <condition_variable>
#include <limits>

namespace base {
namespace {

// Beyond this a deadline on steady_clock (nanoseconds in 64 bits) could overflow; thirty years
// is forever for any caller.
constexpr std::int64_t kLongestSleepMs = 30LL * 365 * 24 * 60 * 60 * 1000;

// Fake time stops at the ends of the range rather than overflowing on a "for ever" sleep.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

std::int64_t RealClock::wall_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t RealClock::monotonic_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool RealSleeper::sleep_for(std::int64_t ms, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
  // The callback runs on the requesting thread (or here, if the stop came in between); taking
  // the lock before notifying means the wake-up cannot fall between our check and our wait.
  std::stop_callback on_stop(stop, [&] {
    std::lock_guard lock(mutex);
    stopped = true;
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  if (ms > 0) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(ms, kLongestSleepMs));
    cv.wait_until(lock, deadline, [&] { return stopped; });
  }
  return !stopped;
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

Sleeper& real_sleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

std::int64_t deadline_after(std::int64_t now_ms, std::int64_t ms) {
  return saturating_add(now_ms, ms);
}

FakeClock::FakeClock(std::int64_t wall_start_ms, std::int64_t mono_start_ms)
    : wall_(wall_start_ms), mono_(mono_start_ms) {}

std::int64_t FakeClock::wall_ms() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::int64_t FakeClock::monotonic_ms() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

bool FakeClock::sleep_for(std::int64_t ms, std::stop_token stop) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(ms);
  if (stop.stop_requested()) return false;
  if (ms > 0) {
    wall_ = saturating_add(wall_, ms);
    mono_ = saturating_add(mono_, ms);
  }
  return true;
}

void FakeClock::advance(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  wall_ = saturating_add(wall_, ms);
  mono_ = saturating_add(mono_, ms);
}

void FakeClock::set_wall_ms(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  wall_ = ms;
}

std::vector<std::int64_t> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace base
