/*
 * Parses a cron expression into one 64-bit mask of allowed values per field, then searches those
 * masks for the next matching wall-clock second. next_run drives both steps: after parsing,
 * next_after turns the start into whole seconds and calls next_local, directly for UTC or within
 * each offset interval of a zone. Times are signed seconds since the epoch inside, converted from
 * and to milliseconds at the edges. Errors travel as values, and exceptions of the zone library
 * are caught in the outermost function.
 */
#include "scheduler/cron.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace tarvok {

namespace {

using Seconds = std::int64_t;  // seconds since the epoch, in UTC or in local wall-clock time

enum Field : std::size_t { kSecond, kMinute, kHour, kDayOfMonth, kMonth, kDayOfWeek, kFieldCount };

struct FieldSpec {
  std::string_view name;
  int min;
  int max;
};

constexpr std::array<FieldSpec, kFieldCount> kFields = {{
    {"second", 0, 59},
    {"minute", 0, 59},
    {"hour", 0, 23},
    {"day-of-month", 1, 31},
    {"month", 1, 12},
    {"day-of-week", 0, 7},
}};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// The longest month of each name (February 29 exists in leap years).
constexpr std::array<int, 13> kMaxMonthDays = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Fire times stay inside the years 1 to 9999.
const Seconds kMinSeconds =
    date::sys_days{date::year{1} / date::January / 1}.time_since_epoch().count() * Seconds{86400};
const Seconds kMaxSeconds =
    date::sys_days{date::year{10000} / date::January / 1}.time_since_epoch().count() * Seconds{86400} - 1;

// Rounds towards minus infinity, where plain division rounds towards zero. This keeps the day
// right before 1970: -1 / 86400 is 0, but floor_div(-1, 86400) is -1, the last day of 1969, which
// leaves second-of-day 86399 instead of a negative one.
Seconds floor_div(Seconds a, Seconds b) {
  Seconds q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The lowest set bit at or above `from`. next_local may pass one past a field's largest value,
// such as hour 24 or minute 60, and gets nothing back. From 64 on the shift would be undefined,
// hence the early return. With bits 0, 15, 30 and 45 set, 16 gives 30.
std::optional<int> next_bit(std::uint64_t mask, int from) {
  if (from >= 64) return std::nullopt;
  const std::uint64_t rest = mask & (~std::uint64_t{0} << from);
  if (rest == 0) return std::nullopt;
  return std::countr_zero(rest);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Keeps empty parts, so "1,,2" yields an empty middle item, which parse_field then rejects. The
// parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A parsed expression. Bit v of a field's mask is set when value v matches; Sunday is bit 0 alone.
// parse leaves no mask empty, as each list item sets at least one bit.
class Schedule {
 public:
  static std::expected<Schedule, std::string> parse(std::string_view expr);

  // The first fire time strictly after `after_ms`, in UTC seconds; `zone` null means UTC.
  std::optional<Seconds> next_after(std::int64_t after_ms, const date::time_zone* zone) const;

 private:
  std::array<std::uint64_t, kFieldCount> masks_{};
  // How the day fields were written, which the masks cannot tell: 1-31 and * give the same
  // day-of-month mask, yet only the star makes day_matches require both fields.
  bool dom_star_ = false;
  bool dow_star_ = false;

  static std::expected<std::uint64_t, std::string> parse_field(Field field, std::string_view text);
  static std::expected<int, std::string> parse_value(Field field, std::string_view text);

  bool every_hour() const { return masks_[kHour] == (std::uint64_t{1} << 24) - 1; }
  bool day_matches(unsigned day, unsigned weekday) const;
  bool can_ever_fire() const;
  std::optional<Seconds> next_local(Seconds from, Seconds until) const;
};

// Returns weekday 7 as 7 and leaves the folding onto Sunday to parse_field, which needs the 7 as
// the end of a range such as 5-7. Names are tried only when the text does not start with a digit,
// and only for months and weekdays.
std::expected<int, std::string> Schedule::parse_value(Field field, std::string_view text) {
  const FieldSpec& spec = kFields[field];
  if (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size() && ec == std::errc{})
      return std::unexpected(fmt::format("invalid value '{}'", text));
    if (ec != std::errc{} || value < spec.min || value > spec.max) {
      return std::unexpected(fmt::format("value {} out of range {}-{}", text, spec.min, spec.max));
    }
    return value;
  }
  if (field == kMonth) {
    for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
      if (ascii_iequals(text, kMonthNames[i])) return static_cast<int>(i) + 1;
    }
  } else if (field == kDayOfWeek) {
    for (std::size_t i = 0; i < kWeekdayNames.size(); ++i) {
      if (ascii_iequals(text, kWeekdayNames[i])) return static_cast<int>(i);
    }
  }
  return std::unexpected(text.empty() ? std::string("missing value") : fmt::format("invalid value '{}'", text));
}

std::expected<std::uint64_t, std::string> Schedule::parse_field(Field field, std::string_view text) {
  const FieldSpec& spec = kFields[field];
  if (text == "?") {
    if (field != kDayOfMonth && field != kDayOfWeek) {
      return std::unexpected(std::string("'?' is only allowed in day-of-month and day-of-week"));
    }
    text = "*";
  }
  std::uint64_t mask = 0;
  for (std::string_view item : split(text, ',')) {
    if (item.empty()) return std::unexpected(std::string("empty list item"));
    const auto slash = item.find('/');
    const std::string_view base = item.substr(0, slash);
    int lo = 0;
    int hi = 0;
    if (base == "*") {
      lo = spec.min;
      hi = spec.max;
    } else if (const auto dash = base.find('-'); dash != std::string_view::npos) {
      const auto first = parse_value(field, base.substr(0, dash));
      if (!first) return std::unexpected(first.error());
      const auto last = parse_value(field, base.substr(dash + 1));
      if (!last) return std::unexpected(last.error());
      lo = *first;
      hi = *last;
      if (field == kDayOfWeek && hi == 0 && lo > 0) hi = 7;  // "fri-sun"
      if (lo > hi) return std::unexpected(fmt::format("range {} runs backwards", base));
    } else {
      const auto value = parse_value(field, base);
      if (!value) return std::unexpected(value.error());
      lo = *value;
      // With a step, a single value opens a range to the field's end: minute 5/15 gives 5, 20, 35
      // and 50.
      hi = slash == std::string_view::npos ? lo : spec.max;
    }
    int step = 1;
    if (slash != std::string_view::npos) {
      const std::string_view step_text = item.substr(slash + 1);
      const int span = spec.max - spec.min + 1;
      const auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
      if (step_text.empty() || end != step_text.data() + step_text.size() ||
          (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
        return std::unexpected(fmt::format("invalid step '{}'", step_text));
      }
      // A step too large for int arrives here with ec set and gets the range message too. The
      // upper bound also keeps `v += step` below far from overflow.
      if (ec != std::errc{} || step < 1 || step > span) {
        return std::unexpected(fmt::format("step {} out of range 1-{}", step_text, span));
      }
    }
    // Weekday 7 lands on bit 0, so fri-sun, held as 5 to 7, sets bits 5, 6 and 0.
    for (int v = lo; v <= hi; v += step) mask |= std::uint64_t{1} << (field == kDayOfWeek ? v % 7 : v);
  }
  return mask;
}

std::expected<Schedule, std::string> Schedule::parse(std::string_view expr) {
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < expr.size();) {
    if (expr[i] == ' ' || expr[i] == '\t') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < expr.size() && expr[i] != ' ' && expr[i] != '\t') ++i;
    tokens.push_back(expr.substr(start, i - start));
  }
  if (tokens.empty()) return std::unexpected(std::string("empty expression"));
  if (tokens.front().starts_with('@')) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNicknames = {{
        {"@yearly", "0 0 1 1 *"},
        {"@annually", "0 0 1 1 *"},
        {"@monthly", "0 0 1 * *"},
        {"@weekly", "0 0 * * 0"},
        {"@daily", "0 0 * * *"},
        {"@midnight", "0 0 * * *"},
        {"@hourly", "0 * * * *"},
    }};
    if (tokens.size() != 1) return std::unexpected(fmt::format("nickname '{}' must stand alone", tokens.front()));
    for (const auto& [name, expansion] : kNicknames) {
      if (ascii_iequals(tokens.front(), name)) return parse(expansion);
    }
    return std::unexpected(fmt::format("unknown nickname '{}'", tokens.front()));
  }
  if (tokens.size() != 5 && tokens.size() != 6) {
    return std::unexpected(fmt::format("expected 5 or 6 fields, found {}", tokens.size()));
  }
  // Five fields mean second 0; inserting it makes token positions match Field.
  if (tokens.size() == 5) tokens.insert(tokens.begin(), "0");
  Schedule schedule;
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    const auto field = static_cast<Field>(f);
    auto mask = parse_field(field, tokens[f]);
    if (!mask) return std::unexpected(fmt::format("{} field: {}", kFields[f].name, mask.error()));
    schedule.masks_[f] = *mask;
  }
  schedule.dom_star_ = tokens[kDayOfMonth].starts_with('*') || tokens[kDayOfMonth] == "?";
  schedule.dow_star_ = tokens[kDayOfWeek].starts_with('*') || tokens[kDayOfWeek] == "?";
  return schedule;
}

bool Schedule::day_matches(unsigned day, unsigned weekday) const {
  const bool dom = (masks_[kDayOfMonth] >> day) & 1U;
  const bool dow = (masks_[kDayOfWeek] >> weekday) & 1U;
  if (dom_star_ || dow_star_) return dom && dow;
  return dom || dow;
}

// Every date falls on every weekday over the calendar's cycle, so only a day-of-month list that
// names no day of any chosen month (February 30) can never fire.
bool Schedule::can_ever_fire() const {
  if (dom_star_ || !dow_star_) return true;
  for (int month = 1; month <= 12; ++month) {
    if (((masks_[kMonth] >> month) & 1U) == 0) continue;
    // Keeps bits 0 up to the month's longest day: for February bits 0 to 29, so a list of 30 and
    // 31 leaves nothing. Without this test next_local would search on to its limit before giving
    // up.
    if (masks_[kDayOfMonth] & ((std::uint64_t{1} << (kMaxMonthDays[month] + 1)) - 1)) return true;
  }
  return false;
}

// The first matching wall-clock time at or after `from`, not later than `until`.
std::optional<Seconds> Schedule::next_local(Seconds from, Seconds until) const {
  // The position is a day number plus h, m and s. A field with no match left moves the next larger
  // one on and restarts the loop; a field that moves forward resets the smaller ones.
  Seconds day = floor_div(from, 86400);
  const Seconds last_day = floor_div(until, 86400);
  const Seconds second_of_day = from - day * 86400;
  int h = static_cast<int>(second_of_day / 3600);
  int m = static_cast<int>(second_of_day / 60 % 60);
  int s = static_cast<int>(second_of_day % 60);
  while (day <= last_day) {
    const date::sys_days civil{date::days{day}};
    const date::year_month_day ymd{civil};
    const auto month = static_cast<unsigned>(ymd.month());
    if (((masks_[kMonth] >> month) & 1U) == 0) {
      const auto next_month = date::year_month{ymd.year(), ymd.month()} + date::months{1};
      day = date::sys_days{next_month / 1}.time_since_epoch().count();
      h = m = s = 0;
      continue;
    }
    if (!day_matches(static_cast<unsigned>(ymd.day()), date::weekday{civil}.c_encoding())) {
      ++day;
      h = m = s = 0;
      continue;
    }
    // h is 24 here once hour 23 has run out of minutes; no bit is set there, so the search moves
    // to the next day.
    const auto hour = next_bit(masks_[kHour], h);
    if (!hour) {
      ++day;
      h = m = s = 0;
      continue;
    }
    // From 10:45 with hour 12 and minute 15 wanted, h becomes 12 and m must restart at 0; keeping
    // 45 would miss 12:15.
    if (*hour != h) {
      h = *hour;
      m = s = 0;
    }
    const auto minute = next_bit(masks_[kMinute], m);
    if (!minute) {
      ++h;
      m = s = 0;
      continue;
    }
    if (*minute != m) {
      m = *minute;
      s = 0;
    }
    const auto second = next_bit(masks_[kSecond], s);
    if (!second) {
      ++m;
      s = 0;
      continue;
    }
    const Seconds at = day * 86400 + Seconds{h} * 3600 + Seconds{m} * 60 + *second;
    // The loop bounds only the day, so on the last day the time itself can still lie past `until`.
    if (at > until) return std::nullopt;
    return at;
  }
  return std::nullopt;
}

std::optional<Seconds> Schedule::next_after(std::int64_t after_ms, const date::time_zone* zone) const {
  if (!can_ever_fire()) return std::nullopt;
  // Whole seconds only: the first candidate lies strictly after after_ms.
  Seconds t = floor_div(after_ms, 1000) + 1;
  if (zone == nullptr) return next_local(t, kMaxSeconds);
  // Walk the zone's offset intervals [begin, end): inside one, local time = UTC + offset.
  const Seconds local_limit = kMaxSeconds + 2 * 86400;
  while (t <= kMaxSeconds) {
    const auto info = zone->get_info(date::sys_seconds{std::chrono::seconds{t}});
    const Seconds begin = info.begin.time_since_epoch().count();
    const Seconds end = info.end.time_since_epoch().count();
    const Seconds offset = info.offset.count();
    Seconds before = offset;  // the offset just before this interval
    // An interval starting at or before the lower limit is treated as having no transition:
    // `before` stays equal to `offset` and neither adjustment below applies.
    if (begin > kMinSeconds) before = zone->get_info(date::sys_seconds{std::chrono::seconds{begin - 1}}).offset.count();

    std::optional<Seconds> best;
    Seconds from = t + offset;
    // After a backward transition the local times [begin + offset, begin + before) come round a
    // second time; they fire again only for schedules that run every hour.
    if (before > offset && !every_hour()) from = std::max(from, begin + before);
    // A candidate at or past `end` is left to the next round. If a zone goes from +1 h to +2 h at
    // 01:00 UTC, 02:30 local would be 01:30 UTC, so it is dropped here and found as a skipped time
    // in the next interval.
    if (const auto local = next_local(from, local_limit); local && *local - offset < end) best = *local - offset;
    // After a forward transition the skipped local times [begin + before, begin + offset) fire
    // shifted by the gap, i.e. read with the offset before it.
    if (before < offset) {
      // Starting no earlier than `t + before` keeps a skipped slot from firing again once t has
      // passed it. For a jump from +1 h to +2 h at 01:00 UTC the gap is 02:00:00 to 02:59:59, and
      // 02:30 gives 01:30 UTC, which local clocks show as 03:30.
      const Seconds gap_from = std::max(begin + before, t + before);
      const Seconds gap_last = begin + offset - 1;
      if (gap_from <= gap_last) {
        if (const auto local = next_local(gap_from, gap_last)) {
          // A regular slot and a shifted one may both lie ahead, so the earlier wins; equal
          // instants merge into one.
          best = std::min(best.value_or(*local - before), *local - before);
        }
      }
    }
    // The year limit is applied in UTC here, since local_limit lies two days further to leave room
    // for the offset.
    if (best) return *best <= kMaxSeconds ? best : std::nullopt;
    t = end;
  }
  return std::nullopt;
}

Result<std::int64_t> next_run(std::string_view cron_expr, std::int64_t after_ms, const date::time_zone* zone) {
  const auto schedule = Schedule::parse(cron_expr);
  if (!schedule) {
    return std::unexpected(config_error(fmt::format("invalid cron expression '{}': {}", cron_expr, schedule.error())));
  }
  // The bounds include the final 999 ms of year 9999. Replacing values outside them also keeps the
  // later sums of seconds and offsets within 64 bits.
  if (after_ms < kMinSeconds * 1000 || after_ms > kMaxSeconds * 1000 + 999) after_ms = now_ms();
  const auto next = schedule->next_after(after_ms, zone);
  if (!next) return std::unexpected(config_error(fmt::format("no next run time for '{}'", cron_expr)));
  return *next * 1000;
}

}  // namespace

Result<std::int64_t> next_cron_run_utc(std::string_view cron_expr, std::int64_t after_ms) {
  return next_run(cron_expr, after_ms, nullptr);
}

Result<std::int64_t> next_cron_run_in_timezone(std::string_view cron_expr, std::int64_t after_ms,
                                               std::string_view timezone) {
  // The zone library reports unknown names and unreadable zone files by throwing; neither may
  // leave the engine.
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(timezone);
  } catch (const std::exception&) {
    return std::unexpected(config_error(fmt::format("invalid timezone '{}'", timezone)));
  }
  // Reading the zone's transitions during the search can throw too. Errors that next_run returns
  // as values, such as a bad expression, pass through unchanged.
  try {
    return next_run(cron_expr, after_ms, zone);
  } catch (const std::exception&) {
    return std::unexpected(config_error(fmt::format("invalid timezone '{}'", timezone)));
  }
}

}  // namespace tarvok
