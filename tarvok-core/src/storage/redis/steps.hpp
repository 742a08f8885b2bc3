#pragma once
// Durable steps on Redis: one hash job_steps:<id> per job. Field "<seq>" holds the step row
// ("<created_at>\n<step document>"), "k:<key>" the position of a key, "__total" the result bytes
// of the run steps, "__ns" the job's namespace (empty for none) and "__wake" the latest wake time.
// The hash expires seven days after the later of the last commit and "__wake". Every commit is one
// script that first runs the claim guard (writing the caller's claim when none exists), so only
// the attempt that holds the job writes its steps, and a refused commit writes no step field.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/durable_step.hpp"
#include "storage/records.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

// The job's steps in seq order; with `ns`, none unless the hash was written for that namespace.
// A malformed row fails the load.
Result<std::vector<StepSnapshot>> redis_load_job_steps(const RedisBackend& backend, const std::string& job_id,
                                                       const std::optional<std::string>& ns);
// Records a run step; true when the identical step was already recorded (nothing written).
// ClaimLost, StepDivergence and StepLimitExceeded are the refusals; a result over the step-bytes
// limit is refused before any command.
Result<bool> redis_commit_run_step(const RedisBackend& backend, const StepToCommit& step, const std::string& owner,
                                   std::int32_t attempt, std::optional<std::int64_t> epoch, const StepLimits& limits,
                                   const std::optional<std::string>& ns);
// Records a sleep step (or finds it recorded) and parks the job as Pending at the wake time in
// force, giving up the claim: (already recorded, wake time). The parked document is computed from
// the document read before the script, and the script parks only while the stored document is
// still that text; after three such changes in a row the commit fails as StepUnavailable.
// `before_script`, when given, runs between the read and the script of every pass (a test seam).
Result<std::pair<bool, std::int64_t>> redis_commit_sleep_step(const RedisBackend& backend, const StepToCommit& step,
                                                              const std::string& owner, std::int32_t attempt,
                                                              std::optional<std::int64_t> epoch, std::int64_t wake_at,
                                                              const StepLimits& limits,
                                                              const std::optional<std::string>& ns,
                                                              const std::function<void()>& before_script = {});

}  // namespace tarvok
