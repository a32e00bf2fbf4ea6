// Durations: nanosecond comparisons and saturating conversions at the largest values.
#include "driver/core/policy/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace qor::core {
namespace {

// Checks the edges where plain 64-bit arithmetic would wrap: conversion to milliseconds, sums of
// durations, and instants moved by a duration. Other cases fix the rounding, which goes down for
// as_millis and up for deadlines.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

TEST(Duration, ConversionsSaturateInsteadOfWrapping) {
  EXPECT_EQ(Duration::seconds(kU64Max).as_millis(), kU64Max);
  // The first whole second whose milliseconds no longer fit.
  EXPECT_EQ(Duration::seconds(kU64Max / 1000 + 1).as_millis(), kU64Max);
  // The last second count that still converts exactly: 18446744073709551 s gives a number ending
  // in 551000, just below the maximum ending in 551615.
  EXPECT_EQ(Duration::seconds(kU64Max / 1000).as_millis(), kU64Max / 1000 * 1000);
  EXPECT_EQ(Duration::max().as_millis_ceil(), kU64Max);
  EXPECT_EQ(Duration::seconds(kU64Max).saturating_add(Duration::seconds(1)), Duration::max());
  EXPECT_EQ(Duration::max().saturating_add(Duration::nanos(1)), Duration::max());
  EXPECT_EQ(Duration::max().saturating_add(Duration::max()), Duration::max());
  EXPECT_EQ(instant_after(5, Duration::seconds(kU64Max)), kI64Max);
  EXPECT_EQ(instant_after(kI64Max - 1, Duration::millis(2)), kI64Max);
  EXPECT_EQ(instant_after(-10, Duration::millis(4)), -6);
}

TEST(Duration, ComparesToTheNanosecondAndRoundsDeadlinesUp) {
  const Duration hour = Duration::seconds(3600);
  EXPECT_LT(hour, hour.saturating_add(Duration::nanos(1)));
  EXPECT_EQ(Duration::nanos(1'500'000'000), Duration::millis(1500));
  EXPECT_EQ(Duration::nanos(1'000'001).as_millis(), 1u);
  EXPECT_EQ(Duration::nanos(1'000'001).as_millis_ceil(), 2u);
  EXPECT_EQ(Duration::millis(7).as_millis_ceil(), 7u);
  // The nanoseconds add up to a full second, which must carry over.
  EXPECT_EQ(Duration::nanos(999'999'999).saturating_add(Duration::nanos(1)), Duration::seconds(1));
  EXPECT_EQ(elapsed_between(10, 4), Duration());
  // The span is 2^64 - 2 ms; a signed subtraction would overflow, so the difference is taken on
  // unsigned values.
  EXPECT_EQ(elapsed_between(-kI64Max, kI64Max),
            Duration::millis(2 * static_cast<std::uint64_t>(kI64Max)));
}

}  // namespace
}  // namespace qor::core
