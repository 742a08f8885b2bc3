/*
 * Renders the reads that find one job, a bounded batch or the jobs matching a scan. Lookups by id
 * alone share by_id() and the 500-row batches share pending_batch(); the rest are built in place,
 * and successive where() conditions must all hold. for_update() asks for row locks that wait,
 * for_update(true) for locks that skip rows held by others. Such a lock lasts only as long as the
 * transaction that runs the read, so the write that depends on it belongs in the same transaction.
 * Functions ending in _pg render for PostgreSQL whatever the store's dialect.
 */
#include "storage/sql/statements/jobs_lookup.hpp"

#include <utility>

#include "storage/sql/assembled_select.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"
#include "storage/sql/statements/job_filters.hpp"

namespace tarvok::sql {

namespace {

// The projection fixes the columns and their order, so each caller's result needs the reader
// written for it: the cancel flag goes with read_job_cancel_flag_row, the attempt state with
// read_job_attempt_state_row.
Select by_id(Sql projection, std::string_view id) {
  Select s(jobs::table);
  s.columns(std::move(projection)).where(jobs_id_eq(id)).limit(1);
  return s;
}

// The Pending condition comes from the filter passed in, not from here. With no ordering and a cap
// of 500, a caller drains a larger set by closing each batch and reading again: 1200 matches come
// as 500, 500 and 200.
Select pending_batch(Sql filter) {
  Select s(jobs::table);
  s.columns(jobs_select_job_row()).where(std::move(filter)).limit(kJobCloseBatch);
  return s;
}

// Ordering by id after created_at gives jobs of the same instant a fixed order, so repeated reads
// agree on which candidate is first.
Sql order_jobs_by_debounce() {
  return list({asc(jobs::created_at), asc(jobs::id)});
}

}  // namespace

Rendered select_claim_candidates(SqlDialect dialect, std::string_view queue, std::int64_t now,
                                 const std::optional<std::string>& namespace_name, std::int64_t limit,
                                 bool newest_first) {
  Select s = assembled_select_jobs();
  // Skipping locked rows lets workers share a queue: while one holds the first 100 due jobs,
  // another asking for 100 gets the following ones at once instead of waiting. The namespace
  // filter is the strict form, so a claim without a namespace never picks up a namespaced job.
  s.where(and_jobs_namespace_filter(where_jobs_claimable(queue, JobStatus::Pending, now), namespace_name))
      .order_by(newest_first ? order_jobs_by_priority_newest_first() : order_jobs_by_dequeue_priority())
      .limit(limit)
      .for_update(true)
      .columns(jobs_select_no_blobs());
  return s.render(dialect);
}

Rendered select_debounce_target(SqlDialect dialect, std::string_view debounce_key,
                                const std::optional<std::string>& namespace_name) {
  Select s = assembled_select_jobs();
  // The lock waits here. Skipping a held row would make the debounce key look unused while another
  // transaction is still working on its job.
  s.where(and_jobs_namespace_filter(where_jobs_debounce_key_status(debounce_key, JobStatus::Pending), namespace_name))
      .order_by(order_jobs_by_debounce())
      .limit(kDebounceCandidates)
      .for_update()
      .columns(jobs_select_no_blobs());
  return s.render(dialect);
}

Rendered select_job_by_id(SqlDialect dialect, std::string_view id) {
  return by_id(jobs_select_job_row(), id).render(dialect);
}

// At PostgreSQL's default isolation level the condition is checked again after the wait, so a job
// whose claimer has committed it as Running gives no row.
Rendered select_job_by_id_and_status(SqlDialect dialect, std::string_view id) {
  Select s(jobs::table);
  s.columns(jobs_select_job_row()).where(where_jobs_id_status(id, JobStatus::Pending)).limit(1).for_update();
  return s.render(dialect);
}

// Takes no lock, unlike the queue and task batches, so on PostgreSQL a returned job can leave
// Pending before the caller writes to it.
Rendered select_jobs_expired(SqlDialect dialect, std::int64_t now) {
  return pending_batch(where_jobs_expired(JobStatus::Pending, now)).render(dialect);
}

Rendered select_jobs_expired_skip_locked_pg(std::int64_t now) {
  return pending_batch(where_jobs_expired(JobStatus::Pending, now)).for_update(true).render(SqlDialect::Postgres);
}

Rendered select_jobs_by_status_queue(SqlDialect dialect, std::string_view queue) {
  return pending_batch(where_jobs_status_queue(JobStatus::Pending, queue)).for_update(true).render(dialect);
}

Rendered select_jobs_by_status_task(SqlDialect dialect, std::string_view task_name) {
  return pending_batch(where_jobs_status_task_name(JobStatus::Pending, task_name)).for_update(true).render(dialect);
}

Rendered select_job_namespace(SqlDialect dialect, std::string_view id) {
  return by_id(jobs::namespace_, id).render(dialect);
}

Rendered select_job_cancel_flag(SqlDialect dialect, std::string_view id) {
  return by_id(jobs_select_cancel_requested_namespace(), id).render(dialect);
}

Rendered select_job_attempt_state(SqlDialect dialect, std::string_view id) {
  return by_id(jobs_select_status_retry_namespace(), id).render(dialect);
}

Rendered select_job_attempt_state_for_update_pg(std::string_view id) {
  Select s = by_id(jobs_select_status_retry_namespace(), id);
  return s.for_update().render(SqlDialect::Postgres);
}

// Pending and Running both hold the key, so it becomes free once its job reaches another status.
// As the namespace filter is the strict form, the same key can be held once per namespace and once
// more by a job without one.
Rendered select_job_by_unique_key(SqlDialect dialect, std::string_view unique_key,
                                  const std::optional<std::string>& namespace_name) {
  Select s = assembled_select_jobs();
  s.where(and_jobs_namespace_filter(where_jobs_unique_key_active(unique_key, {JobStatus::Pending, JobStatus::Running}),
                                    namespace_name))
      .columns(jobs_select_job_row())
      .limit(1);
  return s.render(dialect);
}

Rendered select_running_job(SqlDialect dialect, std::string_view id, const std::optional<std::string>& namespace_name) {
  Select s = assembled_select_jobs();
  s.where(where_jobs_id_status(id, JobStatus::Running))
      .where(namespace_eq_if(jobs::namespace_, namespace_name))
      .columns(jobs_select_job_row())
      .limit(1);
  return s.render(dialect);
}

Rendered count_running_jobs_of_task(SqlDialect dialect, std::string_view task_name,
                                    const std::optional<std::string>& namespace_name) {
  Select s = assembled_select_jobs();
  s.columns(select_count_star())
      .where(where_jobs_task_name_status(task_name, JobStatus::Running))
      .where(namespace_eq_if(jobs::namespace_, namespace_name));
  return s.render(dialect);
}

// There is neither a limit nor a lock, so two scans may return the same run;
// update_jobs_take_timed_out (jobs_write.cpp) lets a taker match only the started_at it has read.
Rendered select_timed_out_jobs(SqlDialect dialect, std::int64_t now, const std::optional<std::string>& namespace_name) {
  Select s = assembled_select_jobs();
  s.columns(jobs_select_no_blobs())
      .where(where_jobs_timed_out(JobStatus::Running, now))
      .where(namespace_eq_if(jobs::namespace_, namespace_name));
  return s.render(dialect);
}

// The flag changes the shape of the row, so the caller must switch readers with it:
// read_job_row_no_blobs fits only when it is false.
Rendered select_jobs_in_ids_with_status(SqlDialect dialect, std::vector<std::string> ids, JobStatus status,
                                        const std::optional<std::string>& namespace_name, bool whole_rows) {
  Select s = assembled_select_jobs();
  s.columns(whole_rows ? jobs_select_job_row() : jobs_select_no_blobs())
      .where(where_jobs_id_in_status(std::move(ids), status))
      .where(namespace_eq_if(jobs::namespace_, namespace_name));
  return s.render(dialect);
}

// Waits for held rows, so a listed job is not left out merely because another transaction has it
// locked.
Rendered select_jobs_in_ids_with_status_for_update_pg(std::vector<std::string> ids, JobStatus status,
                                                      const std::optional<std::string>& namespace_name) {
  Select s = assembled_select_jobs();
  s.columns(jobs_select_job_row())
      .where(where_jobs_id_in_status(std::move(ids), status))
      .where(namespace_eq_if(jobs::namespace_, namespace_name))
      .for_update();
  return s.render(SqlDialect::Postgres);
}

}  // namespace tarvok::sql
