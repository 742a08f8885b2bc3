#pragma once
// The token take of a bucket on PostgreSQL: the row locked for the take, so takers of one key in
// any process queue up.
#include "storage/postgres/backend_only.hpp"

#include <cstdint>
#include <string>

#include "job/core_error.hpp"
#include "storage/postgres/store.hpp"

namespace tarvok {

// Creates a full bucket for a new key, then refills with the caller's capacity and rate and takes
// `count` tokens when it holds that many; true when taken. Written back also when nothing was
// taken, with the stored capacity and rate unchanged.
Result<bool> pg_take_rate_token(const PostgresStorage& storage, const std::string& key, std::uint32_t count,
                                double max_tokens, double refill_rate);
Result<bool> pg_take_rate_token_tx(PgConnection& conn, const std::string& key, std::uint32_t count, double max_tokens,
                                   double refill_rate, std::int64_t now);

}  // namespace tarvok
