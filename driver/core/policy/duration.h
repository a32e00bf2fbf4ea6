// Spans of time with nanosecond precision up to 2^64 - 1 seconds, as hosts give session and
// grant lifetimes; every conversion and sum saturates instead of overflowing.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>

namespace qor::core {

class Duration {
 public:
  constexpr Duration() = default;

  static constexpr Duration seconds(std::uint64_t s) { return Duration(s, 0); }
  static constexpr Duration millis(std::uint64_t ms) {
    return Duration(ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000);
  }
  static constexpr Duration nanos(std::uint64_t ns) {
    return Duration(ns / kNanosPerSecond, static_cast<std::uint32_t>(ns % kNanosPerSecond));
  }
  static constexpr Duration max() {
    return Duration(std::numeric_limits<std::uint64_t>::max(), kNanosPerSecond - 1);
  }

  constexpr std::uint64_t whole_seconds() const { return seconds_; }
  constexpr std::uint32_t subsec_nanos() const { return nanos_; }
  constexpr bool is_zero() const { return seconds_ == 0 && nanos_ == 0; }

  // Whole milliseconds rounded down, saturating at 2^64 - 1.
  constexpr std::uint64_t as_millis() const {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t sub = nanos_ / 1'000'000;
    if (seconds_ > (kMax - sub) / 1000) {
      return kMax;
    }
    return seconds_ * 1000 + sub;
  }
  // Milliseconds rounded up (a deadline never comes early), saturating at 2^64 - 1.
  constexpr std::uint64_t as_millis_ceil() const {
    const std::uint64_t floor = as_millis();
    const bool partial = nanos_ % 1'000'000 != 0;
    return partial && floor != std::numeric_limits<std::uint64_t>::max() ? floor + 1 : floor;
  }

  constexpr Duration saturating_add(Duration other) const {
    std::uint32_t nanos = nanos_ + other.nanos_;
    std::uint64_t carry = 0;
    if (nanos >= kNanosPerSecond) {
      nanos -= kNanosPerSecond;
      carry = 1;
    }
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - seconds_;
    if (other.seconds_ > room || other.seconds_ + carry > room) {
      return max();
    }
    return Duration(seconds_ + other.seconds_ + carry, nanos);
  }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

 private:
  static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
  constexpr Duration(std::uint64_t s, std::uint32_t n) : seconds_(s), nanos_(n) {}

  std::uint64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;  // always below one second
};

// A monotonic instant in milliseconds plus a duration (rounded up), saturating at the largest
// instant.
constexpr std::int64_t instant_after(std::int64_t instant_ms, Duration duration) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t ms = duration.as_millis_ceil();
  if (ms > static_cast<std::uint64_t>(kMax)) {
    return kMax;
  }
  const auto add = static_cast<std::int64_t>(ms);
  return instant_ms > kMax - add ? kMax : instant_ms + add;
}

// The time from `earlier_ms` to `later_ms` on a monotonic clock (zero when it runs backwards).
constexpr Duration elapsed_between(std::int64_t earlier_ms, std::int64_t later_ms) {
  if (later_ms <= earlier_ms) {
    return Duration();
  }
  return Duration::millis(static_cast<std::uint64_t>(later_ms) -
                          static_cast<std::uint64_t>(earlier_ms));
}

}  // namespace qor::core
