#pragma once
// The reaper election: of all the workers sharing one storage, the one holding the distributed
// lock "tarvok:reaper" runs the cluster-wide sweeps; the others skip them.
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/storage.hpp"

namespace tarvok::py {

inline constexpr std::string_view kReaperLock = "tarvok:reaper";
// Heartbeats come every 5 s, so a leader renews well inside this; a vanished leader is replaced
// by the first heartbeat after it ran out.
inline constexpr std::uint64_t kReaperLockTtlMs = 15000;

// True when `worker_id` leads: it renewed the lock it already held, or took a free or expired one.
Result<bool> win_reaper_election(const Storage& storage, const std::string& worker_id);

}  // namespace tarvok::py
