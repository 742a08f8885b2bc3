#pragma once
// The archive sweep both SQL backends run: copy every finished job (Complete, Dead, Cancelled) that
// carries a completed_at before the cutoff from `jobs` into `archived_jobs`, skipping ids already
// archived, then delete those jobs rows. The insert's row count is the number archived.
#include <cstdint>

#include "storage/sql/sql.hpp"

namespace tarvok::sql {

struct ArchiveSweepStatements {
  Rendered insert;  // INSERT OR IGNORE ... SELECT (SQLite), INSERT ... ON CONFLICT (id) DO NOTHING (PostgreSQL)
  Rendered remove;  // DELETE FROM jobs with the same condition
};

ArchiveSweepStatements archive_sweep_statements(SqlDialect dialect, std::int64_t cutoff);

}  // namespace tarvok::sql
