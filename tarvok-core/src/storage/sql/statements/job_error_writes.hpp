#pragma once
// The writes of `job_errors` (one row per failed attempt) and `replay_history` (one row per replay).
#include <string>
#include <string_view>
#include <vector>

#include "job/job_error.hpp"
#include "job/task_records.hpp"
#include "storage/sql/statement.hpp"

namespace tarvok::sql {

// All five values are always written.
InsertRow job_errors_insert_row(const JobError& error);
Rendered insert_job_errors(SqlDialect dialect, const JobError& error);
// Retention of job errors, by the ids its batch selected.
Rendered delete_job_errors_by_ids(SqlDialect dialect, std::vector<std::string> ids);
// The errors of purged archived jobs (purge_completed only).
Rendered delete_job_errors_by_job_ids(SqlDialect dialect, std::vector<std::string> job_ids);

// The replay's own result and error are absent when the row is written; an absent original result
// or error is left to its column's default.
InsertRow replay_history_insert_row(const ReplayHistoryEntry& entry);
Rendered insert_replay_history(SqlDialect dialect, const ReplayHistoryEntry& entry);
// The replays of purged archived jobs, keyed by the replayed job's id.
Rendered delete_replay_history_by_job_ids(SqlDialect dialect, std::vector<std::string> job_ids);

}  // namespace tarvok::sql
