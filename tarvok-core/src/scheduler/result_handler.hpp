#pragma once
// Settles every attempt's JobResult in storage: checks that it still belongs to the claim the job
// runs under, then completes, retries, dead-letters, cancels or parks the job, records the metric
// and the error row, feeds the task's circuit breaker, spends its retry budget, and publishes the
// lifecycle events once the whole batch is settled.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "scheduler/job_result.hpp"
#include "scheduler/scheduler.hpp"
#include "storage/records.hpp"

namespace tarvok {

namespace result_outcome {
struct Completed {
  std::string job_id;
  std::string task_name;
  std::int64_t wall_time_ns = 0;
  friend bool operator==(const Completed&, const Completed&) = default;
};
struct FailedAttempt {
  std::string job_id;
  std::string task_name;
  std::string queue;  // empty when the job was not found
  std::string error;
  std::int32_t retry_count = 0;
  bool timed_out = false;
  std::int64_t wall_time_ns = 0;
  friend bool operator==(const FailedAttempt&, const FailedAttempt&) = default;
};
struct Retrying : FailedAttempt {};
struct Dead : FailedAttempt {};
struct Cancelled {
  std::string job_id;
  std::string task_name;
  std::string queue;
  std::int64_t wall_time_ns = 0;
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
// Dropped: the job has moved on under another claim (or is gone), so nothing was written.
struct Superseded {
  std::string job_id;
  friend bool operator==(const Superseded&, const Superseded&) = default;
};
struct Slept {
  std::string job_id;
  std::string task_name;
  std::string queue;
  std::int64_t wake_at = 0;
  std::int64_t wall_time_ns = 0;
  friend bool operator==(const Slept&, const Slept&) = default;
};
struct HandlingError {
  explicit HandlingError(CoreError e, std::optional<JobResult> u = std::nullopt)
      : error(std::move(e)), unsettled(std::move(u)) {}

  CoreError error;
  // The result itself, to be settled again, when the error says the store did not answer (see
  // CoreError::is_store_unavailable): the job is still running under its claim, and dropping its
  // result would leave it to run again after its time-out.
  std::optional<JobResult> unsettled;
};
}  // namespace result_outcome

using ResultOutcome =
    std::variant<result_outcome::Completed, result_outcome::Retrying, result_outcome::Dead, result_outcome::Cancelled,
                 result_outcome::Superseded, result_outcome::Slept, result_outcome::HandlingError>;

struct AppliedResult {
  std::optional<InFlightEntry> dispatch;
  std::vector<Job> dependents;  // closed by a dead-lettering or an honoured cancellation
  ResultOutcome outcome;
};

struct FenceVerdict {
  bool superseded = false;
  std::optional<InFlightEntry> entry;  // the dispatch the result answers, when known
  // The claim the fence passed on; the settle checks it again inside its own transaction.
  std::optional<ClaimIdentity> identity;
  // The fence could not be read: only the settle's own check of the claim stands, so nothing may
  // be written before it.
  bool unread = false;
};

struct RetryPolicy {
  std::optional<std::vector<std::int64_t>> retry_delays;
  std::int64_t base_ms = 1000;
  std::int64_t max_delay_ms = 300000;
};

// The task's policy; the defaults for a task that is not registered.
RetryPolicy retry_policy_for(const Scheduler& scheduler, const std::string& task_name);

// The next attempt's time: the listed delay for `attempt` (no jitter, no cap), else a uniformly
// drawn time in [now, now + min(base * 2^min(attempt, 30), max)] from `random`.
std::int64_t retry_at_ms(const RetryPolicy& policy, std::int32_t attempt, std::int64_t now, std::uint64_t random);

// How a batch settle takes the process's write turn for its successes.
struct SettleTurn {
  // The turn, held from the batch write until its successes are written.
  std::function<std::unique_lock<std::recursive_timed_mutex>()> take;
  // The results that came in by the time the turn was taken; they join the batch.
  std::function<std::vector<JobResult>()> late;
};

// One outcome per result, in order: failures, cancellations and sleeps settled one by one, then
// every success with one complete_batch, then every event in batch order. A result that could not
// be settled because the store did not answer comes back in its HandlingError's `unsettled`. With `turn`, the results
// in hand are fenced (and their failures settled) before the turn is taken, the results that came in
// meanwhile join the batch, and the turn is released as soon as the successes are written: the
// circuit breakers are read and fed and the events published without holding up the process's
// other writers.
std::vector<ResultOutcome> apply_result_batch(Scheduler& scheduler, std::vector<JobResult> results,
                                              const SettleTurn* turn = nullptr);
Result<AppliedResult> apply_job_result(Scheduler& scheduler, JobResult result);
ResultOutcome apply_result_and_emit(Scheduler& scheduler, JobResult result);
// Maintenance's entry for a job taken from a dead or stalled worker; events only for a job of the
// scheduler's namespace.
ResultOutcome settle_reaped_job(Scheduler& scheduler, const Job& job, JobResult result);
// With `identity`, a claim lost since the fence settles nothing and answers Superseded.
Result<ResultOutcome> settle_single_success(Scheduler& scheduler, const BatchCompletion& completion,
                                            const std::optional<ClaimIdentity>& identity = std::nullopt);

// Takes the job out of the in-flight table and names the claim its result answers: the in-flight
// entry's, or, when that is gone, the dispatch stamp's (on this scheduler's owner). Without either
// the result is superseded. The storage fence is not read.
FenceVerdict result_claim(Scheduler& scheduler, const std::string& job_id, const std::optional<DispatchStamp>& stamp);

// Takes the job out of the in-flight table and checks its claim: against the in-flight entry, or,
// when that is gone, against the dispatch stamp the result carries. Without either the result is
// superseded: nothing is settled unfenced. When the check itself fails the result proceeds, marked
// `unread`: the settle checks the same claim again inside its own transaction.
FenceVerdict check_result_fence(Scheduler& scheduler, const std::string& job_id,
                                const std::optional<DispatchStamp>& stamp);

// Dead-letters a failed attempt. Superseded when the job vanished or moved on from `attempt`.
Result<DeadLetterOutcome> dead_letter_failed_job(Scheduler& scheduler, const std::optional<Job>& job,
                                                 const std::string& job_id, const std::string& error,
                                                 const std::optional<std::string>& metadata,
                                                 std::optional<std::int32_t> attempt);

void emit_result_event(const Scheduler& scheduler, const ResultOutcome& outcome,
                       const std::optional<InFlightEntry>& dispatch, std::optional<std::int32_t> attempt);

}  // namespace tarvok
