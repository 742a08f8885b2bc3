#pragma once
// Execution claims on Redis: the string exec_claim:<id> = "<owner>:<claimed_at>.<epoch>" (the
// owner is everything before the last ':', so it may contain ':' itself; a value without
// ".<epoch>" is a claim without epoch), indexed by claimed_at in the sorted set
// exec_claims:by_time, and the optional settle marker claim_settle:<id> (a deadline in ms, which
// nothing here writes). Claims carry no server expiry: a job may run longer than any fixed time to
// live, and a claim that vanished under a running attempt would let a second owner in. The purge
// and every move of the job out of Running remove them. Every check-and-write is one script.
#include "storage/redis/backend_only.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "redis_client/connection.hpp"
#include "storage/records.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

// The value of exec_claim:<id> for a claim of `owner` written at `claimed_at` with `epoch`.
std::string execution_claim_value(std::string_view owner, std::int64_t claimed_at, std::int64_t epoch);

// The text every "ARGV[EPOCH]" of `text` is replaced by `replacement` in (a plain replace-all).
std::string replace_epoch_placeholder(std::string_view text, std::string_view replacement);

// The Lua prologue that fences a write on the attempt that holds the job. KEYS: [1] job:<id>,
// [2] exec_claim:<id>, [3] exec_claims:by_time; ARGV: [1] id, [2] owner, [3] attempt, [4] now,
// [5] "Running", [6] namespace or empty, and the epoch (decimal, or empty) at
// ARGV[epoch_index]. It answers {'claim_lost'} unless the job exists, is Running in that
// attempt (and namespace, when one is given) and any claim names the owner (and, when both sides
// have one, the epoch). It leaves `jobdoc` (the document as read), `job` (decoded) and `job_ns`
// (its namespace, empty for none) as locals for the body after it. With `claim_if_absent`, a
// missing claim is written for the caller.
std::string claim_guard_script(bool claim_if_absent, int epoch_index);

// (true when this call wrote the claim, the epoch it drew).
Result<std::pair<bool, std::int64_t>> redis_claim_execution(const RedisBackend& backend, const std::string& job_id,
                                                            const std::string& owner);
// One (won, epoch) per job, in order, in two exchanges at most; none for an empty list. Not
// atomic: a failure of the index write leaves won claims unindexed (the purge never sees them,
// the job's own moves still remove them).
Result<std::vector<std::pair<bool, std::int64_t>>> redis_claim_executions(const RedisBackend& backend,
                                                                          const std::vector<std::string>& job_ids,
                                                                          const std::string& owner);
// The claim of up to `limit` jobs of `queues` (in queue order) with their execution claims for
// `owner`, each queue's move to Running and claims written by one script (claim.hpp), so no job is
// Running without its claim; a job that already had a claim comes back without an epoch.
Result<OwnedClaimBatch> redis_claim_owned_batch(const RedisBackend& backend, const std::vector<std::string>& queues,
                                                std::int64_t now, const std::optional<std::string>& ns,
                                                std::size_t limit, const std::string& owner);

// What a watched plan read in one exchange after one WATCH of every key it names: the documents of
// the jobs (nullopt where absent), and with claims each job's exec_claim:<id> as read (nil or text).
struct WatchedJobs {
  std::vector<std::optional<Job>> jobs;
  std::vector<RedisReply> claims;
};
Result<WatchedJobs> redis_watch_jobs(const RedisBackend& backend, RedisConnection& conn,
                                     const std::vector<std::string>& job_ids, bool with_claims);

// The fence script's verdict on values read under WATCH: ClaimLost unless the job is Running in
// the identity's attempt (of its namespace, when it names one) and the claim, when there is one,
// names its owner (and, when both carry one, its epoch).
Result<void> redis_check_identity(const std::optional<Job>& live, const RedisReply& claim,
                                  const ClaimIdentity& identity);

// True when the claim is lost, false while the caller holds it (a job without claim is held).
Result<bool> redis_check_claim_fence(const RedisBackend& backend, const ClaimIdentity& identity);
// Moves the claim from `previous_owner` to `new_owner` with a new epoch and claimed_at: (moved,
// the new epoch). Of several concurrent adopters only the first sees the previous owner.
Result<std::pair<bool, std::int64_t>> redis_adopt_execution_claim(const RedisBackend& backend,
                                                                  const std::string& job_id,
                                                                  const std::string& previous_owner,
                                                                  const std::string& new_owner);
// Removes the settle marker under `condition` (EpochEquals: the claim carries that epoch;
// DeadlineAtOrBefore: the marker is at or before the value; None: any marker), and only for a job
// of `ns` when one is given. True when nothing was removed.
Result<bool> redis_collect_claim_settle(const RedisBackend& backend, const std::string& job_id,
                                        SettleDeadlineCondition condition, const std::optional<std::string>& ns);
// Deletes the claims indexed at or before `cutoff` whose job is not Running and whose settle
// marker is absent, unreadable or before now; the number deleted. Each chunk of candidates is
// judged and deleted by one script, so a claim the job still runs under is never taken.
Result<std::int64_t> redis_purge_execution_claims(const RedisBackend& backend, std::int64_t cutoff);

}  // namespace tarvok
