#pragma once
// The retention duty: one elected scheduler publishes the retention windows in force and purges
// old history by them and by the namespaces' row quotas.
#include <cstdint>
#include <functional>
#include <string_view>

#include "job/core_error.hpp"

namespace tarvok {

class Scheduler;

inline constexpr std::string_view kRetentionLockName = "tarvok:retention";
inline constexpr std::uint64_t kRetentionLockTtlMs = 300'000;
inline constexpr std::int64_t kTopicMessagesPurgedPerRun = 10'000;

// Runs one retention operation: the rows it removed, or 0 after logging "<name> failed: <error>".
std::uint64_t run_maintenance_op(std::string_view name, const std::function<Result<std::uint64_t>()>& operation);

// Renews or takes the lock "tarvok:retention" for the scheduler's owner; only its holder goes on
// to publish and purge.
void run_retention_duty(Scheduler& scheduler);

}  // namespace tarvok
