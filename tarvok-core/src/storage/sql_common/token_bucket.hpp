#pragma once
// The token-bucket arithmetic both SQL backends run inside their take transaction: continuous
// refill with the capacity and rate the caller passes, then the take.
#include <cstdint>

#include "storage/sql/statements/coordination_rows.hpp"

namespace tarvok {

// A bucket seen for the first time: full, created with the caller's capacity and rate.
sql::RateLimitRow new_token_bucket(std::string key, double max_tokens, double refill_rate, std::int64_t now);

// Refills `bucket` up to `max_tokens` for the time since its last refill (none when the clock went
// back; a sum that is not a number counts as full), moves last_refill to `now`, then takes `count`
// tokens when it holds that many. True when taken. The stored capacity and rate stay as they are.
bool refill_and_take(sql::RateLimitRow& bucket, std::int64_t now, double count, double max_tokens, double refill_rate);

}  // namespace tarvok
