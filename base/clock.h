// Time sources. Every timing rule reads time through Clock and waits through Sleeper, so tests
// can substitute FakeClock, whose sleeps advance its time instantly.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch (may jump).
  virtual std::int64_t wall_ms() const = 0;
  // Milliseconds on a steady clock with an arbitrary origin (never goes back).
  virtual std::int64_t monotonic_ms() const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits `ms` milliseconds or until `stop` is requested; false when woken by the stop.
  virtual bool sleep_for(std::int64_t ms, std::stop_token stop = {}) = 0;
};

class RealClock final : public Clock {
 public:
  std::int64_t wall_ms() const override;
  std::int64_t monotonic_ms() const override;
};

class RealSleeper final : public Sleeper {
 public:
  bool sleep_for(std::int64_t ms, std::stop_token stop = {}) override;
};

// The process's real clock and sleeper.
Clock& real_clock();
Sleeper& real_sleeper();

// `now_ms` plus `ms` (not negative) on the same clock, staying at the latest instant instead of
// overflowing: a limit too long to reach is a deadline that never comes.
std::int64_t deadline_after(std::int64_t now_ms, std::int64_t ms);

// A clock that moves only when told to; its sleeps advance it by the time asked and record the
// request, so a test can assert the exact waits a loop made. A sleep whose stop token is already
// requested is recorded but returns false without moving time. Thread-safe.
class FakeClock final : public Clock, public Sleeper {
 public:
  explicit FakeClock(std::int64_t wall_start_ms = 1'700'000'000'000,
                     std::int64_t mono_start_ms = 0);
  std::int64_t wall_ms() const override;
  std::int64_t monotonic_ms() const override;
  bool sleep_for(std::int64_t ms, std::stop_token stop = {}) override;

  void advance(std::int64_t ms);
  void set_wall_ms(std::int64_t ms);
  std::vector<std::int64_t> sleeps() const;  // every sleep_for request, in order

 private:
  mutable std::mutex mutex_;
  std::int64_t wall_;
  std::int64_t mono_;
  std::vector<std::int64_t> sleeps_;
};

}  // namespace base
