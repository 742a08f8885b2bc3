#pragma once
// PostgreSQL's storage-level side (SqlSide, sql_common/sql_side.hpp): PgDb on the connections it
// checks out of the pool.
#include "storage/postgres/backend_only.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/postgres/claim.hpp"
#include "storage/postgres/fence.hpp"
#include "storage/postgres/job_reads.hpp"
#include "storage/postgres/rows.hpp"
#include "storage/postgres/settlement.hpp"
#include "storage/postgres/sql_db.hpp"
#include "storage/postgres/store.hpp"
#include "storage/postgres/transaction.hpp"
#include "storage/records.hpp"
#include "storage/sql/pg_binding.hpp"
#include "storage/sql_common/claim_pass.hpp"

namespace tarvok {

struct PgSide : PgDb {
  explicit PgSide(const PostgresStorage& of) : storage(of) {}

  const PostgresStorage& storage;

  template <class F>
  auto read(F&& body) const {
    return with_pg_connection(storage, std::forward<F>(body));
  }
  template <class F>
  auto write(F&& body) const {
    return run_in_pg_transaction(storage, std::forward<F>(body));
  }
  template <class F>
  auto write_alone(F&& body) const {
    return with_pg_connection(storage, std::forward<F>(body));
  }
  static Result<std::vector<Job>> close_jobs(Connection& conn, std::vector<Job> jobs, std::int64_t now,
                                             std::string_view reason) {
    return pg_close_jobs_with_reason(conn, std::move(jobs), now, reason);
  }
  static Result<std::vector<Job>> cascade_dependents(Connection& conn, const std::string& root_id,
                                                     std::string_view reason,
                                                     const std::optional<std::string>& namespace_name,
                                                     std::int64_t now) {
    return pg_cascade_dependents_tx(conn, root_id, reason, namespace_name, now);
  }
  // The claims, the upkeep of execution claims and the step commits (sql_common/claim_ops.hpp,
  // sql_common/step_ops.hpp).
  Result<ClaimPass> claim_pass(const std::vector<std::string>& queues, std::int64_t now,
                               const std::optional<std::string>& namespace_name, std::size_t limit,
                               const LifoQueues& lifo_queues, const std::string* owner) const {
    return pg_claim_pass(storage, queues, now, namespace_name, limit, lifo_queues, owner);
  }
  static Result<std::vector<std::optional<std::int64_t>>> claim_executions_tx(Connection& conn,
                                                                              const std::vector<std::string>& ids,
                                                                              const std::string& worker_id,
                                                                              std::int64_t now) {
    return pg_claim_executions_tx(conn, ids, worker_id, now);
  }
  static Result<std::optional<std::string>> claim_fence_state(Connection& conn, const ClaimIdentity& identity,
                                                              bool recreate) {
    return pg_claim_fence_state(conn, identity, recreate);
  }
  static Result<void> archive_job(Connection& conn, const Job& job) { return pg_archive_job(conn, job); }
  Result<std::optional<Job>> get_job(const std::string& id, const std::optional<std::string>& namespace_name) const {
    return pg_get_job(storage, id, namespace_name);
  }
};

}  // namespace tarvok
