#include "storage/sqlite/dead_letters.hpp"

#include <fmt/format.h>

#include <limits>

#include "job/new_job.hpp"
#include "json/value.hpp"
#include "storage/enqueue_helpers.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql_common/dead_letter_rows.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/purge.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

constexpr SqlDialect kDialect = SqlDialect::Sqlite;

Result<std::vector<DeadJobEntry>> query_entries(const SqliteStorage& storage, const sql::Rendered& statement) {
  auto rows = TRY(with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return sql::sqlite_query_rows<sql::DeadLetterListEntry>(
        conn, statement, [](sql::SqliteRowReader& r) { return sql::read_dead_letter_list_entry(r); });
  }));
  return dead_rows_to_entries(std::move(rows));
}

CoreError not_found(const std::string& dead_id) {
  return core_error::JobNotFound{dead_id};
}

}  // namespace

std::string dead_letter_retry_metadata(const sql::DeadLetterRow& entry) {
  return dead_letter_retry_metadata(entry.job_metadata, entry.metadata, entry.dlq_retry_count, entry.origin_job_id,
                                    entry.original_job_id);
}

Result<std::string> sqlite_retry_dead(const SqliteStorage& storage, const std::string& dead_id,
                                      const std::optional<std::string>& namespace_name) {
  auto conn = TRY(storage.pool->get());
  auto entry =
      TRY(sqlite_query_one<sql::DeadLetterRow>(*conn, sql::select_dead_letter_by_id(kDialect, dead_id),
                                               [](sql::SqliteRowReader& r) { return sql::read_dead_letter_row(r); }));
  if (!entry || (namespace_name && entry->namespace_ != namespace_name)) return std::unexpected(not_found(dead_id));

  EnqueueRequest request;
  request.queue = entry->queue;
  request.task_name = entry->task_name;
  request.payload = entry->payload;
  request.priority = entry->priority;
  request.max_retries = entry->max_retries;
  request.timeout_ms = entry->timeout_ms;
  request.result_ttl_ms = entry->result_ttl_ms;
  request.namespace_ = entry->namespace_;
  request.notes = entry->notes;
  request.enqueued_by = entry->enqueued_by;
  request.metadata = dead_letter_retry_metadata(*entry);
  request.scheduled_at = now_ms();
  const Job job = new_job_from_request(std::move(request));
  const auto origin = topic_origin_from_notes(job.notes);

  // The DELETE's row count arbitrates between concurrent retries and deletes of one entry.
  TRY(sqlite_transaction(*conn, SqliteTxKind::Deferred, [&](SqliteConnection& c) -> Result<void> {
    TRY(sql::sqlite_execute(c, sql::insert_jobs(kDialect, job, origin)));
    if (TRY(sql::sqlite_execute(c, sql::delete_dead_letter_by_id(kDialect, dead_id))) == 0) {
      return std::unexpected(not_found(dead_id));
    }
    return {};
  }));
  return job.id;
}

Result<bool> sqlite_delete_dead(const SqliteStorage& storage, const std::string& dead_id,
                                const std::optional<std::string>& namespace_name) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) -> Result<bool> {
    return TRY(sql::sqlite_execute(conn, sql::delete_dead_letter_by_filter(
                                             kDialect, sql::where_delete_dead(dead_id, namespace_name)))) != 0;
  });
}

Result<std::int64_t> sqlite_purge_dead_by_task(const SqliteStorage& storage, const std::string& task_name,
                                               const std::optional<std::string>& namespace_name) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return sql::sqlite_execute(
        conn, sql::delete_dead_letter_by_filter(kDialect, sql::where_purge_dead_by_task(task_name, namespace_name)));
  });
}

Result<std::vector<DeadJobEntry>> sqlite_dead_letters(const SqliteStorage& storage, std::int64_t limit,
                                                      std::int64_t offset,
                                                      const std::optional<std::string>& namespace_name) {
  return query_entries(storage, sql::list_dead_letters(kDialect, namespace_name, limit, offset));
}

Result<std::vector<DeadJobEntry>> sqlite_dead_letters_by_task(const SqliteStorage& storage,
                                                              const std::string& task_name, std::int64_t limit,
                                                              std::int64_t offset,
                                                              const std::optional<std::string>& namespace_name) {
  auto statement = sql::list_dead_letters_by_task(kDialect, task_name, namespace_name, limit, offset);
  if (!statement) return std::vector<DeadJobEntry>{};
  return query_entries(storage, *statement);
}

Result<std::vector<DeadJobEntry>> sqlite_dead_letters_after(const SqliteStorage& storage,
                                                            const std::optional<std::string>& queue,
                                                            const std::optional<std::string>& task_name,
                                                            std::int64_t limit,
                                                            const std::optional<sql::DeadLetterCursor>& cursor,
                                                            const std::optional<std::string>& namespace_name) {
  auto statement = sql::list_dead_letters_after(kDialect, cursor, {namespace_name, queue, task_name}, limit);
  if (!statement) return std::vector<DeadJobEntry>{};
  return query_entries(storage, *statement);
}

Result<std::vector<DeadJobEntry>> sqlite_list_dead_for_auto_retry(const SqliteStorage& storage, std::int64_t cutoff,
                                                                  std::int32_t max_dlq_retries,
                                                                  const std::optional<std::string>& namespace_name,
                                                                  std::vector<std::string> queues, std::int64_t limit) {
  return query_entries(storage, sql::list_dead_letters_for_auto_retry(kDialect, cutoff, max_dlq_retries,
                                                                      std::move(queues), false, namespace_name, limit));
}

Result<std::uint64_t> sqlite_trim_dead_over(const SqliteStorage& storage,
                                            const std::optional<std::string>& namespace_name, std::int64_t max_rows) {
  const std::int64_t rows = TRY(with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return sqlite_query_count(conn, sql::count_dead_letters_in_namespace(kDialect, namespace_name));
  }));
  return sqlite_trim_dead_over_in_batches(storage, rows - std::max<std::int64_t>(max_rows, 0), namespace_name);
}

Result<void> sqlite_record_shed_jobs(const SqliteStorage& storage, const std::vector<Job>& jobs,
                                     const std::string& metadata) {
  TRY(check_shed_reasons(jobs));
  const std::int64_t now = now_ms();
  return run_in_immediate_transaction(
      storage, [&](SqliteConnection& conn) { return sqlite_record_shed_jobs_tx(conn, jobs, metadata, now); });
}

Result<void> sqlite_record_shed_jobs_tx(SqliteConnection& conn, const std::vector<Job>& jobs,
                                        const std::string& metadata, std::int64_t now) {
  TRY(check_shed_reasons(jobs));
  for (const Job& job : jobs) {
    Job copy = job;
    copy.unique_key.reset();
    copy.debounce_key.reset();
    TRY(sql::sqlite_execute(conn, sql::insert_jobs(kDialect, copy, topic_origin_from_notes(copy.notes))));
    TRY(sqlite_move_job_to_dead_letter(conn, copy, *copy.error, metadata, true, now));
  }
  return {};
}

}  // namespace tarvok
