#pragma once
// The deliberate differences between the backends, one row each, so that a storage suite asserts a
// difference as the row states it and any other difference fails the suite. A case that needs a
// backend-dependent answer reads it from here instead of branching on the backend itself.
#include <cstddef>
#include <optional>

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
  // A token bucket keeps the capacity and rate of its first take; otherwise each take stores its own.
  bool bucket_keeps_first_settings;
  // Dead-letter listings carry each entry's payload (else they leave it out, as an empty one).
  bool dead_letter_listings_carry_payload;
  // A first registration of a subscription keeps the inactive flag it was given (else every new
  // subscription starts active).
  bool registration_keeps_inactive_flag;
  // The store has no schema: migrate applies nothing and reports itself schemaless.
  bool schemaless;
};

inline BackendExpectations expectations(TestBackend backend) {
  // Each row: the value on SQLite, on PostgreSQL, on Redis.
  const auto per = [backend](auto sqlite, auto postgres, auto redis) {
    return backend == TestBackend::Sqlite ? sqlite : backend == TestBackend::Postgres ? postgres : redis;
  };
  const std::optional<std::size_t> single;  // none: one job per pass, through the single claim
  return {
      .purge_cutoff_inclusive = per(false, false, true),
      .expired_lock_kept = per(true, true, false),
      .log_lines_keep_namespace = per(true, true, false),
      .default_claim_batch = per(single, single, std::optional<std::size_t>(8)),
      .push_listener_by_default = per(false, false, true),
      .honours_lifo = per(true, true, false),
      .redeclare_keeps_retention = per(true, false, false),
      .step_gap_names_position = per(true, true, false),
      .listing_search_wildcards = per(true, true, false),
      .listing_search_ignores_case = per(true, false, false),
      .gone_dependency_releases = per(true, true, false),
      .bucket_keeps_first_settings = per(true, true, false),
      .dead_letter_listings_carry_payload = per(false, false, true),
      .registration_keeps_inactive_flag = per(false, false, true),
      .schemaless = per(false, false, true),
  };
}

}  // namespace tarvok::testing
