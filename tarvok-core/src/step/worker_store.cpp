/*
 * Connects a step session to the queue's own storage. WorkerStepStore passes each call on to
 * Storage and adds the owner, attempt and epoch it was built with to every commit.
 * open_worker_step_session compares the attempt with the stored job, builds that store and hands
 * it to StepSession::open, which loads the recorded steps through it.
 */
#include "step/worker_store.hpp"

#include <fmt/format.h>

namespace tarvok {

namespace {

// The storage row has no job id, so the caller supplies it; its sleep flag becomes the step kind.
RecordedStep recorded_from_row(const std::string& job_id, StepSnapshot row) {
  return RecordedStep{
      job_id,      std::move(row.step_key), row.seq, row.sleep ? StepKind::Sleep : StepKind::Run, std::move(row.result),
      row.wake_at, row.created_at};
}

}  // namespace

Result<std::vector<RecordedStep>> WorkerStepStore::load_steps(const std::string& job_id,
                                                              const std::optional<std::string>& namespace_name) {
  auto rows = TRY(storage_.load_job_steps(job_id, namespace_name));
  std::vector<RecordedStep> steps;
  steps.reserve(rows.size());
  for (auto& row : rows) steps.push_back(recorded_from_row(job_id, std::move(row)));
  return steps;
}

Result<bool> WorkerStepStore::commit_run(const StepCommitRequest& commit, const StepLimits& limits,
                                         const std::optional<std::string>& namespace_name) {
  // The stored claim fields go along with the commit, so the storage can judge whether this
  // attempt still holds the job.
  return storage_.commit_step(commit, owner_, attempt_, epoch_, limits, namespace_name);
}

Result<StepStore::SleepCommit> WorkerStepStore::commit_sleep(const StepCommitRequest& commit, std::int64_t wake_at,
                                                             const StepLimits& limits,
                                                             const std::optional<std::string>& namespace_name) {
  // `settled` is the deadline in force, which may differ from the `wake_at` passed in when the
  // step was recorded before.
  auto [already, settled] =
      TRY(storage_.commit_sleep_step(commit, owner_, attempt_, epoch_, wake_at, limits, namespace_name));
  return SleepCommit{already, settled};
}

Result<StepSession> open_worker_step_session(const Storage& storage, const std::string& owner,
                                             const std::optional<std::string>& namespace_name,
                                             const std::string& job_id, std::int32_t attempt) {
  auto job = TRY(storage.get_job(job_id, namespace_name));
  if (!job) return std::unexpected(core_error::ClaimLost{fmt::format("job {} no longer exists", job_id)});
  // The retry count serves as the attempt number: a job with retry_count 2 refuses a caller on
  // attempt 1 with ClaimLost.
  if (job->retry_count != attempt) {
    return std::unexpected(core_error::ClaimLost{
        fmt::format("job {} is on attempt {} and this one is {}", job_id, job->retry_count, attempt)});
  }
  // The store owns its Storage, so the borrowed one is cloned. No epoch is known here, which
  // leaves owner and attempt to fence the commits.
  auto store = std::make_unique<WorkerStepStore>(clone_storage(storage), owner, attempt, std::nullopt);
  return StepSession::open(std::move(store), *job, kDefaultStepLimits);
}

}  // namespace tarvok
