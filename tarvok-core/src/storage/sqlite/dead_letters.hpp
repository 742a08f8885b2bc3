#pragma once
// What the SQLite backend does with dead letters after they are written: re-enqueue one as a new
// job, delete one or a task's, list them by offset, task or keyset cursor, select the automatic
// retry's candidates, trim a namespace to its row quota, and record quota-shed jobs directly.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/sql/statements/dead_letters.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// Re-enqueues the entry as a new pending job, due now, and removes the entry in the same
// transaction (so one entry yields at most one job); the new job's id. JobNotFound (the dead id)
// when there is no such entry, it is of another namespace, or it went meanwhile.
Result<std::string> sqlite_retry_dead(const SqliteStorage& storage, const std::string& dead_id,
                                      const std::optional<std::string>& namespace_name);
Result<bool> sqlite_delete_dead(const SqliteStorage& storage, const std::string& dead_id,
                                const std::optional<std::string>& namespace_name);
Result<std::int64_t> sqlite_purge_dead_by_task(const SqliteStorage& storage, const std::string& task_name,
                                               const std::optional<std::string>& namespace_name);

// Listings (no payload): newest failure first.
Result<std::vector<DeadJobEntry>> sqlite_dead_letters(const SqliteStorage& storage, std::int64_t limit,
                                                      std::int64_t offset,
                                                      const std::optional<std::string>& namespace_name);
Result<std::vector<DeadJobEntry>> sqlite_dead_letters_by_task(const SqliteStorage& storage,
                                                              const std::string& task_name, std::int64_t limit,
                                                              std::int64_t offset,
                                                              const std::optional<std::string>& namespace_name);
Result<std::vector<DeadJobEntry>> sqlite_dead_letters_after(const SqliteStorage& storage,
                                                            const std::optional<std::string>& queue,
                                                            const std::optional<std::string>& task_name,
                                                            std::int64_t limit,
                                                            const std::optional<sql::DeadLetterCursor>& cursor,
                                                            const std::optional<std::string>& namespace_name);
// Entries the automatic retry may take, oldest failure first: failed at or before `cutoff`,
// retried fewer than `max_dlq_retries` times, in one of `queues`, not shed, of the namespace
// (rows without one when none is given).
Result<std::vector<DeadJobEntry>> sqlite_list_dead_for_auto_retry(const SqliteStorage& storage, std::int64_t cutoff,
                                                                  std::int32_t max_dlq_retries,
                                                                  const std::optional<std::string>& namespace_name,
                                                                  std::vector<std::string> queues, std::int64_t limit);
// Trims the namespace's dead letters (rows without one when none is given) down to `max_rows`,
// oldest first; the rows deleted.
Result<std::uint64_t> sqlite_trim_dead_over(const SqliteStorage& storage,
                                            const std::optional<std::string>& namespace_name, std::int64_t max_rows);
// Stores each job (status Dead, error = its shed reason) as a dead letter marked shed with
// `metadata` and as an archived Dead row, all in one transaction; no jobs row stays.
Result<void> sqlite_record_shed_jobs(const SqliteStorage& storage, const std::vector<Job>& jobs,
                                     const std::string& metadata);
// The same inside the caller's transaction, at `now`.
Result<void> sqlite_record_shed_jobs_tx(SqliteConnection& conn, const std::vector<Job>& jobs,
                                        const std::string& metadata, std::int64_t now);

}  // namespace tarvok
