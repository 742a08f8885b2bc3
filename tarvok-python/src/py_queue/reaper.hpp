#pragma once
// The reaper election: of all the workers sharing one storage, the one holding the distributed
// lock "tarvok:reaper" runs the cluster-wide sweeps; the others skip them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage.hpp"

namespace tarvok::py {

inline constexpr std::string_view kReaperLock = "tarvok:reaper";
// Heartbeats come every 5 s, so a leader renews well inside this; a vanished leader is replaced
// by the first heartbeat after it ran out.
inline constexpr std::uint64_t kReaperLockTtlMs = 15000;

// True when `worker_id` leads: it renewed the lock it already held, or took a free or expired one.
Result<bool> win_reaper_election(const Storage& storage, const std::string& worker_id);

// The heartbeat's sweep: as leader, removes the workers silent for more than 30 s and returns
// their ids; not leading gives no ids. An election or reap error is returned, so the caller
// hears of a sweep that did not happen.
Result<std::vector<std::string>> reap_dead_workers_as_leader(const Storage& storage, const std::string& worker_id);

// Removes the non-durable topic subscriptions whose owner stopped beating 30 s ago; with a worker
// id only when that worker leads (0 otherwise), without one unconditionally. Storage errors are
// returned.
Result<std::int64_t> reap_ephemeral_subscriptions_as_leader(const Storage& storage,
                                                            const std::optional<std::string>& worker_id);

}  // namespace tarvok::py
