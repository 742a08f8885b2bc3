#pragma once
// The deliberate differences between the backends, one row each, so that a storage suite asserts a
// difference as the row states it and any other difference fails the suite. A case that needs a
// backend-dependent answer reads it from here instead of branching on the backend itself.
#include <cstddef>
#include <optional>
#include <string>

#include "support/backend_store.hpp"

namespace tarvok::testing {

struct BackendExpectations {
  // Task-log and dead-letter purges by age (and the dry-run log count) also take what lies exactly
  // at the cut-off.
  bool purge_cutoff_inclusive;
  // A lease that ran out stays stored until it is reaped or taken over: its owner can still extend
  // it, and a reap at any later cut-off counts it. Otherwise the server drops it at its expiry.
  bool expired_lock_kept;
  // Task-log lines read back with the namespace they were written with.
  bool log_lines_keep_namespace;
  // How many jobs a poll pass claims at once when the queue sets no batch size (none: one job per
  // pass, through the single claim).
  std::optional<std::size_t> default_claim_batch;
  // A scheduler listens for wakes from other processes when push dispatch is left unset.
  bool push_listener_by_default;
  // A queue marked newest-first is served newest first; otherwise oldest first like any other.
  bool honours_lifo;
  // Re-declaring a topic without a retention keeps the retention stored before (else clears it).
  bool redeclare_keeps_retention;
  // The divergence of a step committed past a gap names the position that is missing.
  bool step_gap_names_position;
  // Listing searches treat '%' and '_' in the text as wildcards (else a plain substring test).
  bool listing_search_wildcards;
  // Listing searches ignore the letter case of ASCII text.
  bool listing_search_ignores_case;
  // A dependency whose records are gone altogether (purged) no longer holds its dependents back.
  bool gone_dependency_releases;
  // A job a claim finds expired closes the jobs waiting on it at once; otherwise they stay pending
  // (held back by a dependency that never completes) until something else closes them. The expiry
  // sweep closes them on every backend.
  bool claim_expiry_closes_dependents;
  // A token bucket keeps the capacity and rate of its first take; otherwise each take stores its own.
  bool bucket_keeps_first_settings;
  // The store has no schema: migrate applies nothing and reports itself schemaless.
  bool schemaless;
};

inline const BackendExpectations& expectations(TestBackend backend) {
  static const BackendExpectations sqlite{
      .purge_cutoff_inclusive = false,
      .expired_lock_kept = true,
      .log_lines_keep_namespace = true,
      .default_claim_batch = std::nullopt,
      .push_listener_by_default = false,
      .honours_lifo = true,
      .redeclare_keeps_retention = true,
      .step_gap_names_position = true,
      .listing_search_wildcards = true,
      .listing_search_ignores_case = true,
      .gone_dependency_releases = true,
      .claim_expiry_closes_dependents = true,
      .bucket_keeps_first_settings = true,
      .schemaless = false,
  };
  static const BackendExpectations postgres{
      .purge_cutoff_inclusive = false,
      .expired_lock_kept = true,
      .log_lines_keep_namespace = true,
      .default_claim_batch = std::nullopt,
      .push_listener_by_default = false,
      .honours_lifo = true,
      .redeclare_keeps_retention = false,
      .step_gap_names_position = true,
      .listing_search_wildcards = true,
      .listing_search_ignores_case = false,
      .gone_dependency_releases = true,
      .claim_expiry_closes_dependents = true,
      .bucket_keeps_first_settings = true,
      .schemaless = false,
  };
  static const BackendExpectations redis{
      .purge_cutoff_inclusive = true,
      .expired_lock_kept = false,
      .log_lines_keep_namespace = false,
      .default_claim_batch = 8,
      .push_listener_by_default = true,
      .honours_lifo = false,
      .redeclare_keeps_retention = false,
      .step_gap_names_position = false,
      .listing_search_wildcards = false,
      .listing_search_ignores_case = false,
      .gone_dependency_releases = false,
      .claim_expiry_closes_dependents = false,
      .bucket_keeps_first_settings = false,
      .schemaless = true,
  };
  switch (backend) {
    case TestBackend::Sqlite:
      return sqlite;
    case TestBackend::Postgres:
      return postgres;
    case TestBackend::Redis:
      return redis;
  }
  return sqlite;
}

}  // namespace tarvok::testing
