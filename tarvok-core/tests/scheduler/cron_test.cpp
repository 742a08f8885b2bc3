#include "scheduler/cron.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace tarvok {
namespace {

// "YYYY-MM-DD HH:MM:SS[.mmm]" in UTC to milliseconds, through libc rather than the code under test.
std::int64_t utc(const char* text) {
  std::tm tm{};
  int millis = 0;
  const int read = std::sscanf(text, "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                               &tm.tm_min, &tm.tm_sec, &millis);
  EXPECT_GE(read, 6) << text;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + millis;
}

std::string config_message(const Result<std::int64_t>& r) {
  if (r) return "no error, got " + std::to_string(*r);
  const auto* config = r.error().get<core_error::Config>();
  return config != nullptr ? config->message : "not a Config error: " + r.error().display();
}

// The fire time, or nothing on an error; Results do not compare.
std::optional<std::int64_t> value(const Result<std::int64_t>& r) {
  return r ? std::optional<std::int64_t>(*r) : std::nullopt;
}

struct Case {
  const char* expr;
  const char* after;
  const char* want;
};

TEST(NextCronRunUtc, Table) {
  const Case cases[] = {
      // Strictly after: a time on the slot itself moves to the next one.
      {"* * * * *", "2026-01-01 00:00:00", "2026-01-01 00:01:00"},
      {"* * * * *", "2026-01-01 00:00:59.999", "2026-01-01 00:01:00"},
      {"*/15 * * * *", "2026-01-01 10:07:00", "2026-01-01 10:15:00"},
      {"*/15 * * * *", "2026-01-01 23:50:00", "2026-01-02 00:00:00"},
      {"5/20 * * * *", "2026-01-01 10:26:00", "2026-01-01 10:45:00"},
      {"10-50/20 * * * *", "2026-01-01 10:31:00", "2026-01-01 10:50:00"},
      {"0 9 * * mon-fri", "2026-12-18 10:00:00", "2026-12-21 09:00:00"},  // Friday to Monday
      {"0 9 * * MON-FRI", "2026-12-16 08:59:00", "2026-12-16 09:00:00"},
      {"30 4 1,15 * *", "2026-01-02 00:00:00", "2026-01-15 04:30:00"},
      {"0 12 * feb-apr/2 *", "2026-02-28 12:00:00", "2026-04-01 12:00:00"},
      {"0 0 31 * *", "2026-01-31 00:00:00", "2026-03-31 00:00:00"},  // February and its 31st skipped
      {"0 0 29 2 *", "2026-01-01 00:00:00", "2028-02-29 00:00:00"},
      {"0 0 29 2 *", "2096-03-01 00:00:00", "2104-02-29 00:00:00"},  // 2100 is no leap year
      {"0 0 * * 7", "2026-01-01 00:00:00", "2026-01-04 00:00:00"},   // 7 is Sunday, like 0
      {"0 0 * * fri-sun", "2026-01-03 00:00:00", "2026-01-04 00:00:00"},
      // Both day fields restricted: either matches (Friday 2 January comes before the 13th).
      {"0 0 13 * fri", "2026-01-01 00:00:00", "2026-01-02 00:00:00"},
      // A day-of-month written from `*` restricts together with the weekday: odd days that are Fridays.
      {"0 0 */2 * fri", "2026-01-01 00:00:00", "2026-01-09 00:00:00"},
      {"0 0 ? * fri", "2026-01-03 00:00:00", "2026-01-09 00:00:00"},
      {"0 0 13 * ?", "2026-01-01 00:00:00", "2026-01-13 00:00:00"},
      // Six fields: seconds first.
      {"*/10 * * * * *", "2026-01-01 12:00:05.500", "2026-01-01 12:00:10"},
      {"30 0 0 * * *", "2026-01-01 00:00:30", "2026-01-02 00:00:30"},
      {"59 59 23 31 12 *", "2026-12-31 23:59:58", "2026-12-31 23:59:59"},
      {"0 0 0 1 1 *", "2026-12-31 23:59:59.999", "2027-01-01 00:00:00"},
      // Nicknames and blanks around fields.
      {"@hourly", "2026-01-01 10:30:00", "2026-01-01 11:00:00"},
      {"@weekly", "2026-01-01 00:00:00", "2026-01-04 00:00:00"},
      {"@YEARLY", "2026-06-01 00:00:00", "2027-01-01 00:00:00"},
      {"  0\t12  * * *  ", "2026-01-01 00:00:00", "2026-01-01 12:00:00"},
      // Before the epoch.
      {"0 0 1 1 *", "1969-06-01 00:00:00", "1970-01-01 00:00:00"},
      {"* * * * * *", "1969-12-31 23:59:58.500", "1969-12-31 23:59:59"},
  };
  for (const auto& c : cases) {
    const auto got = next_cron_run_utc(c.expr, utc(c.after));
    ASSERT_TRUE(got) << c.expr << ": " << got.error().display();
    EXPECT_EQ(*got, utc(c.want)) << "'" << c.expr << "' after " << c.after << " wanted " << c.want;
  }
}

TEST(NextCronRunUtc, RefusesBadExpressions) {
  struct Refusal {
    const char* expr;
    const char* message;
  };
  const Refusal cases[] = {
      {"", "empty expression"},
      {"   ", "empty expression"},
      {"* * * *", "expected 5 or 6 fields, found 4"},
      {"* * * * * * *", "expected 5 or 6 fields, found 7"},
      {"60 * * * *", "minute field: value 60 out of range 0-59"},
      {"60 * * * * *", "second field: value 60 out of range 0-59"},
      {"* 24 * * *", "hour field: value 24 out of range 0-23"},
      {"* * 0 * *", "day-of-month field: value 0 out of range 1-31"},
      {"* * * 13 *", "month field: value 13 out of range 1-12"},
      {"* * * * 8", "day-of-week field: value 8 out of range 0-7"},
      {"99999999999 * * * *", "minute field: value 99999999999 out of range 0-59"},
      {"5-1 * * * *", "minute field: range 5-1 runs backwards"},
      {"* * * dec-jan *", "month field: range dec-jan runs backwards"},
      {"*/0 * * * *", "minute field: step 0 out of range 1-60"},
      {"* */25 * * *", "hour field: step 25 out of range 1-24"},
      {"*/x * * * *", "minute field: invalid step 'x'"},
      {"*/ * * * *", "minute field: invalid step ''"},
      {"1/2/3 * * * *", "minute field: invalid step '2/3'"},
      {"1,,2 * * * *", "minute field: empty list item"},
      {"1, * * * *", "minute field: empty list item"},
      {"1-2-3 * * * *", "minute field: invalid value '2-3'"},
      {"5x * * * *", "minute field: invalid value '5x'"},
      {"-5 * * * *", "minute field: missing value"},
      {"* * * foo *", "month field: invalid value 'foo'"},
      {"* * * * jan", "day-of-week field: invalid value 'jan'"},
      {"* mon * * *", "hour field: invalid value 'mon'"},
      {"? * * * *", "minute field: '?' is only allowed in day-of-month and day-of-week"},
      {"@reboot", "unknown nickname '@reboot'"},
      {"@daily *", "nickname '@daily' must stand alone"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_message(next_cron_run_utc(c.expr, 0)),
              std::string("invalid cron expression '") + c.expr + "': " + c.message)
        << c.expr;
  }
}

TEST(NextCronRunUtc, NoNextRun) {
  // February 30 parses but never comes; a yearly slot past the calendar's last year neither.
  for (const auto& [expr, after] :
       {std::pair{"0 0 30 2 *", "2026-01-01 00:00:00"}, std::pair{"0 0 31 4,6,9,11 *", "2026-01-01 00:00:00"},
        std::pair{"0 0 1 1 *", "9999-06-01 00:00:00"}}) {
    EXPECT_EQ(config_message(next_cron_run_utc(expr, utc(after))), std::string("no next run time for '") + expr + "'");
  }
  // Still fine on the calendar's last day.
  EXPECT_EQ(value(next_cron_run_utc("59 23 31 12 *", utc("9999-12-31 00:00:00"))), utc("9999-12-31 23:59:00"));
}

TEST(NextCronRunUtc, OutOfRangeAfterCountsAsNow) {
  for (const std::int64_t after :
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    const std::int64_t before = now_ms();
    const auto got = next_cron_run_utc("* * * * *", after);
    ASSERT_TRUE(got);
    EXPECT_GT(*got, before);
    EXPECT_LE(*got, now_ms() + 60'000);
    EXPECT_EQ(*got % 60'000, 0);
  }
}

// Fire times one after the other from `start`, each strictly after the one before.
std::vector<std::int64_t> fire_times(const char* expr, const char* zone, const char* start, int count) {
  std::vector<std::int64_t> out;
  std::int64_t after = utc(start);
  for (int i = 0; i < count; ++i) {
    const auto next = next_cron_run_in_timezone(expr, after, zone);
    EXPECT_TRUE(next) << expr << ": " << next.error().display();
    if (!next) break;
    out.push_back(*next);
    after = *next;
  }
  return out;
}

std::vector<std::int64_t> utc_times(std::initializer_list<const char*> texts) {
  std::vector<std::int64_t> out;
  for (const char* t : texts) out.push_back(utc(t));
  return out;
}

// Berlin 2026: clocks jump from 02:00 CET to 03:00 CEST at 01:00 UTC on 29 March, and fall back
// from 03:00 CEST to 02:00 CET at 01:00 UTC on 25 October.
TEST(NextCronRunInTimezone, BerlinSpringGap) {
  // 02:30 does not exist on 29 March: it fires at 03:30 CEST, then at 02:30 CEST the day after.
  EXPECT_EQ(fire_times("30 2 * * *", "Europe/Berlin", "2026-03-27 12:00:00", 3),
            utc_times({"2026-03-28 01:30:00", "2026-03-29 01:30:00", "2026-03-30 00:30:00"}));
  // A slot at the gap's start lands on 03:00, which fires once.
  EXPECT_EQ(fire_times("0 2,3 * * *", "Europe/Berlin", "2026-03-28 12:00:00", 2),
            utc_times({"2026-03-29 01:00:00", "2026-03-30 00:00:00"}));
  // Every half hour keeps its rhythm through the gap.
  EXPECT_EQ(fire_times("*/30 * * * *", "Europe/Berlin", "2026-03-29 00:00:00", 4),
            utc_times({"2026-03-29 00:30:00", "2026-03-29 01:00:00", "2026-03-29 01:30:00", "2026-03-29 02:00:00"}));
}

TEST(NextCronRunInTimezone, BerlinAutumnFold) {
  // 02:30 comes twice on 25 October: a daily schedule fires at the first (CEST) one only.
  EXPECT_EQ(fire_times("30 2 * * *", "Europe/Berlin", "2026-10-23 12:00:00", 3),
            utc_times({"2026-10-24 00:30:00", "2026-10-25 00:30:00", "2026-10-26 01:30:00"}));
  // A schedule running every hour fires in both passes of the repeated hour.
  EXPECT_EQ(fire_times("*/30 * * * *", "Europe/Berlin", "2026-10-24 23:45:00", 5),
            utc_times({"2026-10-25 00:00:00", "2026-10-25 00:30:00", "2026-10-25 01:00:00", "2026-10-25 01:30:00",
                       "2026-10-25 02:00:00"}));
  // Every other hour is a fixed-hour schedule: 02:00 fires once, then 04:00 CET.
  EXPECT_EQ(fire_times("0 */2 * * *", "Europe/Berlin", "2026-10-24 23:30:00", 2),
            utc_times({"2026-10-25 00:00:00", "2026-10-25 03:00:00"}));
  // Asked from inside the second pass, the fixed slot is already spent.
  EXPECT_EQ(fire_times("30 2 * * *", "Europe/Berlin", "2026-10-25 01:10:00", 1), utc_times({"2026-10-26 01:30:00"}));
}

TEST(NextCronRunInTimezone, OtherZones) {
  const struct {
    const char* expr;
    const char* zone;
    const char* after;
    const char* want;
  } cases[] = {
      {"0 9 * * *", "America/New_York", "2026-07-01 00:00:00", "2026-07-01 13:00:00"},    // EDT, -4
      {"0 9 * * *", "America/New_York", "2026-01-01 00:00:00", "2026-01-01 14:00:00"},    // EST, -5
      {"0 0 * * *", "Asia/Kolkata", "2026-01-01 00:00:00", "2026-01-01 18:30:00"},        // +5:30
      {"0 0 1 1 *", "Pacific/Kiritimati", "2026-06-01 00:00:00", "2026-12-31 10:00:00"},  // +14
      {"0 12 * * *", "UTC", "2026-01-01 12:00:00", "2026-01-02 12:00:00"},
  };
  for (const auto& c : cases) {
    const auto got = next_cron_run_in_timezone(c.expr, utc(c.after), c.zone);
    ASSERT_TRUE(got) << c.zone << ": " << got.error().display();
    EXPECT_EQ(*got, utc(c.want)) << c.expr << " in " << c.zone;
  }
}

// The zone walk over a zone without transitions gives what the UTC evaluation gives.
TEST(NextCronRunInTimezone, UtcZoneAgreesWithUtc) {
  const char* exprs[] = {"*/7 3-20 * * *", "0 0 29 2 *", "15 10 1,15 * mon", "*/5 * * * * *"};
  for (const char* expr : exprs) {
    for (const char* after : {"2026-01-01 00:00:00", "2026-02-28 23:59:59.999", "2027-12-31 23:00:00"}) {
      const auto in_zone = value(next_cron_run_in_timezone(expr, utc(after), "Etc/UTC"));
      ASSERT_TRUE(in_zone) << expr;
      EXPECT_EQ(in_zone, value(next_cron_run_utc(expr, utc(after)))) << expr << " after " << after;
    }
  }
}

TEST(NextCronRunInTimezone, Errors) {
  EXPECT_EQ(config_message(next_cron_run_in_timezone("* * * * *", 0, "Mars/Olympus")),
            "invalid timezone 'Mars/Olympus'");
  EXPECT_EQ(config_message(next_cron_run_in_timezone("* * * * *", 0, "")), "invalid timezone ''");
  EXPECT_EQ(config_message(next_cron_run_in_timezone("* * * * *", 0, "../../etc/passwd")),
            "invalid timezone '../../etc/passwd'");
  // The zone is judged before the expression.
  EXPECT_EQ(config_message(next_cron_run_in_timezone("not cron", 0, "Mars/Olympus")),
            "invalid timezone 'Mars/Olympus'");
  EXPECT_EQ(config_message(next_cron_run_in_timezone("not cron", 0, "Europe/Berlin")),
            "invalid cron expression 'not cron': expected 5 or 6 fields, found 2");
  EXPECT_EQ(config_message(next_cron_run_in_timezone("0 0 30 2 *", 0, "Europe/Berlin")),
            "no next run time for '0 0 30 2 *'");
  const auto display = next_cron_run_in_timezone("* * * * *", 0, "Nowhere").error().display();
  EXPECT_EQ(display, "config error: invalid timezone 'Nowhere'");
}

}  // namespace
}  // namespace tarvok
