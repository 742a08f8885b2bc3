#pragma once
// Stored durable steps as the step store of a worker reads them back, the same for both SQL
// backends.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/job.hpp"
#include "storage/sql/statements/job_steps.hpp"

namespace tarvok {

struct StepSnapshot {
  std::int32_t seq = 0;
  std::string step_key;
  bool sleep = false;  // true exactly for kind "sleep"
  std::optional<Bytes> result;
  std::int64_t result_len = 0;
  std::optional<std::int64_t> wake_at;
  std::int64_t created_at = 0;

  friend bool operator==(const StepSnapshot&, const StepSnapshot&) = default;
};

std::vector<StepSnapshot> step_rows_to_snapshots(std::vector<sql::JobStepRow> rows);

}  // namespace tarvok
