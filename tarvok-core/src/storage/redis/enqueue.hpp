#pragma once
// The plain and batch enqueues on Redis. Each writes its jobs' documents, indexes and dependency
// edges in one MULTI/EXEC (all or nothing), then, in the same exchange, PUBLISHes the wakes on
// notify:<seg>:<queue>; only the PUBLISHes may be refused (see log_wake_publish_refused).
#include "storage/redis/backend_only.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/new_job.hpp"
#include "redis_client/connection.hpp"
#include "storage/enqueue_helpers.hpp"
#include "storage/records.hpp"
#include "storage/redis/backend.hpp"

namespace tarvok {

// The namespace of every job of a batch, by id.
using BatchNamespaces = std::map<std::string, std::optional<std::string>, std::less<>>;

// Accepts each dependency when it is a job of the same namespace that can still complete: one of
// `batch` (not read from Redis), a live job that is neither Dead nor Cancelled, or an archived
// Complete job. The first other one is DependencyNotFound "dependency not found or already
// dead/cancelled". Reads without locking, before the write.
Result<void> redis_check_dependency(const RedisBackend& backend, RedisConnection& conn,
                                    const std::vector<std::string>& dependency_ids,
                                    const std::optional<std::string>& ns, const BatchNamespaces* batch);

// Builds the job (new_job_from_request), checks its dependencies and stores it with its wake.
Result<Job> redis_enqueue(const RedisBackend& backend, EnqueueRequest request);

// A request without a unique key is a plain enqueue. With one, the live (Pending or Running) job
// that jobs:unique:<seg>:<key> names is returned with existing = true and nothing is written;
// otherwise a stale pointer is replaced and the new job stored with its pointer in one MULTI/EXEC
// under WATCH of the pointer and the holder's document, so two racing enqueues store one job.
Result<UniqueEnqueued> redis_enqueue_unique(const RedisBackend& backend, EnqueueRequest request);

// The unique enqueue for a batch, in request order: an item whose key a live job holds, or an
// earlier item of the batch took, answers that job with existing = true; the others are stored
// with their pointers, together with the dead letters of the quota gate's `shed` jobs (marked
// with `metadata`), in one MULTI/EXEC under WATCH of every pointer and holder read.
Result<std::vector<UniqueEnqueued>> redis_enqueue_unique_batch(const RedisBackend& backend,
                                                               std::vector<EnqueueRequest> requests,
                                                               const std::vector<Job>& shed,
                                                               const std::string& metadata);

// The debounced enqueue: the oldest open job of the debounce key (Pending, no execution claim;
// among the 8 oldest index members, stale ones dropped) slides to min(its created_at +
// max_wait_ms, now + window_ms), taking the new payload with replace_payload; without one a new job
// due at now + window_ms is stored, refused with QueueFull when max_pending is set and the queue
// already holds that many Pending jobs (all namespaces). The find, the cap check with the insert,
// and the compare-and-set slide are each one script, so no unrelated write aborts them and the cap
// is never overrun; a slide target that changes or is claimed between the find and the slide is
// looked for again, and after 3 such losses the StepUnavailable error "debounced enqueue for <key>
// lost its slide target 3 times" is returned. Dependencies are checked only for a new job.
// `clock` gives now (tests inject it).
Result<Job> redis_enqueue_debounced(const RedisBackend& backend, EnqueueRequest request, const DebounceOptions& options,
                                    const std::function<std::int64_t()>& clock);

// The same for a batch, all jobs or none; dependencies on earlier or later jobs of the batch are
// accepted in the same namespace. Unique keys are registered as held in the same commit (under
// WATCH of their pointers and holders): a key that a live job holds, or that repeats in the batch,
// fails the batch with a UniqueViolation storage error and nothing stored. One wake per
// (namespace, queue) for the jobs already due and one per distinct later due time. The jobs in
// request order.
Result<std::vector<Job>> redis_enqueue_batch(const RedisBackend& backend, std::vector<EnqueueRequest> requests);

// redis_enqueue_batch whose transaction also records the quota gate's `shed` jobs as dead letters
// marked with `metadata` (shed_dead_letter_commands): the admitted jobs and the dead letters are
// stored together or not at all.
Result<std::vector<Job>> redis_enqueue_batch_with_shed(const RedisBackend& backend,
                                                       std::vector<EnqueueRequest> requests,
                                                       const std::vector<Job>& shed, const std::string& metadata);

}  // namespace tarvok
