/*
 * Guards the cluster-wide sweeps with an election: a worker first wins or renews the shared lock,
 * then reaps through the storage.
 */
#include "py_queue/reaper.hpp"

#include "scheduler/outage_grace.hpp"
#include "util/clock.hpp"

namespace tarvok::py {

Result<bool> win_reaper_election(const Storage& storage, const std::string& worker_id) {
  const std::string lock(kReaperLock);
  // Renewal is tried first, so a sitting leader returns here and acquire_lock runs only for a
  // worker that had nothing to renew.
  if (TRY(storage.extend_lock(lock, worker_id, kReaperLockTtlMs))) return true;
  return storage.acquire_lock(lock, worker_id, kReaperLockTtlMs);
}

Result<std::vector<std::string>> reap_dead_workers_as_leader(const Storage& storage, const std::string& worker_id) {
  if (!TRY(win_reaper_election(storage, worker_id))) return std::vector<std::string>();
  return storage.reap_stale_workers();
}

Result<std::int64_t> reap_ephemeral_subscriptions_as_leader(const Storage& storage,
                                                            const std::optional<std::string>& worker_id) {
  if (worker_id && !TRY(win_reaper_election(storage, *worker_id))) return 0;
  const std::int64_t cutoff = saturating_sub(now_ms(), kDeadWorkerWindowMs);
  // A failed listing returns before the reap, so an error is never mistaken for an empty list of
  // live owners.
  std::vector<std::string> live = TRY(storage.list_live_workers(cutoff));
  return storage.reap_ephemeral_subscriptions(std::move(live));
}

}  // namespace tarvok::py
