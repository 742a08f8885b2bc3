/*
 * Builds a full bucket, and later refills and draws from it in place; storing the changed row is
 * left to the caller.
 */
#include "storage/sql_common/token_bucket.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarvok {

sql::RateLimitRow new_token_bucket(std::string key, double max_tokens, double refill_rate, std::int64_t now) {
  return sql::RateLimitRow{std::move(key), max_tokens, max_tokens, refill_rate, now};
}

bool refill_and_take(sql::RateLimitRow& bucket, std::int64_t now, double count, double max_tokens, double refill_rate) {
  const std::int64_t elapsed = now > bucket.last_refill ? now - bucket.last_refill : 0;
  const double seconds = static_cast<double>(elapsed) / 1000.0;
  const double refilled = bucket.tokens + refill_rate * seconds;
  // At 2 tokens a second, 1500 ms add 3, so 9 tokens with a capacity of 10 end at 10.
  bucket.tokens = std::isnan(refilled) ? max_tokens : std::min(refilled, max_tokens);
  // Moved even when the take is refused, or the same time would be credited twice.
  bucket.last_refill = now;
  if (bucket.tokens >= count) {
    bucket.tokens -= count;
    return true;
  }
  return false;
}

}  // namespace tarvok
