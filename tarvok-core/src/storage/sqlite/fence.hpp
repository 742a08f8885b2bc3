#pragma once
// The execution fence and the upkeep of execution claims: whether a reported result still belongs
// to the attempt that holds the job, the reap of runs past their deadline, the orphan listing,
// take-over, settle-deadline clear, release and the purge of old claims.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// True when the claim is lost, false while the caller holds it. Advice only: it reads outside any
// transaction.
Result<bool> sqlite_check_claim_fence(const SqliteStorage& storage, const ClaimIdentity& identity);
// On the caller's connection (inside its transaction when it opened one): the job's namespace when
// the caller holds the job, ClaimLost otherwise. With `recreate`, a missing claim row is written.
Result<std::optional<std::string>> sqlite_claim_fence_state(SqliteConnection& conn, const ClaimIdentity& identity,
                                                            bool recreate);

// Running jobs past started_at + timeout_ms, without payload; the flag is true when their claim
// carried a settle deadline that has passed (a deadline still ahead keeps the job out).
Result<std::vector<std::pair<Job, bool>>> sqlite_reap_stale_claims(const SqliteStorage& storage, std::int64_t now,
                                                                   const std::optional<std::string>& namespace_name);
// True when nothing was cleared, false when this call cleared the deadline.
Result<bool> sqlite_clear_settle_deadline(const SqliteStorage& storage, const std::string& job_id,
                                          SettleDeadlineCondition condition,
                                          const std::optional<std::string>& namespace_name);
// Running jobs whose claim belongs to none of the live workers, with the claim's owner.
Result<std::vector<std::pair<Job, std::string>>> sqlite_list_orphaned_claims(
    const SqliteStorage& storage, const std::vector<std::string>& live_workers,
    const std::optional<std::string>& namespace_name);
// Moves the claim from `old_owner` to `new_owner` with a new epoch; whether it moved, and the epoch.
Result<std::pair<bool, std::int64_t>> sqlite_adopt_claims(const SqliteStorage& storage, const std::string& job_id,
                                                          const std::string& old_owner, const std::string& new_owner);
Result<void> sqlite_release_claim(const SqliteStorage& storage, const std::string& job_id,
                                  const std::optional<std::string>& namespace_name);
// Deletes claims taken before `cutoff` whose settle deadline is absent or past and whose job is no
// longer Running; the number deleted.
Result<std::int64_t> sqlite_purge_stale_claims(const SqliteStorage& storage, std::int64_t cutoff);

}  // namespace tarvok
