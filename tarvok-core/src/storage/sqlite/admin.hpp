#pragma once
// Operator changes to jobs and queues on SQLite: cancelling one pending job, asking running jobs
// to stop, pausing and resuming queues, and progress (the bulk closes and replay records are
// sql_common/admin_ops.hpp's). Pending jobs cancelled here are archived, and their pending dependents are closed in
// the same transaction, so none is left waiting on a job that will never complete.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "job/task_records.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// Cancels the job while it is Pending (and of the namespace when one is given), archiving it and
// closing its pending dependents as Cancelled "dependency cancelled: <id>", all in one
// transaction. Whether it was cancelled, and the dependents closed.
Result<std::pair<bool, std::vector<Job>>> sqlite_cancel_job(const SqliteStorage& storage, const std::string& job_id,
                                                            const std::optional<std::string>& namespace_name);
// Marks a Running job for cooperative cancellation; true when a row was changed.
Result<bool> sqlite_request_cancel(const SqliteStorage& storage, const std::string& job_id,
                                   const std::optional<std::string>& namespace_name);
Result<bool> sqlite_is_cancel_requested(const SqliteStorage& storage, const std::string& job_id,
                                        const std::optional<std::string>& namespace_name);

Result<void> sqlite_pause_queue(const SqliteStorage& storage, const std::string& queue,
                                const std::optional<std::string>& namespace_name);
Result<void> sqlite_resume_queue(const SqliteStorage& storage, const std::string& queue,
                                 const std::optional<std::string>& namespace_name);
// The paused queues of the namespace, or of the default namespace when none is given.
Result<std::vector<std::string>> sqlite_list_paused_queues(const SqliteStorage& storage,
                                                           const std::optional<std::string>& namespace_name);

// 0..100 on a live job; StepUnavailable for another value, JobNotFound when no live job matched.
Result<void> sqlite_update_progress(const SqliteStorage& storage, const std::string& job_id, std::int32_t progress,
                                    const std::optional<std::string>& namespace_name);

}  // namespace tarvok
