#pragma once
// The cron evaluator behind periodic tasks: the next fire time of an expression, in UTC or in an
// IANA time zone. Registration and the periodic duty both call these two functions, so a stored
// next_run and the next computed one always agree.
//
// Dialect
// - Five fields "minute hour day-of-month month day-of-week", or six with a leading second field
//   "second minute hour day-of-month month day-of-week". Fields are separated by spaces or tabs.
//   Ranges: second and minute 0-59, hour 0-23, day-of-month 1-31, month 1-12, day-of-week 0-7
//   (0 and 7 are both Sunday).
// - Each field is a comma-separated list of items. An item is `*` (every value), a value `5`, a
//   range `1-5`, each optionally followed by a step `/n` (`*/15`, `10-50/20`); a value with a step
//   (`5/15`) runs from the value to the end of the field's range. Ranges run upwards; in
//   day-of-week a range may end on Sunday written as 0 or `sun` (`fri-sun`).
// - Names, case-insensitive: months `jan`..`dec`, weekdays `sun`..`sat`, usable wherever a number
//   is, ranges included (`mon-fri`, `jan-mar/2`).
// - `?` may stand alone in day-of-month or day-of-week and means the same as `*`.
// - Day rule: when day-of-month and day-of-week are both restricted, a day matches when either
//   field matches it; when one of them is written with a leading `*` (or as `?`), the day must
//   match both fields, so only the other one restricts it.
// - Nicknames, alone: @yearly / @annually (0 0 1 1 *), @monthly (0 0 1 * *), @weekly (0 0 * * 0),
//   @daily / @midnight (0 0 * * *), @hourly (0 * * * *).
// - Fire times are whole seconds (whole minutes for five fields) between the years 1 and 9999.
//
// Time zones: the expression is matched against the zone's local wall-clock time.
// - A local time skipped by a forward transition (a daylight-saving gap) fires at the instant it
//   would have had with the offset in force before the gap, i.e. moved forward by the gap's length:
//   02:30 on a night that jumps from 02:00 to 03:00 fires at 03:30. A slot that lands on a time
//   that also matches fires once.
// - A local time repeated by a backward transition (a fold) fires once, at its first occurrence,
//   unless the hour field covers every hour: then the schedule keeps its rhythm and the repeated
//   hour's slots fire in both passes (every 15 minutes stays every 15 minutes of real time).
// - The zone data are the operating system's compiled files, which list transitions up to 2037;
//   after the last listed transition a zone keeps its last offset.
#include <cstdint>
#include <string_view>

#include "job/core_error.hpp"

namespace tarvok {

// The first fire time strictly after `after_ms`, in milliseconds since the epoch, evaluated in UTC.
// An `after_ms` outside the years 1 to 9999 counts as the current time. Errors (Config): "invalid
// cron expression '{}': {}" with the parser's message, "no next run time for '{}'" when the
// expression never fires again.
Result<std::int64_t> next_cron_run_utc(std::string_view cron_expr, std::int64_t after_ms);

// The same, evaluated in the local time of the IANA zone `timezone` and returned as UTC
// milliseconds. The zone is looked up first: an unknown name is Config "invalid timezone '{}'".
Result<std::int64_t> next_cron_run_in_timezone(std::string_view cron_expr, std::int64_t after_ms,
                                               std::string_view timezone);

}  // namespace tarvok
