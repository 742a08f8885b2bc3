#pragma once
// Stored durable steps as the step store of a worker reads them back, the same for both SQL
// backends.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/records.hpp"
#include "storage/sql/statements/job_steps.hpp"

namespace tarvok {

std::vector<StepSnapshot> step_rows_to_snapshots(std::vector<sql::JobStepRow> rows);

}  // namespace tarvok
