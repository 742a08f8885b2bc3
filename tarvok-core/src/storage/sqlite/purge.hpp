#pragma once
// Retention purges and row-quota trims on SQLite: the batch functions (one BEGIN IMMEDIATE
// transaction each: select at most 500 ids, delete exactly those), the loops over them, and the
// retention dry run; each is sql_common/retention_ops.hpp's on SQLite's side.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "job/core_error.hpp"
#include "storage/admin_records.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

// ---- Batches: the rows each deleted --------------------------------------------------------------
// Dead letters that failed before `cutoff`, of the namespace when given (every namespace otherwise).
Result<std::int64_t> sqlite_purge_dead_batch(const SqliteStorage& storage,
                                             const std::optional<std::string>& namespace_name, std::int64_t cutoff);
Result<std::int64_t> sqlite_purge_dead_before_batch(const SqliteStorage& storage, std::int64_t cutoff);
Result<std::int64_t> sqlite_purge_dead_ttl_batch(const SqliteStorage& storage, std::int64_t now);
// The oldest `limit` dead letters of the namespace (rows without one when none is given).
Result<std::int64_t> sqlite_trim_dead_batch(const SqliteStorage& storage,
                                            const std::optional<std::string>& namespace_name, std::int64_t limit);
// Archived Complete jobs finished before `cutoff`, with their errors, logs and metrics.
Result<std::int64_t> sqlite_purge_completed_batch(const SqliteStorage& storage, std::int64_t cutoff);
Result<std::int64_t> sqlite_purge_completed_before_batch(const SqliteStorage& storage, std::int64_t cutoff);
Result<std::int64_t> sqlite_purge_completed_ttl_batch(const SqliteStorage& storage, std::int64_t now);
Result<std::int64_t> sqlite_trim_archived_batch(const SqliteStorage& storage,
                                                const std::optional<std::string>& namespace_name, std::int64_t limit);
Result<std::int64_t> sqlite_purge_task_logs_batch(const SqliteStorage& storage, std::int64_t cutoff);
Result<std::int64_t> sqlite_purge_metrics_batch(const SqliteStorage& storage, std::int64_t cutoff);
Result<std::int64_t> sqlite_purge_job_errors_batch(const SqliteStorage& storage, std::int64_t cutoff);
Result<std::int64_t> sqlite_purge_audit_batch(const SqliteStorage& storage, const std::string& namespace_name,
                                              std::int64_t cutoff, const std::optional<std::string>& access);

// ---- Loops ------------------------------------------------------------------------------------
Result<std::uint64_t> sqlite_purge_dead(const SqliteStorage& storage, const std::optional<std::string>& namespace_name,
                                        std::int64_t cutoff);
Result<std::uint64_t> sqlite_purge_completed(const SqliteStorage& storage, std::int64_t cutoff);
Result<std::uint64_t> sqlite_purge_task_logs(const SqliteStorage& storage, std::int64_t cutoff);
Result<std::uint64_t> sqlite_purge_metrics(const SqliteStorage& storage, std::int64_t cutoff);
Result<std::uint64_t> sqlite_purge_job_errors(const SqliteStorage& storage, std::int64_t cutoff);
// The window pass (when a cutoff is given) and the own-TTL pass at `now`.
Result<std::uint64_t> sqlite_purge_dead_with_ttl(const SqliteStorage& storage,
                                                 const std::optional<std::int64_t>& cutoff, std::int64_t now);
Result<std::uint64_t> sqlite_purge_completed_with_ttl(const SqliteStorage& storage,
                                                      const std::optional<std::int64_t>& cutoff, std::int64_t now);

// Trims the namespace's archived rows (rows without one when none is given) down to `max_rows`,
// oldest completed first; the rows deleted.
Result<std::uint64_t> sqlite_trim_archived_over(const SqliteStorage& storage,
                                                const std::optional<std::string>& namespace_name,
                                                std::int64_t max_rows);

// ---- Dry run ----------------------------------------------------------------------------------
// What the windows would delete now, over every namespace, without a row or batch limit.
Result<RetentionCounts> sqlite_dry_run_retention(const SqliteStorage& storage, const RetentionCutoffs& cutoffs);

}  // namespace tarvok
