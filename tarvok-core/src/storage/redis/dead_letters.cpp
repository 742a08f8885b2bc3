/*
 * Keeps each dead letter in Redis as one JSON document, indexed by failure time in the sorted set
 * dlq:all and in a second sorted set for its namespace. Writers queue the document and both index
 * entries together, next to the commands that archive the job. Readers take pages of ids from an
 * index, fetch the documents with one MGET per page and filter in process, passing over ids whose
 * document is gone. Retry first takes the entry out under WATCH, then enqueues, and puts the entry
 * back if the enqueue fails. Purges that delete while paging have to account for the positions
 * that shift under them.
 */
#include "storage/redis/dead_letters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "job/new_job.hpp"
#include "storage/enqueue_helpers.hpp"
#include "storage/redis/backend_constants.hpp"
#include "storage/redis/backlog.hpp"
#include "storage/redis/cancellation.hpp"
#include "storage/redis/enqueue.hpp"
#include "storage/redis/jobs.hpp"
#include "storage/redis/keys.hpp"
#include "storage/redis/records.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

using redis_backend::kLogTarget;
// Page size of the index walks, COUNT hint for ZSCAN and cap on deletions per pipeline in the TTL
// purge. The range walks treat a page with fewer ids than this as the last one; ZSCAN loops must
// not, since COUNT is only a hint.
constexpr std::int64_t kBatch = 500;
// Bounds one trim call to 200 * 500 = 100,000 index entries; an excess beyond that is left for
// another call.
constexpr int kTrimBatches = 200;

std::string dead_key(const RedisBackend& backend, std::string_view id) {
  return redis_key(backend, {"dlq", id});
}

// Only queues the writes. The pipeline has to be a transaction for the document and its two index
// entries to appear together. Running it again with the same entry rewrites the same key and
// members, which is how a failed retry restores its dead letter.
void dead_letter_entry_commands(const RedisBackend& backend, RedisPipeline& tx, const DeadJobEntry& entry) {
  tx.add_ignored(RedisCommand{"SET", dead_key(backend, entry.id), encode_dead_job_entry_json(entry)});
  tx.add_ignored(RedisCommand{"ZADD", redis_key(backend, {"dlq:all"})}.arg(entry.failed_at).arg(entry.id));
  tx.add_ignored(RedisCommand{"ZADD", dead_letter_namespace_key(backend.key_prefix, entry.namespace_)}
                     .arg(entry.failed_at)
                     .arg(entry.id));
}

// Refuses the whole reply if one element is not text, so a returned list is as long as the
// server's page and its size can be compared with kBatch. `command` only names the culprit in the
// error.
Result<std::vector<std::string>> texts_of(const RedisReply& reply, std::string_view command) {
  if (reply.kind != RedisReplyKind::Array) {
    return std::unexpected(core_error::Redis{fmt::format("{} answered an unexpected reply", command)});
  }
  std::vector<std::string> texts;
  for (const RedisReply& element : reply.elements) {
    if (element.as_text() == nullptr) {
      return std::unexpected(core_error::Redis{fmt::format("{} answered an unexpected reply", command)});
    }
    texts.push_back(element.text);
  }
  return texts;
}

// The documents of the ids, in order; nullopt where one is gone.
Result<std::vector<std::optional<std::string>>> entry_docs(const RedisBackend& backend, RedisConnection& conn,
                                                           const std::vector<std::string>& ids) {
  std::vector<std::optional<std::string>> docs;
  // MGET without keys is a server error, so an empty page is answered here.
  if (ids.empty()) return docs;
  RedisCommand mget{"MGET"};
  for (const std::string& key : dead_letter_key_list(backend.key_prefix, ids)) mget.arg(key);
  auto reply = TRY(conn.run_command(mget));
  // The length check lets callers pair docs[i] with ids[i] without checking bounds.
  if (reply.kind != RedisReplyKind::Array || reply.elements.size() != ids.size()) {
    return std::unexpected(core_error::Redis{"MGET answered an unexpected reply"});
  }
  for (const RedisReply& doc : reply.elements) {
    // A missing key comes back as nil inside the array, which keeps the later documents in
    // position.
    docs.push_back(doc.as_text() ? std::optional<std::string>(doc.text) : std::nullopt);
  }
  return docs;
}

// Walks dlq:all in listing order (newest first; the server orders equal scores by member,
// descending) from `max_score` down, page by page, handing each decoded entry to `visit` until it
// answers false. An entry that does not decode is the decoder's error.
Result<void> walk_newest_first(const RedisBackend& backend, RedisConnection& conn, const std::string& max_score,
                               const std::function<bool(DeadJobEntry)>& visit) {
  const std::string all = redis_key(backend, {"dlq:all"});
  // Pages are found by position, so `visit` must not remove entries during the walk: deleting the
  // first 500 would move the next 500 into positions already passed, and offset 500 would skip
  // them. A caller that deletes collects its commands and runs them afterwards.
  for (std::int64_t offset = 0;; offset += kBatch) {
    auto page = TRY(
        conn.run_command(RedisCommand{"ZREVRANGEBYSCORE", all, max_score, "-inf", "LIMIT"}.arg(offset).arg(kBatch)));
    const std::vector<std::string> ids = TRY(texts_of(page, "ZREVRANGEBYSCORE"));
    for (const auto& doc : TRY(entry_docs(backend, conn, ids))) {
      if (!doc) continue;
      if (!visit(TRY(decode_dead_job_entry(*doc)))) return {};
    }
    // Counts ids, not documents, so gone documents do not end the walk early. With exactly 500
    // entries a second, empty page ends it.
    if (static_cast<std::int64_t>(ids.size()) < kBatch) return {};
  }
}

// The matches from position `offset` on, at most `limit`, newest first.
Result<std::vector<DeadJobEntry>> page_of_matches(const RedisBackend& backend, std::int64_t limit, std::int64_t offset,
                                                  const std::function<bool(const DeadJobEntry&)>& matches) {
  std::vector<DeadJobEntry> out;
  if (limit < 1) return out;
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // A negative offset reads from the newest match.
  std::int64_t skip = std::max<std::int64_t>(offset, 0);
  TRY(walk_newest_first(backend, conn, "+inf", [&](DeadJobEntry entry) {
    // Answering true means "go on", so an entry that does not match uses up neither the offset nor
    // the limit. With offset 2 and limit 3, the first two matches are counted off, the third to
    // fifth are kept and the walk stops at the fifth.
    if (!matches(entry)) return true;
    if (skip > 0) {
      --skip;
      return true;
    }
    out.push_back(dead_doc_into_entry(std::move(entry)));
    return static_cast<std::int64_t>(out.size()) < limit;
  }));
  return out;
}

// An entry's own TTL takes precedence over the general cutoff. Failed at 1000 with a TTL of 500,
// it expires at 1500 and is selected once now is 1500, whatever the cutoff says. With neither a
// TTL nor a cutoff it is kept.
bool expired_by_ttl(const DeadJobEntry& entry, const std::optional<std::int64_t>& cutoff, std::int64_t now) {
  if (entry.result_ttl_ms) {
    std::int64_t expires_at = 0;
    // A sum that overflows int64 counts as not expired instead of wrapping round to a time in the
    // past.
    return !__builtin_add_overflow(entry.failed_at, *entry.result_ttl_ms, &expires_at) && expires_at <= now;
  }
  // Strict, unlike the TTL test: an entry that failed exactly at the cutoff stays.
  return cutoff && entry.failed_at < *cutoff;
}

// Every entry the TTL rule selects, as (id, entry); undecodable and gone ones are left alone.
Result<std::vector<std::pair<std::string, DeadJobEntry>>> expired_entries(const RedisBackend& backend,
                                                                          RedisConnection& conn,
                                                                          const std::optional<std::int64_t>& cutoff,
                                                                          std::int64_t now) {
  std::vector<std::pair<std::string, DeadJobEntry>> expired;
  const std::string all = redis_key(backend, {"dlq:all"});
  std::string cursor = "0";
  // Cursor "0" both starts a scan and marks its end, so the test has to come after the first page.
  // A page may be empty while the cursor is not yet "0"; the scan then simply goes on.
  do {
    auto page = TRY(conn.run_command(RedisCommand{"ZSCAN", all, cursor, "COUNT"}.arg(kBatch)));
    if (page.kind != RedisReplyKind::Array || page.elements.size() != 2 || page.elements[0].as_text() == nullptr) {
      return std::unexpected(core_error::Redis{"ZSCAN did not answer a cursor and a page"});
    }
    cursor = page.elements[0].text;
    const std::vector<std::string> flat = TRY(texts_of(page.elements[1], "ZSCAN"));
    std::vector<std::string> ids;
    // ZSCAN answers members and scores alternately: [a, 10, b, 20] gives the ids a and b.
    for (std::size_t i = 0; i < flat.size(); i += 2) ids.push_back(flat[i]);
    const auto docs = TRY(entry_docs(backend, conn, ids));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!docs[i]) continue;
      auto entry = decode_dead_job_entry(*docs[i]);
      if (entry && expired_by_ttl(*entry, cutoff, now)) expired.emplace_back(ids[i], std::move(*entry));
    }
  } while (cursor != "0");
  return expired;
}

}  // namespace

// Moves a live job to the dead letters: the entry, the archived row and the closing of its
// dependents commit together or not at all. With `attempt`, the job must still be Running on that
// very attempt; otherwise nothing is written and the outcome says superseded. Without it, a job
// that is gone also writes nothing, but is not reported as superseded.
Result<DeadLetterOutcome> redis_dead_letter_job(const RedisBackend& backend, const Job& job, const std::string& reason,
                                                const std::optional<std::string>& replacement_metadata, bool shed,
                                                std::optional<SettledAttempt> attempt) {
  // One timestamp serves the entry, the archived row and the cascade. It is taken, like the
  // entry's new id, outside the watched block, so a repeated pass writes the same dead letter.
  const std::int64_t failed_at = now_ms();
  const DeadJobEntry entry = dead_job_entry_from_job(job, new_uuid_v7(), reason, replacement_metadata, shed, failed_at);
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string key = redis_key(backend, {"job", job.id});
  DeadLetterOutcome outcome;
  const bool moved = TRY(redis_commit_watched(conn, "dead-lettered job", [&]() -> Result<std::optional<RedisPipeline>> {
    // WATCH has to precede the read: a change to the job between the two would otherwise go
    // unnoticed by EXEC.
    TRY(redis_watch(conn, {key}));
    auto live = TRY(redis_load_job_doc(backend, conn, job.id));
    // A late or reaped attempt whose job was retried, completed or dead-lettered meanwhile records
    // no second dead letter and closes nothing.
    outcome.superseded = attempt.has_value();
    if (!live) return std::nullopt;
    // The retry count tells attempts apart: a report for attempt 2 is turned away once the job
    // runs with retry_count 3, although its status is Running again.
    if (attempt && (live->status != JobStatus::Running || live->retry_count != attempt->attempt)) return std::nullopt;
    outcome.superseded = false;
    const JobStatus previous = live->status;
    // The archived row comes from the document just read under WATCH, not from the caller's `job`,
    // which may be older. `previous` keeps the status the live job had, for the archive commands.
    const Job row = dead_letter_row_from_job(*live, reason, failed_at);
    RedisPipeline tx = RedisPipeline::transaction();
    dead_letter_entry_commands(backend, tx, entry);
    archive_job_commands(backend, tx, row, previous, encode_job_json(row));
    // Queued on the same transaction, so dependents are closed only if the job's own move commits.
    outcome.closed_dependents =
        TRY(redis_cascade_commands(backend, conn, tx, job.id, kDependencyFailed, job.namespace_, failed_at));
    return std::optional<RedisPipeline>(std::move(tx));
  }));
  // A pass whose commit was lost may have filled the list before a later pass found nothing to do;
  // dependents that were not closed must not be reported.
  if (!moved) outcome.closed_dependents.clear();
  return outcome;
}

// Queues a dead letter and an archived row for each shed job; the caller runs the transaction. The
// entries are marked shed, which keeps redis_dead_letters_due_for_retry from picking them.
Result<void> shed_dead_letter_commands(const RedisBackend& backend, RedisPipeline& tx, const std::vector<Job>& jobs,
                                       const std::string& metadata, std::int64_t failed_at) {
  // Checked for all jobs before anything is queued, so an error leaves the caller's transaction as
  // it was.
  for (const Job& job : jobs) {
    if (!job.error) {
      return std::unexpected(
          core_error::StepUnavailable{fmt::format("shed job {} carries no dead-letter reason", job.id)});
    }
  }
  for (const Job& job : jobs) {
    Job copy = job;
    // The dead letter and the archived row are both built from this copy, so neither carries the
    // job's unique or debounce key.
    copy.unique_key.reset();
    copy.debounce_key.reset();
    dead_letter_entry_commands(backend, tx,
                               dead_job_entry_from_job(copy, new_uuid_v7(), *job.error, metadata, true, failed_at));
    const Job row = dead_letter_row_from_job(copy, *job.error, failed_at);
    // No live document is read here; the jobs are archived as coming from Pending.
    archive_job_commands(backend, tx, row, JobStatus::Pending, encode_job_json(row));
  }
  return {};
}

// Writes all the jobs in one transaction. The commands are built before a connection is taken, so
// a job without a reason fails without reaching the server.
Result<void> redis_insert_dead_letters(const RedisBackend& backend, const std::vector<Job>& jobs,
                                       const std::string& metadata) {
  if (jobs.empty()) return {};
  RedisPipeline tx = RedisPipeline::transaction();
  TRY(shed_dead_letter_commands(backend, tx, jobs, metadata, now_ms()));
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  TRY(conn.run_pipeline(tx));
  return {};
}

// Takes the dead letter out before enqueuing, so of two concurrent retries only one gets it and
// the other is answered JobNotFound. Returns the id of the new job.
Result<std::string> redis_retry_dead(const RedisBackend& backend, const std::string& dead_id,
                                     const std::optional<std::string>& ns) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string key = dead_key(backend, dead_id);
  std::optional<DeadJobEntry> taken;
  TRY(redis_commit_watched(conn, "retried dead letter", [&]() -> Result<std::optional<RedisPipeline>> {
    // The block can run more than once; an entry taken by a pass that did not commit must not
    // survive into the next.
    taken.reset();
    TRY(redis_watch(conn, {key}));
    auto doc = TRY(conn.run_command(RedisCommand{"GET", key}));
    if (doc.as_text() == nullptr) return std::nullopt;
    DeadJobEntry entry = TRY(decode_dead_job_entry(doc.text));
    // An entry of another namespace is answered like a missing one. Without `ns` any namespace is
    // accepted.
    if (ns && entry.namespace_ != ns) return std::nullopt;
    RedisPipeline tx = RedisPipeline::transaction();
    tx.add_ignored(RedisCommand{"DEL", key});
    tx.add_ignored(RedisCommand{"ZREM", redis_key(backend, {"dlq:all"}), dead_id});
    tx.add_ignored(RedisCommand{"ZREM", dead_letter_namespace_key(backend.key_prefix, entry.namespace_), dead_id});
    // Moved last, because the commands above still read the entry's namespace.
    taken = std::move(entry);
    return std::optional<RedisPipeline>(std::move(tx));
  }));
  if (!taken) return std::unexpected(core_error::JobNotFound{dead_id});
  // Given back before the enqueue, which works from the backend rather than from this connection;
  // another is checked out afterwards.
  release_redis_connection(conn);

  auto job = redis_enqueue(backend, dead_letter_retry_request(*taken, now_ms()));
  RedisConnection again = TRY(checkout_redis_connection(backend));
  RedisPipeline pipeline;
  if (!job) {
    // Put the entry back so the retry can be tried again; the enqueue's error is the answer.
    RedisPipeline restore = RedisPipeline::transaction();
    // The restored entry keeps its id and failed_at, so it returns to its old place in the
    // listings.
    dead_letter_entry_commands(backend, restore, *taken);
    if (auto restored = again.run_pipeline(restore); !restored) {
      logf(LogLevel::Error, kLogTarget, "dead letter {} could not be put back after a failed retry: {}", dead_id,
           restored.error().display());
    }
    return std::unexpected(std::move(job.error()));
  }
  // Done only after the enqueue succeeded: a restored dead letter must keep its delivery records.
  // It may queue nothing, hence the empty check.
  redis_forget_dead_delivery(backend, pipeline, taken->notes, taken->original_job_id);
  if (!pipeline.empty()) TRY(again.run_pipeline(pipeline));
  return job->id;
}

// Answers false, deleting nothing, for an entry that is missing or of another namespace. The
// document is read first because the delete commands are built from the decoded entry.
Result<bool> redis_delete_dead(const RedisBackend& backend, const std::string& dead_id,
                               const std::optional<std::string>& ns) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto doc = TRY(conn.run_command(RedisCommand{"GET", dead_key(backend, dead_id)}));
  if (doc.as_text() == nullptr) return false;
  const DeadJobEntry entry = TRY(decode_dead_job_entry(doc.text));
  if (ns && entry.namespace_ != ns) return false;
  RedisPipeline pipeline;
  pipe_delete_dead_entries(backend, pipeline, dead_id, entry);
  TRY(conn.run_pipeline(pipeline));
  return true;
}

Result<std::vector<DeadJobEntry>> redis_dead_letters(const RedisBackend& backend, std::int64_t limit,
                                                     std::int64_t offset, const std::optional<std::string>& ns) {
  // With a namespace the offset counts matches, so entries are read and filtered from the newest
  // on.
  if (ns) return page_of_matches(backend, limit, offset, [&](const DeadJobEntry& e) { return e.namespace_ == ns; });
  std::vector<DeadJobEntry> out;
  if (limit < 1) return out;
  // Every entry matches: the server pages, so a deep page costs its own size, not its offset.
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  auto page =
      TRY(conn.run_command(RedisCommand{"ZREVRANGEBYSCORE", redis_key(backend, {"dlq:all"}), "+inf", "-inf", "LIMIT"}
                               .arg(std::max<std::int64_t>(offset, 0))
                               .arg(limit)));
  for (const auto& doc : TRY(entry_docs(backend, conn, TRY(texts_of(page, "ZREVRANGEBYSCORE"))))) {
    // The server has already applied the limit, so a gone document makes this page shorter,
    // whereas the filtered listings read on until the page is full.
    if (doc) out.push_back(dead_doc_into_entry(TRY(decode_dead_job_entry(*doc))));
  }
  return out;
}

// Offset and limit count only this task's entries. The walk passes through those of other tasks
// too, so a page that cannot be filled reads the whole index.
Result<std::vector<DeadJobEntry>> redis_dead_letters_by_task(const RedisBackend& backend, const std::string& task_name,
                                                             std::int64_t limit, std::int64_t offset,
                                                             const std::optional<std::string>& ns) {
  return page_of_matches(backend, limit, offset, [&](const DeadJobEntry& e) {
    return e.task_name == task_name && (!ns || e.namespace_ == ns);
  });
}

// Continues a listing from the last entry seen instead of from an offset, so entries added at the
// top meanwhile do not shift the next page.
Result<std::vector<DeadJobEntry>> redis_dead_letters_after(
    const RedisBackend& backend, const std::optional<std::string>& queue, const std::optional<std::string>& task_name,
    std::int64_t limit, const std::optional<sql::DeadLetterCursor>& after, const std::optional<std::string>& ns) {
  std::vector<DeadJobEntry> out;
  if (limit < 1) return out;
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  // The score bound is inclusive: entries that failed in the same millisecond as the cursor are
  // read again and sorted out by id below.
  const std::string max_score = after ? fmt::format("{}", after->failed_at) : std::string("+inf");
  TRY(walk_newest_first(backend, conn, max_score, [&](DeadJobEntry entry) {
    // Equal scores are listed by descending id. After the cursor (100, "m"), the entries (100,
    // "p") and (100, "m") are passed over, while (100, "k") and everything with a lower score
    // follow.
    if (after && entry.failed_at == after->failed_at && entry.id >= after->id) return true;
    if ((ns && entry.namespace_ != ns) || (queue && entry.queue != *queue) ||
        (task_name && entry.task_name != *task_name)) {
      return true;
    }
    out.push_back(dead_doc_into_entry(std::move(entry)));
    return static_cast<std::int64_t>(out.size()) < limit;
  }));
  return out;
}

// Reads oldest first, up to and including `cutoff`. Here `ns` is matched exactly: without one,
// only entries that have no namespace qualify, not those of every namespace as in the listings.
Result<std::vector<DeadJobEntry>> redis_dead_letters_due_for_retry(const RedisBackend& backend, std::int64_t cutoff,
                                                                   std::int32_t max_dlq_retries,
                                                                   const std::optional<std::string>& ns,
                                                                   const std::vector<std::string>& queues,
                                                                   std::int64_t limit) {
  std::vector<DeadJobEntry> out;
  // No queues means no candidates, not all queues.
  if (limit < 1 || queues.empty()) return out;
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string all = redis_key(backend, {"dlq:all"});
  for (std::int64_t offset = 0;; offset += kBatch) {
    auto page = TRY(
        conn.run_command(RedisCommand{"ZRANGEBYSCORE", all, "-inf"}.arg(cutoff).arg("LIMIT").arg(offset).arg(kBatch)));
    const std::vector<std::string> ids = TRY(texts_of(page, "ZRANGEBYSCORE"));
    for (const auto& doc : TRY(entry_docs(backend, conn, ids))) {
      if (!doc) continue;
      auto entry = decode_dead_job_entry(*doc);
      // An undecodable entry is passed over instead of failing the call, so it cannot block the
      // retries of the others. With max_dlq_retries 3, an entry retried twice still qualifies and
      // one retried three times does not.
      if (!entry || entry->shed || entry->dlq_retry_count >= max_dlq_retries || entry->namespace_ != ns ||
          std::ranges::find(queues, entry->queue) == queues.end()) {
        continue;
      }
      out.push_back(dead_doc_into_entry(std::move(*entry)));
      if (static_cast<std::int64_t>(out.size()) >= limit) return out;
    }
    if (static_cast<std::int64_t>(ids.size()) < kBatch) return out;
  }
}

// Deletes entries that failed at or before `cutoff`, page by page, and returns how many. Pages
// already deleted stay deleted if a later one fails.
Result<std::uint64_t> redis_purge_dead(const RedisBackend& backend, const std::optional<std::string>& ns,
                                       std::int64_t cutoff) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string all = redis_key(backend, {"dlq:all"});
  std::uint64_t total = 0;
  // Counts only the entries left in place, because deleted ones vanish from the front of the
  // range. If 480 of the first 500 are deleted and 20 stay, the next page starts at 20; advancing
  // by 500 would skip entries.
  std::int64_t offset = 0;
  while (true) {
    auto page = TRY(
        conn.run_command(RedisCommand{"ZRANGEBYSCORE", all, "-inf"}.arg(cutoff).arg("LIMIT").arg(offset).arg(kBatch)));
    const std::vector<std::string> ids = TRY(texts_of(page, "ZRANGEBYSCORE"));
    if (ids.empty()) break;
    const auto docs = TRY(entry_docs(backend, conn, ids));
    RedisPipeline pipeline;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::optional<DeadJobEntry> entry;
      if (docs[i]) {
        if (auto decoded = decode_dead_job_entry(*docs[i])) entry = std::move(*decoded);
      }
      if (ns) {
        // A gone or undecodable document has no known namespace, so a purge limited to one leaves
        // it alone.
        if (entry && entry->namespace_ == ns) {
          pipe_delete_dead_entries(backend, pipeline, ids[i], *entry);
          ++total;
        } else {
          ++offset;  // stays: the next page reads past it
        }
      } else {
        if (entry) {
          pipe_delete_dead_entries(backend, pipeline, ids[i], *entry);
        } else {
          // Without a decoded entry the namespace index cannot be named, so only the document and
          // the dlq:all member are removed. It still counts as purged.
          pipeline.add_ignored(RedisCommand{"DEL", dead_key(backend, ids[i])});
          pipeline.add_ignored(RedisCommand{"ZREM", all, ids[i]});
        }
        ++total;
      }
    }
    // Has to run before the next page is read, since `offset` assumes these entries are gone.
    if (!pipeline.empty()) TRY(conn.run_pipeline(pipeline));
    if (static_cast<std::int64_t>(ids.size()) < kBatch) break;
  }
  return total;
}

Result<std::int64_t> redis_purge_dead_by_task(const RedisBackend& backend, const std::string& task_name,
                                              const std::optional<std::string>& ns) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  RedisPipeline pipeline;
  std::int64_t matched = 0;
  // The walk only queues the deletions, as its paging needs the index unchanged. An undecodable
  // entry therefore fails the call before anything is deleted.
  TRY(walk_newest_first(backend, conn, "+inf", [&](DeadJobEntry entry) {
    if (entry.task_name == task_name && (!ns || entry.namespace_ == ns)) {
      pipe_delete_dead_entries(backend, pipeline, entry.id, entry);
      ++matched;
    }
    return true;
  }));
  if (matched > 0) TRY(conn.run_pipeline(pipeline));
  return matched;
}

// Selects first and deletes afterwards, so the scan does not run over a set that this call is
// shrinking.
Result<std::uint64_t> redis_purge_dead_with_ttl(const RedisBackend& backend, const std::optional<std::int64_t>& cutoff,
                                                std::int64_t now) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const auto expired = TRY(expired_entries(backend, conn, cutoff, now));
  // 1200 expired entries go in pipelines of 500, 500 and 200; the loop condition rules out an
  // empty one.
  for (std::size_t start = 0; start < expired.size(); start += kBatch) {
    RedisPipeline pipeline;
    const std::size_t end = std::min(expired.size(), start + static_cast<std::size_t>(kBatch));
    for (std::size_t i = start; i < end; ++i)
      pipe_delete_dead_entries(backend, pipeline, expired[i].first, expired[i].second);
    TRY(conn.run_pipeline(pipeline));
  }
  return expired.size();
}

// Uses the same selection as redis_purge_dead_with_ttl, so both apply the same expiry rule to the
// same arguments.
Result<std::uint64_t> redis_count_dead_with_ttl(const RedisBackend& backend, const std::optional<std::int64_t>& cutoff,
                                                std::int64_t now) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  return TRY(expired_entries(backend, conn, cutoff, now)).size();
}

// Keeps the newest `max_rows` entries of one namespace and returns how many it removed. Until the
// index is marked as filled, each call first copies one more ZSCAN page of dlq:all into the
// namespace indexes, so the count below covers only what has been indexed so far.
Result<std::uint64_t> redis_trim_dead_over(const RedisBackend& backend, const std::optional<std::string>& ns,
                                           std::int64_t max_rows) {
  RedisConnection conn = TRY(checkout_redis_connection(backend));
  const std::string done_key = redis_key(backend, {"dlq:by_ns:backfilled"});
  const std::string cursor_key = redis_key(backend, {"dlq:by_ns:cursor"});
  if (TRY(conn.run_command(RedisCommand{"GET", done_key})).is_nil()) {
    auto stored = TRY(conn.run_command(RedisCommand{"GET", cursor_key}));
    const std::string cursor = stored.as_text() ? stored.text : std::string("0");
    auto page =
        TRY(conn.run_command(RedisCommand{"ZSCAN", redis_key(backend, {"dlq:all"}), cursor, "COUNT"}.arg(kBatch)));
    if (page.kind != RedisReplyKind::Array || page.elements.size() != 2 || page.elements[0].as_text() == nullptr) {
      return std::unexpected(core_error::Redis{"ZSCAN did not answer a cursor and a page"});
    }
    const std::vector<std::string> flat = TRY(texts_of(page.elements[1], "ZSCAN"));
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < flat.size(); i += 2) ids.push_back(flat[i]);
    const auto docs = TRY(entry_docs(backend, conn, ids));
    RedisPipeline fill;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!docs[i]) continue;
      if (auto entry = decode_dead_job_entry(*docs[i])) {
        // Adding a member that is already there with the same score changes nothing, so a page may
        // be copied twice.
        fill.add_ignored(RedisCommand{"ZADD", dead_letter_namespace_key(backend.key_prefix, entry->namespace_)}
                             .arg(entry->failed_at)
                             .arg(ids[i]));
      }
    }
    // Run before the cursor is stored: a failure in between repeats this page on the next call
    // instead of skipping it.
    if (!fill.empty()) TRY(conn.run_pipeline(fill));
    const std::string& next = page.elements[0].text;
    if (next == "0") {
      // The flag is set before the cursor is dropped. In the other order, a failure in between
      // would start the whole scan again from "0".
      TRY(conn.run_command(RedisCommand{"SET", done_key, "1"}));
      TRY(conn.run_command(RedisCommand{"DEL", cursor_key}));
    } else {
      TRY(conn.run_command(RedisCommand{"SET", cursor_key, next}));
    }
  }
  // Without `ns` this is the index of the entries that have no namespace, not of all entries.
  const std::string index = dead_letter_namespace_key(backend.key_prefix, ns);
  const auto count = TRY(conn.run_command(RedisCommand{"ZCARD", index})).as_integer().value_or(0);
  // A negative max_rows keeps nothing. With 1200 entries and max_rows 1000 the excess is 200; at
  // or below the limit it is not positive and the loop is skipped.
  std::int64_t excess = count - std::max<std::int64_t>(max_rows, 0);
  std::uint64_t total = 0;
  for (int batch = 0; batch < kTrimBatches && excess > 0; ++batch) {
    const std::int64_t take = std::min(excess, kBatch);
    // Ranks ascend by failure time and the end is inclusive, so a take of 200 reads ranks 0 to
    // 199, the oldest. Each round starts at rank 0 again because the previous one removed what it
    // read.
    auto oldest = TRY(conn.run_command(RedisCommand{"ZRANGE", index, "0"}.arg(take - 1)));
    const std::vector<std::string> ids = TRY(texts_of(oldest, "ZRANGE"));
    if (ids.empty()) break;
    const auto docs = TRY(entry_docs(backend, conn, ids));
    RedisPipeline pipeline;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!docs[i]) {
        pipeline.add_ignored(RedisCommand{"ZREM", index, ids[i]});  // an orphan of the index, not counted
        continue;
      }
      if (auto entry = decode_dead_job_entry(*docs[i])) {
        pipe_delete_dead_entries(backend, pipeline, ids[i], *entry);
      } else {
        // An undecodable entry is removed too, and counted; leaving it would keep it at the front
        // of the index, to be read again each round.
        pipeline.add_ignored(RedisCommand{"DEL", dead_key(backend, ids[i])});
        pipeline.add_ignored(RedisCommand{"ZREM", redis_key(backend, {"dlq:all"}), ids[i]});
        pipeline.add_ignored(RedisCommand{"ZREM", index, ids[i]});
      }
      ++total;
    }
    TRY(conn.run_pipeline(pipeline));
    // Orphans are included, since ZCARD counted them as well.
    excess -= take;
  }
  return total;
}

}  // namespace tarvok
