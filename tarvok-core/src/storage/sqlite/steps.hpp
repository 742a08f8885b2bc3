#pragma once
// Durable steps (job_steps) on SQLite. Every commit runs in one BEGIN IMMEDIATE transaction that
// first checks the execution fence, so only the attempt that holds the job writes its steps; a
// commit that repeats a recorded step answers "already" without writing, so commits are safe to
// retry.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/durable_step.hpp"
#include "job/job.hpp"
#include "job/step_kind.hpp"
#include "storage/sql_common/step_rows.hpp"
#include "storage/sqlite/fence.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// The job's steps in seq order (of the namespace when one is given).
Result<std::vector<StepSnapshot>> sqlite_load_job_steps(const SqliteStorage& storage, const std::string& job_id,
                                                        const std::optional<std::string>& namespace_name);
// Records a run step; true when the same step was already recorded. ClaimLost, StepDivergence and
// StepLimitExceeded are the refusals, each writing nothing.
Result<bool> sqlite_commit_step(const SqliteStorage& storage, const StepToCommit& step, const std::string& owner,
                                std::int32_t attempt, std::optional<std::int64_t> epoch, const StepLimits& limits,
                                const std::optional<std::string>& namespace_name);
// Records a sleep step and parks the job as Pending until the wake time in force (the recorded
// one when the step was already there); (already, wake time in force).
Result<std::pair<bool, std::int64_t>> sqlite_commit_sleep_step(const SqliteStorage& storage, const StepToCommit& step,
                                                               const std::string& owner, std::int32_t attempt,
                                                               std::optional<std::int64_t> epoch, std::int64_t wake_at,
                                                               const StepLimits& limits,
                                                               const std::optional<std::string>& namespace_name);

}  // namespace tarvok
