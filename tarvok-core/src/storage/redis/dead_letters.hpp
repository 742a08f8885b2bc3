#pragma once
// Dead letters on Redis: dlq:<entry_id> holds the DeadJobEntry (its own id, not the job's),
// dlq:all scores every entry by failed_at, dlq:by_ns:<seg> one namespace's entries. The move of a
// live job commits its entry, its archive as Dead and the close of its Pending dependents in one
// MULTI/EXEC under WATCH of the documents it read. Listings read dlq:all and the documents; an id
// whose document is gone is skipped.
#include "storage/redis/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/job_error.hpp"
#include "redis_client/command.hpp"
#include "storage/records.hpp"
#include "storage/redis/backend.hpp"
#include "storage/sql/statements/dead_letters.hpp"

namespace tarvok {

// Moves the live job to the dead-letter queue with `reason`: its entry (dead_job_entry_from_job of
// `job`), its archived form as Dead (built from the current document, which also gives the
// previous status) and its Pending dependents closed "dependency failed: <id>", all in one
// transaction. With `attempt`, only while the job is Running in that attempt: otherwise superseded
// and nothing written. A job no longer live writes nothing either (superseded when an attempt was
// given).
Result<DeadLetterOutcome> redis_dead_letter_job(const RedisBackend& backend, const Job& job, const std::string& reason,
                                                const std::optional<std::string>& replacement_metadata, bool shed,
                                                std::optional<SettledAttempt> attempt);

// Appends to `tx` the entries and Dead archives of jobs that never became live (each job's `error`
// is its reason; unique and debounce keys dropped), marked shed with `metadata`, at `failed_at`.
// StepUnavailable "shed job <id> carries no dead-letter reason" for a job without one, before
// anything is appended.
Result<void> shed_dead_letter_commands(const RedisBackend& backend, RedisPipeline& tx, const std::vector<Job>& jobs,
                                       const std::string& metadata, std::int64_t failed_at);

// shed_dead_letter_commands for all jobs in one MULTI/EXEC; an empty list touches nothing.
Result<void> redis_insert_dead_letters(const RedisBackend& backend, const std::vector<Job>& jobs,
                                       const std::string& metadata);

// Re-enqueues the entry as a new Pending job due now (metadata by dead_letter_retry_metadata) and
// answers its id. The entry is taken (under WATCH) before the enqueue and put back when the
// enqueue fails, so concurrent retries of one entry make one job. JobNotFound (the dead id) for an
// entry that is missing, of another namespace, or taken meanwhile.
Result<std::string> redis_retry_dead(const RedisBackend& backend, const std::string& dead_id,
                                     const std::optional<std::string>& ns);

// True when the entry existed (in `ns` when given) and is deleted.
Result<bool> redis_delete_dead(const RedisBackend& backend, const std::string& dead_id,
                               const std::optional<std::string>& ns);

// Listings, newest failure first (failed_at, then entry id, descending), as dead_doc_into_entry
// gives them; an entry that does not decode fails the call (Json). A namespace filter matches only
// entries of exactly that namespace. Without a filter, redis_dead_letters reads only the page itself
// (an entry whose document is gone leaves the page short); filtered listings walk from the newest.
Result<std::vector<DeadJobEntry>> redis_dead_letters(const RedisBackend& backend, std::int64_t limit,
                                                     std::int64_t offset, const std::optional<std::string>& ns);
Result<std::vector<DeadJobEntry>> redis_dead_letters_by_task(const RedisBackend& backend, const std::string& task_name,
                                                             std::int64_t limit, std::int64_t offset,
                                                             const std::optional<std::string>& ns);
// Strictly after `after` in that order.
Result<std::vector<DeadJobEntry>> redis_dead_letters_after(
    const RedisBackend& backend, const std::optional<std::string>& queue, const std::optional<std::string>& task_name,
    std::int64_t limit, const std::optional<sql::DeadLetterCursor>& after, const std::optional<std::string>& ns);

// Entries the automatic retry may take, oldest first, at most `limit`: failed at or before
// `cutoff`, not shed, retried fewer than `max_dlq_retries` times, in one of `queues` (none selects
// nothing), of exactly `ns` (no filter: entries without a namespace). Undecodable ones are skipped.
Result<std::vector<DeadJobEntry>> redis_dead_letters_due_for_retry(const RedisBackend& backend, std::int64_t cutoff,
                                                                   std::int32_t max_dlq_retries,
                                                                   const std::optional<std::string>& ns,
                                                                   const std::vector<std::string>& queues,
                                                                   std::int64_t limit);

// Removes the entries failed at or before `cutoff` (inclusive), of `ns` when given; without a
// filter ids whose document is gone or undecodable go too. The entries removed.
Result<std::uint64_t> redis_purge_dead(const RedisBackend& backend, const std::optional<std::string>& ns,
                                       std::int64_t cutoff);
// Removes a task's entries (of `ns` when given); an undecodable entry fails the call before
// anything is deleted.
Result<std::int64_t> redis_purge_dead_by_task(const RedisBackend& backend, const std::string& task_name,
                                              const std::optional<std::string>& ns);
// An entry with a result TTL expires once failed_at + TTL (not overflowing) is at or before `now`;
// one without, when `cutoff` is given and it failed before it. Undecodable entries stay.
Result<std::uint64_t> redis_purge_dead_with_ttl(const RedisBackend& backend, const std::optional<std::int64_t>& cutoff,
                                                std::int64_t now);
Result<std::uint64_t> redis_count_dead_with_ttl(const RedisBackend& backend, const std::optional<std::int64_t>& cutoff,
                                                std::int64_t now);
// Deletes the namespace's oldest entries beyond `max_rows` (negative counts as 0), at most 200
// batches of 500 per call; first advances, one ZSCAN page per call, the backfill of every entry
// into its dlq:by_ns:<seg> index (dlq:by_ns:cursor while it runs, dlq:by_ns:backfilled when done).
Result<std::uint64_t> redis_trim_dead_over(const RedisBackend& backend, const std::optional<std::string>& ns,
                                           std::int64_t max_rows);

}  // namespace tarvok
