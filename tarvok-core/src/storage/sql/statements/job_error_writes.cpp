/*
 * Turns a job error or a replay record into a row of column and value pairs, then hands that row
 * to the insert overload that takes an InsertRow and the dialect. The deletes are built here
 * directly, each with a single id-list condition over one column. The functions share no state and
 * run nothing: the caller gets a row or a Rendered statement back.
 */
#include "storage/sql/statements/job_error_writes.hpp"

#include <utility>

#include "storage/sql/insert_frames.hpp"
#include "storage/sql/schema.hpp"

namespace tarvok::sql {

// The attempt is bound as 32 bits and failed_at as 64, the same widths read_job_error reads them
// back with.
InsertRow job_errors_insert_row(const JobError& error) {
  InsertRow row;
  row.value(job_errors::id, text(error.id))
      .value(job_errors::job_id, text(error.job_id))
      .value(job_errors::attempt, int4(error.attempt))
      .value(job_errors::error, text(error.error))
      .value(job_errors::failed_at, int8(error.failed_at));
  return row;
}

Rendered insert_job_errors(SqlDialect dialect, const JobError& error) {
  return insert_job_errors(dialect, job_errors_insert_row(error));
}

Rendered delete_job_errors_by_ids(SqlDialect dialect, std::vector<std::string> ids) {
  return Delete(job_errors::table).where(in_texts(job_errors::id, std::move(ids))).render(dialect);
}

Rendered delete_job_errors_by_job_ids(SqlDialect dialect, std::vector<std::string> job_ids) {
  return Delete(job_errors::table).where(in_texts(job_errors::job_id, std::move(job_ids))).render(dialect);
}

InsertRow replay_history_insert_row(const ReplayHistoryEntry& entry) {
  InsertRow row;
  row.value(replay_history::id, text(entry.id))
      .value(replay_history::original_job_id, text(entry.original_job_id))
      .value(replay_history::replay_job_id, text(entry.replay_job_id))
      .value(replay_history::replayed_at, int8(entry.replayed_at))
      .value(replay_history::original_result, opt_bytes(entry.original_result))
      .value(replay_history::replay_result, opt_bytes(entry.replay_result))
      .value(replay_history::original_error, opt_text(entry.original_error))
      .value(replay_history::replay_error, opt_text(entry.replay_error));
  return row;
}

Rendered insert_replay_history(SqlDialect dialect, const ReplayHistoryEntry& entry) {
  return insert_replay_history(dialect, replay_history_insert_row(entry));
}

// Matches original_job_id alone: a row that has a listed id only as its replay_job_id is kept.
Rendered delete_replay_history_by_job_ids(SqlDialect dialect, std::vector<std::string> job_ids) {
  return Delete(replay_history::table)
      .where(in_texts(replay_history::original_job_id, std::move(job_ids)))
      .render(dialect);
}

}  // namespace tarvok::sql
