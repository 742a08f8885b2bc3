#pragma once
// The execution fence on SQLite: whether a reported result still belongs to the attempt that holds
// the job, and the settle-deadline clear. The upkeep the two SQL backends share is
// sql_common/claim_ops.hpp's.
#include "storage/sqlite/backend_only.hpp"

#include <optional>
#include <string>

#include "job/core_error.hpp"
#include "storage/records.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// True when the claim is lost, false while the caller holds it. Advice only: it reads outside any
// transaction.
Result<bool> sqlite_check_claim_fence(const SqliteStorage& storage, const ClaimIdentity& identity);
// On the caller's connection (inside its transaction when it opened one): the job's namespace when
// the caller holds the job, ClaimLost otherwise. With `recreate`, a missing claim row is written.
Result<std::optional<std::string>> sqlite_claim_fence_state(SqliteConnection& conn, const ClaimIdentity& identity,
                                                            bool recreate);

// True when nothing was cleared, false when this call cleared the deadline.
Result<bool> sqlite_clear_settle_deadline(const SqliteStorage& storage, const std::string& job_id,
                                          SettleDeadlineCondition condition,
                                          const std::optional<std::string>& namespace_name);

}  // namespace tarvok
