#pragma once
// SQLite's connection-level statement interface (SqlDb, sql_common/sql_side.hpp) that the
// operations written once for both SQL backends run on.
#include "storage/sqlite/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/records.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql_common/row_converters.hpp"
#include "storage/sqlite/archive.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/enqueue.hpp"
#include "storage/sqlite/fence.hpp"
#include "storage/sqlite/rows.hpp"

namespace tarvok {

struct SqliteDb {
  using Connection = SqliteConnection;
  static constexpr SqlDialect kDialect = SqlDialect::Sqlite;

  static Result<std::int64_t> execute(Connection& conn, const sql::Rendered& statement) {
    return sql::sqlite_execute(conn, statement);
  }
  template <class T, class F>
  static Result<std::optional<T>> one(Connection& conn, const sql::Rendered& statement, F&& read) {
    return sqlite_query_one<T>(conn, statement, std::forward<F>(read));
  }
  template <class T, class F>
  static Result<std::vector<T>> rows(Connection& conn, const sql::Rendered& statement, F&& read) {
    return sql::sqlite_query_rows<T>(conn, statement, std::forward<F>(read));
  }
  static Result<std::int64_t> count(Connection& conn, const sql::Rendered& statement) {
    return sqlite_query_count(conn, statement);
  }
  static Result<std::vector<Job>> jobs(Connection& conn, const sql::Rendered& statement) {
    return sqlite_query_jobs(conn, statement);
  }
  static Result<std::vector<Job>> jobs_no_blobs(Connection& conn, const sql::Rendered& statement) {
    return sqlite_query_jobs_no_blobs(conn, statement);
  }
  static Result<std::vector<std::string>> texts(Connection& conn, const sql::Rendered& statement) {
    return sqlite_query_texts(conn, statement);
  }
  // The job reads (sql_common/job_reads.hpp): one live job, and archived rows.
  static Result<std::optional<Job>> load_job(Connection& conn, const std::string& id) {
    return sqlite_load_job(conn, id);
  }
  static Result<std::vector<Job>> archived_jobs(Connection& conn, const sql::Rendered& statement, bool with_blobs) {
    return sqlite_query_archived_jobs(conn, statement, with_blobs);
  }
  // Settlement (sql_common/settlement.hpp): archive moves, the reads it decides on, writes sent together.
  static Result<void> archive_job(Connection& conn, const Job& job) { return sqlite_archive_job(conn, job); }
  static Result<void> archive_jobs(Connection& conn, std::span<const Job> jobs) {
    for (const Job& job : jobs) TRY(sqlite_archive_job(conn, job));
    return {};
  }
  static Result<std::optional<std::string>> claim_fence_state(Connection& conn, const ClaimIdentity& identity,
                                                              bool recreate) {
    return sqlite_claim_fence_state(conn, identity, recreate);
  }
  // The write transaction already holds the database's write lock.
  static sql::Rendered select_attempt_state_to_settle(std::string_view job_id) {
    return sql::select_job_attempt_state(kDialect, job_id);
  }
  static sql::Rendered select_expired_to_close(std::int64_t now) { return sql::select_jobs_expired(kDialect, now); }
  // The first of `writes`, then the others only when it changed rows; the rows the first changed.
  static Result<std::int64_t> execute_guarded(Connection& conn, std::span<const sql::Rendered> writes) {
    const std::int64_t changed = TRY(execute(conn, writes.front()));
    if (changed == 0) return changed;
    for (const sql::Rendered& write : writes.subspan(1)) TRY(execute(conn, write));
    return changed;
  }
  // `write`, then the live job `id` (none when it is gone).
  static Result<std::optional<Job>> write_then_load_job(Connection& conn, sql::Rendered write, const std::string& id) {
    TRY(execute(conn, write));
    return sqlite_load_job(conn, id);
  }
  // The Pending jobs among `ids` (of the namespace when given), read and closed as Cancelled with
  // `error` in slices of kIdChunk ids; the closed jobs.
  static Result<std::vector<Job>> close_pending_of(Connection& conn, std::vector<std::string> ids,
                                                   const std::optional<std::string>& namespace_name, std::int64_t now,
                                                   std::string_view error);
  // Enqueue (sql_common/enqueue.hpp): rows go through prepared statements bound without copies.
  static Result<void> insert_job(Connection& conn, const Job& job, std::span<const std::string> depends_on) {
    return sqlite_insert_job(conn, job, depends_on);
  }
  static Result<void> insert_batch(Connection& conn, const NewJobBatch& batch) {
    return sqlite_insert_batch(conn, batch);
  }
  // Nothing to take: the write transaction holds the database's write lock from BEGIN IMMEDIATE,
  // so debounced enqueues of a key already run one after the other.
  static Result<void> hold_debounce_key(Connection&, const std::optional<std::string>&, const std::string&) {
    return {};
  }
};

}  // namespace tarvok
