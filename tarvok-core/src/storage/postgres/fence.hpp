#pragma once
// The execution fence on PostgreSQL and the settle-deadline clear. Checks that decide a write lock
// the job row FOR UPDATE inside the write's transaction, so a settle, a reap or a step commit of
// the same attempt cannot pass between the check and the write. The upkeep of execution claims and
// the durable steps the two SQL backends share are sql_common/claim_ops.hpp's and
// sql_common/step_ops.hpp's.
#include "storage/postgres/backend_only.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "job/core_error.hpp"
#include "storage/postgres/store.hpp"
#include "storage/records.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql_common/claim_upkeep.hpp"

namespace tarvok {

// What the fence looks at for one job: its attempt state and its claim row, when there is one.
struct PgFenceRow {
  sql::JobAttemptState state;
  std::optional<ClaimOwner> owner;
};

// The fence rows of the live jobs among `ids` (one statement; missing jobs have none). With
// `lock`, inside the caller's transaction, the job rows are locked FOR UPDATE in id order until it
// ends.
Result<std::unordered_map<std::string, PgFenceRow>> pg_fence_rows(PgConnection& conn,
                                                                  const std::vector<std::string>& ids, bool lock);
// The fence rows of a result whose first columns are id, status, retry_count, namespace, claim
// present, claim worker and claim epoch; rows whose id is NULL are passed over.
Result<std::unordered_map<std::string, PgFenceRow>> pg_read_fence_rows(const PgResult& result);
// ClaimLost unless `identity` holds its job by these rows.
Result<void> pg_check_fence_rows(const ClaimIdentity& identity,
                                 const std::unordered_map<std::string, PgFenceRow>& rows);

// True when the claim is lost, false while the caller holds it. Advice only: it reads outside any
// transaction.
Result<bool> pg_check_claim_fence(const PostgresStorage& storage, const ClaimIdentity& identity);
// Inside the caller's transaction, the job row locked until it ends: the job's namespace when
// the caller holds the job, ClaimLost otherwise. With `recreate`, a missing claim row is written.
Result<std::optional<std::string>> pg_claim_fence_state(PgConnection& conn, const ClaimIdentity& identity,
                                                        bool recreate);

// True when nothing was cleared, false when this call cleared the deadline.
Result<bool> pg_clear_settle_deadline(const PostgresStorage& storage, const std::string& job_id,
                                      SettleDeadlineCondition condition,
                                      const std::optional<std::string>& namespace_name);

}  // namespace tarvok
