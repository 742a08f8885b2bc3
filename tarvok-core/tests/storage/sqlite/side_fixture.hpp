#pragma once
// Helpers of the side-store tests: rows written straight into the tables a test purges (and the
// shared log capture).
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "job/job.hpp"
#include "storage/sql/sql.hpp"
#include "storage/sqlite/store.hpp"
#include "support/log_capture.hpp"
#include "support/sql_rows.hpp"

namespace tarvok::testing {

// Runs the statements in one transaction; a failure fails the test.
void run_all(const SqliteStorage& storage, const std::vector<sql::Rendered>& statements);

// support/sql_rows.hpp's store_dead_letters on a handle over this SQLite store.
void store_dead_letters(const SqliteStorage& storage, const std::string& prefix, int n, std::int64_t failed_at,
                        std::optional<std::string> namespace_name = std::nullopt,
                        std::optional<std::int64_t> result_ttl_ms = std::nullopt);

// `insert_select` over the rows i = 1..n: "WITH RECURSIVE n(i) AS (...) <insert_select>", whose
// SELECT reads FROM n.
inline std::string numbered(int n, const std::string& insert_select) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") " +
         insert_select;
}

}  // namespace tarvok::testing
