#pragma once
// Timestamps as RFC 3339 UTC text with milliseconds: 2025-01-02T03:04:05.678Z.
#include <cstdint>
#include <string>

namespace tarvok {

// Milliseconds since the epoch (negative before it) as "YYYY-MM-DDTHH:MM:SS.mmmZ". Years outside
// 0..9999 are written with a sign and at least four digits (+10000, -0001). A time outside the
// years -262144..262143 is written as the epoch, 1970-01-01T00:00:00.000Z.
std::string format_rfc3339_millis(std::int64_t ms);

}  // namespace tarvok
