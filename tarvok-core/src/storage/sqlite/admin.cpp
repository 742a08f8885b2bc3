/*
 * Changes the state of single jobs and queues in SQLite and reads back the cancel flag and the
 * paused queues. Changes that take several statements run in an immediate transaction,
 * single-statement writes go through the writer helper, and plain reads use an ordinary
 * connection. A pending job is cancelled by moving it to the archive at once, whereas a running
 * one only gets a flag that has to be polled. Changed-row counts decide the results of several
 * calls.
 */
#include "storage/sqlite/admin.hpp"

#include "storage/sql/statements/job_error_writes.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql/statements/schedules_settings.hpp"
#include "storage/sqlite/archive.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

constexpr SqlDialect kDialect = SqlDialect::Sqlite;

// Drops the changed-row count, so a statement that matches no row still succeeds. Callers that
// must tell the two apart run sqlite_execute themselves.
Result<void> execute(const SqliteStorage& storage, const sql::Rendered& statement) {
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) -> Result<void> {
    TRY(sql::sqlite_execute(conn, statement));
    return {};
  });
}

}  // namespace

Result<std::pair<bool, std::vector<Job>>> sqlite_cancel_job(const SqliteStorage& storage, const std::string& job_id,
                                                            const std::optional<std::string>& namespace_name) {
  using Outcome = std::pair<bool, std::vector<Job>>;
  // Read once, so the cancelled job and the dependents closed with it are given the same time.
  const std::int64_t now = now_ms();
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<Outcome> {
    auto pending = TRY(sqlite_query_one<Job>(conn, sql::select_job_by_id_and_status(kDialect, job_id),
                                             [](sql::SqliteRowReader& r) { return sql::read_job_row(r); }));
    // A job that is missing, no longer pending or of another namespace gives a successful false
    // with no dependents, not an error, and nothing has been written by then.
    if (!pending || (namespace_name && pending->namespace_ != namespace_name)) return Outcome{false, {}};
    Job job = std::move(*pending);
    // Only the copy in memory is changed. sqlite_archive_job inserts this copy into the archive
    // and deletes the live row, so both fields must be set before that call.
    job.status = JobStatus::Cancelled;
    job.completed_at = now;
    TRY(sqlite_archive_job(conn, job));
    // In the cancel's own transaction: a failed cascade undoes the cancel rather than leaving
    // dependents waiting for good.
    auto closed = TRY(sqlite_cascade_dependents_tx(conn, job.id, kDependencyCancelled, namespace_name, now));
    return Outcome{true, std::move(closed)};
  });
}

Result<bool> sqlite_request_cancel(const SqliteStorage& storage, const std::string& job_id,
                                   const std::optional<std::string>& namespace_name) {
  // Built before a writer is taken, so a statement that cannot be rendered fails without touching
  // the database. The 1 is the flag value that sqlite_is_cancel_requested reads back as non-zero.
  auto statement = TRY(sql::update_jobs_cancel_requested(kDialect, job_id, 1, JobStatus::Running, namespace_name));
  return with_sqlite_writer(
      storage, [&](SqliteConnection& conn) -> Result<bool> { return TRY(sql::sqlite_execute(conn, statement)) != 0; });
}

Result<bool> sqlite_is_cancel_requested(const SqliteStorage& storage, const std::string& job_id,
                                        const std::optional<std::string>& namespace_name) {
  struct Flag {
    bool requested = false;
    std::optional<std::string> namespace_;
  };
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) -> Result<bool> {
    // The reads name no column, so their order must follow the column order of the select: the
    // flag first, then the namespace.
    auto flag = TRY(sqlite_query_one<Flag>(conn, sql::select_job_cancel_flag(kDialect, job_id),
                                           [](sql::SqliteRowReader& r) -> Result<Flag> {
                                             Flag f;
                                             f.requested = TRY(r.int8()) != 0;
                                             f.namespace_ = TRY(r.opt_text());
                                             return f;
                                           }));
    if (!flag) return false;
    // An empty namespace on the job also differs from a given one, so the answer is false. A
    // caller cannot tell this, or a missing job, from a job that was not asked to stop.
    if (namespace_name && flag->namespace_ != namespace_name) return false;
    return flag->requested;
  });
}

Result<void> sqlite_pause_queue(const SqliteStorage& storage, const std::string& queue,
                                const std::optional<std::string>& namespace_name) {
  const std::int64_t now = now_ms();
  auto update = TRY(sql::update_queue_state_pause(kDialect, namespace_name, queue, now));
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<void> {
    // The insert runs only when the update found no row to change. Both share one immediate
    // transaction, which holds the write lock from its start, so no other writer can add the row
    // between them.
    if (TRY(sql::sqlite_execute(conn, update)) == 0) {
      TRY(sql::sqlite_execute(conn, sql::insert_queue_state(kDialect, namespace_name, queue, now)));
    }
    return {};
  });
}

Result<void> sqlite_resume_queue(const SqliteStorage& storage, const std::string& queue,
                                 const std::optional<std::string>& namespace_name) {
  // Resuming deletes the queue's state row instead of marking it, and resuming a queue that has
  // none succeeds too.
  return execute(storage, sql::delete_queue_state_by_queue(kDialect, namespace_name, queue));
}

Result<std::vector<std::string>> sqlite_list_paused_queues(const SqliteStorage& storage,
                                                           const std::optional<std::string>& namespace_name) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return sqlite_query_texts(conn, sql::select_paused_queue_names(kDialect, namespace_name));
  });
}

Result<void> sqlite_update_progress(const SqliteStorage& storage, const std::string& job_id, std::int32_t progress,
                                    const std::optional<std::string>& namespace_name) {
  // Both ends are allowed: 0 and 100 pass, -1 and 101 are refused before any statement is built.
  if (progress < 0 || progress > 100) {
    return std::unexpected(core_error::StepUnavailable{"progress must be between 0 and 100"});
  }
  auto statement = TRY(sql::update_jobs_progress(kDialect, job_id, progress, namespace_name));
  return with_sqlite_writer(storage, [&](SqliteConnection& conn) -> Result<void> {
    if (TRY(sql::sqlite_execute(conn, statement)) == 0) return std::unexpected(core_error::JobNotFound{job_id});
    return {};
  });
}

}  // namespace tarvok
