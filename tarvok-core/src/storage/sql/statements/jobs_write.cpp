#include "storage/sql/statements/jobs_write.hpp"

#include <algorithm>
#include <utility>

#include "storage/sql/insert_frames.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"
#include "storage/sql/statements/dependencies.hpp"
#include "storage/sql/statements/job_filters.hpp"

namespace tarvok::sql {

namespace {

OptSql opt_origin(const std::optional<TopicOrigin>& origin, std::string TopicOrigin::*member) {
  if (!origin) return std::nullopt;
  return text((*origin).*member);
}

void set_transition(Update& u, const JobTransition& to) {
  u.set(jobs::status, int4(job_status_code(to.status)))
      .set(jobs::scheduled_at, int8(to.scheduled_at))
      .set(jobs::started_at, int8(to.started_at))
      .set(jobs::completed_at, int8(to.completed_at))
      .set(jobs::error, text(to.error));
}

Update retry_update(std::string_view id, const JobTransition& to, std::int32_t increment,
                    const std::optional<std::string>& namespace_name) {
  Update u(jobs::table);
  u.set(jobs::status, int4(job_status_code(to.status)))
      .set(jobs::scheduled_at, int8(to.scheduled_at))
      .set(jobs::retry_count, jobs_retry_count_plus_bind(increment))
      .set(jobs::started_at, int8(to.started_at))
      .set(jobs::completed_at, int8(to.completed_at))
      .set(jobs::error, text(to.error));
  u.where(jobs_id_eq(id)).where(namespace_eq_if(jobs::namespace_, namespace_name));
  return u;
}

Update filtered_update(std::string_view id, const JobTransition& to, const std::optional<std::string>& namespace_name) {
  Update u(jobs::table);
  set_transition(u, to);
  u.where(jobs_id_eq(id)).where(namespace_eq_if(jobs::namespace_, namespace_name));
  return u;
}

// The live-attempt guard of the scheduler's and the maintenance's settlements.
Update& guard_live_attempt(Update& u, std::int32_t attempt_retry_count) {
  return u.where(jobs_status_eq(JobStatus::Running)).where(eq(jobs::retry_count, int4(attempt_retry_count)));
}

}  // namespace

// ---- INSERT ------------------------------------------------------------------------------------

InsertRow jobs_insert_row(const Job& job, const std::optional<TopicOrigin>& origin) {
  InsertRow row;
  row.value(jobs::id, text(job.id))
      .value(jobs::queue, text(job.queue))
      .value(jobs::task_name, text(job.task_name))
      .value(jobs::payload, bytes(job.payload))
      .value(jobs::status, int4(job_status_code(job.status)))
      .value(jobs::priority, int4(job.priority))
      .value(jobs::created_at, int8(job.created_at))
      .value(jobs::scheduled_at, int8(job.scheduled_at))
      .value(jobs::retry_count, int4(job.retry_count))
      .value(jobs::max_retries, int4(job.max_retries))
      .value(jobs::timeout_ms, int8(job.timeout_ms))
      .value(jobs::unique_key, opt_text(job.unique_key))
      .value(jobs::metadata, opt_text(job.metadata))
      .value(jobs::notes, opt_text(job.notes))
      .value(jobs::cancel_requested, int4(0))  // a new job never starts out cancelled
      .value(jobs::expires_at, opt_int8(job.expires_at))
      .value(jobs::result_ttl_ms, opt_int8(job.result_ttl_ms))
      .value(jobs::namespace_, opt_text(job.namespace_))
      .value(jobs::has_deps, boolean(job.has_deps))
      .value(jobs::topic, opt_origin(origin, &TopicOrigin::topic))
      .value(jobs::subscription_name, opt_origin(origin, &TopicOrigin::subscription))
      .value(jobs::debounce_key, opt_text(job.debounce_key))
      .value(jobs::enqueued_by, opt_text(job.enqueued_by));
  return row;
}

Rendered insert_jobs(SqlDialect dialect, const Job& job, const std::optional<TopicOrigin>& origin) {
  return insert_jobs(dialect, jobs_insert_row(job, origin));
}

std::vector<Rendered> insert_jobs_in_chunks_pg(std::vector<InsertRow> rows) {
  std::vector<Rendered> out;
  for (std::size_t start = 0; start < rows.size(); start += kJobsInsertChunkRows) {
    const std::size_t end = std::min(rows.size(), start + kJobsInsertChunkRows);
    std::vector<InsertRow> chunk(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(start)),
                                 std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
    out.push_back(insert_jobs_multi_row_pg(std::move(chunk)));
  }
  return out;
}

Rendered insert_job_dependencies(SqlDialect dialect, std::string_view id, std::string_view job_id,
                                 std::string_view depends_on_job_id) {
  InsertRow row;
  row.value(job_dependencies::id, text(id))
      .value(job_dependencies::job_id, text(job_id))
      .value(job_dependencies::depends_on_job_id, text(depends_on_job_id));
  return insert_job_dependencies(dialect, std::move(row));
}

// ---- UPDATE ------------------------------------------------------------------------------------

Result<Rendered> update_jobs_scheduled_at(SqlDialect dialect, std::string_view id, std::int64_t scheduled_at) {
  return Update(jobs::table).set(jobs::scheduled_at, int8(scheduled_at)).where(jobs_id_eq(id)).render(dialect);
}

Result<Rendered> update_jobs_reschedule_payload(SqlDialect dialect, std::string_view id, std::int64_t scheduled_at,
                                                std::span<const std::uint8_t> payload) {
  return Update(jobs::table)
      .set(jobs::scheduled_at, int8(scheduled_at))
      .set(jobs::payload, bytes(payload))
      .where(jobs_id_eq(id))
      .render(dialect);
}

Result<Rendered> update_jobs_take_timed_out(SqlDialect dialect, std::string_view id, std::int32_t attempt,
                                            std::int64_t started_at, std::int64_t now) {
  Update u(jobs::table);
  u.set(jobs::started_at, int8(now))
      .where(jobs_id_eq(id))
      .where(jobs_status_eq(JobStatus::Running))
      .where(eq(jobs::retry_count, int4(attempt)))
      .where(eq(jobs::started_at, int8(started_at)))
      .where(gt(jobs::timeout_ms, int8(std::int64_t{0})));
  return u.render(dialect);
}

Result<Rendered> update_jobs_start(SqlDialect dialect, std::string_view id, std::int64_t started_at) {
  return Update(jobs::table)
      .set(jobs::status, int4(job_status_code(JobStatus::Running)))
      .set(jobs::started_at, int8(started_at))
      .where(where_jobs_id_status(id, JobStatus::Pending))
      .render(dialect);
}

Result<Rendered> update_jobs_transition(SqlDialect dialect, std::string_view id, const JobTransition& to,
                                        JobStatus expected) {
  Update u(jobs::table);
  set_transition(u, to);
  return u.where(where_jobs_id_status(id, expected)).render(dialect);
}

Result<Rendered> update_jobs_transition_cancel(SqlDialect dialect, std::string_view id, const JobTransition& to,
                                               std::int32_t cancel_requested, JobStatus expected) {
  Update u(jobs::table);
  set_transition(u, to);
  u.set(jobs::cancel_requested, int4(cancel_requested));
  return u.where(where_jobs_id_status(id, expected)).render(dialect);
}

Result<Rendered> update_jobs_cancel_requested(SqlDialect dialect, std::string_view id, std::int32_t cancel_requested,
                                              JobStatus expected, const std::optional<std::string>& namespace_name) {
  return Update(jobs::table)
      .set(jobs::cancel_requested, int4(cancel_requested))
      .where(where_jobs_id_status(id, expected))
      .where(namespace_eq_if(jobs::namespace_, namespace_name))
      .render(dialect);
}

Result<Rendered> update_jobs_progress(SqlDialect dialect, std::string_view id, std::int32_t progress,
                                      const std::optional<std::string>& namespace_name) {
  return Update(jobs::table)
      .set(jobs::progress, int4(progress))
      .where(jobs_id_eq(id))
      .where(namespace_eq_if(jobs::namespace_, namespace_name))
      .render(dialect);
}

Result<Rendered> update_jobs_transition_filtered(SqlDialect dialect, std::string_view id, const JobTransition& to,
                                                 const std::optional<std::string>& namespace_name) {
  return filtered_update(id, to, namespace_name).render(dialect);
}

Result<Rendered> update_jobs_transition_retry(SqlDialect dialect, std::string_view id, const JobTransition& to,
                                              std::int32_t increment,
                                              const std::optional<std::string>& namespace_name) {
  return retry_update(id, to, increment, namespace_name).render(dialect);
}

Result<Rendered> update_jobs_transition_filtered_guarded(SqlDialect dialect, std::string_view id,
                                                         const JobTransition& to,
                                                         const std::optional<std::string>& namespace_name,
                                                         std::int32_t attempt_retry_count) {
  Update u = filtered_update(id, to, namespace_name);
  return guard_live_attempt(u, attempt_retry_count).render(dialect);
}

Result<Rendered> update_jobs_transition_retry_guarded(SqlDialect dialect, std::string_view id, const JobTransition& to,
                                                      std::int32_t increment,
                                                      const std::optional<std::string>& namespace_name,
                                                      std::int32_t attempt_retry_count) {
  Update u = retry_update(id, to, increment, namespace_name);
  return guard_live_attempt(u, attempt_retry_count).render(dialect);
}

// ---- DELETE ------------------------------------------------------------------------------------

Rendered delete_jobs_by_id(SqlDialect dialect, std::string_view id) {
  return Delete(jobs::table).where(jobs_id_eq(id)).render(dialect);
}

Rendered delete_job_dependencies_by_jobs(SqlDialect dialect, const std::vector<std::string>& job_ids) {
  return Delete(job_dependencies::table).where(where_dependency_links_of_jobs(job_ids)).render(dialect);
}

}  // namespace tarvok::sql
