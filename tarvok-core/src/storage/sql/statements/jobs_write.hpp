#pragma once
// The writes of the live `jobs` table and its dependency edges: the job INSERT (single and the
// PostgreSQL multi-row form), the guarded and unguarded state transitions, and the deletes.
//
// A guarded statement names in its WHERE clause the state the row must still be in; zero rows
// changed means the guard did not hold (a lost race, a job in another state) and is no error.
// Statements with an optional namespace add AND namespace = ? only when one is given, so without
// one they reach the job whatever its namespace.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/enqueue_helpers.hpp"
#include "storage/sql/statement.hpp"

namespace tarvok::sql {

// ---- INSERT ------------------------------------------------------------------------------------
// The 23 values a new jobs row is written with, in column order: every Job field but started_at,
// completed_at, result, error and progress; cancel_requested always 0; topic and
// subscription_name from `origin`. Absent optional values render DEFAULT on PostgreSQL and are
// left out on SQLite.
Rendered insert_jobs(SqlDialect dialect, const Job& job, const std::optional<TopicOrigin>& origin);

// One value of a new jobs row, text and bytes as views into the job or topic origin they were read
// from; the alternative is the bind type (text, bytes, int4, int8, bool).
using JobsInsertView = std::variant<std::string_view, std::span<const std::uint8_t>, std::int32_t, std::int64_t, bool>;

// The same INSERT as insert_jobs without rendering it or copying its values: the text is rendered
// once per dialect and set of absent values and then shared (it lives as long as the process, so
// rows of one shape can share one prepared statement by comparing `sql` by address); `values` are
// the row's present values in placeholder order, valid while the job and the origin live.
struct JobsInsert {
  const std::string& sql;
  std::vector<JobsInsertView> values;
};
JobsInsert jobs_insert_statement(SqlDialect dialect, const Job& job, const std::optional<TopicOrigin>& origin);

// PostgreSQL batch enqueues write at most this many jobs per statement (23 placeholders a row).
inline constexpr std::size_t kJobsInsertChunkRows = 50;
// The batch as consecutive multi-row INSERTs of at most kJobsInsertChunkRows rows, in order, each
// row with the topic origin of its notes; no statement for an empty batch. A full chunk whose rows
// all leave out the same values has a fixed text and is marked cacheable (for the first few dozen
// such shapes of the process; later ones are rendered per call like a mixed chunk).
std::vector<Rendered> insert_jobs_in_chunks_pg(std::span<const Job> jobs);
// A chunk of exactly kJobsInsertChunkRows jobs that all leave out the same values, as that one kept
// multi-row INSERT (either dialect; on SQLite a refused row rolls the whole transaction back, see
// insert_jobs_multi_row), its values viewed as in jobs_insert_statement; origins[i] is the topic
// origin of chunk[i]. None for any other chunk, and none once the process keeps the texts of as
// many shapes as it will.
std::optional<JobsInsert> insert_jobs_full_chunk(SqlDialect dialect, std::span<const Job> chunk,
                                                 std::span<const std::optional<TopicOrigin>> origins);

Rendered insert_job_dependencies(SqlDialect dialect, std::string_view id, std::string_view job_id,
                                 std::string_view depends_on_job_id);

// ---- UPDATE ------------------------------------------------------------------------------------
// The five columns every transition assigns, in SET order; absent values are assigned NULL.
struct JobTransition {
  JobStatus status = JobStatus::Pending;
  std::int64_t scheduled_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;
};

// SET scheduled_at = ? WHERE id = ?
Result<Rendered> update_jobs_scheduled_at(SqlDialect dialect, std::string_view id, std::int64_t scheduled_at);
// SET scheduled_at = ?, payload = ? WHERE id = ?
Result<Rendered> update_jobs_reschedule_payload(SqlDialect dialect, std::string_view id, std::int64_t scheduled_at,
                                                std::span<const std::uint8_t> payload);
// The guarded claim: SET status = Running, started_at = ? WHERE id = ? AND status = Pending.
Result<Rendered> update_jobs_start(SqlDialect dialect, std::string_view id, std::int64_t started_at);
// The conditional take of a timed-out attempt: SET started_at = now WHERE id = ? AND status =
// Running AND retry_count = attempt AND started_at = the started_at seen AND timeout_ms > 0. Of two
// reapers that saw one attempt, exactly one changes a row.
Result<Rendered> update_jobs_take_timed_out(SqlDialect dialect, std::string_view id, std::int32_t attempt,
                                            std::int64_t started_at, std::int64_t now);
// SET the transition WHERE id = ? AND status = expected.
Result<Rendered> update_jobs_transition(SqlDialect dialect, std::string_view id, const JobTransition& to,
                                        JobStatus expected);
// The same, also assigning cancel_requested.
Result<Rendered> update_jobs_transition_cancel(SqlDialect dialect, std::string_view id, const JobTransition& to,
                                               std::int32_t cancel_requested, JobStatus expected);
// SET cancel_requested = ? WHERE id = ? AND status = expected [AND namespace = ?].
Result<Rendered> update_jobs_cancel_requested(SqlDialect dialect, std::string_view id, std::int32_t cancel_requested,
                                              JobStatus expected, const std::optional<std::string>& namespace_name);
// SET progress = ? WHERE id = ? [AND namespace = ?].
Result<Rendered> update_jobs_progress(SqlDialect dialect, std::string_view id, std::int32_t progress,
                                      const std::optional<std::string>& namespace_name);
// The unguarded reschedule: SET the transition WHERE id = ? [AND namespace = ?].
Result<Rendered> update_jobs_transition_filtered(SqlDialect dialect, std::string_view id, const JobTransition& to,
                                                 const std::optional<std::string>& namespace_name);
// The unguarded retry: SET status, scheduled_at, retry_count = (jobs.retry_count + ?), started_at,
// completed_at, error WHERE id = ? [AND namespace = ?]. The database raises the stored count.
Result<Rendered> update_jobs_transition_retry(SqlDialect dialect, std::string_view id, const JobTransition& to,
                                              std::int32_t increment, const std::optional<std::string>& namespace_name);

// The same two, settling only the live attempt: the WHERE clause goes on with AND status = Running
// AND retry_count = ?, so a reaped or late attempt whose job has moved on changes nothing.
Result<Rendered> update_jobs_transition_filtered_guarded(SqlDialect dialect, std::string_view id,
                                                         const JobTransition& to,
                                                         const std::optional<std::string>& namespace_name,
                                                         std::int32_t attempt_retry_count);
Result<Rendered> update_jobs_transition_retry_guarded(SqlDialect dialect, std::string_view id, const JobTransition& to,
                                                      std::int32_t increment,
                                                      const std::optional<std::string>& namespace_name,
                                                      std::int32_t attempt_retry_count);

// ---- DELETE ------------------------------------------------------------------------------------
Rendered delete_jobs_by_id(SqlDialect dialect, std::string_view id);
// Every edge in which a listed job waits or is waited for; the ids are bound twice (two arrays on
// PostgreSQL, one ? per id and list on SQLite).
Rendered delete_job_dependencies_by_jobs(SqlDialect dialect, const std::vector<std::string>& job_ids);

}  // namespace tarvok::sql
