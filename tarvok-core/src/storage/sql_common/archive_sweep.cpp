/*
 * Builds the insert and the delete that move finished jobs to the archive from one condition and
 * cutoff, so both match on the same terms; the insert must run first, while the rows still exist.
 */
#include "storage/sql_common/archive_sweep.hpp"

#include <string>

#include "job/job.hpp"
#include "storage/sql/schema.hpp"

namespace tarvok::sql {

namespace {

// Used as both the insert's target list and its select list, so values pair up by position.
std::string archived_column_list() {
  std::string out;
  for (const Column& c : archived_jobs::all) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

std::string terminal_status_list() {
  return std::to_string(static_cast<int>(JobStatus::Complete)) + ", " +
         std::to_string(static_cast<int>(JobStatus::Dead)) + ", " +
         std::to_string(static_cast<int>(JobStatus::Cancelled));
}

}  // namespace

ArchiveSweepStatements archive_sweep_statements(SqlDialect dialect, std::int64_t cutoff) {
  const bool pg = dialect == SqlDialect::Postgres;
  const std::string cols = archived_column_list();
  // The bound is strict: with cutoff 1000, a job completed at 999 moves and one at 1000 stays.
  const std::string cond = "WHERE status IN (" + terminal_status_list() + ") AND completed_at IS NOT NULL AND " +
                           "completed_at < " + (pg ? "$1" : "?1");
  const Bind bound{BindType::Int8, cutoff};
  ArchiveSweepStatements out;
  out.insert.sql = std::string(pg ? "INSERT INTO" : "INSERT OR IGNORE INTO") + " archived_jobs (" + cols + ") SELECT " +
                   cols + " FROM jobs " + cond + (pg ? " ON CONFLICT (id) DO NOTHING" : "");
  out.insert.binds = {bound};
  // Also removes a job whose id was already archived, which the insert skips.
  out.remove.sql = "DELETE FROM jobs " + cond;
  out.remove.binds = {bound};
  return out;
}

}  // namespace tarvok::sql
