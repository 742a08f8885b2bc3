/*
 * Splits epoch milliseconds into days, second of day and fraction, rounding down at each step,
 * then turns the days into a calendar date.
 */
#include "util/rfc3339.hpp"

#include <fmt/format.h>

namespace tarvok {

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
CivilDate civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01, so a leap day falls at the end of its counted year. Day 0 of the
  // epoch becomes 719468: era 4, year of era 369, day of year 306, which is 1 January 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  return {y + (m <= 2 ? 1 : 0), m, d};
}

constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

}  // namespace

std::string format_rfc3339_millis(std::int64_t ms) {
  // Floor division keeps the fraction non-negative: -1 ms is 23:59:59.999 of the day before.
  std::int64_t secs = ms / 1000;
  std::int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  CivilDate date = civil_from_days(days);
  // Reachable, since 64-bit milliseconds span about 292 million years either way.
  if (date.year < kMinYear || date.year > kMaxYear) {
    date = {1970, 1, 1};
    sod = 0;
    frac = 0;
  }
  const std::string year =
      date.year >= 0 && date.year <= 9999 ? fmt::format("{:04}", date.year) : fmt::format("{:+05}", date.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, date.month, date.day, sod / 3600, sod / 60 % 60,
                     sod % 60, frac);
}

}  // namespace tarvok
