#include "storage/sqlite/enqueue.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "storage/enqueue_helpers.hpp"
#include "storage/sql/statements/jobs_write.hpp"
#include "storage/sql_common/enqueue.hpp"
#include "storage/sqlite/backend_constants.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/sql_side.hpp"
#include "util/overloaded.hpp"
#include "util/uuid.hpp"

namespace tarvok {

namespace {

using sqlite_backend::kDialect;
constexpr std::size_t kBatchChunkRows = 50;

// Binds the values of a jobs INSERT without SQLite copying the text and bytes: what they view must
// stay alive and unchanged until `statement` is dropped.
Result<void> bind_jobs_values_borrowed(SqliteStatement& statement, std::span<const sql::JobsInsertView> values) {
  TRY(sql::sqlite_check_value_count(statement, values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    TRY(std::visit(Overloaded{
                       [&](std::string_view v) { return statement.bind_text_borrowed(index, v); },
                       [&](std::span<const std::uint8_t> v) { return statement.bind_blob_borrowed(index, v); },
                       [&](std::int32_t v) { return statement.bind_int64(index, v); },
                       [&](std::int64_t v) { return statement.bind_int64(index, v); },
                       [&](bool v) { return statement.bind_int64(index, v ? 1 : 0); },
                   },
                   values[i]));
  }
  return {};
}

// Runs a jobs INSERT on its prepared kept text (never a copy of it) with `values` borrowed; the
// rows it wrote.
Result<std::size_t> run_jobs_insert(SqliteConnection& conn, SqliteStatement& statement,
                                    std::span<const sql::JobsInsertView> values) {
  TRY(bind_jobs_values_borrowed(statement, values));
  while (TRY(statement.step())) {
  }
  return static_cast<std::size_t>(conn.changes());
}

}  // namespace

Result<void> sqlite_insert_job_dependencies(SqliteConnection& conn, const std::string& job_id,
                                            std::span<const std::string> depends_on) {
  for (const std::string& dependency : depends_on) {
    TRY(sql::sqlite_execute(conn, sql::insert_job_dependencies(kDialect, new_uuid_v7(), job_id, dependency)));
  }
  return {};
}

Result<void> sqlite_insert_job(SqliteConnection& conn, const Job& job, std::span<const std::string> depends_on) {
  const std::optional<TopicOrigin> origin = topic_origin_from_notes(job.notes);
  const sql::JobsInsert row = sql::jobs_insert_statement(kDialect, job, origin);
  {
    // Dropped before `origin`, whose values it borrows like the job's.
    SqliteStatement statement = TRY(conn.prepare(row.sql));
    TRY(run_jobs_insert(conn, statement, row.values));
  }
  return sqlite_insert_job_dependencies(conn, job.id, depends_on);
}

Result<std::size_t> sqlite_insert_batch_jobs(SqliteConnection& conn, std::span<const Job> jobs) {
  // The statements borrow the rows' values, so the origins outlive them.
  std::vector<std::optional<TopicOrigin>> origins;
  origins.reserve(jobs.size());
  for (const Job& job : jobs) origins.push_back(topic_origin_from_notes(job.notes));
  if (const auto chunk = sql::insert_jobs_full_chunk(kDialect, jobs, origins)) {
    SqliteStatement statement = TRY(conn.prepare(chunk->sql));
    return run_jobs_insert(conn, statement, chunk->values);
  }
  std::size_t written = 0;
  // Consecutive rows of one shape run the same prepared statement, re-bound for each row.
  std::optional<SqliteStatement> statement;
  const std::string* prepared_for = nullptr;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const sql::JobsInsert row = sql::jobs_insert_statement(kDialect, jobs[i], origins[i]);
    if (prepared_for != &row.sql) {
      statement.reset();
      statement = TRY(conn.prepare(row.sql));
      prepared_for = &row.sql;
    } else {
      statement->reset();
    }
    written += TRY(run_jobs_insert(conn, *statement, row.values));
  }
  return written;
}

Result<void> sqlite_insert_batch(SqliteConnection& conn, const NewJobBatch& batch) {
  for (std::size_t at = 0; at < batch.jobs.size(); at += kBatchChunkRows) {
    const std::size_t n = std::min(kBatchChunkRows, batch.jobs.size() - at);
    TRY(sqlite_insert_batch_jobs(conn, std::span<const Job>(batch.jobs).subspan(at, n)));
  }
  for (std::size_t i = 0; i < batch.jobs.size(); ++i) {
    TRY(sqlite_insert_job_dependencies(conn, batch.jobs[i].id, batch.depends_on[i]));
  }
  return {};
}

}  // namespace tarvok
