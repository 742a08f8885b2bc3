/*
 * Runs the administrative reads and writes against whichever backend S describes: S gives the
 * dialect, executes statements and maps rows, while the side opens the connection through read,
 * write or write_alone. Lone statements that change rows go through write_alone; work made of
 * several statements goes through write, where an error returned from the lambda undoes the whole
 * step. Listings funnel into dead_entries or query_logs, history inserts into execute_once, and
 * the bulk closes into one batching loop. Errors travel outward through TRY, so a failed statement
 * ends the operation at that point.
 */
#pragma once
// The dead-letter administration, the history rows (task logs, metrics, replays, audit records) and
// the bulk closes of pending jobs (purge of a queue, revoke of a task) of both SQL backends,
// written once over a backend's side (sql_common/sql_side.hpp).
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/job_error.hpp"
#include "job/new_job.hpp"
#include "job/task_records.hpp"
#include "storage/enqueue_helpers.hpp"
#include "storage/records.hpp"
#include "storage/sql/statements/dead_letters.hpp"
#include "storage/sql/statements/history.hpp"
#include "storage/sql/statements/job_error_writes.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql_common/dead_letter_rows.hpp"
#include "storage/sql_common/sql_side.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

// The job a retry of `entry` enqueues: the entry's fields, the retry metadata, due `now`.
Job dead_letter_retry_job(const sql::DeadLetterRow& entry, std::int64_t now);

namespace admin {

// Common end of the dead-letter listings: the caller supplies a rendered statement whose columns
// must suit read_dead_letter_list_entry, and the rows are converted to entries after the read has
// finished.
template <SqlSide S>
Result<std::vector<DeadJobEntry>> dead_entries(const S& side, const sql::Rendered& statement) {
  auto rows = TRY(side.read([&](typename S::Connection& conn) {
    return S::template rows<sql::DeadLetterListEntry>(conn, statement,
                                                      [](auto& r) { return sql::read_dead_letter_list_entry(r); });
  }));
  return dead_rows_to_entries(std::move(rows));
}

// Re-enqueues the entry (of the namespace when one is given) as a new job and deletes it, in one
// transaction; the new job's id. The DELETE's row count arbitrates between concurrent retries and
// deletes of one entry: the loser's insert is rolled back and it reads "not found".
template <SqlSide S>
Result<std::string> retry_dead(const S& side, const std::string& dead_id,
                               const std::optional<std::string>& namespace_name) {
  constexpr SqlDialect d = S::kDialect;
  // This read is separate from the write below, so the entry can vanish in between; the DELETE's
  // count there is what settles it.
  auto entry = TRY(side.read([&](typename S::Connection& conn) -> Result<std::optional<sql::DeadLetterRow>> {
    auto rows = TRY(S::template rows<sql::DeadLetterRow>(conn, sql::select_dead_letter_by_id(d, dead_id),
                                                         [](auto& r) { return sql::read_dead_letter_row(r); }));
    // No row is a normal outcome of the read, passed on as an empty optional, so that only real
    // storage failures leave through TRY.
    if (rows.empty()) return std::optional<sql::DeadLetterRow>();
    return std::optional<sql::DeadLetterRow>(std::move(rows.front()));
  }));
  // An entry of another namespace gets the same answer as a missing one, so the caller cannot tell
  // that it exists. An entry without a namespace also differs from any given one, while a call
  // without a namespace accepts every entry.
  if (!entry || (namespace_name && entry->namespace_ != namespace_name)) {
    return std::unexpected(core_error::JobNotFound{dead_id});
  }
  // Built once before the transaction, so the id inserted is the very id returned at the end.
  const Job job = dead_letter_retry_job(*entry, now_ms());
  TRY(side.write([&](typename S::Connection& conn) -> Result<void> {
    // The topic origin is recovered from the job's notes and handed to the insert alongside the
    // job.
    TRY(S::execute(conn, sql::insert_jobs(d, job, topic_origin_from_notes(job.notes))));
    // The insert has already run here, yet zero deleted rows still leaves no second job: returning
    // the error makes write roll it back. If two retries both read the entry, one deletes 1 row
    // and commits, the other deletes 0 and reports JobNotFound.
    if (TRY(S::execute(conn, sql::delete_dead_letter_by_id(d, dead_id))) == 0) {
      return std::unexpected(core_error::JobNotFound{dead_id});
    }
    return {};
  }));
  return job.id;
}

template <SqlSide S>
Result<bool> delete_dead(const S& side, const std::string& dead_id, const std::optional<std::string>& namespace_name) {
  return side.write_alone([&](typename S::Connection& conn) -> Result<bool> {
    // A missing entry, or one the namespace filter excludes, gives false rather than the
    // JobNotFound error that retry_dead returns.
    return TRY(S::execute(conn, sql::delete_dead_letter_by_filter(
                                    S::kDialect, sql::where_delete_dead(dead_id, namespace_name)))) != 0;
  });
}

template <SqlSide S>
Result<std::int64_t> purge_dead_by_task(const S& side, const std::string& task_name,
                                        const std::optional<std::string>& namespace_name) {
  return side.write_alone([&](typename S::Connection& conn) {
    // The row count of the DELETE is the result, so a task without dead letters yields 0.
    return S::execute(
        conn, sql::delete_dead_letter_by_filter(S::kDialect, sql::where_purge_dead_by_task(task_name, namespace_name)));
  });
}

template <SqlSide S>
Result<std::vector<DeadJobEntry>> dead_letters(const S& side, std::int64_t limit, std::int64_t offset,
                                               const std::optional<std::string>& namespace_name) {
  return dead_entries(side, sql::list_dead_letters(S::kDialect, namespace_name, limit, offset));
}

template <SqlSide S>
Result<std::vector<DeadJobEntry>> dead_letters_by_task(const S& side, const std::string& task_name, std::int64_t limit,
                                                       std::int64_t offset,
                                                       const std::optional<std::string>& namespace_name) {
  auto statement = sql::list_dead_letters_by_task(S::kDialect, task_name, namespace_name, limit, offset);
  // The builder may return no statement for its arguments; the answer is then an empty page, and
  // no connection is used. dead_letters_after does the same.
  if (!statement) return std::vector<DeadJobEntry>{};
  return dead_entries(side, *statement);
}

template <SqlSide S>
Result<std::vector<DeadJobEntry>> dead_letters_after(const S& side, const std::optional<std::string>& queue,
                                                     const std::optional<std::string>& task_name, std::int64_t limit,
                                                     const std::optional<sql::DeadLetterCursor>& cursor,
                                                     const std::optional<std::string>& namespace_name) {
  // The filter is filled by position as namespace, queue, task. All three are optional strings, so
  // a swap would compile and quietly filter on the wrong column.
  auto statement = sql::list_dead_letters_after(S::kDialect, cursor, {namespace_name, queue, task_name}, limit);
  if (!statement) return std::vector<DeadJobEntry>{};
  return dead_entries(side, *statement);
}

template <SqlSide S>
Result<std::vector<DeadJobEntry>> list_dead_for_auto_retry(const S& side, std::int64_t cutoff,
                                                           std::int32_t max_dlq_retries,
                                                           const std::optional<std::string>& namespace_name,
                                                           std::vector<std::string> queues, std::int64_t limit) {
  // Only lists the candidates; nothing is re-enqueued or deleted here, so an entry may be gone by
  // the time a caller retries it.
  return dead_entries(side, sql::list_dead_letters_for_auto_retry(S::kDialect, cutoff, max_dlq_retries,
                                                                  std::move(queues), false, namespace_name, limit));
}

// ---- History rows ------------------------------------------------------------------------------
template <SqlSide S>
Result<void> execute_once(const S& side, const sql::Rendered& statement) {
  return side.write_alone([&](typename S::Connection& conn) -> Result<void> {
    TRY(S::execute(conn, statement));
    return {};
  });
}

template <SqlSide S>
Result<void> write_task_log(const S& side, const std::string& job_id, const std::string& task_name,
                            const std::string& level, const std::string& message,
                            const std::optional<std::string>& extra, const std::optional<std::string>& namespace_name) {
  // Id and time are made here, not by the caller. The braces fill the fields by position and four
  // neighbours are strings, so a changed field order in LogEntry would compile and store values in
  // the wrong columns.
  const LogEntry line{new_uuid_v7(), job_id, task_name, level, message, extra, now_ms(), namespace_name};
  return execute_once(side, sql::insert_task_logs(S::kDialect, line));
}

template <SqlSide S>
Result<std::vector<LogEntry>> query_logs(const S& side, const sql::Rendered& statement) {
  // Shared by the per-job and the filtered log queries, whose statements must both select the
  // columns read_log_entry expects.
  return side.read([&](typename S::Connection& conn) {
    return S::template rows<LogEntry>(conn, statement, [](auto& r) { return sql::read_log_entry(r); });
  });
}

template <SqlSide S>
Result<std::vector<LogEntry>> get_task_logs(const S& side, const std::string& job_id,
                                            const std::optional<std::string>& namespace_name) {
  return query_logs(side, sql::select_task_logs_by_job(S::kDialect, job_id, namespace_name));
}

template <SqlSide S>
Result<std::vector<LogEntry>> query_task_logs(const S& side, const std::optional<std::string>& task_name,
                                              const std::optional<std::string>& level, std::int64_t since,
                                              std::int64_t limit, const std::optional<std::string>& namespace_name) {
  return query_logs(side, sql::select_task_logs_since(S::kDialect, since, task_name, level, namespace_name, limit));
}

template <SqlSide S>
Result<void> record_metric(const S& side, const std::string& task_name, const std::string& job_id,
                           std::int64_t wall_time_ns, std::int64_t memory_bytes, bool succeeded,
                           const std::optional<std::string>& namespace_name) {
  // Also filled by position, but with the task name before the job id, the reverse of the log
  // entry above. The wall time and the memory size are both int64 and can be swapped just as
  // silently.
  const MetricEntry metric{new_uuid_v7(), task_name, job_id,   wall_time_ns,
                           memory_bytes,  succeeded, now_ms(), namespace_name};
  return execute_once(side, sql::insert_task_metrics(S::kDialect, metric));
}

template <SqlSide S>
Result<std::vector<MetricEntry>> get_metrics(const S& side, const std::optional<std::string>& task_name,
                                             std::int64_t since, const std::optional<std::string>& namespace_name) {
  // Takes no limit, unlike query_task_logs, so `since` is the caller's means of bounding the size
  // of the result.
  return side.read([&](typename S::Connection& conn) {
    return S::template rows<MetricEntry>(conn,
                                         sql::select_task_metrics_since(S::kDialect, since, task_name, namespace_name),
                                         [](auto& r) { return sql::read_metric_entry(r); });
  });
}

template <SqlSide S>
Result<void> record_replay(const S& side, const std::string& original_job_id, const std::string& replay_job_id,
                           const std::optional<Bytes>& original_result, const std::optional<Bytes>& replay_result,
                           const std::optional<std::string>& original_error,
                           const std::optional<std::string>& replay_error) {
  // Original and replay values alternate here: both results, then both errors. Each pair shares a
  // type, so the order must follow the struct's fields exactly.
  const ReplayHistoryEntry entry{new_uuid_v7(),   original_job_id, replay_job_id,  now_ms(),
                                 original_result, replay_result,   original_error, replay_error};
  return execute_once(side, sql::insert_replay_history(S::kDialect, entry));
}

template <SqlSide S>
Result<std::vector<ReplayHistoryEntry>> get_replay_history(const S& side, const std::string& job_id) {
  return side.read([&](typename S::Connection& conn) {
    return S::template rows<ReplayHistoryEntry>(conn, sql::select_replay_history_by_job(S::kDialect, job_id),
                                                [](auto& r) { return sql::read_replay_history_entry(r); });
  });
}

// Every record in one transaction; a record whose id is stored already is skipped.
template <SqlSide S>
Result<void> append_audit_records(const S& side, const std::vector<AuditRecord>& records) {
  // Nothing to store means no transaction is opened at all.
  if (records.empty()) return {};
  return side.write([&](typename S::Connection& conn) -> Result<void> {
    // An error on one record leaves the lambda at once and takes the records before it down too:
    // if the third of five fails, none of the five is stored.
    for (const AuditRecord& record : records) TRY(S::execute(conn, sql::insert_audit_log(S::kDialect, record)));
    return {};
  });
}

// ---- Bulk closes of pending jobs ---------------------------------------------------------------
// Closes every Pending job `select` finds with `reason`, then their Pending dependents, in batches
// of one transaction each until a batch comes back short of kJobCloseBatch. On PostgreSQL the
// select locks its rows and skips rows others hold, so a job a claimer takes meanwhile is never
// archived while it runs. What earlier batches closed stays closed when a later one fails.
template <SqlSide S>
Result<CancelledJobs> close_pending_in_batches(const S& side, const sql::Rendered& select, std::string_view reason) {
  // Read once, so all batches of a call carry the same closing time however long the loop runs.
  const std::int64_t now = now_ms();
  CancelledJobs total;
  while (true) {
    CancelledJobs batch = TRY(side.write([&](typename S::Connection& conn) -> Result<CancelledJobs> {
      // Select and close share one transaction, so row locks taken by the select hold until the
      // jobs are closed.
      auto pending = TRY(S::jobs(conn, select));
      CancelledJobs closed;
      closed.cancelled = TRY(S::close_jobs(conn, std::move(pending), now, reason));
      // Dependents are closed in the same transaction as the job they wait for, so a failure
      // cannot leave them pending behind a closed job. They get kDependencyCancelled rather than
      // `reason`, and are looked up within the job's own namespace.
      for (const Job& job : closed.cancelled) {
        auto dependents = TRY(S::cascade_dependents(conn, job.id, kDependencyCancelled, job.namespace_, now));
        std::move(dependents.begin(), dependents.end(), std::back_inserter(closed.dependents));
      }
      return closed;
    }));
    // Must be computed before the batch is moved from. Only directly selected jobs count, not
    // dependents, which could push the number past the limit. If the limit were 100, 250 matches
    // would give 100, 100 and 50 and stop there; exactly 200 would need a third, empty batch to
    // end the loop.
    const bool full = static_cast<std::int64_t>(batch.cancelled.size()) == sql::kJobCloseBatch;
    append_cancelled_jobs(total, std::move(batch));
    if (!full) return total;
  }
}

template <SqlSide S>
Result<CancelledJobs> revoke_task(const S& side, const std::string& task_name) {
  // Takes no namespace, so Pending jobs are picked by task name alone; jobs already running are
  // not selected. purge_queue differs only in selecting by queue and in the reason stored.
  return close_pending_in_batches(side, sql::select_jobs_by_status_task(S::kDialect, task_name), kRevoked);
}

template <SqlSide S>
Result<CancelledJobs> purge_queue(const S& side, const std::string& queue) {
  return close_pending_in_batches(side, sql::select_jobs_by_status_queue(S::kDialect, queue), kPurged);
}

}  // namespace admin

}  // namespace tarvok
