#pragma once
// SQLite's storage-level side (SqlSide, sql_common/sql_side.hpp): SqliteDb on the connections it
// checks out. Writes take the write lock at BEGIN (IMMEDIATE), so concurrent writers wait on the
// busy time-out.
#include "storage/sqlite/backend_only.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/records.hpp"
#include "storage/sql_common/claim_pass.hpp"
#include "storage/sqlite/archive.hpp"
#include "storage/sqlite/binding.hpp"
#include "storage/sqlite/claim.hpp"
#include "storage/sqlite/fence.hpp"
#include "storage/sqlite/job_reads.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/settlement.hpp"
#include "storage/sqlite/sql_db.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/sqlite/transaction.hpp"

namespace tarvok {

struct SqliteSide : SqliteDb {
  explicit SqliteSide(const SqliteStorage& of) : storage(of) {}

  const SqliteStorage& storage;

  template <class F>
  auto read(F&& body) const {
    return with_sqlite_connection(storage, std::forward<F>(body));
  }
  template <class F>
  auto write(F&& body) const {
    return run_in_immediate_transaction(storage, std::forward<F>(body));
  }
  template <class F>
  auto write_alone(F&& body) const {
    return with_sqlite_writer(storage, std::forward<F>(body));
  }
  static Result<std::vector<Job>> close_jobs(Connection& conn, std::vector<Job> jobs, std::int64_t now,
                                             std::string_view reason) {
    return sqlite_close_jobs_with_reason(conn, std::move(jobs), now, reason);
  }
  static Result<std::vector<Job>> cascade_dependents(Connection& conn, const std::string& root_id,
                                                     std::string_view reason,
                                                     const std::optional<std::string>& namespace_name,
                                                     std::int64_t now) {
    return sqlite_cascade_dependents_tx(conn, root_id, reason, namespace_name, now);
  }
  // The claims, the upkeep of execution claims and the step commits (sql_common/claim_ops.hpp,
  // sql_common/step_ops.hpp).
  Result<ClaimPass> claim_pass(const std::vector<std::string>& queues, std::int64_t now,
                               const std::optional<std::string>& namespace_name, std::size_t limit,
                               const LifoQueues& lifo_queues, const std::string* owner) const {
    return sqlite_claim_pass(storage, queues, now, namespace_name, limit, lifo_queues, owner);
  }
  static Result<std::vector<std::optional<std::int64_t>>> claim_executions_tx(Connection& conn,
                                                                              const std::vector<std::string>& ids,
                                                                              const std::string& worker_id,
                                                                              std::int64_t now) {
    return sqlite_claim_executions_tx(conn, ids, worker_id, now);
  }
  static Result<std::optional<std::string>> claim_fence_state(Connection& conn, const ClaimIdentity& identity,
                                                              bool recreate) {
    return sqlite_claim_fence_state(conn, identity, recreate);
  }
  static Result<void> archive_job(Connection& conn, const Job& job) { return sqlite_archive_job(conn, job); }
  Result<std::optional<Job>> get_job(const std::string& id, const std::optional<std::string>& namespace_name) const {
    return sqlite_get_job(storage, id, namespace_name);
  }
};

}  // namespace tarvok
