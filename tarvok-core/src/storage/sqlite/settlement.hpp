#pragma once
// What SQLite settles its own way: the batch success, set-based in a fixed number of statements
// per batch, and the wake of the push dispatcher after a success; the single settles,
// dead-lettering, expiry and the cascade over waiting dependents are sql_common/settlement.hpp's.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/records.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// All or nothing: the first item whose job is not Running (in the namespace) fails the batch with
// JobNotFound. One task_metrics row per job.
// With `identities` (one per item, in order), each claim is checked first inside the immediate
// transaction: a lost one fails the batch with ClaimLost and nothing of it is written.
// Answers the circuit-breaker rows of the items' task names, read in the same transaction.
Result<SettleBreakers> sqlite_complete_batch(const SqliteStorage& storage, const std::vector<BatchCompletion>& items,
                                             const std::optional<std::string>& namespace_name,
                                             std::span<const ClaimIdentity> identities = {});
// With push dispatch on, wakes this process's scheduler when any of the jobs has a dependent.
// Never fails; a failure is logged.
void sqlite_push_dispatch_dependents(const SqliteStorage& storage, std::span<const std::string> job_ids);
// The same for the jobs of a settled batch; with push dispatch off it costs one flag read.
void sqlite_push_dispatch_dependents(const SqliteStorage& storage, std::span<const BatchCompletion> completed);

}  // namespace tarvok
