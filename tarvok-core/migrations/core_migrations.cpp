/*
 * Builds the core migration list from one static table that pairs each name with the function
 * giving its statements. Every call makes a new list, turns each entry into a migration in table
 * order, and returns the list by way of checked_migration_list.
 */
#include "migrations/core_migrations.hpp"

namespace tarvok {

MigrationList core_migrations() {
  struct Entry {
    // A view of a string literal, so it stays valid for the life of the program.
    std::string_view name;
    MigrationUp up;
  };
  // Add a new migration at the end with the next number. Names are ordered as text, and the
  // zero-padded prefix makes that the order of the numbers: "0009" sorts before "0010", while a
  // bare "9" would sort after "10".
  static constexpr Entry kEntries[] = {
      {"0001_initial", m0001_initial},
      {"0002_scaling_indexes", m0002_scaling_indexes},
      {"0003_retention_indexes", m0003_retention_indexes},
      {"0004_postgres_tuning", m0004_postgres_tuning},
      {"0005_topic_messages", m0005_topic_messages},
      {"0006_topics", m0006_topics},
      {"0007_topic_deliveries", m0007_topic_deliveries},
      {"0008_observability_namespace", m0008_observability_namespace},
      {"0009_worker_sdk", m0009_worker_sdk},
      {"0010_debounce", m0010_debounce},
      {"0011_dlq_shed", m0011_dlq_shed},
      {"0012_worker_registry_fingerprint", m0012_worker_registry_fingerprint},
      {"0013_job_steps", m0013_job_steps},
      {"0014_dead_letter_origin", m0014_dead_letter_origin},
      {"0015_dead_letter_job_metadata", m0015_dead_letter_job_metadata},
      {"0016_claim_epoch", m0016_claim_epoch},
      {"0017_unique_key_namespace", m0017_unique_key_namespace},
      {"0018_periodic_task_namespace", m0018_periodic_task_namespace},
      {"0019_claim_settle_deadline", m0019_claim_settle_deadline},
      {"0020_queue_state_namespace", m0020_queue_state_namespace},
      {"0021_worker_namespace", m0021_worker_namespace},
      {"0022_audit_log", m0022_audit_log},
      {"0023_jobs_namespace_status", m0023_jobs_namespace_status},
      {"0024_namespace_row_trim", m0024_namespace_row_trim},
      {"0025_job_enqueued_by", m0025_job_enqueued_by},
      {"0026_audit_principal_kind", m0026_audit_principal_kind},
      {"0027_audit_access", m0027_audit_access},
      {"0028_claim_order_index", m0028_claim_order_index},
      {"0029_history_listing_indexes", m0029_history_listing_indexes},
      {"0030_archive_status_counts", m0030_archive_status_counts},
      {"0031_namespaced_status_counts", m0031_namespaced_status_counts},
  };
  MigrationList list;
  list.reserve(std::size(kEntries));
  for (const Entry& e : kEntries) list.push_back(make_migration(e.name, e.up));
  return checked_migration_list(std::move(list));
}

}  // namespace tarvok
