/*
 * Pins how retention windows are chosen, put into words and turned into cutoff times. An explicit
 * config beats a single window, which beats the defaults; the notice then prints each window that
 * is set with its cutoff, now minus the window. The functions take the time as an argument, so the
 * expected texts are fixed and no clock or storage is involved.
 */
#include "scheduler/retention_windows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace tarvok {
namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

TEST(ResolveRetentionWindows, Table) {
  // The fields are positional: the second is the dead-letter window and the third the task-log
  // one, as the 30d and 3d in the notice confirm.
  const EffectiveRetention defaults{7 * kDay, 30 * kDay, 3 * kDay, 7 * kDay, 7 * kDay};
  const std::optional<std::int64_t> none;
  // Zero and negative differ: zero stays a window of no length, while a negative value becomes an
  // absent one.
  const struct {
    const char* what;
    std::optional<EffectiveRetention> retention;
    std::optional<std::int64_t> single;
    EffectiveRetention want;
  } cases[] = {
      {"neither: the defaults", std::nullopt, none, defaults},
      {"a single window for all five",
       std::nullopt,
       3'600'000,
       {3'600'000, 3'600'000, 3'600'000, 3'600'000, 3'600'000}},
      {"a single zero keeps zero", std::nullopt, 0, {0, 0, 0, 0, 0}},
      {"a negative single switches all off", std::nullopt, -1, {}},
      {"explicit, a negative dead-letter window switched off",
       EffectiveRetention{kDay, -5, none, 2 * kDay, 0},
       none,
       {kDay, none, none, 2 * kDay, 0}},
      {"explicit wins over single",
       EffectiveRetention{none, kDay, none, none, none},
       3'600'000,
       {none, kDay, none, none, none}},
      {"an empty explicit config purges nothing by age", EffectiveRetention{}, none, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_retention_windows(c.retention, c.single), c.want) << c.what;
  EXPECT_EQ(default_retention_windows(), defaults);
}

// The largest unit that divides the value without remainder wins: 5'400'000 is one and a half
// hours, hence 90m, and zero divides by days, hence 0d.
TEST(RetentionWindowInWords, Table) {
  const struct {
    std::int64_t ms;
    const char* want;
  } cases[] = {
      {604'800'000, "7d"}, {2'592'000'000, "30d"}, {7'200'000, "2h"},
      {5'400'000, "90m"},  {90'000, "90s"},        {1'500, "1500ms"},
      {1, "1ms"},          {86'401'000, "86401s"}, {0, "0d"},
  };
  for (const auto& c : cases) EXPECT_EQ(retention_window_in_words(c.ms), c.want) << c.ms;
}

// Years 0 to 9999 are written as dates and anything outside as the plain number. Milliseconds
// appear only when they are not zero, and -1 counts back into the last second of 1969.
TEST(RetentionCutoffText, Table) {
  const struct {
    std::int64_t ms;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'500, "1970-01-01T00:00:01.500+00:00"},
      {7, "1970-01-01T00:00:00.007+00:00"},
      {-1, "1969-12-31T23:59:59.999+00:00"},
      {1'797'314'400'000, "2026-12-15T06:00:00+00:00"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999+00:00"},
      {253'402'300'800'000, "253402300800000"},  // year 10000
      {-62'167'219'200'000, "0000-01-01T00:00:00+00:00"},
      {-62'167'219'200'001, "-62167219200001"},
      {kMin, "-9223372036854775808"},
      {kMax, "9223372036854775807"},
  };
  for (const auto& c : cases) EXPECT_EQ(retention_cutoff_text(c.ms), c.want) << c.ms;
}

TEST(RetentionDefaultsNotice, DefaultWindows) {
  const std::int64_t now = 1'797'314'400'000;  // 2026-12-15T06:00:00Z
  // The lines follow a fixed order of tables, which is not the order of the struct's fields:
  // task_logs comes last.
  EXPECT_EQ(retention_defaults_notice("default", default_retention_windows(), now),
            "retention is ON by default for namespace 'default': history is auto-deleted on the recommended windows "
            "below. Set explicit windows, or pass an empty retention config to disable."
            "\n  archived_jobs: delete after 7d (cutoff 2026-12-08T06:00:00+00:00)"
            "\n  dead_letter: delete after 30d (cutoff 2026-11-15T06:00:00+00:00)"
            "\n  task_metrics: delete after 7d (cutoff 2026-12-08T06:00:00+00:00)"
            "\n  job_errors: delete after 7d (cutoff 2026-12-08T06:00:00+00:00)"
            "\n  task_logs: delete after 3d (cutoff 2026-12-12T06:00:00+00:00)");
}

TEST(RetentionDefaultsNotice, AbsentWindowsLeftOutAndCutoffSaturates) {
  EffectiveRetention windows;
  windows.task_logs_ttl_ms = 5'400'000;
  // With now at -10, subtracting this window would pass the smallest 64-bit value, so the cutoff
  // stops there and is printed as a number.
  windows.dead_letter_ttl_ms = kMax;
  windows.job_errors_ttl_ms = 1'500;
  EXPECT_EQ(retention_defaults_notice("acme", windows, -10),
            "retention is ON by default for namespace 'acme': history is auto-deleted on the recommended windows "
            "below. Set explicit windows, or pass an empty retention config to disable."
            "\n  dead_letter: delete after 9223372036854775807ms (cutoff -9223372036854775808)"
            "\n  job_errors: delete after 1500ms (cutoff 1969-12-31T23:59:58.490+00:00)"
            "\n  task_logs: delete after 90m (cutoff 1969-12-31T22:29:59.990+00:00)");
}

}  // namespace
}  // namespace tarvok
