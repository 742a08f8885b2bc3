#pragma once
// Rows written straight into the tables of an SQL backend, for the storage suites that run on both
// SQLite and PostgreSQL: the statements are rendered for the store's dialect and run in one
// transaction through the SQL seam; a failure fails the test.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "job/job.hpp"
#include "storage/sql/sql.hpp"
#include "storage/storage.hpp"

namespace tarvok::testing {

using RowsFor = std::function<std::vector<sql::Rendered>(SqlDialect)>;

void insert_rows(const Storage& store, const RowsFor& rows);

// A finished job as the archive keeps it.
Job archived_job(std::string id, JobStatus status, std::int64_t completed_at,
                 std::optional<std::string> namespace_name = std::nullopt,
                 std::optional<std::int64_t> result_ttl_ms = std::nullopt);

// Stores dead letters failed at `failed_at` + i (i = 0..n-1), ids "<prefix>-<i>" in that order, of
// jobs "<prefix>-job-<i>" with payload {9, 9} and reason "boom".
void store_dead_letters(const Storage& store, const std::string& prefix, int n, std::int64_t failed_at,
                        std::optional<std::string> namespace_name = std::nullopt,
                        std::optional<std::int64_t> result_ttl_ms = std::nullopt);

}  // namespace tarvok::testing
