/*
 * Converts step rows to snapshots one for one in the order given, moving key and result out and
 * reducing the kind to whether it is "sleep".
 */
#include "storage/sql_common/step_rows.hpp"

#include <utility>

namespace tarvok {

std::vector<StepSnapshot> step_rows_to_snapshots(std::vector<sql::JobStepRow> rows) {
  std::vector<StepSnapshot> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    out.push_back(StepSnapshot{row.seq, std::move(row.step_key), row.kind == "sleep", std::move(row.result),
                               row.result_len, row.wake_at, row.created_at});
  }
  return out;
}

}  // namespace tarvok
