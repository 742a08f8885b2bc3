#pragma once
// Small shapes of reading rows on SQLite that every operation of the backend repeats: at most one
// row, one count, every job of a select, and the chunking of id lists under the parameter limit.
#include "storage/sqlite/backend_only.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "job/job.hpp"
#include "storage/sql/statements/archived_jobs.hpp"
#include "storage/sql/statements/job_row.hpp"
#include "storage/sql_common/id_chunks.hpp"
#include "storage/sql_common/row_converters.hpp"
#include "storage/sqlite/binding.hpp"

namespace tarvok {

// The first row of the statement read with `read`, or none.
template <class T, class F>
Result<std::optional<T>> sqlite_query_one(SqliteConnection& conn, const sql::Rendered& statement, F&& read) {
  SqliteStatement stmt = TRY(sql::sqlite_prepare_bound(conn, statement));
  if (!TRY(stmt.step())) return std::optional<T>();
  sql::SqliteRowReader reader(stmt);
  return std::optional<T>(TRY(read(reader)));
}

// The single 64-bit value of a COUNT(*) statement.
Result<std::int64_t> sqlite_query_count(SqliteConnection& conn, const sql::Rendered& statement);

// Whole jobs rows (jobs_select_job_row), no-blob jobs rows, and archived rows.
Result<std::vector<Job>> sqlite_query_jobs(SqliteConnection& conn, const sql::Rendered& statement);
Result<std::vector<Job>> sqlite_query_jobs_no_blobs(SqliteConnection& conn, const sql::Rendered& statement);
Result<std::vector<Job>> sqlite_query_archived_jobs(SqliteConnection& conn, const sql::Rendered& statement,
                                                    bool with_blobs);
// The first text column of every row.
Result<std::vector<std::string>> sqlite_query_texts(SqliteConnection& conn, const sql::Rendered& statement);

// The whole live job with this id, or none.
Result<std::optional<Job>> sqlite_load_job(SqliteConnection& conn, const std::string& id);

// `texts` as one JSON array: the single bind of a fixed statement that reads its list through
// json_each, so one prepared text serves every list length.
std::string sqlite_json_text_array(std::span<const std::string> texts);
// The same over the `count` texts that `text_of(i)` answers, in order, without gathering them first.
std::string sqlite_json_text_array(std::size_t count, const std::function<std::string_view(std::size_t)>& text_of);

}  // namespace tarvok
