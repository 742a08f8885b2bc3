#pragma once
// The per-attempt metric row (task_metrics) on SQLite; the reads are sql_common/admin_ops.hpp's.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "job/core_error.hpp"
#include "storage/sqlite/store.hpp"

namespace tarvok {

Result<void> sqlite_record_metric(const SqliteStorage& storage, const std::string& task_name, const std::string& job_id,
                                  std::int64_t wall_time_ns, std::int64_t memory_bytes, bool succeeded,
                                  const std::optional<std::string>& namespace_name);

}  // namespace tarvok
