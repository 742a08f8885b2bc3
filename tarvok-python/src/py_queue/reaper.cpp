#include "py_queue/reaper.hpp"

#include "storage/sqlite/locks.hpp"

namespace tarvok::py {

Result<bool> win_reaper_election(const Storage& storage, const std::string& worker_id) {
  const std::string lock(kReaperLock);
  return std::visit(
      [&](const SqliteStorage& s) -> Result<bool> {
        if (TRY(sqlite_extend_lock(s, lock, worker_id, kReaperLockTtlMs))) return true;
        return sqlite_acquire_lock(s, lock, worker_id, kReaperLockTtlMs);
      },
      storage.backend());
}

}  // namespace tarvok::py
