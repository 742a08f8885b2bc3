#pragma once
// The read-only operations over jobs: one job, listings by offset and by keyset cursor (live,
// archived, or both merged), the archive listings, statistics, counts, and a job's dependencies,
// dependents and errors. Each statement runs in autocommit on one pooled connection; an absent
// namespace means every namespace unless an operation says otherwise.
#include "storage/postgres/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/job_error.hpp"
#include "storage/postgres/store.hpp"
#include "storage/sql/statements/job_filters.hpp"

namespace tarvok {

// The live job, else the archived one; none when neither exists or it is not of `namespace_name`.
Result<std::optional<Job>> pg_get_job(const PostgresStorage& storage, const std::string& id,
                                      const std::optional<std::string>& namespace_name);

// Newest created first; listed jobs carry no payload and no result. A status picks the one table
// that can hold it; without one both are read and merged, live rows first on equal times.
Result<std::vector<Job>> pg_list_jobs(const PostgresStorage& storage, const JobListFilter& filter, std::int64_t limit,
                                      std::int64_t offset);
Result<std::vector<Job>> pg_list_jobs_live(const PostgresStorage& storage, const JobListFilter& filter,
                                           std::int64_t limit, std::int64_t offset);
Result<std::vector<Job>> pg_list_jobs_archived(const PostgresStorage& storage, const JobListFilter& filter,
                                               std::int64_t limit, std::int64_t offset);
// Keyset pages ordered by (created_at DESC, id DESC), strictly after the cursor.
Result<std::vector<Job>> pg_list_jobs_after(const PostgresStorage& storage, const JobListFilter& filter,
                                            std::int64_t limit, const std::optional<JobListCursor>& cursor);
Result<std::vector<Job>> pg_list_jobs_after_live(const PostgresStorage& storage, const JobListFilter& filter,
                                                 std::int64_t limit, const std::optional<JobListCursor>& cursor);
Result<std::vector<Job>> pg_list_jobs_after_archived(const PostgresStorage& storage, const JobListFilter& filter,
                                                     std::int64_t limit, const std::optional<JobListCursor>& cursor);
// Archived jobs, newest completed first; the cursor is (completed_at, id).
Result<std::vector<Job>> pg_list_archived(const PostgresStorage& storage, std::int64_t limit, std::int64_t offset,
                                          const std::optional<std::string>& namespace_name);
Result<std::vector<Job>> pg_list_archived_after(const PostgresStorage& storage, std::int64_t limit,
                                                const std::optional<JobListCursor>& cursor,
                                                const std::optional<std::string>& namespace_name);

// Counts over both tables; a status present in both adds its live and archived counts.
Result<QueueStats> pg_stats(const PostgresStorage& storage, const std::optional<std::string>& namespace_name);
Result<QueueStats> pg_stats_by_queue(const PostgresStorage& storage, const std::string& queue,
                                     const std::optional<std::string>& namespace_name);
Result<std::unordered_map<std::string, QueueStats>> pg_stats_all_queues(
    const PostgresStorage& storage, const std::optional<std::string>& namespace_name);

// Live jobs in `status`; without a namespace only the jobs without one.
Result<std::int64_t> pg_count_by_status_in_namespace(const PostgresStorage& storage,
                                                     const std::optional<std::string>& namespace_name,
                                                     std::int32_t status);
Result<std::int64_t> pg_count_running_for_task(const PostgresStorage& storage, const std::string& task_name,
                                               const std::optional<std::string>& namespace_name);
Result<std::int64_t> pg_count_pending_by_queue(const PostgresStorage& storage, const std::string& queue);

// With a namespace, a job not found in it has no dependencies, dependents or errors.
Result<std::vector<std::string>> pg_get_dependencies(const PostgresStorage& storage, const std::string& job_id,
                                                     const std::optional<std::string>& namespace_name);
Result<std::vector<std::string>> pg_get_dependents(const PostgresStorage& storage, const std::string& job_id,
                                                   const std::optional<std::string>& namespace_name);
Result<std::vector<JobError>> pg_get_job_errors(const PostgresStorage& storage, const std::string& job_id,
                                                const std::optional<std::string>& namespace_name);

}  // namespace tarvok
