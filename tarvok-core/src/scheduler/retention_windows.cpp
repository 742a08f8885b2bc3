/*
 * Decides which retention windows apply and words the notice that explains the defaults. An empty
 * optional means that kind of history has no window, and this meaning is kept from resolving
 * through to the notice, which leaves such kinds out. Windows are lengths in milliseconds; they
 * become points in time only when subtracted from the current time.
 */
#include "scheduler/retention_windows.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <iterator>
#include <utility>

#include "util/clock.hpp"
#include "util/log.hpp"

namespace tarvok {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kSecondMs = 1'000;

// Zero is kept as a real window, which puts the cut-off at the current time; only a negative value
// becomes absent.
std::optional<std::int64_t> non_negative(std::optional<std::int64_t> window) {
  if (window && *window < 0) return std::nullopt;
  return window;
}

}  // namespace

EffectiveRetention default_retention_windows() {
  return {
      .archived_jobs_ttl_ms = 7 * kDayMs,
      .dead_letter_ttl_ms = 30 * kDayMs,
      .task_logs_ttl_ms = 3 * kDayMs,
      .task_metrics_ttl_ms = 7 * kDayMs,
      .job_errors_ttl_ms = 7 * kDayMs,
  };
}

EffectiveRetention resolve_retention_windows(const std::optional<EffectiveRetention>& retention,
                                             std::optional<std::int64_t> single) {
  // Explicit windows win outright: a field left empty stays empty and is filled neither from
  // `single` nor from the defaults. That is how an empty config turns all five off.
  if (retention) {
    return {
        .archived_jobs_ttl_ms = non_negative(retention->archived_jobs_ttl_ms),
        .dead_letter_ttl_ms = non_negative(retention->dead_letter_ttl_ms),
        .task_logs_ttl_ms = non_negative(retention->task_logs_ttl_ms),
        .task_metrics_ttl_ms = non_negative(retention->task_metrics_ttl_ms),
        .job_errors_ttl_ms = non_negative(retention->job_errors_ttl_ms),
    };
  }
  if (single) {
    const auto all = non_negative(single);
    return {all, all, all, all, all};
  }
  return default_retention_windows();
}

std::string retention_window_in_words(std::int64_t window_ms) {
  static constexpr std::array<std::pair<std::int64_t, std::string_view>, 4> kUnits = {{
      {kDayMs, "d"},
      {kHourMs, "h"},
      {kMinuteMs, "m"},
      {kSecondMs, "s"},
  }};
  // The units run from largest to smallest, so the first exact divisor wins. For 129,600,000 ms
  // the day leaves a remainder but the hour divides it, giving "36h"; 0 is divisible by a day and
  // gives "0d".
  for (const auto& [unit, suffix] : kUnits) {
    if (window_ms % unit == 0) return fmt::format("{}{}", window_ms / unit, suffix);
  }
  return fmt::format("{}ms", window_ms);
}

std::string retention_cutoff_text(std::int64_t ms) {
  using Millis = std::chrono::duration<std::int64_t, std::milli>;
  // The bounds keep the year within the four digits that the format below writes; `last` is the
  // final millisecond of year 9999. A cut-off that saturated far in the past falls outside them
  // and is printed as a number.
  const date::sys_time<Millis> first{date::sys_days{date::year{0} / date::January / 1}};
  const date::sys_time<Millis> last{date::sys_days{date::year{10000} / date::January / 1} - Millis{1}};
  const date::sys_time<Millis> at{Millis{ms}};
  if (at < first || at > last) return fmt::format("{}", ms);
  // Floor rounds towards the past, which keeps the time of day non-negative before 1970: -1 ms
  // gives 1969-12-31 and 23:59:59.999, where truncation would give 1970-01-01 and a negative time.
  const auto day = date::floor<date::days>(at);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<Millis> time{at - day};
  const auto fraction = time.subseconds().count();
  // The fraction is padded to three digits, so 50 ms reads ".050" and not ".50".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(),
                     fraction == 0 ? std::string() : fmt::format(".{:03}", fraction));
}

std::string retention_defaults_notice(std::string_view namespace_, const EffectiveRetention& windows,
                                      std::int64_t now_ms) {
  std::string text = fmt::format(
      "retention is ON by default for namespace '{}': history is auto-deleted on the recommended windows below. Set "
      "explicit windows, or pass an empty retention config to disable.",
      namespace_);
  // Sets the order of the lines in the notice, which differs from the field order of
  // EffectiveRetention; each label must stay paired with its own window.
  const std::array<std::pair<std::string_view, std::optional<std::int64_t>>, 5> lines = {{
      {"archived_jobs", windows.archived_jobs_ttl_ms},
      {"dead_letter", windows.dead_letter_ttl_ms},
      {"task_metrics", windows.task_metrics_ttl_ms},
      {"job_errors", windows.job_errors_ttl_ms},
      {"task_logs", windows.task_logs_ttl_ms},
  }};
  for (const auto& [table, window] : lines) {
    if (!window) continue;
    fmt::format_to(std::back_inserter(text), "\n  {}: delete after {} (cutoff {})", table,
                   retention_window_in_words(*window), retention_cutoff_text(saturating_sub(now_ms, *window)));
  }
  return text;
}

void log_retention_defaults(std::string_view namespace_, const EffectiveRetention& windows, std::int64_t now_ms) {
  // Returns before the text is built when warnings are switched off.
  if (!log_enabled(LogLevel::Warn)) return;
  log(LogLevel::Warn, "tarvok_core::scheduler::maintenance", retention_defaults_notice(namespace_, windows, now_ms));
}

}  // namespace tarvok
