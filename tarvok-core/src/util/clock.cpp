/*
 * Reads the wall clock as epoch milliseconds and does signed 64-bit time arithmetic that clamps at
 * the ends of the range instead of wrapping.
 */
#include "util/clock.hpp"

#include <ctime>
#include <limits>

namespace tarvok {

std::int64_t millis_since_epoch(std::int64_t seconds, std::int64_t nanos) {
  if (seconds < 0 || (seconds == 0 && nanos < 0)) return 0;
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(seconds), std::uint64_t{1000}, &ms)) return kMaxMillis;
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(ms, static_cast<std::uint64_t>(nanos) / 1'000'000u, &sum)) return kMaxMillis;
  if (sum >= static_cast<std::uint64_t>(kMaxMillis)) return kMaxMillis;
  return static_cast<std::int64_t>(sum);
}

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return millis_since_epoch(ts.tv_sec, ts.tv_nsec);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // Addition overflows only when both operands have the same sign, so the sign of `b` alone tells
  // which end was passed.
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // Subtracting a negative can only overflow upwards: 0 minus the smallest value gives the
  // largest.
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    // A zero operand cannot overflow, so differing signs here mean a product too far below zero.
    return ((a < 0) != (b < 0)) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

std::int64_t lock_expiry(std::int64_t now, std::uint64_t ttl_ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The ttl is clamped before the cast; a larger one would turn negative and put the expiry before
  // `now`.
  return saturating_add(now, static_cast<std::int64_t>(ttl_ms > kMax ? kMax : ttl_ms));
}

}  // namespace tarvok
