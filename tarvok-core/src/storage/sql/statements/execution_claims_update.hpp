#pragma once
// The two in-place changes of an execution claim: its take-over by a recovering scheduler and the
// clearing of its settle deadline. Both are compare-and-set: one changed row means the caller won.
#include <cstdint>
#include <optional>
#include <string_view>

#include "job/core_error.hpp"
#include "storage/sql/statement.hpp"

namespace tarvok::sql {

// Moves the claim of `job_id` to `new_owner` (claimed now, with a fresh epoch) only while
// `gone_owner` still holds it.
Result<Rendered> update_execution_claims_claim(SqlDialect dialect, std::string_view job_id, std::string_view gone_owner,
                                               std::string_view new_owner, std::int64_t claimed_at,
                                               std::optional<std::int64_t> epoch);

// Which claim of the job a settle-deadline clearing may touch, beyond having a deadline at all.
enum class SettleDeadlineGuard : std::uint8_t {
  Any,             // no further condition
  Epoch,           // AND epoch = value: only the attempt the caller holds
  DeadlineAtMost,  // AND settle_deadline_ms <= value: only a deadline that has passed by `value`
};

// Sets settle_deadline_ms to NULL where the job's claim still has a deadline and the guard holds.
Result<Rendered> update_execution_claims_settle_deadline(SqlDialect dialect, std::string_view job_id,
                                                         SettleDeadlineGuard guard = SettleDeadlineGuard::Any,
                                                         std::int64_t value = 0);

}  // namespace tarvok::sql
