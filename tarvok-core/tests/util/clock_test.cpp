/*
 * Checks the time helpers at their limits, where plain int64 arithmetic would overflow: conversion
 * to milliseconds must stay between 0 and kMaxMillis, and the saturating operations must stop at
 * the nearest bound instead of wrapping.
 */
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tarvok {
namespace {

TEST(MillisSinceEpoch, Table) {
  struct Case {
    std::int64_t seconds, nanos, want;
  };
  // For example, 1 s and 999,999 ns is 1000 ms, and one nanosecond more makes 1001. Times before
  // the epoch give 0, not a negative number.
  const Case cases[] = {
      {0, 0, 0},
      {-1, 999'999'999, 0},  // before the epoch
      {std::numeric_limits<std::int64_t>::min(), 0, 0},
      {1, 0, 1000},
      {1, 999'999, 1000},  // sub-millisecond part truncates
      {1, 1'000'000, 1001},
      {1'700'000'000, 123'456'789, 1'700'000'000'123},
      {9'223'372'036'854'775, 806'000'000, 9'223'372'036'854'775'806},      // one below the ceiling
      {9'223'372'036'854'775, 807'000'000, kMaxMillis},                     // reaches it
      {9'223'372'036'854'776, 0, kMaxMillis},                               // seconds * 1000 overflows int64
      {std::numeric_limits<std::int64_t>::max(), 999'999'999, kMaxMillis},  // overflows u64 too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(millis_since_epoch(c.seconds, c.nanos), c.want) << c.seconds << "s " << c.nanos << "ns";
  }
}

TEST(NowMs, IsAfter2020) {
  // A clock that returned seconds by mistake would be far below this bound.
  EXPECT_GT(now_ms(), 1'577'836'800'000);
}

TEST(SaturatingArithmetic, Table) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  EXPECT_EQ(saturating_add(kMin, -1), kMin);
  EXPECT_EQ(saturating_add(5, -7), -2);
  EXPECT_EQ(saturating_sub(kMin, 1), kMin);
  // kMin has no positive counterpart in int64, so subtracting by negating and adding would
  // overflow here.
  EXPECT_EQ(saturating_sub(0, kMin), kMax);
  EXPECT_EQ(saturating_sub(10, 3), 7);
  EXPECT_EQ(saturating_mul(kMax, 2), kMax);
  EXPECT_EQ(saturating_mul(kMax, -2), kMin);
  EXPECT_EQ(saturating_mul(-3, 4), -12);
}

}  // namespace
}  // namespace tarvok
