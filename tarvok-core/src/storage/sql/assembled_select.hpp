#pragma once
// Reads whose filter, ordering and paging are decided at run time start from an assembled select:
// a Select on one table that holds the table's whole-row list until the read puts its own list in
// place, then takes conditions one at a time (the first is the filter, each further one ANDs onto
// it), an optional ordering, limit and offset.
#include <optional>
#include <string>
#include <string_view>

#include "storage/sql/statement.hpp"

namespace tarvok::sql {

Select assembled_select_job_steps();
Select assembled_select_task_logs();
Select assembled_select_jobs();
Select assembled_select_task_metrics();
Select assembled_select_periodic_tasks();
Select assembled_select_topic_messages();
Select assembled_select_dead_letter();
Select assembled_select_archived_jobs();
Select assembled_select_workers();
Select assembled_select_audit_log();

// The durable-step loader: every step row of a job in sequence order, limited to one namespace
// when the caller names one (no namespace condition otherwise).
Select select_steps_of_job(std::string_view job_id, const std::optional<std::string>& namespace_name);

}  // namespace tarvok::sql
