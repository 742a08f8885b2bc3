/*
 * Binds the shared retention code to SQLite: the functions wrap the storage in a SqliteSide and
 * forward their arguments unchanged. Batch functions return a signed count for a single pass,
 * while the loops return an unsigned total. No clock is read here, so cutoffs and `now` come from
 * the caller.
 */
#include "storage/sqlite/purge.hpp"

#include "storage/sql_common/retention_ops.hpp"
#include "storage/sqlite/sql_side.hpp"

namespace tarvok {

// An absent namespace widens this purge to every namespace. In sqlite_trim_dead_batch the same
// absent value selects only the rows that have none.
Result<std::int64_t> sqlite_purge_dead_batch(const SqliteStorage& storage,
                                             const std::optional<std::string>& namespace_name, std::int64_t cutoff) {
  return retention::purge_dead_batch(SqliteSide{storage}, namespace_name, cutoff);
}
Result<std::int64_t> sqlite_purge_dead_before_batch(const SqliteStorage& storage, std::int64_t cutoff) {
  return retention::purge_dead_before_batch(SqliteSide{storage}, cutoff);
}
// Takes the current time rather than a cutoff, because the expiry comes from each row's own TTL.
Result<std::int64_t> sqlite_purge_dead_ttl_batch(const SqliteStorage& storage, std::int64_t now) {
  return retention::purge_dead_ttl_batch(SqliteSide{storage}, now);
}
// `limit` is the number of rows to delete, not the number to keep, so the caller must work out the
// excess first. With 1,200 rows and a quota of 1,000 it would pass 200.
Result<std::int64_t> sqlite_trim_dead_batch(const SqliteStorage& storage,
                                            const std::optional<std::string>& namespace_name, std::int64_t limit) {
  return retention::trim_dead_batch(SqliteSide{storage}, namespace_name, limit);
}
Result<std::int64_t> sqlite_purge_completed_batch(const SqliteStorage& storage, std::int64_t cutoff) {
  return retention::purge_completed_batch(SqliteSide{storage}, cutoff);
}
Result<std::int64_t> sqlite_purge_completed_before_batch(const SqliteStorage& storage, std::int64_t cutoff) {
  return retention::purge_completed_before_batch(SqliteSide{storage}, cutoff);
}
Result<std::int64_t> sqlite_purge_completed_ttl_batch(const SqliteStorage& storage, std::int64_t now) {
  return retention::purge_completed_ttl_batch(SqliteSide{storage}, now);
}
// As with dead letters, `limit` counts rows to remove; sqlite_trim_archived_over is the one that
// takes the number to keep.
Result<std::int64_t> sqlite_trim_archived_batch(const SqliteStorage& storage,
                                                const std::optional<std::string>& namespace_name, std::int64_t limit) {
  return retention::trim_archived_batch(SqliteSide{storage}, namespace_name, limit);
}
Result<std::int64_t> sqlite_purge_task_logs_batch(const SqliteStorage& storage, std::int64_t cutoff) {
  return retention::purge_task_logs_batch(SqliteSide{storage}, cutoff);
}
Result<std::int64_t> sqlite_purge_metrics_batch(const SqliteStorage& storage, std::int64_t cutoff) {
  return retention::purge_metrics_batch(SqliteSide{storage}, cutoff);
}
Result<std::int64_t> sqlite_purge_job_errors_batch(const SqliteStorage& storage, std::int64_t cutoff) {
  return retention::purge_job_errors_batch(SqliteSide{storage}, cutoff);
}
// The namespace is required here, unlike in the other purges that take one, so a single call
// cannot cover all namespaces. `access` is an optional further argument.
Result<std::int64_t> sqlite_purge_audit_batch(const SqliteStorage& storage, const std::string& namespace_name,
                                              std::int64_t cutoff, const std::optional<std::string>& access) {
  return retention::purge_audit_batch(SqliteSide{storage}, namespace_name, cutoff, access);
}

// Repeats the batch until the work is done, and each batch is its own transaction. An error midway
// therefore leaves the earlier batches deleted. At 500 ids a batch, 1,200 dead letters need at
// least three.
Result<std::uint64_t> sqlite_purge_dead(const SqliteStorage& storage, const std::optional<std::string>& namespace_name,
                                        std::int64_t cutoff) {
  return retention::purge_dead(SqliteSide{storage}, namespace_name, cutoff);
}
Result<std::uint64_t> sqlite_purge_completed(const SqliteStorage& storage, std::int64_t cutoff) {
  return retention::purge_completed(SqliteSide{storage}, cutoff);
}
Result<std::uint64_t> sqlite_purge_task_logs(const SqliteStorage& storage, std::int64_t cutoff) {
  return retention::purge_task_logs(SqliteSide{storage}, cutoff);
}
Result<std::uint64_t> sqlite_purge_metrics(const SqliteStorage& storage, std::int64_t cutoff) {
  return retention::purge_metrics(SqliteSide{storage}, cutoff);
}
Result<std::uint64_t> sqlite_purge_job_errors(const SqliteStorage& storage, std::int64_t cutoff) {
  return retention::purge_job_errors(SqliteSide{storage}, cutoff);
}
// Without a cutoff only the TTL pass runs, so rows are still deleted when no retention window is
// set.
Result<std::uint64_t> sqlite_purge_dead_with_ttl(const SqliteStorage& storage,
                                                 const std::optional<std::int64_t>& cutoff, std::int64_t now) {
  return retention::purge_dead_with_ttl(SqliteSide{storage}, cutoff, now);
}
Result<std::uint64_t> sqlite_purge_completed_with_ttl(const SqliteStorage& storage,
                                                      const std::optional<std::int64_t>& cutoff, std::int64_t now) {
  return retention::purge_completed_with_ttl(SqliteSide{storage}, cutoff, now);
}
// `max_rows` is the number of rows left in place: 1,200 archived rows with a maximum of 1,000 lose
// the 200 that completed first.
Result<std::uint64_t> sqlite_trim_archived_over(const SqliteStorage& storage,
                                                const std::optional<std::string>& namespace_name,
                                                std::int64_t max_rows) {
  return retention::trim_archived_over(SqliteSide{storage}, namespace_name, max_rows);
}
// Counts without deleting. Rows written or purged afterwards can make a real run differ from these
// figures.
Result<RetentionCounts> sqlite_dry_run_retention(const SqliteStorage& storage, const RetentionCutoffs& cutoffs) {
  return retention::dry_run(SqliteSide{storage}, cutoffs);
}

}  // namespace tarvok
