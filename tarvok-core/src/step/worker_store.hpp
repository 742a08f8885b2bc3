#pragma once
// The worker step store: steps read from and written to the queue's own storage, every commit
// fenced on the execution claim (owner, attempt and, when known, epoch) of the attempt that runs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "step/session.hpp"
#include "storage/storage.hpp"

namespace tarvok {

class WorkerStepStore : public StepStore {
 public:
  WorkerStepStore(Storage storage, std::string owner, std::int32_t attempt, std::optional<std::int64_t> epoch)
      : storage_(std::move(storage)), owner_(std::move(owner)), attempt_(attempt), epoch_(epoch) {}

  bool supports_steps() const override { return true; }
  Result<std::vector<RecordedStep>> load_steps(const std::string& job_id,
                                               const std::optional<std::string>& namespace_name) override;
  Result<bool> commit_run(const StepCommitRequest& commit, const StepLimits& limits,
                          const std::optional<std::string>& namespace_name) override;
  Result<SleepCommit> commit_sleep(const StepCommitRequest& commit, std::int64_t wake_at, const StepLimits& limits,
                                   const std::optional<std::string>& namespace_name) override;

 private:
  Storage storage_;
  std::string owner_;
  std::int32_t attempt_;
  std::optional<std::int64_t> epoch_;
};

// Opens the step session of attempt `attempt` of job `job_id` for the worker `owner`, with the
// default limits. The attempt is checked against the stored job first: a job that is gone, or on
// another attempt, is ClaimLost before anything is loaded.
Result<StepSession> open_worker_step_session(const Storage& storage, const std::string& owner,
                                             const std::optional<std::string>& namespace_name,
                                             const std::string& job_id, std::int32_t attempt);

}  // namespace tarvok
