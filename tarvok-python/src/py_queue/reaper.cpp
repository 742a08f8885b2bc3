#include "py_queue/reaper.hpp"

#include "storage/sqlite/locks.hpp"
#include "storage/sqlite/topics.hpp"
#include "storage/sqlite/workers.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace tarvok::py {

namespace {

constexpr std::string_view kLogTarget = "tarvok_core::storage";
// A worker is dead when its last heartbeat is older than this.
constexpr std::int64_t kDeadAfterMs = 30000;

}  // namespace

Result<bool> win_reaper_election(const Storage& storage, const std::string& worker_id) {
  const std::string lock(kReaperLock);
  return std::visit(
      [&](const SqliteStorage& s) -> Result<bool> {
        if (TRY(sqlite_extend_lock(s, lock, worker_id, kReaperLockTtlMs))) return true;
        return sqlite_acquire_lock(s, lock, worker_id, kReaperLockTtlMs);
      },
      storage.backend());
}

std::vector<std::string> reap_dead_workers_as_leader(const Storage& storage, const std::string& worker_id) {
  auto leader = win_reaper_election(storage, worker_id);
  if (!leader) {
    logf(LogLevel::Warn, kLogTarget, "reaper election failed: {}", leader.error().display());
    return {};
  }
  if (!*leader) return {};
  auto reaped = std::visit([](const SqliteStorage& s) { return sqlite_reap_stale_workers(s); }, storage.backend());
  if (!reaped) {
    logf(LogLevel::Warn, kLogTarget, "dead-worker reap failed: {}", reaped.error().display());
    return {};
  }
  return std::move(*reaped);
}

Result<std::int64_t> reap_ephemeral_subscriptions_as_leader(const Storage& storage,
                                                            const std::optional<std::string>& worker_id) {
  if (worker_id && !TRY(win_reaper_election(storage, *worker_id))) return 0;
  const std::int64_t cutoff = saturating_sub(now_ms(), kDeadAfterMs);
  return std::visit(
      [&](const SqliteStorage& s) -> Result<std::int64_t> {
        std::vector<std::string> live = TRY(sqlite_list_live_workers(s, cutoff));
        return sqlite_reap_ephemeral_subscriptions(s, std::move(live));
      },
      storage.backend());
}

}  // namespace tarvok::py
