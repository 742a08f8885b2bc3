#pragma once
#include <cstdint>

namespace tarvok {

inline constexpr std::int64_t kMaxMillis = 9223372036854775807LL;

// Milliseconds since the Unix epoch from the real-time clock; 0 before the epoch, saturating at
// the largest signed 64-bit value.
std::int64_t now_ms();

// The arithmetic of now_ms for a clock reading of `seconds` and `nanos` (0 <= nanos < 1e9) since the
// epoch; a negative reading is before the epoch.
std::int64_t millis_since_epoch(std::int64_t seconds, std::int64_t nanos);

// Saturating arithmetic on times and durations.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);
std::int64_t saturating_mul(std::int64_t a, std::int64_t b);

// now + ttl_ms (an unsigned duration, as lock leases take it), saturating at the largest time.
std::int64_t lock_expiry(std::int64_t now, std::uint64_t ttl_ms);

}  // namespace tarvok
