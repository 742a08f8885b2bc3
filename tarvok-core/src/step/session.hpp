#pragma once
// StepSession: one attempt's step sequence joined to the step store it reads recorded steps from
// and commits to. It checks what the job recorded when it opens, enforces the step limits on every
// commit, writes run results and durable sleeps through the store, and at the end warns about
// recorded steps the attempt no longer ran. Not shared between threads by itself: the owner keeps
// it behind a mutex.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/durable_step.hpp"
#include "job/job.hpp"
#include "step/sequence.hpp"

namespace tarvok {

// Where a session's steps live. Calls block (a database transaction or a round trip) and never
// touch Python objects.
class StepStore {
 public:
  struct SleepCommit {
    bool already = false;      // the step was recorded before: the commit was a repeat
    std::int64_t wake_at = 0;  // the deadline in force: the recorded one when there is one
  };

  virtual ~StepStore() = default;
  virtual bool supports_steps() const = 0;
  // The job's recorded steps in position order.
  virtual Result<std::vector<RecordedStep>> load_steps(const std::string& job_id,
                                                       const std::optional<std::string>& namespace_name) = 0;
  // True when the step was already recorded.
  virtual Result<bool> commit_run(const StepCommitRequest& commit, const StepLimits& limits,
                                  const std::optional<std::string>& namespace_name) = 0;
  virtual Result<SleepCommit> commit_sleep(const StepCommitRequest& commit, std::int64_t wake_at,
                                           const StepLimits& limits,
                                           const std::optional<std::string>& namespace_name) = 0;
};

// A durable sleep: elapsed (the recorded deadline has passed, the attempt carries on) or slept (the
// job is parked until `wake_at` and the attempt must end).
struct StepSleepResult {
  bool elapsed = false;
  std::int64_t wake_at = 0;
  std::string step_key;

  friend bool operator==(const StepSleepResult&, const StepSleepResult&) = default;
};

class StepSession {
 public:
  // Loads and checks the job's recorded steps; the store is dropped when this fails.
  static Result<StepSession> open(std::unique_ptr<StepStore> store, const Job& job, StepLimits limits);

  StepSession(StepSession&&) noexcept = default;
  StepSession& operator=(StepSession&&) noexcept = default;

  // Run steps begin here directly.
  StepSequence& sequence() { return sequence_; }
  const StepSequence& sequence() const { return sequence_; }

  // Commits the result of the fresh run step `step` after the limit checks; true when the store
  // already held it. Any failure leaves the counters unchanged and the step pending.
  Result<bool> check_commit_limits(const PendingStep& step, Bytes result);
  // A durable sleep until `wake_at` (a candidate: a deadline already recorded at the position wins).
  Result<StepSleepResult> sleep(const std::optional<std::string>& name, const std::optional<std::string>& key,
                                std::int64_t wake_at, std::int64_t now);
  // Logs a warning naming the recorded steps this attempt did not replay; never fails.
  void finish() const;

  const std::string& job_id() const { return job_id_; }
  // The id the durable run began under: the job's "__origin_job_id", else its own id.
  const std::string& run_key() const { return run_key_; }

 private:
  StepSession(std::string job_id, std::string run_key, StepSequence sequence, std::optional<std::string> namespace_name,
              std::unique_ptr<StepStore> store, StepLimits limits)
      : job_id_(std::move(job_id)),
        run_key_(std::move(run_key)),
        sequence_(std::move(sequence)),
        namespace_(std::move(namespace_name)),
        store_(std::move(store)),
        limits_(limits) {}

  std::string job_id_;
  std::string run_key_;
  StepSequence sequence_;
  std::optional<std::string> namespace_;
  std::unique_ptr<StepStore> store_;
  StepLimits limits_;
};

}  // namespace tarvok
