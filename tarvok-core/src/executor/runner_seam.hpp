#pragma once
// What an executor session needs of its job runner and what the runner calls back on the session,
// in the shape of the prefork pool's seams: the queue it takes jobs from, the session calls it
// makes, the lease lookup, the hand-back of jobs it will not run, and the runner itself. Kept in
// its own namespace so that the session code reads the same when the pool's own declarations
// replace these.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "job/durable_step.hpp"
#include "job/step_kind.hpp"
#include "link/scheduler_message.hpp"
#include "scheduler/job_result.hpp"

namespace tarvok::runner_seam {

// The queue the runner takes jobs from. Only the runner's loop calls it.
class JobSource {
 public:
  virtual ~JobSource() = default;
  // Waits for the next job; none once the producer has closed its end and nothing is left.
  virtual std::optional<DispatchedJob> recv() = 0;
  // A queued job without waiting; none when nothing is queued.
  virtual std::optional<DispatchedJob> try_recv() = 0;
  // The runner takes nothing more: later sends fail as to a closed queue.
  virtual void close_receiver() = 0;
};

// One step commit relayed to the scheduler.
struct RelayedStepCommit {
  std::string job_id;
  std::int32_t seq = 0;
  std::string step_key;
  StepKind kind = StepKind::Run;
  std::optional<std::int64_t> wake_at;  // a sleep's proposed deadline, Unix milliseconds
  Bytes payload;                        // the step's result bytes (empty for a sleep)
  std::optional<std::string> lease;     // as the child's frame carried it
  std::int64_t timeout_ms = 0;          // the job's; 0 or less: none
};

// The calls a runner makes on the session, from any of its threads at once.
class AttachChannel {
 public:
  virtual ~AttachChannel() = default;
  // Relays the commit and waits for the answer; never fails: its own trouble comes back as a
  // refusing acknowledgement. The answer's job_id and seq are those of the commit.
  virtual scheduler_message::StepAck commit_step(const RelayedStepCommit& commit) = 0;
  // A copy of the steps sent ahead of the job, empty when none; StepUnavailable with the stored
  // text when the snapshot could not be decoded.
  virtual Result<std::vector<RecordedStep>> step_snapshot_for(const std::string& job_id) = 0;
  // Empty when unknown.
  virtual std::vector<std::string> disabled_middleware_for(const std::string& job_id) = 0;
  // Never fail and never wait on the link.
  virtual void report_progress(const std::string& job_id, std::int32_t progress) = 0;
  virtual void send_task_log(const std::string& job_id, const std::string& task_name, const std::string& level,
                             const std::string& message, std::optional<std::string> extra) = 0;
};

// The lease recorded for a job in flight; none when the job is not known.
class LeaseRegistry {
 public:
  virtual ~LeaseRegistry() = default;
  virtual std::optional<std::string> lease_for(const std::string& job_id) const = 0;
};

// Where a job the runner takes but will not run goes, without a JobResult.
using HandBack = std::function<void(const DispatchedJob& job, std::string_view reason)>;

// Each job `serve` takes ends in exactly one JobResult on `results` or one hand-back; `serve`
// returns once `jobs` is closed and drained (or after the first job taken after request_stop) and
// sends nothing after it returns.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  virtual void serve(JobSource& jobs, std::shared_ptr<ResultChannel> results) = 0;
  // Never waits.
  virtual void request_stop() = 0;
  // Never waits.
  virtual void cancel_dispatched_job(const std::string& job_id) = 0;
};

}  // namespace tarvok::runner_seam
