/*
 * Builds unfiltered whole-row selects, pairing each table's name with its own column list, and one
 * finished read on top of them. The returned Select is still open: callers add conditions,
 * ordering and paging before it is rendered.
 */
#include "storage/sql/assembled_select.hpp"

#include "storage/sql/schema.hpp"
#include "storage/sql/select_lists.hpp"

namespace tarvok::sql {

namespace {

// A template because each table passes its own `all` object; table and list must come from the
// same schema namespace.
template <class Cols>
Select whole_row(std::string_view table, const Cols& all) {
  Select s(table);
  s.columns(columns(all));
  return s;
}

}  // namespace

Select assembled_select_job_steps() {
  return whole_row(job_steps::table, job_steps::all);
}
Select assembled_select_task_logs() {
  return whole_row(task_logs::table, task_logs::all);
}
Select assembled_select_jobs() {
  return whole_row(jobs::table, jobs::all);
}
Select assembled_select_task_metrics() {
  return whole_row(task_metrics::table, task_metrics::all);
}
Select assembled_select_periodic_tasks() {
  return whole_row(periodic_tasks::table, periodic_tasks::all);
}
Select assembled_select_topic_messages() {
  return whole_row(topic_messages::table, topic_messages::all);
}
Select assembled_select_dead_letter() {
  return whole_row(dead_letter::table, dead_letter::all);
}
Select assembled_select_archived_jobs() {
  return whole_row(archived_jobs::table, archived_jobs::all);
}
Select assembled_select_workers() {
  return whole_row(workers::table, workers::all);
}
Select assembled_select_audit_log() {
  return whole_row(audit_log::table, audit_log::all);
}

// Without a namespace the rows of every namespace match, not just those whose namespace is NULL.
// The explicit ordering is needed because SQL promises no row order otherwise.
Select select_steps_of_job(std::string_view job_id, const std::optional<std::string>& namespace_name) {
  Select s = assembled_select_job_steps();
  s.where(eq(job_steps::job_id, text(job_id)));
  if (namespace_name) s.where(eq(job_steps::namespace_, text(*namespace_name)));
  s.order_by(asc(job_steps::seq));
  return s;
}

}  // namespace tarvok::sql
