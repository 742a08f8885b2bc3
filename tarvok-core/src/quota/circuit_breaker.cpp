#include "quota/circuit_breaker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "storage/storage.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

std::int64_t elapsed_since(std::int64_t now, const std::optional<std::int64_t>& at) {
  return at ? saturating_sub(now, *at) : now;
}

std::int32_t saturating_sum(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      std::int64_t{a} + b, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int32_t plus_one(std::int32_t n) {
  return saturating_sum(n, 1);
}

void reset_half_open_counts(CircuitBreakerState& s) {
  s.half_open_probe_count = 0;
  s.half_open_success_count = 0;
  s.half_open_failure_count = 0;
}

// Open at `now`; failure_count and last_failure_at are the caller's.
CircuitBreakerState opened(CircuitBreakerState s, std::int64_t now) {
  s.state = static_cast<std::int32_t>(CircuitState::Open);
  s.opened_at = now;
  s.half_open_at = std::nullopt;
  reset_half_open_counts(s);
  return s;
}

CircuitBreakerState closed(CircuitBreakerState s) {
  s.state = static_cast<std::int32_t>(CircuitState::Closed);
  s.failure_count = 0;
  s.opened_at = std::nullopt;
  s.half_open_at = std::nullopt;
  reset_half_open_counts(s);
  return s;
}

// Once every awaited probe has reported, the share of successes alone decides, so the same
// results close or reopen the breaker whatever order they came in.
CircuitBreakerState decide_half_open(const CircuitBreakerState& s, std::int32_t successes, std::int32_t results,
                                     std::int64_t now) {
  const double rate = static_cast<double>(successes) / static_cast<double>(results);
  return rate >= s.half_open_success_rate ? closed(s) : opened(s, now);
}

CircuitState state_of(const CircuitBreakerState& s) {
  return circuit_state_from_code(s.state).value_or(CircuitState::Closed);
}

}  // namespace

Result<void> validate_circuit_breaker_settings(const CircuitBreakerSettings& settings) {
  const double rate = settings.half_open_success_rate;
  if (std::isfinite(rate) && rate >= 0.0 && rate <= 1.0) return {};
  return std::unexpected(
      config_error(fmt::format("circuit breaker half_open_success_rate must be a number from 0 to 1, got {}", rate)));
}

CircuitBreakerState new_circuit_breaker(std::string task_name, const CircuitBreakerSettings& settings) {
  CircuitBreakerState s;
  s.task_name = std::move(task_name);
  s.threshold = settings.threshold;
  s.window_ms = settings.window_ms;
  s.cooldown_ms = settings.cooldown_ms;
  s.half_open_max_probes = settings.half_open_max_probes;
  s.half_open_success_rate = settings.half_open_success_rate;
  return s;
}

CircuitAdmission circuit_admission(const CircuitBreakerState& state, std::int64_t now) {
  switch (state_of(state)) {
    case CircuitState::Closed:
      return {true, std::nullopt};
    case CircuitState::Open: {
      if (elapsed_since(now, state.opened_at) < state.cooldown_ms) return {false, std::nullopt};
      // The job that turns the breaker half-open runs without counting as a probe.
      CircuitBreakerState next = state;
      next.state = static_cast<std::int32_t>(CircuitState::HalfOpen);
      next.half_open_at = now;
      reset_half_open_counts(next);
      return {true, std::move(next)};
    }
    case CircuitState::HalfOpen: {
      if (state.half_open_probe_count < state.half_open_max_probes) {
        CircuitBreakerState next = state;
        next.half_open_probe_count = plus_one(next.half_open_probe_count);
        return {true, std::move(next)};
      }
      // The probes did not report within the cooldown: give up on them and open again.
      if (elapsed_since(now, state.half_open_at) >= state.cooldown_ms) return {false, opened(state, now)};
      return {false, std::nullopt};
    }
  }
  return {true, std::nullopt};
}

std::optional<CircuitBreakerState> circuit_after_failure(const CircuitBreakerState& state, std::int64_t now) {
  CircuitBreakerState next = state;
  const std::int32_t f = plus_one(state.failure_count);
  next.last_failure_at = now;
  switch (state_of(state)) {
    case CircuitState::Closed: {
      const bool in_window = state.last_failure_at && elapsed_since(now, state.last_failure_at) <= state.window_ms;
      next.failure_count = in_window ? f : 1;
      if (next.failure_count < state.threshold) return next;
      return opened(std::move(next), now);
    }
    case CircuitState::Open:
      next.failure_count = f;
      return next;
    case CircuitState::HalfOpen: {
      next.failure_count = f;
      const std::int32_t failures = plus_one(state.half_open_failure_count);
      const std::int32_t results = saturating_sum(failures, state.half_open_success_count);
      if (results >= state.half_open_max_probes) {
        return decide_half_open(next, state.half_open_success_count, results, now);
      }
      const double best_reachable =
          state.half_open_max_probes < 1
              ? 0.0
              : static_cast<double>(state.half_open_max_probes - failures) / state.half_open_max_probes;
      if (best_reachable < state.half_open_success_rate) return opened(std::move(next), now);
      next.half_open_failure_count = failures;
      return next;
    }
  }
  return std::nullopt;
}

std::optional<CircuitBreakerState> circuit_after_success(const CircuitBreakerState& state, std::int64_t now) {
  switch (state_of(state)) {
    case CircuitState::Closed:
      if (state.failure_count == 0) return std::nullopt;
      return closed(state);
    case CircuitState::Open:
      return closed(state);
    case CircuitState::HalfOpen: {
      const std::int32_t successes = plus_one(state.half_open_success_count);
      const std::int32_t results = saturating_sum(successes, state.half_open_failure_count);
      if (results < state.half_open_max_probes) {
        CircuitBreakerState next = state;
        next.half_open_success_count = successes;
        return next;
      }
      return decide_half_open(state, successes, results, now);
    }
  }
  return std::nullopt;
}

Result<void> ensure_circuit_breaker(const Storage& storage, const std::string& task_name,
                                    const CircuitBreakerSettings& settings) {
  TRY(validate_circuit_breaker_settings(settings));
  if (TRY(storage.load_circuit_breaker(task_name))) return {};
  return storage.save_circuit_breaker(new_circuit_breaker(task_name, settings));
}

Result<bool> circuit_allows(const Storage& storage, const std::string& task_name) {
  const auto state = TRY(storage.load_circuit_breaker(task_name));
  if (!state) return true;
  auto admission = circuit_admission(*state, now_ms());
  if (admission.save) TRY(storage.save_circuit_breaker(*admission.save));
  return admission.allowed;
}

Result<void> record_circuit_failure(const Storage& storage, const std::string& task_name) {
  const std::int64_t now = now_ms();
  const auto state = TRY(storage.load_circuit_breaker(task_name));
  if (!state) return {};
  if (auto next = circuit_after_failure(*state, now)) TRY(storage.save_circuit_breaker(*next));
  return {};
}

Result<void> record_circuit_success(const Storage& storage, const std::string& task_name) {
  return record_circuit_successes(storage, task_name, 1);
}

Result<void> record_circuit_successes(const Storage& storage, const std::string& task_name, std::size_t count) {
  return record_circuit_successes_on(storage, TRY(storage.load_circuit_breaker(task_name)), count);
}

Result<void> record_circuit_successes_on(const Storage& storage, std::optional<CircuitBreakerState> state,
                                         std::size_t count) {
  if (!state) return {};
  const std::int64_t now = now_ms();
  bool changed = false;
  for (std::size_t i = 0; i < count; ++i) {
    auto next = circuit_after_success(*state, now);
    if (!next) continue;
    state = std::move(next);
    changed = true;
  }
  if (changed) TRY(storage.save_circuit_breaker(*state));
  return {};
}

}  // namespace tarvok
