#pragma once
// The seams of the prefork pool: what it takes jobs from (JobSource), what it calls back on an
// attached executor's session (AttachChannel), where a job's current lease comes from
// (LeaseRegistry), where a job it will not run goes (HandBack), and how its owner drives it
// (JobRunner). No Python and no storage behind any of them.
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

namespace tarvok {

// The queue the pool takes jobs from. Only the pool's routine calls it.
class JobSource {
 public:
  virtual ~JobSource() = default;
  // Waits for the next job; none once the producer has closed its end and nothing is left.
  virtual std::optional<DispatchedJob> recv() = 0;
  // A queued job without waiting; none when nothing is queued.
  virtual std::optional<DispatchedJob> try_recv() = 0;
  // The pool takes nothing more: the producer's later sends must fail (as a closed queue), so it
  // keeps the jobs it could not hand over instead of losing them.
  virtual void close_receiver() = 0;
};

// One step commit a child made, relayed to the scheduler the executor is attached to.
struct RelayedStepCommit {
  std::string job_id;
  std::int32_t seq = 0;
  std::string step_key;
  StepKind kind = StepKind::Run;
  std::optional<std::int64_t> wake_at;  // the proposed deadline of a sleep, Unix milliseconds
  Bytes payload;                        // the step's result bytes (empty for a sleep)
  std::optional<std::string> lease;     // as the child's frame carried it
  std::int64_t timeout_ms = 0;          // the job's; 0 or less: none
};

// The calls the pool makes on an attached executor's session. Calls come from any of the pool's
// threads at once (one reader per child, the pool routine); the pool holds none of its own locks
// while it calls. An implementation must not call back into the pool from inside a call.
class AttachChannel {
 public:
  virtual ~AttachChannel() = default;

  // Relays the commit and waits for the scheduler's answer, bounded by the smaller of the job's
  // time-out and the session's own acknowledgement time-out. Never fails: its own trouble (the
  // link gone, the wait running out) comes back as a refusing acknowledgement (ok false, with an
  // error text and a failure kind). The answer's job_id and seq are those of the commit.
  virtual scheduler_message::StepAck commit_step(const RelayedStepCommit& commit) = 0;

  // The steps the scheduler sent ahead of the job: a copy, empty when none were sent; an error
  // (StepUnavailable, the stored text) when the snapshot it sent could not be decoded.
  virtual Result<std::vector<RecordedStep>> step_snapshot_for(const std::string& job_id) = 0;

  // The job's disabled-middleware list as the scheduler sent it; empty when unknown.
  virtual std::vector<std::string> disabled_middleware_for(const std::string& job_id) = 0;

  // Forward a child's progress report and task-log line. Never fail and never wait on the link;
  // dropped when the scheduler offered no side channel. `extra` is the line's extra data as text
  // (invalid UTF-8 already replaced), none when the line had none.
  virtual void report_progress(const std::string& job_id, std::int32_t progress) = 0;
  virtual void send_task_log(const std::string& job_id, const std::string& task_name, const std::string& level,
                             const std::string& message, std::optional<std::string> extra) = 0;
};

// The lease the scheduler recorded for a job it dispatched (a worker: its in-flight registry).
// Called from any pool thread; must not block for long.
class LeaseRegistry {
 public:
  virtual ~LeaseRegistry() = default;
  // None when the job is not registered.
  virtual std::optional<std::string> lease_for(const std::string& job_id) const = 0;
};

// Where a job the pool takes but will not run goes, at once and without a JobResult: a job taken
// after request_stop (and every job still queued then), one no live child can take, and one whose
// frames could not be written. `reason` is a lower-case sentence, for example "no live prefork
// child can take it". A worker puts the job back to Pending; an executor declines it to its
// scheduler. Called on the pool routine's thread, with no pool lock held.
using HandBack = std::function<void(const DispatchedJob& job, std::string_view reason)>;

// How an owner drives the pool.
//
// Guarantees of serve, the one call that runs the pool:
// - every job it takes from `jobs` ends in exactly one of: one JobResult on `results` (carrying
//   the job's DispatchStamp), or one call of the pool's HandBack;
// - a child that exits or breaks its stream fails each job it still held at once
//   ("prefork child {} exited before answering for job {}", should_retry true, timed_out false);
//   a job past its timeout_ms fails "job timed out after {}ms" (timed_out true, should_retry
//   true) and its child is killed;
// - it returns once `jobs` is closed and drained, or after the first job taken after
//   request_stop; by then every child has been sent "shutdown", waited for within the pool's
//   shutdown budget, killed when still running, and reaped, and every pool thread has ended; no
//   result is sent after it returns;
// - when no child could be started it logs "[tarvok] no prefork children started, aborting",
//   calls close_receiver on `jobs`, hands back whatever was already queued (reason "no prefork
//   children started") and returns without running anything.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  // Runs on the caller's thread until the pool has shut down. Called at most once.
  virtual void serve(JobSource& jobs, std::shared_ptr<ResultChannel> results) = 0;
  // Never waits. The next job serve takes is handed back, with every job still queued, and serve
  // shuts down; nothing is interrupted before that (close `jobs` to end a serve that waits).
  virtual void request_stop() = 0;
  // Never waits. Forwards "cancel" to the child running the job; nothing when no child runs it or
  // serve is not running. At most 1024 requests wait for forwarding; one more is dropped with the
  // warning "[tarvok] prefork cancel channel full, dropping cancel for {}".
  virtual void cancel_dispatched_job(const std::string& job_id) = 0;
};

}  // namespace tarvok
