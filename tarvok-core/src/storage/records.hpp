#pragma once
// The records the storage operations take and return, the same for every backend: claims,
// settlements, the attempt a caller presents, queue statistics and migration reports.
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/admission_records.hpp"
#include "job/job.hpp"
#include "storage/sql/statements/job_filters.hpp"

namespace tarvok {

// ---- Claims ------------------------------------------------------------------------------------

// Queue name -> serve newest first; absent or false is oldest first.
using LifoQueues = std::map<std::string, bool>;

struct ClaimedJob {
  std::optional<Job> job;
  // Closed as Cancelled "expired before execution" on the way, each followed by its Pending
  // dependents closed "dependency cancelled: <id>".
  std::vector<Job> expired;
};

struct ClaimedBatch {
  std::vector<Job> jobs;
  std::vector<Job> expired;
};

// A job claimed together with its execution claim: the claim's epoch, or none when the job already
// had a claim (that claim's owner runs it).
struct OwnedJob {
  Job job;
  std::optional<std::int64_t> epoch;
};

struct OwnedClaimBatch {
  std::vector<OwnedJob> jobs;  // in dispatch order
  // Closed as Cancelled "expired before execution" on the way, each followed by its Pending
  // dependents closed "dependency cancelled: <id>".
  std::vector<Job> expired;
};

// The attempt a caller presents: the owner that claimed the job, the job's retry_count when the
// attempt started, the claim's epoch when known, the worker's namespace.
struct ClaimIdentity {
  std::string job_id;
  std::string owner;
  std::int32_t attempt = 0;
  std::optional<std::int64_t> epoch;
  std::optional<std::string> namespace_;
};

// What a settle-deadline clear may clear beyond "this job, deadline set".
struct SettleDeadlineCondition {
  enum class Kind : std::uint8_t { None, EpochEquals, DeadlineAtOrBefore };
  Kind kind = Kind::None;
  std::int64_t value = 0;
};

// ---- Enqueues ----------------------------------------------------------------------------------

// A job of a unique enqueue and whether it was already in the queue (nothing written).
struct UniqueEnqueued {
  Job job;
  bool existing = false;
};

// The text of the DependencyNotFound error of a rejected dependency.
inline constexpr std::string_view kDependencyRejected = "dependency not found or already dead/cancelled";

// ---- Settlement --------------------------------------------------------------------------------

// One success inside a batch settle.
struct BatchCompletion {
  std::string job_id;
  std::string task_name;
  std::optional<Bytes> result;
  std::int64_t wall_time_ns = 0;
};

// The circuit-breaker rows of a batch's task names as the batch settle read them, by task name,
// with the settle's own exchange: none for a task without a row. A task absent from the map was
// not read.
using SettleBreakers = std::map<std::string, std::optional<CircuitBreakerState>, std::less<>>;

// The identity of the attempt a settlement belongs to: only while the job is still Running in that
// attempt (retry_count = attempt) does it write anything.
struct SettledAttempt {
  std::int32_t attempt = 0;
};

// What a dead-lettering did: nothing at all when the attempt it settles was superseded, else the
// pending dependents it closed.
struct DeadLetterOutcome {
  bool superseded = false;
  std::vector<Job> closed_dependents;
};

// What an operator's cancellation closed, as stored: the Pending jobs it cancelled itself, and the
// Pending dependents closed with them as Cancelled "dependency cancelled: <id>".
struct CancelledJobs {
  std::vector<Job> cancelled;
  std::vector<Job> dependents;
};

// Moves the jobs of `more` onto the ends of the same lists of `into`, each list in its order.
inline void append_cancelled_jobs(CancelledJobs& into, CancelledJobs&& more) {
  into.cancelled.insert(into.cancelled.end(), std::make_move_iterator(more.cancelled.begin()),
                        std::make_move_iterator(more.cancelled.end()));
  into.dependents.insert(into.dependents.end(), std::make_move_iterator(more.dependents.begin()),
                         std::make_move_iterator(more.dependents.end()));
}

// The reasons a settlement writes into a closed job's error.
inline constexpr std::string_view kCancelledByRequest = "cancelled by request";
inline constexpr std::string_view kDependencyFailed = "dependency failed";
inline constexpr std::string_view kDependencyCancelled = "dependency cancelled";
inline constexpr std::string_view kExpired = "expired";
// The errors of the jobs an operator's revoke of a task and purge of a queue close.
inline constexpr std::string_view kRevoked = "revoked";
inline constexpr std::string_view kPurged = "purged";

// Receives each pass of jobs an expiry sweep closed: each expired job followed by its Pending
// dependents, closed with it "dependency cancelled: <id>".
using ExpiredJobsCallback = std::function<void(std::vector<Job>)>;

// ---- Reads ---------------------------------------------------------------------------------------

// Job counts by status.
struct QueueStats {
  std::int64_t pending = 0;
  std::int64_t running = 0;
  std::int64_t completed = 0;
  std::int64_t failed = 0;
  std::int64_t dead = 0;
  std::int64_t cancelled = 0;

  friend bool operator==(const QueueStats&, const QueueStats&) = default;
};

using JobListFilter = sql::JobListFilter;
using JobListCursor = sql::JobListCursor;

// A stored durable step as the step store of a worker reads it back.
struct StepSnapshot {
  std::int32_t seq = 0;
  std::string step_key;
  bool sleep = false;  // true exactly for kind "sleep"
  std::optional<Bytes> result;
  std::int64_t result_len = 0;
  std::optional<std::int64_t> wake_at;
  std::int64_t created_at = 0;

  friend bool operator==(const StepSnapshot&, const StepSnapshot&) = default;
};

// ---- Audit log ---------------------------------------------------------------------------------

// The prune's two ages: every record before `all`, and read-access records before `read`.
struct AuditCutoffs {
  std::int64_t all = 0;
  std::int64_t read = 0;
};

// ---- Schema ------------------------------------------------------------------------------------

// What a migration run did.
struct MigrationReport {
  std::vector<std::string> applied;
  std::vector<std::string> workflow_applied;  // always empty on SQLite
  std::int64_t archived_jobs = 0;
  bool schemaless = false;

  friend bool operator==(const MigrationReport&, const MigrationReport&) = default;
};

}  // namespace tarvok
