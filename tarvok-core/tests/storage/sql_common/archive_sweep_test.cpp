/*
 * Pins the exact SQL and the bound parameter of the two archive sweep statements in both dialects,
 * without running them. The insert copies finished jobs older than a cut-off into the archive and
 * the remove deletes them, so both must carry the same condition, or jobs could be deleted that
 * were not copied.
 */
#include <gtest/gtest.h>

#include "storage/sql_common/archive_sweep.hpp"

namespace tarvok::sql {
namespace {

// The insert uses this list twice, as target and as source, and SQL matches the two by position.
constexpr const char* kColumns =
    "id, queue, task_name, payload, status, priority, created_at, scheduled_at, started_at, completed_at, "
    "retry_count, max_retries, result, error, timeout_ms, unique_key, progress, metadata, notes, cancel_requested, "
    "expires_at, result_ttl_ms, namespace, enqueued_by";

TEST(ArchiveSweepStatements, BothDialects) {
  const std::string cols = kColumns;
  auto lite = archive_sweep_statements(SqlDialect::Sqlite, 42);
  EXPECT_EQ(lite.insert.sql, "INSERT OR IGNORE INTO archived_jobs (" + cols + ") SELECT " + cols +
                                 " FROM jobs WHERE status IN (2, 4, 5) AND completed_at IS NOT NULL AND "
                                 "completed_at < ?1");
  EXPECT_EQ(lite.remove.sql,
            "DELETE FROM jobs WHERE status IN (2, 4, 5) AND completed_at IS NOT NULL AND completed_at < ?1");
  auto pg = archive_sweep_statements(SqlDialect::Postgres, 42);
  EXPECT_EQ(pg.insert.sql, "INSERT INTO archived_jobs (" + cols + ") SELECT " + cols +
                               " FROM jobs WHERE status IN (2, 4, 5) AND completed_at IS NOT NULL AND completed_at "
                               "< $1 ON CONFLICT (id) DO NOTHING");
  EXPECT_EQ(pg.remove.sql,
            "DELETE FROM jobs WHERE status IN (2, 4, 5) AND completed_at IS NOT NULL AND completed_at < $1");
  // The cut-off is the one bind, a 64-bit integer in all four statements.
  for (const auto* r : {&lite.insert, &lite.remove, &pg.insert, &pg.remove}) {
    EXPECT_EQ(r->binds, (std::vector<Bind>{Bind{BindType::Int8, std::int64_t{42}}}));
  }
}

}  // namespace
}  // namespace tarvok::sql
