#pragma once
// The retention windows a scheduler purges by, and the notice it logs while the built-in ones are
// in force.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "job/retention.hpp"

namespace tarvok {

// Archived jobs 7 days, dead letters 30 days, task logs 3 days, task metrics and job errors 7 days.
EffectiveRetention default_retention_windows();

// The windows in force. Explicit per-kind `retention` is taken window by window, a negative window
// switching that purge off; otherwise `single` (the queue's result time-to-live) applies to all
// five, a negative value switching them all off; with neither, the defaults.
EffectiveRetention resolve_retention_windows(const std::optional<EffectiveRetention>& retention,
                                             std::optional<std::int64_t> single);

// A window as the notice writes it: the largest of d, h, m, s that divides it, else ms
// ("7d", "90m", "1500ms").
std::string retention_window_in_words(std::int64_t window_ms);

// RFC 3339 in UTC with the offset written "+00:00" and the fraction only when not zero
// ("2026-03-29T01:30:00.250+00:00"); a time outside the years 0000-9999 as its plain number.
std::string retention_cutoff_text(std::int64_t ms);

// The whole defaults notice: a first line naming the namespace, then one line per present window
// with its cut-off (now minus the window, saturating).
std::string retention_defaults_notice(std::string_view namespace_, const EffectiveRetention& windows,
                                      std::int64_t now_ms);

// Logs retention_defaults_notice at warning level under the maintenance target.
void log_retention_defaults(std::string_view namespace_, const EffectiveRetention& windows, std::int64_t now_ms);

}  // namespace tarvok
