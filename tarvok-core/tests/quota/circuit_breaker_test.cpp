/*
 * Drives the circuit breaker's state transitions with a fixed time and hand-built states, so
 * nothing sleeps and nothing is stored. Admission answers whether a job may run and which state to
 * save, if any; the success and failure functions take a result and return the next state, or
 * nothing when no write is needed. The tests walk through closed, open and half-open, with most
 * care at the exact limits of the cooldown, the failure window and the success rate.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quota/circuit_breaker.hpp"

namespace tarvok {
namespace {

// Far larger than the biggest offset subtracted from it, 9000 ms, so no derived time goes below
// zero.
constexpr std::int64_t kNow = 1'000'000;
constexpr std::int32_t kClosed = 0, kOpen = 1, kHalfOpen = 2;

// threshold 3, window 1000 ms, cooldown 5000 ms, 5 probes, success rate 0.8.
CircuitBreakerState breaker(std::int32_t state) {
  CircuitBreakerState s = new_circuit_breaker("t", CircuitBreakerSettings{3, 1000, 5000, 5, 0.8});
  s.state = state;
  return s;
}

// Half-open for only 100 ms, well inside the 5000 ms cooldown, so used-up probes do not yet count
// as overdue. A test that needs them overdue moves half_open_at back itself.
CircuitBreakerState half_open(std::int32_t probes, std::int32_t successes, std::int32_t failures) {
  CircuitBreakerState s = breaker(kHalfOpen);
  s.opened_at = kNow - 9000;
  s.half_open_at = kNow - 100;
  s.half_open_probe_count = probes;
  s.half_open_success_count = successes;
  s.half_open_failure_count = failures;
  return s;
}

// Applies `f` and returns what would be stored, or the state unchanged when nothing is written.
template <class F>
CircuitBreakerState after(const CircuitBreakerState& s, F&& f) {
  // An empty answer means no write, so the old state stands and calls can be chained.
  auto next = f(s, kNow);
  return next ? *next : s;
}

TEST(CircuitBreaker, Admission) {
  struct Case {
    const char* what;
    CircuitBreakerState before;
    bool allowed;
    bool writes;
    std::int32_t state_after;
  };
  CircuitBreakerState open_young = breaker(kOpen);
  // One millisecond short of the 5000 ms cooldown, against exactly 5000 in the next state: the end
  // of the cooldown already admits.
  open_young.opened_at = kNow - 4999;
  CircuitBreakerState open_cooled = breaker(kOpen);
  open_cooled.opened_at = kNow - 5000;
  // Above the threshold of 3 and distinct from zero, to show below that turning half-open keeps
  // the count.
  open_cooled.failure_count = 4;
  // Five probes were let through and one reported back. After 5000 ms the other four are given up,
  // and the circuit opens again instead of waiting for them.
  CircuitBreakerState used_up_stale = half_open(5, 1, 0);
  used_up_stale.half_open_at = kNow - 5000;
  const Case cases[] = {
      {"closed", breaker(kClosed), true, false, kClosed},
      {"unknown state code counts as closed", breaker(7), true, false, 7},
      {"open within the cooldown", open_young, false, false, kOpen},
      {"open at the end of the cooldown turns half-open", open_cooled, true, true, kHalfOpen},
      {"half-open with probes left", half_open(4, 0, 0), true, true, kHalfOpen},
      {"half-open, probes used up, results still awaited", half_open(5, 1, 0), false, false, kHalfOpen},
      {"half-open, probes never reported within the cooldown", used_up_stale, false, true, kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CircuitAdmission a = circuit_admission(c.before, kNow);
    EXPECT_EQ(a.allowed, c.allowed);
    EXPECT_EQ(a.save.has_value(), c.writes);
    // With nothing to save, the unchanged state is compared, so code 7 is expected to stay 7 and
    // is not rewritten to closed.
    EXPECT_EQ((a.save ? *a.save : c.before).state, c.state_after);
  }

  const CircuitBreakerState turned = *circuit_admission(open_cooled, kNow).save;
  EXPECT_EQ(turned.half_open_at, kNow);
  EXPECT_EQ(turned.half_open_probe_count, 0);  // the turning job is no probe
  EXPECT_EQ(turned.failure_count, 4);
  // Each job admitted while half-open takes a probe: the count goes from 4 to 5, and with 5 the
  // next job is refused.
  EXPECT_EQ(circuit_admission(half_open(4, 0, 0), kNow).save->half_open_probe_count, 5);
  const CircuitBreakerState reopened = *circuit_admission(used_up_stale, kNow).save;
  // Reopening starts a new cooldown at the present time, and the cleared probe count gives the
  // next half-open round its full five probes.
  EXPECT_EQ(reopened.opened_at, kNow);
  EXPECT_EQ(reopened.half_open_at, std::nullopt);
  EXPECT_EQ(reopened.half_open_probe_count, 0);
}

TEST(CircuitBreaker, FailuresInClosedAndOpen) {
  struct Case {
    const char* what;
    std::int32_t threshold;
    std::int32_t failures_before;
    std::optional<std::int64_t> last_failure_ago;
    std::int32_t count_after;
    std::int32_t state_after;
  };
  const Case cases[] = {
      {"threshold 1 opens on the first failure", 1, 0, std::nullopt, 1, kOpen},
      {"threshold 0 opens too", 0, 0, std::nullopt, 1, kOpen},
      {"first failure below the threshold", 3, 0, std::nullopt, 1, kClosed},
      {"exactly the window apart counts together", 3, 1, 1000, 2, kClosed},
      {"further apart starts a new window", 3, 2, 1001, 1, kClosed},
      {"reaching the threshold within the window opens", 3, 2, 10, 3, kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CircuitBreakerState s = breaker(kClosed);
    s.threshold = c.threshold;
    s.failure_count = c.failures_before;
    // Left unset when there was no earlier failure. With the 1000 ms window, a gap of 1000 makes 1
    // into 2, while a gap of 1001 restarts at 1 although two failures had been counted.
    if (c.last_failure_ago) s.last_failure_at = kNow - *c.last_failure_ago;
    const CircuitBreakerState next = after(s, circuit_after_failure);
    EXPECT_EQ(next.failure_count, c.count_after);
    EXPECT_EQ(next.state, c.state_after);
    EXPECT_EQ(next.last_failure_at, kNow);
    EXPECT_EQ(next.opened_at, c.state_after == kOpen ? std::optional<std::int64_t>(kNow) : std::nullopt);
  }

  CircuitBreakerState open = breaker(kOpen);
  open.opened_at = kNow - 10;
  // Adding one to the largest 32-bit value would overflow, which is undefined for signed integers,
  // so the count has to stop there.
  open.failure_count = std::numeric_limits<std::int32_t>::max();
  const CircuitBreakerState still_open = after(open, circuit_after_failure);
  EXPECT_EQ(still_open.state, kOpen);
  // A failure while open is counted but does not push the end of the cooldown further away.
  EXPECT_EQ(still_open.opened_at, kNow - 10);
  EXPECT_EQ(still_open.failure_count, std::numeric_limits<std::int32_t>::max());  // saturates
}

TEST(CircuitBreaker, SuccessesInClosedAndOpen) {
  // An empty answer spares a write for each success while the circuit is healthy.
  EXPECT_FALSE(circuit_after_success(breaker(kClosed), kNow));  // nothing to reset

  CircuitBreakerState counting = breaker(kClosed);
  counting.failure_count = 2;
  counting.last_failure_at = kNow - 5;
  const CircuitBreakerState reset = after(counting, circuit_after_success);
  EXPECT_EQ(reset.failure_count, 0);
  // Only the count is reset. The old time does no harm, because the next failure gives a count of
  // 1 whether or not it falls in the window.
  EXPECT_EQ(reset.last_failure_at, kNow - 5);

  CircuitBreakerState open = breaker(kOpen);
  open.opened_at = kNow - 10;
  open.failure_count = 3;
  // A success reported while open closes the circuit directly, without a half-open round.
  const CircuitBreakerState closed = after(open, circuit_after_success);
  EXPECT_EQ(closed.state, kClosed);
  EXPECT_EQ(closed.failure_count, 0);
  EXPECT_EQ(closed.opened_at, std::nullopt);
}

TEST(CircuitBreaker, HalfOpenResults) {
  struct Case {
    const char* what;
    CircuitBreakerState before;
    bool success;
    std::int32_t state_after;
  };
  // The next success makes 3 of 5, or 0.6, which meets a rate of 0.5 but would miss the usual 0.8.
  CircuitBreakerState lenient = half_open(5, 2, 2);
  lenient.half_open_success_rate = 0.5;
  // The circuit opens as soon as the results still to come cannot reach the rate, and closes once
  // all five are in and reach it. At 0.8, four of five are needed: one failure can be borne, while
  // two leave at most 0.6.
  const Case cases[] = {
      {"a first failure leaves 4/5 reachable", half_open(5, 0, 0), false, kHalfOpen},
      {"a second failure leaves only 3/5", half_open(5, 0, 1), false, kOpen},
      {"a success with results still awaited", half_open(5, 3, 0), true, kHalfOpen},
      {"the fifth result a success at 4/5", half_open(5, 3, 1), true, kClosed},
      {"the fifth result a failure at 4/5", half_open(5, 4, 0), false, kClosed},
      {"the fifth result a success at 3/5 with rate 0.5", lenient, true, kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CircuitBreakerState next =
        c.success ? after(c.before, circuit_after_success) : after(c.before, circuit_after_failure);
    EXPECT_EQ(next.state, c.state_after);
    if (c.state_after != kHalfOpen) {
      EXPECT_EQ(next.half_open_at, std::nullopt);
      // None of the three counts goes below zero here, so a sum of 0 means each was cleared.
      EXPECT_EQ(next.half_open_success_count + next.half_open_failure_count + next.half_open_probe_count, 0);
    }
  }
}

// The same probe results decide the same way whatever order they arrive in.
TEST(CircuitBreaker, HalfOpenDecisionDoesNotDependOnOrder) {
  const std::vector<std::vector<bool>> orders = {
      {true, true, true, true, false},
      {false, true, true, true, true},
      {true, false, true, true, true},
  };
  for (const auto& order : orders) {
    // Each order holds four successes and one failure. An early failure leaves 0.8 in reach, so
    // the state stays half-open until the fifth result closes it.
    CircuitBreakerState s = half_open(5, 0, 0);
    for (bool success : order) s = success ? after(s, circuit_after_success) : after(s, circuit_after_failure);
    EXPECT_EQ(s.state, kClosed);
  }
  CircuitBreakerState strict = half_open(5, 0, 0);
  strict.half_open_success_rate = 1.0;
  for (bool success : {true, true, true, true}) strict = success ? after(strict, circuit_after_success) : strict;
  // At a rate of 1.0 four successes do not decide yet, and one failure leaves 0.8 at best, so the
  // circuit opens.
  EXPECT_EQ(after(strict, circuit_after_failure).state, kOpen);
}

TEST(CircuitBreaker, SettingsRefuseARateOutsideZeroToOne) {
  for (double rate : {0.0, 0.8, 1.0}) {
    EXPECT_TRUE(validate_circuit_breaker_settings({1, 1, 1, 5, rate})) << rate;
  }
  // NaN compares false with both limits, so a plain test for below 0 or above 1 would let it
  // through; it has to be refused as well.
  for (double rate : {-0.1, 1.5, std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto refused = validate_circuit_breaker_settings({1, 1, 1, 5, rate});
    ASSERT_FALSE(refused) << rate;
    EXPECT_TRUE(refused.error().display().starts_with(
        "config error: circuit breaker half_open_success_rate must be a number from 0 to 1, got "));
  }
}

}  // namespace
}  // namespace tarvok
