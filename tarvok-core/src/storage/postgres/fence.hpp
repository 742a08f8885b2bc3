#pragma once
// The execution fence and the upkeep of execution claims on PostgreSQL, and the durable steps
// that commit behind the fence. Checks that decide a write lock the job row FOR UPDATE inside
// the write's transaction, so a settle, a reap or a step commit of the same attempt cannot pass
// between the check and the write.
#include "storage/postgres/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/durable_step.hpp"
#include "job/job.hpp"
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

// Running jobs past their time-out (only jobs with timeout_ms > 0), without payload; the flag is
// true when their claim carried a settle deadline that has passed.
Result<std::vector<std::pair<Job, bool>>> pg_reap_stale_claims(const PostgresStorage& storage, std::int64_t now,
                                                               const std::optional<std::string>& namespace_name);
// The conditional take of one timed-out attempt: true for the one caller whose update matched.
Result<bool> pg_take_timed_out_attempt(const PostgresStorage& storage, const std::string& job_id, std::int32_t attempt,
                                       std::int64_t started_at, std::int64_t now);
// True when nothing was cleared, false when this call cleared the deadline.
Result<bool> pg_clear_settle_deadline(const PostgresStorage& storage, const std::string& job_id,
                                      SettleDeadlineCondition condition,
                                      const std::optional<std::string>& namespace_name);
Result<std::vector<std::pair<Job, std::string>>> pg_list_orphaned_claims(
    const PostgresStorage& storage, const std::vector<std::string>& live_workers,
    const std::optional<std::string>& namespace_name);
// Moves the claim from `old_owner` to `new_owner` with a new epoch in one guarded update: of two
// adopters, one moves it. Whether it moved, and the epoch.
Result<std::pair<bool, std::int64_t>> pg_adopt_claim(const PostgresStorage& storage, const std::string& job_id,
                                                     const std::string& old_owner, const std::string& new_owner);
Result<void> pg_release_claim(const PostgresStorage& storage, const std::string& job_id,
                              const std::optional<std::string>& namespace_name);
// Deletes claims taken before `cutoff` whose settle deadline is absent or past and whose job is
// not Running; the number deleted.
Result<std::int64_t> pg_purge_stale_claims(const PostgresStorage& storage, std::int64_t cutoff);

Result<std::vector<StepSnapshot>> pg_load_job_steps(const PostgresStorage& storage, const std::string& job_id,
                                                    const std::optional<std::string>& namespace_name);
Result<bool> pg_commit_step(const PostgresStorage& storage, const StepToCommit& step, const std::string& owner,
                            std::int32_t attempt, std::optional<std::int64_t> epoch, const StepLimits& limits,
                            const std::optional<std::string>& namespace_name);
Result<std::pair<bool, std::int64_t>> pg_commit_sleep_step(const PostgresStorage& storage, const StepToCommit& step,
                                                           const std::string& owner, std::int32_t attempt,
                                                           std::optional<std::int64_t> epoch, std::int64_t wake_at,
                                                           const StepLimits& limits,
                                                           const std::optional<std::string>& namespace_name);

}  // namespace tarvok
