#pragma once
// Token buckets (rate_limits) on SQLite: each take is one BEGIN IMMEDIATE transaction, so takes
// from any number of processes serialise on the database write lock.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <string>

#include "job/core_error.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// Takes `count` tokens from the bucket `key` (created full on first use); true when taken, false
// when it held fewer. Refill uses the passed capacity and rate; the stored ones stay as created.
Result<bool> sqlite_take_rate_token(const SqliteStorage& storage, const std::string& key, std::uint32_t count,
                                    double max_tokens, double refill_rate);
// The same at a given clock reading.
Result<bool> sqlite_take_rate_token_at(const SqliteStorage& storage, const std::string& key, std::uint32_t count,
                                       double max_tokens, double refill_rate, std::int64_t now);

}  // namespace tarvok
