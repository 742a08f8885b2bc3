/*
 * Builds the statements over `job_steps`: inserting a step, deleting a job's steps and reading
 * them back by job, sequence number or key. Most reads start from from_steps, which sets the
 * table, columns and filter, and then add their limit and render. The insert stores the length of
 * the result beside the result itself, and select_steps_total_bytes sums those lengths instead of
 * touching the blobs.
 */
#include "storage/sql/statements/job_steps.hpp"

#include <utility>

#include "storage/sql/assembled_select.hpp"
#include "storage/sql/insert_frames.hpp"
#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"

namespace tarvok::sql {

namespace js = job_steps;

Sql job_steps_job_id_eq(std::string_view job_id) {
  return eq(js::job_id, text(job_id));
}
Sql job_steps_seq_eq(std::int32_t seq) {
  return eq(js::seq, int4(seq));
}
Sql job_steps_step_key_eq(std::string_view step_key) {
  return eq(js::step_key, text(step_key));
}
Sql job_steps_namespace_eq(std::string_view namespace_name) {
  return eq(js::namespace_, text(namespace_name));
}
Sql where_job_steps_job_and_seq(std::string_view job_id, std::int32_t seq) {
  return and_(job_steps_job_id_eq(job_id), job_steps_seq_eq(seq));
}
Sql where_job_steps_job_and_key(std::string_view job_id, std::string_view step_key) {
  return and_(job_steps_job_id_eq(job_id), job_steps_step_key_eq(step_key));
}
// Changes the caller's filter in place and leaves it set, unlike the `jobs` extenders, which take
// the filter by value and return the new condition.
void and_job_steps_namespace_eq(std::optional<Sql>& filter, std::string_view namespace_name) {
  and_extend(filter, job_steps_namespace_eq(namespace_name));
}
Sql order_job_steps_by_seq_asc() {
  return asc(js::seq);
}

// ---- Writes ------------------------------------------------------------------------------------

InsertRow job_steps_insert_row(const JobStepInsert& step) {
  // Taken from the same optional as the stored result, so the two agree: a 12-byte result gives
  // 12, an absent or empty one gives 0. The length is held in 32 bits, which is exact up to
  // 2147483647 bytes.
  const auto result_len = static_cast<std::int32_t>(step.result ? step.result->size() : 0);
  InsertRow row;
  row.value(js::id, text(step.id))
      .value(js::job_id, text(step.job_id))
      .value(js::namespace_, opt_text(step.namespace_))
      .value(js::step_key, text(step.step_key))
      .value(js::seq, int4(step.seq))
      .value(js::kind, text(step_kind_name(step.kind)))
      .value(js::result, opt_bytes(step.result))
      .value(js::result_len, int4(result_len))
      .value(js::wake_at, opt_int8(step.wake_at))
      .value(js::created_at, int8(step.created_at));
  return row;
}

Rendered insert_job_steps(SqlDialect dialect, const JobStepInsert& step) {
  return insert_job_steps(dialect, job_steps_insert_row(step));
}

Rendered delete_job_steps_by_job(SqlDialect dialect, std::string_view job_id) {
  return Delete(js::table).where(job_steps_job_id_eq(job_id)).render(dialect);
}

// ---- Reads -------------------------------------------------------------------------------------

namespace {

Select from_steps(Sql list, Sql filter) {
  Select s(js::table);
  s.columns(std::move(list)).where(std::move(filter));
  return s;
}

}  // namespace

// An aggregate without grouping gives one row even for a job with no steps, so the limit cuts
// nothing off.
Rendered select_steps_total_bytes(SqlDialect dialect, std::string_view job_id) {
  return from_steps(sum(js::result_len), job_steps_job_id_eq(job_id)).limit(1).render(dialect);
}

// No order is set: if several steps of the job had this key, the engine would choose whose seq is
// returned.
Rendered select_step_seq_by_key(SqlDialect dialect, std::string_view job_id, std::string_view step_key) {
  return from_steps(Sql(js::seq), where_job_steps_job_and_key(job_id, step_key)).limit(1).render(dialect);
}

Rendered count_steps_of_job(SqlDialect dialect, std::string_view job_id) {
  return from_steps(select_count_star(), job_steps_job_id_eq(job_id)).render(dialect);
}

// The key and kind come with the result, so the caller can see which step holds this seq. No row
// means the job has no step there.
Rendered select_step_result_at_seq(SqlDialect dialect, std::string_view job_id, std::int32_t seq) {
  return from_steps(job_steps_select_key_kind_result(), where_job_steps_job_and_seq(job_id, seq))
      .limit(1)
      .render(dialect);
}

Rendered select_step_wake_at_seq(SqlDialect dialect, std::string_view job_id, std::int32_t seq) {
  return from_steps(job_steps_select_key_kind_wake(), where_job_steps_job_and_seq(job_id, seq))
      .limit(1)
      .render(dialect);
}

// The overload without a dialect builds the statement, including the optional namespace; this one
// only renders it.
Rendered select_steps_of_job(SqlDialect dialect, std::string_view job_id,
                             const std::optional<std::string>& namespace_name) {
  return select_steps_of_job(job_id, namespace_name).render(dialect);
}

}  // namespace tarvok::sql
