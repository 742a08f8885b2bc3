#pragma once
// PostgreSQL's connection-level statement interface (SqlDb, sql_common/sql_side.hpp) that the
// operations written once for both SQL backends run on.
#include "storage/postgres/backend_only.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/postgres/advisory_keys.hpp"
#include "storage/postgres/enqueue.hpp"
#include "storage/postgres/fence.hpp"
#include "storage/postgres/rows.hpp"
#include "storage/postgres/settlement.hpp"
#include "storage/postgres/transaction.hpp"
#include "storage/records.hpp"
#include "storage/sql/pg_binding.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql_common/row_converters.hpp"

namespace tarvok {

struct PgDb {
  using Connection = PgConnection;
  static constexpr SqlDialect kDialect = SqlDialect::Postgres;

  static Result<std::int64_t> execute(Connection& conn, const sql::Rendered& statement) {
    return sql::pg_execute(conn, statement);
  }
  template <class T, class F>
  static Result<std::optional<T>> one(Connection& conn, const sql::Rendered& statement, F&& read) {
    return pg_query_one<T>(conn, statement, std::forward<F>(read));
  }
  template <class T, class F>
  static Result<std::vector<T>> rows(Connection& conn, const sql::Rendered& statement, F&& read) {
    return sql::pg_query_rows<T>(conn, statement, std::forward<F>(read));
  }
  static Result<std::int64_t> count(Connection& conn, const sql::Rendered& statement) {
    return pg_query_count(conn, statement);
  }
  static Result<std::vector<Job>> jobs(Connection& conn, const sql::Rendered& statement) {
    return pg_query_jobs(conn, statement);
  }
  static Result<std::vector<Job>> jobs_no_blobs(Connection& conn, const sql::Rendered& statement) {
    return pg_query_jobs_no_blobs(conn, statement);
  }
  static Result<std::vector<std::string>> texts(Connection& conn, const sql::Rendered& statement) {
    return pg_query_texts(conn, statement);
  }
  // The job reads (sql_common/job_reads.hpp): one live job, and archived rows.
  static Result<std::optional<Job>> load_job(Connection& conn, const std::string& id) { return pg_load_job(conn, id); }
  static Result<std::vector<Job>> archived_jobs(Connection& conn, const sql::Rendered& statement, bool with_blobs) {
    return pg_query_archived_jobs(conn, statement, with_blobs);
  }
  // Settlement (sql_common/settlement.hpp): archive moves, the reads it decides on, writes sent together.
  static Result<void> archive_job(Connection& conn, const Job& job) { return pg_archive_job(conn, job); }
  static Result<void> archive_jobs(Connection& conn, std::span<const Job> jobs) { return pg_archive_jobs(conn, jobs); }
  static Result<std::optional<std::string>> claim_fence_state(Connection& conn, const ClaimIdentity& identity,
                                                              bool recreate) {
    return pg_claim_fence_state(conn, identity, recreate);
  }
  // The job row stays locked to the end of the transaction, so a concurrent settle waits and then
  // sees the move.
  static sql::Rendered select_attempt_state_to_settle(std::string_view job_id) {
    return sql::select_job_attempt_state_for_update_pg(job_id);
  }
  // Rows another pass has locked are passed over, left to that pass.
  static sql::Rendered select_expired_to_close(std::int64_t now) {
    return sql::select_jobs_expired_skip_locked_pg(now);
  }
  // All of `writes` in one round trip; the rows the first changed. Should it change none, the
  // caller fails its transaction, which takes the others back.
  static Result<std::int64_t> execute_guarded(Connection& conn, std::span<const sql::Rendered> writes);
  // `write`, then the live job `id` (none when it is gone), in one round trip.
  static Result<std::optional<Job>> write_then_load_job(Connection& conn, sql::Rendered write, const std::string& id);
  // The Pending jobs among `ids` (of the namespace when given), locked first so that one a
  // scheduler claims meanwhile stays open, closed as Cancelled with `error`; the closed jobs.
  static Result<std::vector<Job>> close_pending_of(Connection& conn, std::vector<std::string> ids,
                                                   const std::optional<std::string>& namespace_name, std::int64_t now,
                                                   std::string_view error);
  // Enqueue (sql_common/enqueue.hpp): each row write is one round trip; debounced enqueues of a key
  // queue on the transaction's advisory lock of (namespace, key).
  static Result<void> insert_job(Connection& conn, const Job& job, std::span<const std::string> depends_on) {
    return pg_insert_job(conn, job, depends_on);
  }
  static Result<void> insert_batch(Connection& conn, const NewJobBatch& batch) { return pg_insert_batch(conn, batch); }
  static Result<void> hold_debounce_key(Connection& conn, const std::optional<std::string>& namespace_name,
                                        const std::string& debounce_key) {
    return pg_lock_for_transaction(conn, debounce_lock_key(namespace_name, debounce_key));
  }
};

}  // namespace tarvok
