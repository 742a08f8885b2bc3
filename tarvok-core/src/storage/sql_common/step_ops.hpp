#pragma once
// Durable steps (job_steps) on both SQL backends, written once over a backend's side
// (sql_common/sql_side.hpp). Every commit runs in one write transaction that first checks the
// execution fence, so only the attempt that holds the job writes its steps; a commit that repeats a
// recorded step answers "already" without writing, so commits are safe to retry.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/durable_step.hpp"
#include "storage/records.hpp"
#include "storage/sql/statements/job_steps.hpp"
#include "storage/sql_common/sql_side.hpp"
#include "storage/sql_common/step_commit.hpp"
#include "storage/sql_common/step_rows.hpp"

namespace tarvok::steps {

// The job's steps in seq order (of the namespace when one is given).
template <SqlSide S>
Result<std::vector<StepSnapshot>> load_job_steps(const S& side, const std::string& job_id,
                                                 const std::optional<std::string>& namespace_name) {
  auto rows = TRY(side.read([&](typename S::Connection& conn) {
    return S::template rows<sql::JobStepRow>(conn, sql::select_steps_of_job(S::kDialect, job_id, namespace_name),
                                             [](auto& r) { return sql::read_job_step_row(r); });
  }));
  return step_rows_to_snapshots(std::move(rows));
}

// Records a run step; true when the same step was already recorded. ClaimLost, StepDivergence and
// StepLimitExceeded are the refusals, each writing nothing.
template <SqlSide S>
Result<bool> commit_step(const S& side, const StepToCommit& step, const std::string& owner, std::int32_t attempt,
                         std::optional<std::int64_t> epoch, const StepLimits& limits,
                         const std::optional<std::string>& namespace_name) {
  const StepLimits max = limits.clamped();
  TRY(check_step_result_size(step, max));
  return side.write([&](typename S::Connection& conn) -> Result<bool> {
    const auto job_namespace =
        TRY(S::claim_fence_state(conn, ClaimIdentity{step.job_id, owner, attempt, epoch, namespace_name}, true));
    return commit_step_tx<S>(conn, step, job_namespace, max);
  });
}

// Records a sleep step and parks the job as Pending until the wake time in force (the recorded one
// when the step was already there); (already, wake time in force).
template <SqlSide S>
Result<std::pair<bool, std::int64_t>> commit_sleep_step(const S& side, const StepToCommit& step,
                                                        const std::string& owner, std::int32_t attempt,
                                                        std::optional<std::int64_t> epoch, std::int64_t wake_at,
                                                        const StepLimits& limits,
                                                        const std::optional<std::string>& namespace_name) {
  const StepLimits max = limits.clamped();
  return side.write([&](typename S::Connection& conn) -> Result<std::pair<bool, std::int64_t>> {
    const auto job_namespace =
        TRY(S::claim_fence_state(conn, ClaimIdentity{step.job_id, owner, attempt, epoch, namespace_name}, true));
    return commit_sleep_step_tx<S>(conn, step, job_namespace, wake_at, max);
  });
}

}  // namespace tarvok::steps
