/*
 * Declares the list of core migrations and the functions that produce the statements of each one.
 * A function takes the dialect and returns its statements in the order they have to run, and it
 * may rely on tables, columns and indexes that lower numbers left behind. Some return the same
 * statements for both dialects.
 */
#pragma once
// The core schema: 27 numbered migrations, applied in name order under the ledger
// "schema_migrations".
#include <string_view>
#include <vector>

#include "storage/sql_common/migration.hpp"

namespace tarvok {

inline constexpr std::string_view kCoreLedger = "schema_migrations";

// A new list of the core migrations, in name order.
MigrationList core_migrations();

// The statements of each migration, by name.
std::vector<MigrationStatement> m0001_initial(SqlDialect dialect);
std::vector<MigrationStatement> m0002_scaling_indexes(SqlDialect dialect);
std::vector<MigrationStatement> m0003_retention_indexes(SqlDialect dialect);
// Returns an empty list for SQLite.
std::vector<MigrationStatement> m0004_postgres_tuning(SqlDialect dialect);
std::vector<MigrationStatement> m0005_topic_messages(SqlDialect dialect);
std::vector<MigrationStatement> m0006_topics(SqlDialect dialect);
std::vector<MigrationStatement> m0007_topic_deliveries(SqlDialect dialect);
std::vector<MigrationStatement> m0008_observability_namespace(SqlDialect dialect);
std::vector<MigrationStatement> m0009_worker_sdk(SqlDialect dialect);
std::vector<MigrationStatement> m0010_debounce(SqlDialect dialect);
// Changes rows as well as the schema: it marks existing dead letters.
std::vector<MigrationStatement> m0011_dlq_shed(SqlDialect dialect);
std::vector<MigrationStatement> m0012_worker_registry_fingerprint(SqlDialect dialect);
std::vector<MigrationStatement> m0013_job_steps(SqlDialect dialect);
std::vector<MigrationStatement> m0014_dead_letter_origin(SqlDialect dialect);
std::vector<MigrationStatement> m0015_dead_letter_job_metadata(SqlDialect dialect);
std::vector<MigrationStatement> m0016_claim_epoch(SqlDialect dialect);
// Replaces the unique index of 0001 under the same name.
std::vector<MigrationStatement> m0017_unique_key_namespace(SqlDialect dialect);
// Copies the rows into a new table, among them the timezone column that 0001 adds.
std::vector<MigrationStatement> m0018_periodic_task_namespace(SqlDialect dialect);
std::vector<MigrationStatement> m0019_claim_settle_deadline(SqlDialect dialect);
std::vector<MigrationStatement> m0020_queue_state_namespace(SqlDialect dialect);
std::vector<MigrationStatement> m0021_worker_namespace(SqlDialect dialect);
std::vector<MigrationStatement> m0022_audit_log(SqlDialect dialect);
std::vector<MigrationStatement> m0023_jobs_namespace_status(SqlDialect dialect);
std::vector<MigrationStatement> m0024_namespace_row_trim(SqlDialect dialect);
std::vector<MigrationStatement> m0025_job_enqueued_by(SqlDialect dialect);
std::vector<MigrationStatement> m0026_audit_principal_kind(SqlDialect dialect);
std::vector<MigrationStatement> m0027_audit_access(SqlDialect dialect);
// Replaces idx_jobs_dequeue of 0001, adding id as its last column.
std::vector<MigrationStatement> m0028_claim_order_index(SqlDialect dialect);
std::vector<MigrationStatement> m0029_history_listing_indexes(SqlDialect dialect);
std::vector<MigrationStatement> m0030_archive_status_counts(SqlDialect dialect);
// Drops the index that 0030 creates and builds it again for namespaced rows only, so it has to
// come after 0030.
std::vector<MigrationStatement> m0031_namespaced_status_counts(SqlDialect dialect);

}  // namespace tarvok
